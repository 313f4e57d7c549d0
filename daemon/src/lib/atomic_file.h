// Replacing a file so that a reader sees the old bytes or the new ones,
// never a part, and so that whoever else may write the directory cannot
// steer the write: tarvexctl's metrics file (written by root into a
// directory other collectors' users may write), its stored definitions and
// tarvex-config's configuration files.
//
// The new file is made in the target's directory as a file nobody else can
// have named: unnamed (O_TMPFILE) and linked in under a random name once it
// is complete, or, where the file system cannot make unnamed files or the
// link cannot be made, created under a random name with
// O_CREAT|O_EXCL|O_NOFOLLOW. It is written whole, synced, renamed over the
// target, and the directory is synced.
//
// Guarantees: a symbolic link at the target, or at any name a temporary
// might take, is never followed: the rename replaces a link at the target
// with the new file. On any failure the temporary is removed and the target
// is left as it was. The directory part of `path` is resolved as usual
// (links in it are followed): the caller names the directory it trusts.
//
// Thread safety: none needed; concurrent writers of one target each leave
// a whole file, the last rename wins.
#ifndef TARVEX_LIB_ATOMIC_FILE_H_
#define TARVEX_LIB_ATOMIC_FILE_H_

#include <sys/types.h>

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "daemon/src/lib/status.h"

namespace tarvex {

// How the new file's permission bits come from `mode`.
enum class ModeRule {
  kExact,      // exactly `mode`, whatever the umask (a file another user must read)
  kLessUmask,  // `mode` less the process's umask, as open(2) would make it
};

// Writes `bytes` to `path` as described above. REQUIRES: `path` names a
// file (not ending in '/'). The error's outer message is one of
// "cannot open directory <dir>", "cannot create a temporary file in <dir>",
// "cannot write <path>" or "cannot replace <path>", its cause the system's
// error text; the error's code is that errno. The one failure after which
// the new file is in place is "wrote <path> but cannot sync <dir>".
Status write_file_atomically(const std::string& path, std::span<const uint8_t> bytes, mode_t mode,
                             ModeRule rule = ModeRule::kExact);

inline Status write_file_atomically(const std::string& path, std::string_view text, mode_t mode,
                                    ModeRule rule = ModeRule::kExact) {
  return write_file_atomically(
      path, std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(text.data()), text.size()), mode, rule);
}

// Only the named way (random name, O_EXCL|O_NOFOLLOW), for a caller that
// must not depend on O_TMPFILE and /proc; the guarantees are the same.
Status write_file_atomically_named(const std::string& path, std::span<const uint8_t> bytes, mode_t mode,
                                   ModeRule rule = ModeRule::kExact);

}  // namespace tarvex

#endif  // TARVEX_LIB_ATOMIC_FILE_H_
