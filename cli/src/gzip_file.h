// Reading a gzip-compressed file with zlib's streaming decoder.
#ifndef TARVEX_CLI_GZIP_FILE_H_
#define TARVEX_CLI_GZIP_FILE_H_

#include <cstdint>
#include <optional>
#include <vector>

namespace tarvex {

// Decodes everything from the open descriptor `fd` to its end: one gzip
// member or several back to back. nullopt when the data is not gzip, is
// corrupt or truncated, fails a check, or cannot be read; nothing is
// printed. The descriptor stays open and its offset is left at the end.
std::optional<std::vector<uint8_t>> gunzip_fd(int fd);

}  // namespace tarvex

#endif  // TARVEX_CLI_GZIP_FILE_H_
