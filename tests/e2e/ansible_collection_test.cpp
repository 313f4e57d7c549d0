// The Ansible collection tarvex.board (contrib/ansible) run by the real
// ansible-playbook on this machine (local connection) against tarvexctl on
// devsim: its example playbook rolls guests out, a second run changes
// nothing, check mode changes nothing, and a refused definition fails the
// task with tarvexctl's message. Every Ansible path (home, temporary
// files, configuration, collections) is set into the sandbox; Ansible itself
// runs outside devsim, and only the tarvexctl wrapper it calls runs inside.
#include <filesystem>
#include <iostream>

#include "tests/e2e/ctl_fixture.h"

namespace tarvex::test {
namespace {

namespace fs = std::filesystem;

constexpr char kPlaybook[] = "contrib/ansible/ansible_collections/tarvex/board/examples/site.yml";

std::string quoted(const std::string& text) {
  std::string out = "'";
  for (char c : text) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

class AnsibleCollection : public CtlTest {
 protected:
  void SetUp() override {
    if (!fs::exists("/usr/bin/ansible-playbook")) GTEST_SKIP() << "ansible-core is not installed (scripts/setup)";
    CtlTest::SetUp();
    work_ = sandbox_.path("ansible");
    for (const char* dir : {"home", "tmp", "decl"}) fs::create_directories(work_ + "/" + dir);
    text_file("ansible/ansible.cfg", "[defaults]\n");
    text_file("ansible/hosts.ini",
              "[tarvex_boards]\nboard ansible_connection=local ansible_python_interpreter=/usr/bin/python3\n");
    // tarvexctl as the tests run it: in the sandbox, on devsim.
    std::map<std::string, std::string> env = sandbox_.env();
    env["libexecdir"] = sandbox_.path("libexec");
    std::string script = "#!/bin/sh\nexec /usr/bin/env";
    for (const auto& [key, value] : env) script += " " + quoted(key + "=" + value);
    script += " " + quoted(build_path("ctl/tarvexctl")) + " \"$@\"\n";
    wrapper_ = text_file("ansible/tarvexctl", script);
    fs::permissions(wrapper_, fs::perms::owner_all);
    g1conf_ = guest_config("guest1", {0x04}, "g1.cfg");
    text_file("ansible/decl/guest0.json", plain_definition("guest0", gconf_));
    text_file("ansible/decl/guest1.json", plain_definition("guest1", g1conf_));
  }

  // The playbook's variables: tarvex_guests as JSON list items.
  std::string vars(const std::string& guests, const std::string& removed = "") {
    return text_file("ansible/vars.json", "{\"tarvexctl\": \"" + wrapper_ + "\", \"tarvex_guests\": [" + guests +
                                              "], \"tarvex_removed_guests\": [" + removed + "]}");
  }
  std::string guest(const std::string& name, const std::string& more) const {
    return "{\"name\": \"" + name + "\", \"definition\": \"" + work_ + "/decl/" + name + ".json\"" + more + "}";
  }

  RunResult ansible(const std::vector<std::string>& args) {
    RunOptions options;
    options.env = {{"HOME", work_ + "/home"},
                   {"TMPDIR", work_ + "/tmp"},
                   {"ANSIBLE_CONFIG", work_ + "/ansible.cfg"},
                   {"ANSIBLE_HOME", work_ + "/home/.ansible"},
                   {"ANSIBLE_LOCAL_TEMP", work_ + "/tmp/local"},
                   {"ANSIBLE_REMOTE_TEMP", work_ + "/tmp/remote"},
                   {"ANSIBLE_COLLECTIONS_PATH", source_path("contrib/ansible")},
                   {"ANSIBLE_COLLECTIONS_SCAN_SYS_PATH", "false"},
                   {"ANSIBLE_INVENTORY", work_ + "/hosts.ini"},
                   {"ANSIBLE_RETRY_FILES_ENABLED", "false"},
                   {"ANSIBLE_NOCOLOR", "1"},
                   {"ANSIBLE_FORCE_COLOR", "0"},
                   {"ANSIBLE_STDOUT_CALLBACK", "default"},
                   {"ANSIBLE_LOG_PATH", work_ + "/tmp/ansible.log"},
                   {"PATH", "/usr/bin:/bin"}};
    options.unset_env = {"LD_PRELOAD", "TARVEX_SIM_ROOT", "ANSIBLE_VAULT_PASSWORD_FILE"};
    options.timeout_seconds = 300;
    return run(args, options);
  }

  // Runs the example playbook with `vars_file`; prints its PLAY RECAP.
  RunResult playbook(const std::string& vars_file, const std::vector<std::string>& more = {}) {
    std::vector<std::string> args = {"/usr/bin/ansible-playbook", source_path(kPlaybook), "-e", "@" + vars_file};
    args.insert(args.end(), more.begin(), more.end());
    RunResult r = ansible(args);
    const std::size_t recap = r.out.find("PLAY RECAP");
    std::cout << (recap == std::string::npos ? "no PLAY RECAP; output:\n" + r.out + r.err : r.out.substr(recap));
    return r;
  }

  bool running(const std::string& name) const {
    const fs::path dir = sandbox_.path("sys/devices/tarvex/domains");
    for (const auto& entry : fs::directory_iterator(dir))
      if (sysfs(static_cast<uint32_t>(std::stoul(entry.path().filename().string())), "name") == name) return true;
    return false;
  }
  std::string stored(const std::string& name) const {
    const std::string path = sandbox_.path("etc/tarvex/guests/" + name + ".json");
    return fs::exists(path) ? read_text_file(path) : "";
  }

  std::string work_, wrapper_, g1conf_;
};

bool has(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// The counter `key` ("changed", "failed") of the board's PLAY RECAP line.
int recap(const std::string& out, const std::string& key) {
  const std::size_t line = out.find("\nboard ", out.find("PLAY RECAP"));
  const std::size_t at = line == std::string::npos ? line : out.find(" " + key + "=", line);
  if (at == std::string::npos || at > out.find('\n', line + 1)) return -1;
  return std::stoi(out.substr(at + key.size() + 2));
}

TEST_F(AnsibleCollection, PlaybookRollsOutOnceChecksAndRefuses) {
  const std::string declared =
      vars(guest("guest0", ", \"autostart\": true") + ", " + guest("guest1", ", \"state\": \"stopped\""));
  RunResult r = playbook(declared);
  ASSERT_EQ(r.exit_status, 0) << r.out << r.err;
  EXPECT_EQ(recap(r.out, "changed"), 1) << r.out;
  EXPECT_EQ(recap(r.out, "failed"), 0);
  EXPECT_TRUE(running("guest0"));
  EXPECT_FALSE(running("guest1"));
  EXPECT_TRUE(has(stored("guest0"), "\"autostart\": true"));
  EXPECT_TRUE(has(stored("guest1"), "\"autostart\": false"));

  // The second run: nothing changed, nothing sent to the driver.
  const std::size_t requests = sandbox_.journal_requests().size();
  const std::size_t messages = messages_served();
  r = playbook(declared);
  ASSERT_EQ(r.exit_status, 0) << r.out << r.err;
  EXPECT_EQ(recap(r.out, "changed"), 0) << r.out;
  EXPECT_EQ(recap(r.out, "failed"), 0);
  EXPECT_EQ(sandbox_.journal_requests().size(), requests);
  EXPECT_EQ(messages_served(), messages);

  // Check mode: the change is reported with its diff and not made.
  const std::string stored_before = stored("guest0");
  r = playbook(vars(guest("guest0", ", \"state\": \"stopped\", \"autostart\": false")), {"--check", "--diff"});
  ASSERT_EQ(r.exit_status, 0) << r.out << r.err;
  EXPECT_EQ(recap(r.out, "changed"), 1) << r.out;
  EXPECT_TRUE(has(r.out, "-    \"state\": \"running\"")) << r.out;
  EXPECT_TRUE(has(r.out, "+    \"state\": \"stopped\"")) << r.out;
  EXPECT_TRUE(running("guest0"));
  EXPECT_EQ(stored("guest0"), stored_before);
  EXPECT_EQ(sandbox_.journal_requests().size(), requests);

  // A definition tarvexctl refuses: the task fails with its message, and
  // the board keeps what it had.
  text_file("ansible/decl/guest1.json", plain_definition("guest1", g1conf_, "0x50000000"));
  r = playbook(vars(guest("guest1", "")));
  EXPECT_NE(r.exit_status, 0);
  EXPECT_TRUE(has(r.out, "\"image.vaddr\\\": 0x50000000 with the 3000-byte image")) << r.out;
  EXPECT_TRUE(has(r.out, "apply: nothing changed")) << r.out;
  EXPECT_EQ(recap(r.out, "failed"), 1) << r.out;
  EXPECT_FALSE(running("guest1"));
  EXPECT_TRUE(has(stored("guest1"), "0x40000000"));

  // Absent: stopped and undefined, then nothing more to do.
  r = playbook(vars("", "\"guest0\", \"guest1\""));
  ASSERT_EQ(r.exit_status, 0) << r.out << r.err;
  EXPECT_EQ(recap(r.out, "changed"), 1) << r.out;
  EXPECT_FALSE(running("guest0"));
  EXPECT_EQ(stored("guest0") + stored("guest1"), "");
}

TEST_F(AnsibleCollection, DocumentationRendersOffline) {
  for (const char* module : {"tarvex.board.tarvex_guest", "tarvex.board.tarvex_info"}) {
    const RunResult r = ansible({"/usr/bin/ansible-doc", "-t", "module", module});
    EXPECT_EQ(r.exit_status, 0) << r.err;
    EXPECT_TRUE(has(r.out, "EXAMPLES:")) << module << ": " << r.out;
    EXPECT_TRUE(has(r.out, "RETURN VALUES:")) << module << ": " << r.out;
    EXPECT_EQ(r.err, "") << module;
  }
}

}  // namespace
}  // namespace tarvex::test
