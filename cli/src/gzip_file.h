// Reading a gzip-compressed file with zlib's streaming decoder.
#ifndef TARVEX_CLI_GZIP_FILE_H_
#define TARVEX_CLI_GZIP_FILE_H_

#include <cstdint>

#include "daemon/src/lib/byte_buffer.h"

namespace tarvex {

struct Gunzipped {
  enum class Outcome {
    Decoded,   // `bytes` holds the whole decoded file
    Refused,   // not gzip, corrupt or truncated, a check failed, unreadable
    TooLarge,  // the output grew beyond the limit; decoding stopped there
  };
  Outcome outcome = Outcome::Refused;
  ByteBuffer bytes;  // only for Decoded
};

// Decodes everything from the open descriptor `fd` to its end: one gzip
// member or several back to back, into one buffer sized from the last
// member's trailer. Decoding stops as soon as the output would exceed
// `limit` bytes. Nothing is printed. The descriptor stays open.
Gunzipped gunzip_fd(int fd, uint64_t limit);

}  // namespace tarvex

#endif  // TARVEX_CLI_GZIP_FILE_H_
