// Turns the starting process into a background daemon: one fork (the
// starting process ends with status 0), a new session, a file-creation mask
// and a working directory. Standard streams are left as they are.
#ifndef TARVEX_COMMON_DIR_DAEMONIZE_H_
#define TARVEX_COMMON_DIR_DAEMONIZE_H_

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace tarvex {

// The error of every daemonizer step. Each variant has a message text (what
// the daemon prints after "DaemonizeError: ") and a debugging form: the
// variant name with its payload in parentheses, texts quoted and escaped.
class DaemonizeError {
 public:
  enum class Kind : uint8_t {
    WorkDirNotAbsolute,
    WorkDirNotExists,
    WorkDirNotDir,
    ForkFailed,
    FailedSetWorkDir,
    FailedToSetUser,
    FailedToSetsid,
    FailedToReopen,
    FailedCreatePidfile,
    AlreadyRunning,
    ErrorLockingPidfile,
    FailedToWritePidfile,
    FailedToReadPidfile,
    FailedToOpenPidfile,
    InvalidUmask,
    NoDaemonFound,
  };
  using Field = std::variant<std::string, uint64_t>;

  static DaemonizeError work_dir_not_absolute(std::string path);
  static DaemonizeError work_dir_not_exists(std::string path);
  static DaemonizeError work_dir_not_dir(std::string path);
  static DaemonizeError fork_failed(std::string errno_text);
  static DaemonizeError failed_set_work_dir(std::string directory, std::string error);
  static DaemonizeError failed_to_set_user(uint32_t uid, std::string error);
  static DaemonizeError failed_to_setsid(std::string errno_text);
  static DaemonizeError failed_to_reopen(std::string target, std::string error);
  static DaemonizeError failed_create_pidfile(std::string text);
  static DaemonizeError already_running();
  static DaemonizeError error_locking_pidfile(std::string text);
  static DaemonizeError failed_to_write_pidfile(std::string text);
  static DaemonizeError failed_to_read_pidfile(std::string text);
  static DaemonizeError failed_to_open_pidfile(std::string text);
  static DaemonizeError invalid_umask(uint16_t mask);
  static DaemonizeError no_daemon_found();

  Kind kind() const { return kind_; }
  std::string message() const;
  std::string debug() const;

 private:
  DaemonizeError(Kind kind, std::vector<Field> fields) : kind_(kind), fields_(std::move(fields)) {}

  Kind kind_;
  std::vector<Field> fields_;
};

class Daemonizer {
 public:
  // Working directory: the current one; mask: 0. A current directory that
  // cannot be determined is a fatal stop (ExitRequest, status 101).
  static Daemonizer new_();

  // Sets the working directory, creating it (last component only) when the
  // lookup fails. Errors: WorkDirNotAbsolute, WorkDirNotExists, WorkDirNotDir;
  // the configuration is unchanged then.
  std::optional<DaemonizeError> working_directory(const std::string& path);

  // Forks; the starting process ends with status 0 (ExitRequest with empty
  // text, so its top layer exits without output). Returns in the process
  // that goes on as the daemon: nullopt in the detached child, or the error
  // in whichever process found it (the starting one when fork failed).
  std::optional<DaemonizeError> start();

  // The same process settling without detaching, for a service manager that
  // supervises it directly: mask and working directory only (no fork, no new
  // session). Error: FailedSetWorkDir.
  std::optional<DaemonizeError> settle();

  const std::string& working_directory_path() const { return working_directory_; }
  uint16_t umask() const { return umask_; }

 private:
  explicit Daemonizer(std::string cwd) : working_directory_(std::move(cwd)) {}

  std::string working_directory_;
  uint16_t umask_ = 0;
};

}  // namespace tarvex

#endif  // TARVEX_COMMON_DIR_DAEMONIZE_H_
