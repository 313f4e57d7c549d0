// tarvexctl against a daemon that does not answer (frozen by SIGSTOP, or
// killed): list and info still show the board from sysfs with status 0,
// and say within a short bound that nothing can manage it. Against one
// that answers, the probe asks for the root domain and leaves no error
// line in the daemon's log.
#include <signal.h>

#include <chrono>

#include "tests/e2e/ctl_fixture.h"

namespace tarvex::test {
namespace {

constexpr char kManage[] = "; no guest can be started or stopped until it is back: systemctl status tarvex";

constexpr char kDaemonField[] = "import json,sys; d=json.load(sys.stdin)['daemon']; print(d['answering'], d['reason'])";

class CtlDaemonSilent : public CtlTest {
 protected:
  // Runs tarvexctl and asserts it ends with status 0 within `bound_s`.
  RunResult timed(const std::vector<std::string>& args, int bound_s) {
    const auto began = std::chrono::steady_clock::now();
    RunResult r = ctl(args);
    const auto took = std::chrono::steady_clock::now() - began;
    EXPECT_EQ(r.exit_status, 0) << r.err;
    EXPECT_LT(took, std::chrono::seconds(scaled_seconds(bound_s))) << args[0];
    return r;
  }
};

TEST_F(CtlDaemonSilent, ListAndInfoSayWhenTheDaemonDoesNotAnswer) {
  ASSERT_EQ(ctl({"start", text_file("guest0.json", plain_definition("guest0", gconf_))}).exit_status, 0);
  const std::string answering = timed({"list"}, 10).out;
  ASSERT_EQ(answering.find("daemon"), std::string::npos) << answering;
  EXPECT_EQ(python(kDaemonField, timed({"list", "--json"}, 10).out).out, "True None\n");
  EXPECT_EQ(timed({"info", "guest0"}, 10).out.find("Daemon:"), std::string::npos);

  struct Case {
    const char* how;
    int signal_number;
    const char* reason;
  };
  // Frozen, the daemon's socket still takes connections into the kernel's
  // backlog and nothing ever answers: the probe's 2 s decide.
  const Case cases[] = {
      {"frozen", SIGSTOP, "no answer within 2 s"},
      {"killed", SIGKILL, "connect: Connection refused (os error 111)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.how);
    daemon_.send_signal(c.signal_number);
    if (c.signal_number == SIGKILL)
      ASSERT_TRUE(daemon_.wait_exit().has_value());  // its socket closed with it
    else
      ASSERT_TRUE(wait_until([&] { return process_state(daemon_.pid()) == 'T'; }));
    const std::string line = std::string("not answering at /tmp/tarvex_socket: ") + c.reason + kManage;
    const std::size_t first_line = answering.find('\n') + 1;
    EXPECT_EQ(timed({"list"}, 8).out,
              answering.substr(0, first_line) + "daemon: " + line + "\n" + answering.substr(first_line));
    EXPECT_EQ(python(kDaemonField, timed({"list", "--json"}, 8).out).out, std::string("False ") + c.reason + "\n");
    EXPECT_EQ(python(kDaemonField, timed({"info", "guest0", "--json"}, 8).out).out,
              std::string("False ") + c.reason + "\n");
    // The row comes right after the hypervisor's.
    const std::string info = timed({"info", "guest0"}, 8).out;
    const std::size_t row = info.find("\nDaemon:");
    ASSERT_NE(row, std::string::npos) << info;
    EXPECT_EQ(info.substr(info.find_first_not_of(' ', row + 8), line.size() + 1), line + "\n");
    EXPECT_EQ(info.rfind('\n', row - 1), info.rfind("\nHypervisor:", row)) << info;
  }
  EXPECT_EQ(sysfs(1, "state"), "running") << "the board is read, never changed";
}

// The probe is an empty connection the daemon has closed by the time the
// command ends, so the log and the journal are complete when it returns.
TEST_F(CtlDaemonSilent, ProbesLeaveNoLineInTheDaemonLogAndNoDriverRequest) {
  for (const bool enabled : {false, true}) {
    if (enabled) {
      ASSERT_EQ(ctl({"start", text_file("guest0.json", plain_definition("guest0", gconf_))}).exit_status, 0);
    }
    const std::string logged = daemon_.out();
    const std::size_t requests = sandbox_.journal_requests().size();
    for (int i = 0; i < 3; ++i) {
      const RunResult r = ctl({"metrics"});
      EXPECT_EQ(r.exit_status, 0) << r.err;
      EXPECT_NE(r.out.find("\ntarvex_up 1\n"), std::string::npos) << r.out;
    }
    const RunResult list = ctl({"list"});
    EXPECT_EQ(list.exit_status, 0) << list.err;
    EXPECT_EQ(list.out.find("daemon:"), std::string::npos) << list.out;
    if (enabled) {
      EXPECT_EQ(ctl({"info", "guest0"}).exit_status, 0);
    }
    EXPECT_EQ(daemon_.out(), logged) << "hypervisor enabled: " << enabled;
    EXPECT_EQ(sandbox_.journal_requests().size(), requests) << "hypervisor enabled: " << enabled;
  }
}

}  // namespace
}  // namespace tarvex::test
