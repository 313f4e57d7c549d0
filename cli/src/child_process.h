// Running an outside program (pcie_demo, /bin/sh) in the foreground with the
// tool's standard streams, and describing how it ended.
#ifndef TARVEX_CLI_CHILD_PROCESS_H_
#define TARVEX_CLI_CHILD_PROCESS_H_

#include <signal.h>
#include <sys/types.h>

#include <string>
#include <vector>

#include "daemon/src/lib/status.h"

namespace tarvex {

// How a child ended: "exit status: N" or "signal: N" (+ " (core dumped)").
struct ChildStatus {
  bool exited = false;
  int code = 0;    // exit code when exited
  int signal = 0;  // terminating signal otherwise
  bool core_dumped = false;

  bool success() const { return exited && code == 0; }
  std::string describe() const;
};

// Starts argv[0] (searched in PATH when it has no '/') with argv, after
// flushing standard output so the child's lines come after ours. Returns
// the pid, or the errno of the failed start. With `child_mask` the child
// starts with that signal mask instead of the caller's, so signals the
// caller holds back for itself still reach the child.
// REQUIRES: !argv.empty().
Result<pid_t> spawn_child(const std::vector<std::string>& argv, const sigset_t* child_mask = nullptr);

// Waits for `pid` to end, repeating interrupted waits. Returns how it
// ended, or the errno of the failed wait.
Result<ChildStatus> wait_child(pid_t pid);

}  // namespace tarvex

#endif  // TARVEX_CLI_CHILD_PROCESS_H_
