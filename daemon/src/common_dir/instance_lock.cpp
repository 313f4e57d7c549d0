// The file is opened once with O_NOFOLLOW (a planted link fails with ELOOP)
// and O_NONBLOCK (a planted FIFO fails with ENXIO instead of waiting for a
// reader), and every check is made with fstat on that descriptor, so nothing
// can be swapped in between check and use. When the open itself fails, the
// entry is opened again with O_PATH (which opens links and FIFOs as they
// are) only to say what sits there.
#include "daemon/src/common_dir/instance_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <optional>

#include "daemon/src/common_dir/lock_holder.h"
#include "daemon/src/lib/status.h"

namespace tarvex {
namespace {

constexpr mode_t kLockFileMode = S_IRUSR | S_IWUSR;
constexpr mode_t kOthersWrite = S_IWGRP | S_IWOTH;
constexpr mode_t kOthersAccess = S_IRWXG | S_IRWXO;

std::string octal_mode(mode_t mode) {
  char text[8];
  std::snprintf(text, sizeof text, "%04o", static_cast<unsigned>(mode & 07777));
  return text;
}

Status cannot_create(int errnum) {
  return Status::Error("can't create lock file: " + os_error_text(errnum), errnum);
}

// The advice depends on whether a process holds the lock: removing a live
// daemon's lock file is what lets a second daemon drive the same driver.
Status refused(const std::string& path, const struct stat& st, const std::string& why) {
  std::optional<LockHolder> holder = flock_holder_of(st.st_dev, st.st_ino);
  if (holder && holder->held) {
    const std::string who = holder->pid > 0 ? "process " + std::to_string(holder->pid)
                                            : "a process whose pid is not visible here";
    return Status::Error("lock file " + path + " is held by " + who +
                         ", a running daemon, and cannot be used: " + why +
                         "; do not remove it: stop that daemon first, or use it");
  }
  if (holder) {
    return Status::Error("lock file " + path + " refused: " + why +
                         "; no process holds it, so it is safe to remove it and start again");
  }
  return Status::Error("lock file " + path + " refused: " + why +
                       "; whether a daemon holds it cannot be learned (/proc/locks unreadable): "
                       "remove it only when no tarvex_server_v2 runs");
}

// What is wrong with the entry `st` describes, or "" when it may serve.
std::string fault_of(const struct stat& st) {
  if (S_ISLNK(st.st_mode)) return "it is a symbolic link";
  if (!S_ISREG(st.st_mode)) return "it is not a regular file";
  if (st.st_uid != ::geteuid()) {
    return "it is owned by uid " + std::to_string(st.st_uid) + ", not by uid " +
           std::to_string(::geteuid());
  }
  if (st.st_mode & kOthersWrite) {
    return "other users can write it (mode " + octal_mode(st.st_mode) + ")";
  }
  return {};
}

Status open_failure(const std::string& path, int open_errno) {
  UniqueFd entry(::open(path.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
  struct stat st {};
  if (entry.valid() && ::fstat(entry.get(), &st) == 0) {
    if (std::string fault = fault_of(st); !fault.empty()) return refused(path, st, fault);
  }
  return cannot_create(open_errno);
}

}  // namespace

Result<UniqueFd> take_instance_lock(const std::string& path) {
  UniqueFd lock(::open(path.c_str(), O_WRONLY | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC,
                       kLockFileMode));
  if (!lock.valid()) return open_failure(path, errno);

  struct stat st {};
  if (::fstat(lock.get(), &st) != 0) return cannot_create(errno);
  if (std::string fault = fault_of(st); !fault.empty()) return refused(path, st, fault);
  // A file left readable by an earlier version: nobody else may open it
  // from now on (a descriptor opened before this still shows up below).
  if ((st.st_mode & kOthersAccess) && ::fchmod(lock.get(), kLockFileMode) != 0)
    return cannot_create(errno);

  if (::flock(lock.get(), LOCK_EX | LOCK_NB) != 0)
    return Status::Error("another instance is running...", errno);
  return lock;
}

}  // namespace tarvex
