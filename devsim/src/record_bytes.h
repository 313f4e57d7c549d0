// Little-endian fields of the argument records, read from bytes already
// copied out of the caller's memory. REQUIRES: offset + width <= size.
#ifndef TARVEX_DEVSIM_RECORD_BYTES_H_
#define TARVEX_DEVSIM_RECORD_BYTES_H_

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace tarvex::devsim {

using Bytes = std::vector<std::uint8_t>;

inline std::uint64_t le_at(const Bytes& bytes, std::size_t offset, std::size_t width) {
  std::uint64_t value = 0;
  for (std::size_t i = 0; i < width; ++i)
    value |= static_cast<std::uint64_t>(bytes[offset + i]) << (8 * i);
  return value;
}
inline std::uint32_t u32_at(const Bytes& bytes, std::size_t offset) {
  return static_cast<std::uint32_t>(le_at(bytes, offset, 4));
}
inline std::uint64_t u64_at(const Bytes& bytes, std::size_t offset) {
  return le_at(bytes, offset, 8);
}

// A zero-padded text field without its padding.
inline std::string text_at(const Bytes& bytes, std::size_t offset, std::size_t width) {
  std::string text(reinterpret_cast<const char*>(bytes.data() + offset), width);
  return text.substr(0, text.find('\0'));
}

inline bool starts_with(const Bytes& bytes, const char* signature, std::size_t len) {
  return bytes.size() >= len && std::equal(signature, signature + len, bytes.begin());
}

}  // namespace tarvex::devsim

#endif  // TARVEX_DEVSIM_RECORD_BYTES_H_
