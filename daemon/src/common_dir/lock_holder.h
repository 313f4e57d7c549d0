// Who holds a flock on a file, learned from the kernel's table of locks
// (/proc/locks) without opening the file: the daemon asks when it cannot
// open or use a lock file, to tell a live daemon's lock (never to be
// removed) from a stale one.
#ifndef TARVEX_COMMON_DIR_LOCK_HOLDER_H_
#define TARVEX_COMMON_DIR_LOCK_HOLDER_H_

#include <sys/types.h>

#include <optional>
#include <string_view>

namespace tarvex {

// What the table says about one file.
struct LockHolder {
  bool held = false;
  pid_t pid = 0;  // 0 when held by a process this pid namespace cannot see
};

// Reads `table` in the format of /proc/locks and reports the granted FLOCK
// lock on the file (device `dev`, inode `ino`), skipping waiters ("->").
// Lines it cannot read are skipped.
LockHolder find_flock_holder(std::string_view table, dev_t dev, ino_t ino);

// The same for the running system, with the pid of the process that holds
// the lock now (a lock taken before a fork is listed under the process that
// took it, which may have exited); 0 when it cannot be learned. nullopt
// when /proc/locks cannot be read.
std::optional<LockHolder> flock_holder_of(dev_t dev, ino_t ino);

}  // namespace tarvex

#endif  // TARVEX_COMMON_DIR_LOCK_HOLDER_H_
