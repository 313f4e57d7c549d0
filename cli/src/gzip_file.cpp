// inflate with windowBits 16 + MAX_WBITS accepts only the gzip wrapper (no
// raw or zlib streams) and checks each member's CRC and length. The input
// is fed in chunks; when a member ends and input remains, the decoder is
// reset for the next member, so the whole file is decoded or refused.
#include "cli/src/gzip_file.h"

#include <unistd.h>
#include <zlib.h>

#include <cerrno>

namespace tarvex {
namespace {

constexpr std::size_t kChunk = 256 * 1024;

class Inflater {
 public:
  Inflater() { ok_ = inflateInit2(&z_, 16 + MAX_WBITS) == Z_OK; }
  ~Inflater() {
    if (ok_) inflateEnd(&z_);
  }
  Inflater(const Inflater&) = delete;
  Inflater& operator=(const Inflater&) = delete;
  bool ok() const { return ok_; }
  z_stream* get() { return &z_; }

 private:
  z_stream z_{};
  bool ok_ = false;
};

}  // namespace

std::optional<std::vector<uint8_t>> gunzip_fd(int fd) {
  Inflater inflater;
  if (!inflater.ok()) return std::nullopt;
  z_stream* z = inflater.get();
  std::vector<uint8_t> in(kChunk), out;
  bool in_member = false;  // a member has started and not yet ended
  for (;;) {
    ssize_t n = ::read(fd, in.data(), in.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::nullopt;
    if (n == 0) break;
    z->next_in = in.data();
    z->avail_in = static_cast<uInt>(n);
    while (z->avail_in > 0) {
      if (!in_member) {
        if (inflateReset(z) != Z_OK) return std::nullopt;
        in_member = true;
      }
      const std::size_t have = out.size();
      out.resize(have + kChunk);
      z->next_out = out.data() + have;
      z->avail_out = static_cast<uInt>(kChunk);
      const int rc = inflate(z, Z_NO_FLUSH);
      out.resize(have + kChunk - z->avail_out);
      if (rc == Z_STREAM_END) {
        in_member = false;
      } else if (rc != Z_OK && !(rc == Z_BUF_ERROR && z->avail_in == 0)) {
        return std::nullopt;
      }
    }
  }
  // An empty file and a member cut short are both refusals.
  if (in_member || z->total_in == 0) return std::nullopt;
  return out;
}

}  // namespace tarvex
