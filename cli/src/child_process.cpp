/*
 * Starts outside programs with posix_spawnp and waits for them, turning the raw wait status into a
 * ChildStatus that describe() renders. spawn_child and wait_child are used as a pair: the pid one
 * returns is the pid the other waits on.
 */
#include "cli/src/child_process.h"

#include <spawn.h>
#include <sys/wait.h>

#include <cerrno>
#include <cstdio>

#include "daemon/src/lib/output.h"

extern char** environ;

namespace tarvex {

std::string ChildStatus::describe() const {
  if (exited) return "exit status: " + std::to_string(code);
  std::string text = "signal: " + std::to_string(signal);
  if (core_dumped) text += " (core dumped)";
  return text;
}

Result<pid_t> spawn_child(const std::vector<std::string>& argv, const sigset_t* child_mask) {
  // Both streams are flushed first, so lines this process has buffered appear before anything the
  // child writes.
  flush_out();
  std::fflush(stderr);
  std::vector<char*> cargv;
  // cargv points into the strings of argv, so argv must outlive the spawn call.
  for (const auto& word : argv) cargv.push_back(const_cast<char*>(word.c_str()));
  cargv.push_back(nullptr);
  posix_spawnattr_t attr;
  posix_spawnattr_t* attrp = nullptr;
  // If the attributes cannot be initialised, the child is still spawned with none and keeps the
  // caller's mask.
  if (child_mask != nullptr && ::posix_spawnattr_init(&attr) == 0) {
    attrp = &attr;
    ::posix_spawnattr_setsigmask(attrp, child_mask);
    ::posix_spawnattr_setflags(attrp, POSIX_SPAWN_SETSIGMASK);
  }
  pid_t pid = 0;
  // posix_spawnp returns the error number instead of setting errno.
  const int error = ::posix_spawnp(&pid, cargv[0], nullptr, attrp, cargv.data(), environ);
  // Destroyed only when init succeeded, which is exactly when attrp was set.
  if (attrp != nullptr) ::posix_spawnattr_destroy(attrp);
  if (error != 0) return Status::FromErrno(error);
  return pid;
}

Result<ChildStatus> wait_child(pid_t pid) {
  int raw = 0;
  // An interrupted wait is retried, and any other error is returned as its errno.
  while (::waitpid(pid, &raw, 0) < 0) {
    if (errno != EINTR) return Status::FromErrno(errno);
  }
  ChildStatus status;
  if (WIFEXITED(raw)) {
    status.exited = true;
    status.code = WEXITSTATUS(raw);
  } else if (WIFSIGNALED(raw)) {
    status.signal = WTERMSIG(raw);
    status.core_dumped = WCOREDUMP(raw);
  }
  return status;
}

}  // namespace tarvex
