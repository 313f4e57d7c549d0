// A start that fails, or is interrupted, while someone else changes the
// board: another client's Destroy or Disable in the middle of it, SIGINT or
// SIGTERM to tarvexctl (Ctrl-C, systemd's start time-out), an undo the
// driver refuses. Each run asserts tarvexctl's status and message against
// the driver's state afterwards: the message must tell the board as it is.
// The moments are made exact with a pcie_demo on PATH that acts during the
// start's "pcie_demo bind", or with devsim's STOP fault, which freezes the
// daemon right after a driver request until the test continues it.
#include <signal.h>

#include <filesystem>
#include <fstream>
#include <future>

#include "tests/support/file_swap.h"
#include "tests/support/raw_client.h"
#include "tests/e2e/ctl_fixture.h"

namespace tarvex::test {
namespace {

constexpr char kAsBefore[] = "tarvexctl: the board is as before: hypervisor disabled, no domain guest0\n";
constexpr uint32_t kDestroyType = 5;  // the Destroy message
constexpr char kLogHint[] = "; its log says why: journalctl -u tarvex\n";

// The tarvexctl running in the sandbox at `root`, or -1.
pid_t find_tarvexctl(const std::string& root) {
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    const std::string pid = entry.path().filename();
    if (pid.find_first_not_of("0123456789") != std::string::npos) continue;
    if (read_text_file("/proc/" + pid + "/comm") != "tarvexctl\n") continue;
    const std::string env = read_text_file("/proc/" + pid + "/environ");
    if (env.find(std::string("TARVEX_SIM_ROOT=") + root + '\0') != std::string::npos) return std::stoi(pid);
  }
  return -1;
}

// Whether `signal_number` waits, blocked, in the process's pending set.
bool pending(pid_t pid, int signal_number) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);)
    if (line.rfind("ShdPnd:", 0) == 0) return (std::stoull(line.substr(7), nullptr, 16) >> (signal_number - 1)) & 1;
  return false;
}

class CtlRaces : public CtlTest {
 protected:
  // The board after a clean start, stop and disable: what every undone
  // start must leave.
  std::string clean_reference() {
    const std::string definition = guest0();
    EXPECT_EQ(ctl({"start", definition}).exit_status, 0);
    EXPECT_EQ(ctl({"stop", "guest0"}).exit_status, 0);
    EXPECT_EQ(ctl({"disable"}).exit_status, 0);
    return sandbox_.model_state();
  }

  std::string guest0() { return text_file("guest0.json", plain_definition("guest0", gconf_)); }

  // Freezes the daemon right after the next call of `request`.
  void stop_daemon_after(const std::string& request) {
    sandbox_.set_faults(request + "=STOP@" + std::to_string(calls(request) + 1));
  }

  testing::AssertionResult daemon_frozen() {
    if (wait_until([&] { return process_state(daemon_.pid()) == 'T'; })) return testing::AssertionSuccess();
    return testing::AssertionFailure() << "the daemon did not stop";
  }

  void resume_daemon() {
    sandbox_.set_faults("");
    daemon_.send_signal(SIGCONT);
  }

  // Starts guest0 in the background and waits until the daemon froze in
  // its Create, the domain made and not yet answered.
  std::future<RunResult> start_frozen_in_create() {
    stop_daemon_after("tarvex_domain_read_cpu_info_ioctl");
    const std::string definition = guest0();
    auto started = std::async(std::launch::async, [this, definition] { return ctl({"start", definition}); });
    EXPECT_TRUE(daemon_frozen());
    EXPECT_EQ(sysfs(1, "name"), "guest0");
    return started;
  }
};

// The pcie_demo that "pcie_demo bind" runs right after this start's Enable:
// it disables the hypervisor as another client, or signals the tarvexctl
// that runs it, as Ctrl-C or systemd would.
TEST_F(CtlRaces, ActsOfOthersRightAfterEnableLeaveTheBoardAsBefore) {
  const std::string clean = clean_reference();
  const std::map<std::string, std::string> stub_path = pcie_demo_stub(
      sandbox_, "stub",
      "#!/bin/sh\n"
      "[ \"$1\" = bind ] || exit 0\n"
      "if [ \"$STUB\" = disable ]; then\n"
      "  \"$TARVEXCTL\" disable >\"$STUB_OUT\" 2>&1; echo \"exit $?\" >>\"$STUB_OUT\"; exit 0\n"
      "fi\n"
      "pid=$PPID\n"
      "while [ \"$(cat /proc/$pid/comm)\" != tarvexctl ]; do\n"
      "  pid=$(cut -d' ' -f4 /proc/$pid/stat); [ \"$pid\" -gt 1 ] || exit 1\n"
      "done\n"
      "kill -\"$STUB\" \"$pid\"; echo \"exit $?\" >\"$STUB_OUT\"\n");
  struct Case {
    const char* stub;
    int status;
    std::string first_line;
  };
  const Case cases[] = {
      // The daemon's Create finds no root domain to take CPUs from.
      {"disable", 1,
       "tarvexctl: start guest0: create failed: the driver refused the request: EINVAL: Invalid argument (22)" +
           std::string(kLogHint)},
      {"INT", 130, "tarvexctl: start guest0: interrupted by SIGINT after enable\n"},
      {"TERM", 143, "tarvexctl: start guest0: interrupted by SIGTERM after enable\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.stub);
    const std::string stub_out = sandbox_.path(std::string("stub-") + c.stub + ".out");
    std::map<std::string, std::string> env = stub_path;
    env.insert({{"STUB", c.stub}, {"STUB_OUT", stub_out}, {"TARVEXCTL", build_path("ctl/tarvexctl")}});
    const RunResult r = ctl({"start", guest0()}, env);
    EXPECT_EQ(read_text_file(stub_out), "exit 0\n");
    EXPECT_EQ(r.exit_status, c.status);
    EXPECT_EQ(r.err, c.first_line + kAsBefore);
    EXPECT_EQ(sandbox_.model_state(), clean);
  }
}

// Another client destroys the domain between this start's Create and its
// Load: the Load finds no domain, and the undo's own Destroy answered -2
// means gone; the hypervisor this start enabled is disabled.
TEST_F(CtlRaces, DestroyByAnotherClientDuringTheStart) {
  TARVEX_NEEDS_DEVSIM("the STOP fault");
  const std::string clean = clean_reference();
  auto started = start_frozen_in_create();
  RawConnection other(daemon_.socket_path());
  ASSERT_TRUE(other.send(message_header(kDestroyType, -1, "guest0")));
  resume_daemon();
  EXPECT_EQ(other.read_ack(), 0);

  const RunResult r = started.get();
  EXPECT_EQ(r.exit_status, 1);
  EXPECT_EQ(r.err, "tarvexctl: start guest0: load image failed: the daemon knows no such domain (-2)" +
                       std::string(kLogHint) + kAsBefore);
  EXPECT_EQ(sandbox_.model_state(), clean);
}

// SIGINT while a step waits for the daemon waits for that step, then the
// start is undone; a second SIGINT while it undoes changes nothing.
TEST_F(CtlRaces, SigintWhileAStepWaitsAndAgainWhileUndoing) {
  TARVEX_NEEDS_DEVSIM("the STOP fault");
  const std::string clean = clean_reference();
  auto started = start_frozen_in_create();
  const pid_t ctl_pid = find_tarvexctl(sandbox_.root());
  ASSERT_GT(ctl_pid, 0);

  const uint64_t destroys = calls("tarvex_domain_destroy_info_ioctl");
  ASSERT_EQ(::kill(ctl_pid, SIGINT), 0);
  ASSERT_TRUE(wait_until([&] { return pending(ctl_pid, SIGINT); }));
  stop_daemon_after("tarvex_domain_destroy_info_ioctl");
  daemon_.send_signal(SIGCONT);
  ASSERT_TRUE(wait_until([&] { return calls("tarvex_domain_destroy_info_ioctl") > destroys; }));
  ASSERT_TRUE(daemon_frozen());  // in the undo's Destroy

  ASSERT_EQ(::kill(ctl_pid, SIGINT), 0);
  ASSERT_TRUE(wait_until([&] { return pending(ctl_pid, SIGINT); }));
  resume_daemon();

  const RunResult r = started.get();
  EXPECT_EQ(r.exit_status, 130);
  EXPECT_EQ(r.err, std::string("tarvexctl: start guest0: interrupted by SIGINT after create\n") + kAsBefore);
  EXPECT_EQ(sandbox_.model_state(), clean);
}

// An undo the driver refuses is named with its answer, and the board line
// says what is left and how to clear it; that advice works.
TEST_F(CtlRaces, ARefusedUndoIsReportedWithWhatIsLeft) {
  const std::string clean = clean_reference();
  sandbox_.set_faults("tarvex_domain_load_info_ioctl=EINVAL@" +
                      std::to_string(calls("tarvex_domain_load_info_ioctl") + 1) +
                      "\ntarvex_domain_destroy_info_ioctl=EBUSY\n");
  const RunResult r = ctl({"start", guest0()});
  sandbox_.set_faults("");
  EXPECT_EQ(r.exit_status, 1);
  EXPECT_EQ(r.err,
            "tarvexctl: start guest0: load image failed: the driver refused the request: EINVAL: Invalid argument "
            "(22)" + std::string(kLogHint) +
                "tarvexctl: undoing it failed too: destroy: the driver refused the request: EBUSY: Device or "
                "resource busy (16)\n"
                "tarvexctl: the board now: domain guest0 " + sysfs(1, "state") +
                ", hypervisor enabled (disabled before the start); clear it with: tarvexctl stop guest0 && "
                "tarvexctl disable\n");
  EXPECT_EQ(ctl({"stop", "guest0"}).exit_status, 0);
  EXPECT_EQ(ctl({"disable"}).exit_status, 0);
  EXPECT_EQ(sandbox_.model_state(), clean);
}

}  // namespace
}  // namespace tarvex::test
