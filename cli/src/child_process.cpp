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

int spawn_child(const std::vector<std::string>& argv, pid_t* pid) {
  flush_out();
  std::fflush(stderr);
  std::vector<char*> cargv;
  for (const auto& word : argv) cargv.push_back(const_cast<char*>(word.c_str()));
  cargv.push_back(nullptr);
  return ::posix_spawnp(pid, cargv[0], nullptr, nullptr, cargv.data(), environ);
}

int wait_child(pid_t pid, ChildStatus* status) {
  int raw = 0;
  while (::waitpid(pid, &raw, 0) < 0) {
    if (errno != EINTR) return errno;
  }
  *status = ChildStatus{};
  if (WIFEXITED(raw)) {
    status->exited = true;
    status->code = WEXITSTATUS(raw);
  } else if (WIFSIGNALED(raw)) {
    status->signal = WTERMSIG(raw);
    status->core_dumped = WCOREDUMP(raw);
  }
  return 0;
}

}  // namespace tarvex
