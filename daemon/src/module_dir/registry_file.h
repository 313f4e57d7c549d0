// The daemon's state directory and the files in it.
//
// The directory is opened once, without following a link, and held open
// for the life of the daemon; every file in it is reached relative to that
// descriptor, so nothing another user renames or plants along the path
// afterwards is ever followed. A directory or file is trusted only when it
// is owned by the daemon's effective uid and writable by nobody else; a
// file must also be a regular file, and is never opened in a way that can
// block (a FIFO or device planted under its name is refused, not waited
// on).
//
// Files are written atomically: a fresh temporary beside the file (any
// earlier one removed first, so a planted link is never written through),
// then renamed over it, so a daemon killed at any moment leaves either the
// old or the new file, never a mix.
//
// No fsync: the file only has to outlive the daemon, not the machine (the
// state directory is in /run, gone with the boot, as is the driver's state
// the file describes).
#ifndef TARVEX_MODULE_DIR_REGISTRY_FILE_H_
#define TARVEX_MODULE_DIR_REGISTRY_FILE_H_

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "daemon/src/lib/status.h"
#include "daemon/src/lib/unique_fd.h"

namespace tarvex {

inline constexpr mode_t kStateDirMode = 0700;  // the registry is the daemon's alone

class StateDir {
 public:
  // Opens the directory at `path`; with `create`, makes it first when it is
  // missing, with mode kStateDirMode whatever the umask. nullopt: missing
  // and not to be made. A directory that cannot be trusted is refused with
  // one line (no line feed) naming the path, what is wrong and the fix.
  static Result<std::optional<StateDir>> open(const std::string& path, bool create);

  const std::string& path() const { return path_; }
  std::string path_of(const std::string& name) const { return path_ + "/" + name; }

  // The whole file `name`, or nullopt when there is none. A file that is not
  // a trusted regular file, or is larger than `max_size`, is refused unread
  // with the reason as the message ("a symbolic link", "not a regular file",
  // "owned by uid 1000", "writable by group or others", "too large (<n>
  // bytes)"); a failed open or read reads "<step> <path>: <os error>".
  Result<std::optional<std::vector<uint8_t>>> read(const std::string& name,
                                                    uint64_t max_size) const;

  // Replaces the file `name` with `bytes`; OK once the new file is in
  // place. Failures read "<step> <path>: <os error>" with the errno as the
  // error's number; no temporary is left behind.
  Status write(const std::string& name, std::span<const uint8_t> bytes) const;

  // Renames `from` to `to` in the directory, replacing an earlier `to`.
  Status rename(const std::string& from, const std::string& to) const;

  // Removes `name` when it is there.
  void remove(const std::string& name) const;

 private:
  StateDir(std::string path, UniqueFd fd) : path_(std::move(path)), fd_(std::move(fd)) {}

  std::string path_;
  UniqueFd fd_;
};

}  // namespace tarvex

#endif  // TARVEX_MODULE_DIR_REGISTRY_FILE_H_
