// Reading a file whole, as both programs do for the images and
// configurations they pass on: the length found by seeking is only printed
// ("<path> file len: Ok(<n>)"), and the read goes to the end of the file
// regardless, since the file may change in between.
#ifndef TARVEX_LIB_FILE_READ_H_
#define TARVEX_LIB_FILE_READ_H_

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "daemon/src/lib/status.h"

namespace tarvex {

// Length of an open file by seeking to its end and back, leaving the offset
// where it was; the failing lseek's errno otherwise.
Result<uint64_t> seek_length(int fd);

// "<path> file len: Ok(<n>)\n" with the length of `fd` by seek_length, or
// "<path> file len: Err(<description>)\n" when it cannot be found.
std::string file_len_line(const std::string& path, int fd);

// Appends everything from the offset of `fd` to its end to `data`,
// retrying a read interrupted by a signal. On failure returns the errno of
// the read that failed (`data` then holds what came before it).
Status read_to_end(int fd, std::vector<uint8_t>* data);

// The whole file at `path`, for a caller that only needs to know whether
// it could be read; nullopt when it cannot be opened or read.
std::optional<std::vector<uint8_t>> read_whole_file(const std::string& path);

}  // namespace tarvex

#endif  // TARVEX_LIB_FILE_READ_H_
