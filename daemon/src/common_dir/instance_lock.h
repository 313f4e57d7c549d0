// The daemon's single-instance lock: an advisory lock on a file in the
// world-writable /tmp. Any user who can open the file can hold the lock
// (flock works on a read-only descriptor) and so keep every daemon from
// starting; the file is therefore created 0600, and one that another user
// could have planted or can open for writing is refused instead of used.
#ifndef TARVEX_COMMON_DIR_INSTANCE_LOCK_H_
#define TARVEX_COMMON_DIR_INSTANCE_LOCK_H_

#include <string>

#include "daemon/src/lib/status.h"
#include "daemon/src/lib/unique_fd.h"

namespace tarvex {

// Opens `path` without following a link, creating it with mode 0600 when
// missing, and takes an exclusive non-blocking flock on it. The opened file
// must be a regular file owned by the effective user, writable by nobody
// else; read or execute bits for others on such a file are cleared. On
// success the descriptor (close-on-exec) holds the lock for as long as it
// stays open. A refused path is left as it was found; the error's message
// is the line (without its line feed) the daemon prints on standard error
// before it ends with status 1. It says whether a process holds a lock on
// the refused file (with its pid when visible): only a file nobody holds
// is called safe to remove.
Result<UniqueFd> take_instance_lock(const std::string& path);

}  // namespace tarvex

#endif  // TARVEX_COMMON_DIR_INSTANCE_LOCK_H_
