// Little-endian field access on byte views. Callers check bounds first;
// these only assemble bytes, so they are safe on unaligned data.
#ifndef TARVEX_LIB_LE_BYTES_H_
#define TARVEX_LIB_LE_BYTES_H_

#include <cstddef>
#include <cstdint>
#include <span>

namespace tarvex {

template <typename T>
T load_le(std::span<const uint8_t> bytes, std::size_t offset) {
  T value = 0;
  for (std::size_t i = 0; i < sizeof(T); ++i)
    value |= static_cast<T>(static_cast<T>(bytes[offset + i]) << (8 * i));
  return value;
}

template <typename T>
void store_le(std::span<uint8_t> bytes, std::size_t offset, T value) {
  for (std::size_t i = 0; i < sizeof(T); ++i)
    bytes[offset + i] = static_cast<uint8_t>(static_cast<uint64_t>(value) >> (8 * i));
}

}  // namespace tarvex

#endif  // TARVEX_LIB_LE_BYTES_H_
