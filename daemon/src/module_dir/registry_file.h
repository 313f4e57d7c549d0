// The state file on disk: written atomically (a temporary beside it,
// fsync, rename over, fsync of the directory), so a daemon killed at any
// moment leaves either the old or the new file, never a mix; read whole;
// and set aside under another name when it cannot be used.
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
