// Sizes and offsets of the configuration layouts as the driver computes
// them from a descriptor's counts, in 64-bit arithmetic so that absurd
// counts give absurd sizes, never wrapped small ones.
#ifndef TARVEX_DEVSIM_CONFIG_SIZES_H_
#define TARVEX_DEVSIM_CONFIG_SIZES_H_

#include <cstdint>

#include "devsim/src/record_bytes.h"
#include "wire/tarvex_wire.h"

namespace tarvex::devsim {

inline constexpr std::size_t kDomainFixedSize = 132;
inline constexpr std::size_t kSystemFixedSize = 528;
inline constexpr std::size_t kRootDescriptorOffset = 396;
inline constexpr std::size_t kDomainRecordSize = TARVEX_RECORD_SIZE;
inline constexpr std::size_t kRegionEntrySize = TARVEX_REGION_ENTRY_SIZE;

// Offsets inside a domain descriptor.
inline constexpr std::size_t kCpuSetSizeOffset = 48;
inline constexpr std::size_t kRegionCountOffset = 52;

// Bytes of the eight tables behind a descriptor at `at` in `bytes`.
// REQUIRES: bytes.size() >= at + kDomainFixedSize.
inline std::uint64_t tables_size(const Bytes& bytes, std::size_t at) {
  constexpr std::uint64_t kEntrySizes[] = {1, 32, 12, 32, 4, 86, 8, 4};
  std::uint64_t size = 0;
  for (std::size_t i = 0; i < 8; ++i) size += kEntrySizes[i] * u32_at(bytes, at + 48 + 4 * i);
  return size;
}

}  // namespace tarvex::devsim

#endif  // TARVEX_DEVSIM_CONFIG_SIZES_H_
