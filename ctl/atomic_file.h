// Replacing a file so that a reader sees the old bytes or the new ones,
// never a part: written beside it under a temporary name, synced, renamed
// over it.
#ifndef TARVEX_CTL_ATOMIC_FILE_H_
#define TARVEX_CTL_ATOMIC_FILE_H_

#include <string>
#include <sys/types.h>

#include "daemon/src/lib/status.h"

namespace tarvex::ctl {

// Writes `bytes` to `path` with file mode `mode`. The temporary file is
// "<dir>/.<name>.<pid>.tmp"; it is removed when anything fails.
Status write_file_atomically(const std::string& path, const std::string& bytes, mode_t mode);

}  // namespace tarvex::ctl

#endif  // TARVEX_CTL_ATOMIC_FILE_H_
