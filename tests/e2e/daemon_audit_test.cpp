// The daemon's audit lines: every message but the reads names the client's
// uid, pid and command name with the request and its result, after the
// operation's own lines; names from outside cannot break the log's lines.
#include <unistd.h>

#include <sstream>

#include "tests/e2e/ctl_fixture.h"
#include "tests/support/raw_client.h"

namespace tarvex::test {
namespace {

enum : uint32_t { kEnable, kDisable, kCreate, kLoad, kStart, kDestroy, kDebug, kGetInfo };

// The daemon's log lines, and those of them that are audit lines.
std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}
std::vector<std::string> audit_lines(const std::string& log) {
  std::vector<std::string> audits;
  for (const std::string& line : lines_of(log))
    if (line.rfind("audit:", 0) == 0) audits.push_back(line);
  return audits;
}

class DaemonAudit : public CtlTest {
 protected:
  // Runs tarvexctl through a shell that prints its pid and then becomes
  // tarvexctl: the pid the daemon must name. Returns it.
  pid_t ctl_with_pid(const std::vector<std::string>& args) {
    std::vector<std::string> argv{"/bin/sh", "-c", "echo $$; exec \"$0\" \"$@\"", build_path("ctl/tarvexctl")};
    argv.insert(argv.end(), args.begin(), args.end());
    RunOptions options;
    options.env = sandbox_.env();
    const RunResult r = run(argv, options);
    EXPECT_EQ(r.exit_status, 0) << r.err;
    return static_cast<pid_t>(std::stol(r.out));
  }
};

TEST_F(DaemonAudit, EachChangeIsLoggedWithItsClientAndResult) {
  ASSERT_EQ(ctl({"define", text_file("guest0.json", plain_definition("guest0", gconf_))}).exit_status, 0);
  const std::size_t pconf_size = std::filesystem::file_size(pconf_);
  const std::size_t gconf_size = std::filesystem::file_size(gconf_);

  const pid_t start = ctl_with_pid({"start", "guest0"});
  const pid_t stop = ctl_with_pid({"stop", "guest0"});
  // A read: GetInfo is not audited.
  RunOptions options;
  options.env = sandbox_.env();
  EXPECT_EQ(run({build_path("cli/tarvex_cli"), "runningstate", "--name", "guest0"}, options).exit_status, 0);

  const std::string by_start = "audit: uid 0 pid " + std::to_string(start) + " comm \"tarvexctl\" ";
  const std::string by_stop = "audit: uid 0 pid " + std::to_string(stop) + " comm \"tarvexctl\" ";
  const std::string log = daemon_.out();
  EXPECT_EQ(audit_lines(log),
            (std::vector<std::string>{
                by_start + "Enable (" + std::to_string(pconf_size) + " bytes) result 0",
                by_start + "Create (" + std::to_string(gconf_size) + " bytes) result 0",
                by_start + "Load domain \"guest0\" at 0x40000000 (3000 bytes) result 0",
                by_start + "Start domain \"guest0\" result 0",
                by_stop + "Destroy domain \"guest0\" result 0",
            }))
      << log;
  // Each audit line closes its message: it comes after the operation's own
  // lines, right before the next message's first line (or the end).
  const std::vector<std::string> lines = lines_of(log);
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (lines[i].rfind("audit:", 0) != 0) continue;
    if (i + 1 < lines.size()) {
      EXPECT_EQ(lines[i + 1].rfind("server: handle_connection msg_type: ", 0), 0u) << log;
    }
  }
  EXPECT_EQ(messages_served(), 6u);
}

TEST_F(DaemonAudit, RawRequestsAreLoggedSafelyAndReadsAreNot) {
  struct Case {
    std::vector<uint8_t> header;
    std::vector<uint8_t> body;
    bool close_early;     // the body never arrives
    std::string request;  // what the audit line must say before " result"; "" for none
  };
  const Case cases[] = {
      // Terminal escapes, a line break and a quote in a name stay inside
      // one line.
      {message_header(kStart, -1, "\x1b[2J\nx\"y\x07"), {}, false, "Start domain \"\\u{1b}[2J\\nx\\\"y\\u{7}\""},
      {message_header(kDestroy, 7), {}, false, "Destroy domain id 7"},
      {message_header(kLoad, -1, "ghost", 0x1000, 0), {}, false, "Load domain \"ghost\" at 0x1000 (0 bytes)"},
      {message_header(kDebug, 0, "", 0, 1), {0}, false, "Debug"},
      {message_header(kDisable), {}, false, "Disable"},
      {message_header(kEnable, 0, "", 0, 100), {}, true, "Enable (100 bytes)"},
      {message_header(kGetInfo, -1, "guest0"), {}, false, ""},
      {message_header(9, 1), {}, false, ""},
  };
  const std::string who = own_audit_prefix() + " ";
  for (const Case& c : cases) {
    const std::size_t before = daemon_.out().size();
    std::string result = "none (message incomplete)";
    if (c.close_early) {
      RawConnection conn(daemon_.socket_path());
      ASSERT_TRUE(conn.send(c.header));
      conn.close();
      ASSERT_TRUE(wait_until([&] { return daemon_.out().find("audit:", before) != std::string::npos; }));
    } else {
      // The line is written before the answer: it is there once the answer is.
      const std::optional<int32_t> ack = exchange(daemon_.socket_path(), c.header, c.body);
      ASSERT_TRUE(ack.has_value()) << c.request;
      result = std::to_string(*ack);
    }
    const std::vector<std::string> audits = audit_lines(daemon_.out().substr(before));
    if (c.request.empty()) {
      EXPECT_TRUE(audits.empty()) << audits.front();
    } else {
      EXPECT_EQ(audits, std::vector<std::string>{who + c.request + " result " + result});
    }
  }
}

}  // namespace
}  // namespace tarvex::test
