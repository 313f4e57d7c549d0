// Where an AArch64 Linux boot set goes inside a domain's memory: pure
// arithmetic over the domain's regions and the sizes of the pieces.
#ifndef TARVEX_CLI_ARM64_LAYOUT_H_
#define TARVEX_CLI_ARM64_LAYOUT_H_

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "cli/src/domain_config.h"

namespace tarvex::arm64 {

inline constexpr uint64_t kPage = 0x1000;            // also the loader -> params offset
inline constexpr uint64_t kKernelAlign = 0x200000;   // kernel base alignment
inline constexpr uint64_t kSpaceMargin = 0x3000;
inline constexpr uint64_t kDtbAddressAtZero = 0x2000;
inline constexpr uint64_t kSmallRegionLimit = 0x10000;
inline constexpr uint64_t kUsableMask = 0xBF;
inline constexpr uint64_t kUsableValue = 0x0F;
inline constexpr std::size_t kKernelHeaderMin = 16;  // through text_offset
inline constexpr std::size_t kTextOffsetAt = 8;

// Bits 0-3 set, bits 4, 5 and 7 clear; the others play no part.
bool region_usable(const tarvex_memory& region);

// The size of the largest usable region, 0 when none is. No kernel larger
// than that can be placed, so a gzip stream that decodes beyond it is
// refused as soon as it gets there.
uint64_t largest_usable_region(std::span<const tarvex_memory> regions);

// The space test's terms: K (the kernel's length rounded up to a page) and
// the sum K + text_offset + 2 MiB (+ K with a ramdisk) + dtb_len + 0x3000
// that the boot region must hold. nullopt when a sum overflows 64 bits.
struct Space {
  uint64_t kernel_rounded = 0;
  uint64_t total = 0;
};
std::optional<Space> space_needed(uint64_t text_offset, uint64_t kernel_len, bool has_ramdisk,
                                  uint64_t dtb_len);

struct Plan {
  std::size_t region = 0;  // index of the boot region
  uint64_t dtb_address = 0;
  uint64_t kernel_address = 0;
  uint64_t ramdisk_address = 0;
};

// The layout for a kernel of `kernel_len` bytes with `text_offset`, a
// device tree file of `dtb_len` bytes, and a ramdisk or not. The boot
// region is the last usable region of at least space_needed's total.
// nullopt when none qualifies (sizes that overflow 64 bits never qualify).
std::optional<Plan> plan(std::span<const tarvex_memory> regions, uint64_t text_offset,
                         uint64_t kernel_len, bool has_ramdisk, uint64_t dtb_len);

// Whether `len` bytes from `address` stay inside `region`.
bool fits_in_region(const tarvex_memory& region, uint64_t address, uint64_t len);

// `value` big-endian in 8 bytes when `wide`, else its low 32 bits in 4.
void append_cell(std::vector<uint8_t>& out, uint64_t value, bool wide);

// The memory node's "reg": (guest_start, size) of every usable region in
// order, except regions at 0 of at most 0x10000 bytes.
std::vector<uint8_t> memory_reg(std::span<const tarvex_memory> regions, bool wide_address,
                                bool wide_size);

// "kernel=0x<hex> dtb=0x<hex>", lower-case, no leading zeros, no NUL.
std::string loader_params(uint64_t kernel_address, uint64_t dtb_address);

}  // namespace tarvex::arm64

#endif  // TARVEX_CLI_ARM64_LAYOUT_H_
