// Runs the real tarvex_server_v2 in a Sandbox for end-to-end tests.
//
// The daemon detaches, so it cannot write into capture pipes (it would keep
// them open past its parent's exit): its standard output and error go to
// files in the sandbox, appended across restarts. The test process makes
// itself a child subreaper, so the detached daemon becomes its child and its
// exit status can be collected with waitpid. Where that is refused (qemu-user
// emulation answers EINVAL), only the daemon's end can be seen.
#ifndef TARVEX_TESTS_SUPPORT_DAEMON_RUNNER_H_
#define TARVEX_TESTS_SUPPORT_DAEMON_RUNNER_H_

#include <sys/types.h>

#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/process.h"
#include "tests/support/sandbox.h"

namespace tarvex::test {

// Every running tarvex_server_v2 (not a zombie) whose environment holds
// TARVEX_SIM_ROOT=<sim_root>; on the board, every one.
std::vector<pid_t> find_daemons(const std::string& sim_root);

// Whether a socket is listening at `path` (read from /proc/net/unix, so
// checking sends the daemon nothing).
bool socket_listening(const std::string& path);

class DaemonRunner {
 public:
  // REQUIRES: `sandbox` outlives the runner.
  explicit DaemonRunner(const Sandbox& sandbox);
  // A daemon still running is killed (SIGKILL) and reaped.
  ~DaemonRunner();
  DaemonRunner(const DaemonRunner&) = delete;
  DaemonRunner& operator=(const DaemonRunner&) = delete;

  // Runs the daemon program once and returns the starting process's result
  // (its output is in the files, not in the result). `extra_env` is added to
  // the sandbox's environment.
  RunResult launch(const std::map<std::string, std::string>& extra_env = {}) const;

  // launch(), then waits until the socket listens and remembers the daemon's
  // pid. Returns false (with the reason in *why) when it does not come up.
  bool start(std::string* why = nullptr);
  // start() with the test process's umask set to `mask` meanwhile, so the
  // daemon inherits it; the test's own umask is back afterwards.
  bool start_under_umask(mode_t mask, std::string* why);

  // The daemon found by start(), or -1.
  pid_t pid() const { return pid_; }
  bool running() const;
  void send_signal(int signal_number) const;

  // wait_exit()'s answer when the daemon ended but its status cannot be seen
  // (this process is not its reaper).
  static constexpr int kEndUnseen = -2;

  // Waits for the daemon found by start() to end: its exit status, -1 when a
  // signal ended it, kEndUnseen, or nullopt when it is still running after
  // the time-out.
  std::optional<int> wait_exit(int timeout_ms = 15000);

  std::string out() const { return read_text_file(out_path()); }
  // out() less its audit lines ("audit: ..."), for tests of the other
  // lines, which stay as they were around them; daemon_audit_test checks
  // the audit lines themselves.
  std::string out_without_audit() const;
  std::string err() const { return read_text_file(err_path()); }
  std::string out_path() const { return sandbox_.path("daemon.out"); }
  std::string err_path() const { return sandbox_.path("daemon.err"); }
  std::string socket_path() const { return sandbox_.path("tmp/tarvex_socket"); }

 private:
  const Sandbox& sandbox_;
  const bool reaper_;  // whether PR_SET_CHILD_SUBREAPER took effect
  pid_t pid_ = -1;
};

// For EXPECT_TRUE(ended_with(daemon.wait_exit(), status)): the daemon ended
// with `status` (-1: a signal). kEndUnseen passes with a printed note naming
// why the status went unchecked.
testing::AssertionResult ended_with(std::optional<int> end, int expected);

// The start of the audit line the daemon writes for a message this test
// process sends itself: "audit: uid 0 pid <pid> comm \"<comm>\"".
std::string own_audit_prefix();

}  // namespace tarvex::test

#endif  // TARVEX_TESTS_SUPPORT_DAEMON_RUNNER_H_
