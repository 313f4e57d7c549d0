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

namespace tarvex {

// Replaces the file at `path` with `bytes`. Returns the failure as text
// ("<step> <path>: <os error>"), nullopt when the new file is in place.
std::optional<std::string> write_file_atomically(const std::string& path,
                                                 std::span<const uint8_t> bytes);

struct StateFileRead {
  enum class Outcome { Missing, Read, Failed } outcome;
  std::vector<uint8_t> bytes;  // when Read
  std::string error;           // when Failed
};
StateFileRead read_state_file(const std::string& path);

// Renames `path` to `path` + `suffix`, replacing an earlier one. Returns
// the failure as text, nullopt when renamed.
std::optional<std::string> set_aside(const std::string& path, const std::string& suffix);

}  // namespace tarvex

#endif  // TARVEX_MODULE_DIR_REGISTRY_FILE_H_
