// inflate with windowBits 16 + MAX_WBITS accepts only the gzip wrapper (no
// raw or zlib streams) and checks each member's CRC and length. The input
// is fed in chunks; when a member ends and input remains, the decoder is
// reset for the next member, so the whole file is decoded or refused.
//
// The output goes straight into one buffer sized once from the hint in the
// file's last four bytes (the last member's length modulo 2^32, exact for
// the usual single member), capped at the limit. Only when the hint is
// short (several members, or a lying trailer) does the buffer grow, by
// moving its pages, never past the limit; bytes beyond it are never held.
#include "cli/src/gzip_file.h"

#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <limits>
#include <vector>

#include "daemon/src/lib/le_bytes.h"

namespace tarvex {
namespace {

constexpr std::size_t kInputChunk = 1 << 20;
// gzip header (10 bytes) and trailer (8 bytes) of the smallest member.
constexpr off_t kMinMemberSize = 18;
constexpr std::size_t kTrailerSizeField = 4;
// Growth step when the hint falls short.
constexpr std::size_t kMinGrowth = 1 << 20;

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

// The decoded length the file's trailer announces; 0 when it has none.
std::size_t size_hint(int fd) {
  struct stat st;
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_size < kMinMemberSize) return 0;
  uint8_t field[kTrailerSizeField];
  if (::pread(fd, field, sizeof field, st.st_size - static_cast<off_t>(sizeof field)) !=
      static_cast<ssize_t>(sizeof field))
    return 0;
  return load_le<uint32_t>(field, 0);
}

Gunzipped refused() { return {}; }

}  // namespace

Gunzipped gunzip_fd(int fd, uint64_t limit) {
  Inflater inflater;
  if (!inflater.ok()) return refused();
  z_stream* z = inflater.get();
  const std::size_t cap = static_cast<std::size_t>(
      std::min<uint64_t>(limit, std::numeric_limits<std::size_t>::max() - kMinGrowth));
  ByteBuffer out;
  if (!out.resize(std::min(std::max(size_hint(fd), std::size_t{1}), cap + 1))) return refused();
  std::size_t used = 0;
  std::vector<uint8_t> in(kInputChunk);
  bool in_member = false;  // a member has started and not yet ended
  for (;;) {
    ssize_t n = ::read(fd, in.data(), in.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return refused();
    if (n == 0) break;
    z->next_in = in.data();
    z->avail_in = static_cast<uInt>(n);
    while (z->avail_in > 0) {
      if (!in_member) {
        if (inflateReset(z) != Z_OK) return refused();
        in_member = true;
      }
      if (used == out.size()) {
        // Full: one byte past the limit is the proof that the output is
        // too large; otherwise grow toward the limit.
        if (used > cap) return {Gunzipped::Outcome::TooLarge, {}};
        if (!out.resize(std::min(used + std::max(used / 2, kMinGrowth), cap + 1))) return refused();
      }
      const std::size_t room = std::min<std::size_t>(out.size() - used, std::numeric_limits<uInt>::max());
      z->next_out = out.data() + used;
      z->avail_out = static_cast<uInt>(room);
      const int rc = inflate(z, Z_NO_FLUSH);
      used += room - z->avail_out;
      if (used > cap) return {Gunzipped::Outcome::TooLarge, {}};
      if (rc == Z_STREAM_END) {
        in_member = false;
      } else if (rc != Z_OK && !(rc == Z_BUF_ERROR && z->avail_in == 0)) {
        return refused();
      }
    }
  }
  // An empty file and a member cut short are both refusals.
  if (in_member || z->total_in == 0) return refused();
  if (!out.resize(used)) return refused();
  return {Gunzipped::Outcome::Decoded, std::move(out)};
}

}  // namespace tarvex
