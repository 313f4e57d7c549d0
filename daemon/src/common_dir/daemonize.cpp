// Daemonizer: the working directory is prepared before the fork so that a
// bad path is reported while the starting shell still waits; the child then
// runs the fixed order new session, mask, change of directory.
#include "daemon/src/common_dir/daemonize.h"

#include <errno.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <system_error>

#include "daemon/src/common_dir/text_escape.h"
#include "daemon/src/lib/exit_request.h"
#include "daemon/src/lib/status.h"

namespace tarvex {

Daemonizer Daemonizer::new_() {
  std::error_code error;
  std::filesystem::path cwd = std::filesystem::current_path(error);
  if (error) fatal("unable to get current working directory: " + os_error_text(error.value()));
  return Daemonizer(cwd.string());
}

std::optional<DaemonizeError> Daemonizer::working_directory(const std::string& path) {
  if (path.empty() || path.front() != '/') return DaemonizeError::work_dir_not_absolute(path);
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) {
    if (::mkdir(path.c_str(), 0777) != 0 || ::stat(path.c_str(), &st) != 0)
      return DaemonizeError::work_dir_not_exists(path);
  }
  if (!S_ISDIR(st.st_mode)) return DaemonizeError::work_dir_not_dir(path);
  working_directory_ = path;
  return std::nullopt;
}

std::optional<DaemonizeError> Daemonizer::start() {
  // Anything still buffered would otherwise be written by both processes.
  std::fflush(nullptr);
  const pid_t pid = ::fork();
  if (pid < 0) return DaemonizeError::fork_failed(errno_name_text(errno));
  if (pid > 0) throw ExitRequest::ok("");

  if (::setsid() < 0) return DaemonizeError::failed_to_setsid(errno_name_text(errno));
  return settle();
}

std::optional<DaemonizeError> Daemonizer::settle() {
  ::umask(static_cast<mode_t>(umask_));
  if (::chdir(working_directory_.c_str()) != 0)
    return DaemonizeError::failed_set_work_dir(utf8_lossy(working_directory_), os_error_text(errno));
  return std::nullopt;
}

}  // namespace tarvex
