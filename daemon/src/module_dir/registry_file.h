// The state file on disk: written atomically (a temporary beside it,
// then exchanged with the file in one rename), so a daemon killed at any
// moment leaves either the old or the new file, never a mix; read whole;
// and set aside under another name when it cannot be used. The temporary
// stays beside the file, holding the state before the last write.
//
// No fsync: the file only has to outlive the daemon, not the machine. What
// a killed process wrote and renamed is in the kernel's page cache and seen
// by the next daemon at once. Whatever outlives a power cut or a kernel
// crash belongs to another boot (its boot key says so), which the next
// daemon sets aside unread, as it sets aside a torn file; the driver's
// state did not survive either.
#ifndef TARVEX_MODULE_DIR_REGISTRY_FILE_H_
#define TARVEX_MODULE_DIR_REGISTRY_FILE_H_

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "daemon/src/lib/status.h"

namespace tarvex {

// Failures below read "<step> <path>: <os error>", with the errno as the
// error's number.

// Replaces the file at `path` with `bytes`; OK once the new file is in place.
Status write_file_atomically(const std::string& path, std::span<const uint8_t> bytes);

// The whole file, or nullopt when there is none.
Result<std::optional<std::vector<uint8_t>>> read_state_file(const std::string& path);

// Renames `path` to `path` + `suffix`, replacing an earlier one.
Status set_aside(const std::string& path, const std::string& suffix);

}  // namespace tarvex

#endif  // TARVEX_MODULE_DIR_REGISTRY_FILE_H_
