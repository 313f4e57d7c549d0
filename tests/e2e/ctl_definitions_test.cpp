// A stored guest is its file: /etc/tarvex/guests/NAME.json is the guest
// NAME whatever it says inside, a name that cannot be its file is refused
// at define, a stored name is never looked for in the current directory,
// and every entry of the directory that is no valid definition (a copy not
// yet edited, garbage, a directory, a FIFO, a link) is listed as broken
// with its reason, without a hang or a crash, and refused by start. Each
// refusal sends nothing: the daemon's log and the driver's journal stay
// empty.
#include <sys/stat.h>

#include <filesystem>

#include "tests/e2e/ctl_fixture.h"

namespace tarvex::test {
namespace {

namespace fs = std::filesystem;

class CtlDefinitions : public CtlTest {
 protected:
  std::string stored(const std::string& file) const { return sandbox_.path("etc/tarvex/guests/" + file); }

  void define(const std::string& text) {
    const RunResult r = ctl({"define", text_file("def.json", text)});
    ASSERT_EQ(r.exit_status, 0) << r.err;
  }

  void nothing_sent() const {
    EXPECT_TRUE(sandbox_.journal().empty());
    EXPECT_EQ(messages_served(), 0u) << daemon_.out();
  }
};

constexpr char kGuest9Reason[] =
    "/etc/tarvex/guests/guest9.json: the \"name\" inside is \"guest0\", but the file makes it the guest "
    "\"guest9\"; edit the name inside or rename the file to guest0.json";

TEST_F(CtlDefinitions, ACopiedDefinitionIsItsFileAndIsBrokenUntilEdited) {
  ASSERT_NO_FATAL_FAILURE(define(plain_definition("guest0", gconf_)));
  const std::string guest0 = read_text_file(stored("guest0.json"));
  fs::copy_file(stored("guest0.json"), stored("guest9.json"));

  const RunResult list = ctl({"list"});
  EXPECT_EQ(list.exit_status, 0);
  EXPECT_EQ(list.out,
            "hypervisor: disabled\n"
            "ID  NAME    STATE     CPUS  AUTOSTART\n"
            "-   guest0  shut off  -     no\n"
            "-   guest9  broken    -     -\n"
            "broken guest9: " + std::string(kGuest9Reason) + "\n");
  EXPECT_EQ(python(R"(
import json, sys
doc = json.load(sys.stdin)
print([g["name"] for g in doc["defined"]], [(b["name"], b["reason"], b["running"]) for b in doc["broken"]])
)", ctl({"list", "--json"}).out).out,
            "['guest0'] [('guest9', '" + std::string(kGuest9Reason) + "', False)]\n");
  const RunResult info = ctl({"info", "guest9"});
  EXPECT_EQ(info.exit_status, 0);
  EXPECT_NE(info.out.find("\nDefined:     broken: " + std::string(kGuest9Reason) + "\n"), std::string::npos)
      << info.out;
  EXPECT_EQ(python("import json,sys; d=json.load(sys.stdin); print(d['defined'], d['autostart'], d['broken'])",
                   ctl({"info", "guest9", "--json"}).out)
                .out,
            "False False " + std::string(kGuest9Reason) + "\n");

  // Whatever names the file inside, start and autostart refuse guest9 and
  // touch neither file.
  const std::string refusal = "tarvexctl: the guest \"guest9\" is broken: " + std::string(kGuest9Reason) + "\n";
  for (const std::vector<std::string>& args : {std::vector<std::string>{"start", "guest9"},
                                               {"autostart", "guest9"}, {"check", "guest9"}, {"dump", "guest9"}}) {
    const RunResult r = ctl(args);
    EXPECT_EQ(r.exit_status, 1) << args[0];
    EXPECT_EQ(r.err, refusal) << args[0];
    EXPECT_EQ(r.out, "") << args[0];
  }
  EXPECT_EQ(read_text_file(stored("guest9.json")), guest0);
  EXPECT_EQ(read_text_file(stored("guest0.json")), guest0);
  nothing_sent();

  const RunResult undefine = ctl({"undefine", "guest9"});
  EXPECT_EQ(undefine.exit_status, 0) << undefine.err;
  EXPECT_FALSE(fs::exists(stored("guest9.json")));
  EXPECT_EQ(read_text_file(stored("guest0.json")), guest0);
  const RunResult again = ctl({"undefine", "guest9"});
  EXPECT_EQ(again.exit_status, 1);
  EXPECT_EQ(again.err, "tarvexctl: no guest named \"guest9\" is defined (see: tarvexctl list)\n");
}

TEST_F(CtlDefinitions, NamesThatCannotBeTheirFileAreRefusedAndNeverReadFromTheCurrentDirectory) {
  struct Case {
    std::string name;
    std::string problem;
  };
  const Case cases[] = {
      {"web.json", "ends in .json, which reads as a file name; leave it out"},
      {std::string(33, 'x'), "is 33 bytes long; a guest name has at most 31 (the domain name field keeps a "
                             "terminating zero byte)"},
      {"a/b", "holds a '/'; a guest name is the name of its file"},
      {".web", "starts with '.'; a guest name is the name of its file"},
      {"", "is empty"},
  };
  for (const Case& c : cases) {
    const std::string path = text_file("def.json", plain_definition(c.name, gconf_));
    const RunResult r = ctl({"define", path});
    EXPECT_EQ(r.exit_status, 1) << c.name;
    EXPECT_EQ(r.err, "tarvexctl: " + path + ": \"name\" " + c.problem + "\n") << c.name;
  }
  EXPECT_FALSE(fs::exists(sandbox_.path("etc/tarvex/guests")));

  // A directory holding web.json, a definition of guest0 that would start;
  // and a stored entry from before the rule, web.json.json, marked
  // autostart.
  const std::string here = sandbox_.path("work");
  fs::create_directories(here);
  text_file("work/web.json", plain_definition("guest0", gconf_, "0x40000000", ", \"autostart\": true"));
  fs::create_directories(stored(""));
  text_file("etc/tarvex/guests/web.json.json", plain_definition("web.json", gconf_, "0x40000000",
                                                                ", \"autostart\": true"));
  struct Refused {
    std::vector<std::string> args;
    std::string err;
  };
  const Refused refused[] = {
      {{"start", "web"}, "tarvexctl: no guest named \"web\" is defined (see: tarvexctl list)\n"},
      {{"start", "web.json"},
       "tarvexctl: the guest name \"web.json\" ends in .json, which reads as a file name; leave it out; for the "
       "file web.json in this directory, write ./web.json\n"},
      {{"start", "--all-autostart"},
       "tarvexctl: skipped the broken guest web.json: /etc/tarvex/guests/web.json.json: the file's name does not "
       "make a guest name: \"web.json\" ends in .json, which reads as a file name; leave it out\n"},
  };
  for (const Refused& c : refused) {
    const RunResult r = ctl_in(here, c.args);
    EXPECT_EQ(r.exit_status, 1) << c.args[1];
    EXPECT_EQ(r.err, c.err) << c.args[1];
  }
  nothing_sent();
  // The file is still reachable as a path, and the old entry removable.
  const RunResult check = ctl_in(here, {"check", "./web.json"});
  EXPECT_EQ(check.exit_status, 0) << check.err;
  EXPECT_EQ(ctl({"undefine", "web.json"}).exit_status, 0);
  EXPECT_FALSE(fs::exists(stored("web.json.json")));
}

TEST_F(CtlDefinitions, OddEntriesAreListedBrokenWithoutAHangAndSkippedAtBoot) {
  ASSERT_NO_FATAL_FAILURE(define(plain_definition("guest0", gconf_, "0x40000000", ", \"autostart\": true")));
  ASSERT_EQ(::mkfifo(stored("fifo.json").c_str(), 0644), 0);
  fs::create_symlink("/dev/zero", stored("zero.json"));
  text_file("etc/tarvex/guests/garbage.json", "{\"name\": \"garbage\",");
  fs::create_directories(stored("dir.json"));
  // Not guests: passed over.
  text_file("etc/tarvex/guests/.old.json", "{");
  text_file("etc/tarvex/guests/README", "notes");
  // An unreadable file cannot be made here: the tests run as root, who
  // reads a file of mode 000.

  const std::string reasons =
      "broken dir: /etc/tarvex/guests/dir.json: is a directory, not a guest definition\n"
      "broken fifo: /etc/tarvex/guests/fifo.json: is a FIFO, not a regular file\n"
      "broken garbage: /etc/tarvex/guests/garbage.json: not valid JSON; check it with: python3 -m json.tool "
      "/etc/tarvex/guests/garbage.json\n"
      "broken zero: /etc/tarvex/guests/zero.json: is a symbolic link, which is not followed here; put the file "
      "itself in its place\n";
  // A hang would be killed by ctl()'s time-out, which fails here.
  const RunResult list = ctl({"list"});
  ASSERT_FALSE(list.timed_out);
  EXPECT_EQ(list.exit_status, 0) << list.err;
  EXPECT_EQ(list.out,
            "hypervisor: disabled\n"
            "ID  NAME     STATE     CPUS  AUTOSTART\n"
            "-   dir      broken    -     -\n"
            "-   fifo     broken    -     -\n"
            "-   garbage  broken    -     -\n"
            "-   guest0   shut off  -     yes\n"
            "-   zero     broken    -     -\n" +
                reasons);
  const RunResult json = ctl({"list", "--json"});
  ASSERT_FALSE(json.timed_out);
  EXPECT_EQ(python("import json,sys; d=json.load(sys.stdin); print([g['name'] for g in d['defined']], "
                   "[b['name'] for b in d['broken']])",
                   json.out)
                .out,
            "['guest0'] ['dir', 'fifo', 'garbage', 'zero']\n");
  for (const char* name : {"fifo", "zero"}) {
    const RunResult info = ctl({"info", name});
    ASSERT_FALSE(info.timed_out) << name;
    EXPECT_EQ(info.exit_status, 0) << name;
    EXPECT_NE(info.out.find("Defined:     broken: /etc/tarvex/guests/" + std::string(name) + ".json: is a "),
              std::string::npos)
        << info.out;
  }
  nothing_sent();

  // At boot the valid guest starts; each broken entry is a line, and the
  // status says not all went well.
  const RunResult boot = ctl({"start", "--all-autostart"});
  ASSERT_FALSE(boot.timed_out);
  EXPECT_EQ(boot.exit_status, 1);
  std::string skipped;
  for (std::size_t at = 0; at < reasons.size();) {
    const std::size_t end = reasons.find('\n', at);
    std::string line = reasons.substr(at, end - at);
    const std::size_t colon = line.find(": ");
    skipped += "tarvexctl: skipped the broken guest " + line.substr(7, colon - 7) + line.substr(colon) + "\n";
    at = end + 1;
  }
  EXPECT_EQ(boot.err, skipped);
  EXPECT_EQ(sysfs(1, "name"), "guest0");
}

// The daemon's name field is 32 bytes: a longer name is refused before
// anything is sent, where cutting it would address another domain.
TEST_F(CtlDefinitions, ANameLongerThanTheMessageFieldIsNeverSent) {
  const RunResult r = ctl({"stop", std::string(33, 'x')});
  EXPECT_EQ(r.exit_status, 1);
  EXPECT_EQ(r.err, "tarvexctl: destroy: domain name too long: 33 bytes, at most 32 allowed\n");
  nothing_sent();
  // 32 bytes fill the field and go out.
  const RunResult full = ctl({"stop", std::string(32, 'x')});
  EXPECT_EQ(full.exit_status, 1);
  EXPECT_EQ(full.err, "tarvexctl: stop " + std::string(32, 'x') + ": no guest named \"" + std::string(32, 'x') +
                          "\" is running\n");
  EXPECT_EQ(messages_served(), 1u);
}

}  // namespace
}  // namespace tarvex::test
