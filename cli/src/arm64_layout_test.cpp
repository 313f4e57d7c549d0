/*
 * Checks the arm64 layout arithmetic against hand-worked numbers. The constants are pinned, the
 * flag test is tried bit by bit, and plan runs over a table of region sets and sizes. memory_reg,
 * fits_in_region and loader_params are compared with exact bytes and text. Every function is
 * called directly on literal regions, with no files or device trees.
 */
#include "cli/src/arm64_layout.h"

#include <gtest/gtest.h>

#include <limits>

#include "tests/support/layout_pins.h"

namespace tarvex::arm64 {
namespace {

// Bits 0-3 set and bits 4, 5 and 7 clear: the smallest flag value region_usable accepts.
constexpr uint64_t kUsable = 0x0F;
constexpr uint64_t kMiB = 0x100000;

// Only start, size and flags vary between the regions these tests build; the first field is the
// same for all.
tarvex_memory region(uint64_t start, uint64_t size, uint64_t flags = kUsable) {
  return tarvex_memory{0x900000000, start, size, flags};
}

// The boot set's constants as the layout publishes them.
TEST(Arm64Layout, ConstantsMatchTheBootSetLayout) {
  test::expect_layout_pins({
      {"page", kPage, 4096},
      {"kernel alignment", kKernelAlign, 0x200000},
      {"space margin", kSpaceMargin, 0x3000},
      {"device tree address for a region at 0", kDtbAddressAtZero, 0x2000},
      {"small-region limit", kSmallRegionLimit, 0x10000},
      {"usable flags mask", kUsableMask, 0xBF},
      {"usable flags value", kUsableValue, 0x0F},
      {"text_offset in the kernel header", kTextOffsetAt, 8},
      {"kernel header through text_offset", kKernelHeaderMin, 16},
  });
}

TEST(Arm64Layout, UsableRegionFlags) {
  // Bits outside the 0xBF mask do not count: 0x4F has bit 6 set, and 0xFFFFFF4F & 0xBF is still
  // 0x0F.
  for (uint64_t flags : {0x0Full, 0x4Full, 0x10Full, 0xFFFFFF4Full})
    EXPECT_TRUE(region_usable(region(0, 1, flags))) << std::hex << flags;
  // Each of these breaks one rule: 0x1F, 0x2F and 0x8F set bit 4, 5 or 7, and 0x0E, 0x07 and 0
  // clear some of bits 0-3.
  for (uint64_t flags : {0x1Full, 0x2Full, 0x8Full, 0x0Eull, 0x07ull, 0ull})
    EXPECT_FALSE(region_usable(region(0, 1, flags))) << std::hex << flags;
}

TEST(Arm64Layout, Placement) {
  // A 1 MiB kernel (K = 1 MiB) with text_offset 0x80000 and a ramdisk needs
  // 1M + 0x80000 + 2M + 1M + D + 0x3000 bytes.
  const uint64_t k = kMiB, to = 0x80000;
  // With these numbers, need_1 is 0x100000 + 0x80000 + 0x200000 + 0x100000 + 1 + 0x3000 =
  // 0x483001.
  const uint64_t need_1 = k + to + 2 * kMiB + k + 1 + 0x3000;  // with D = 1
  struct Case {
    const char* what;
    std::vector<tarvex_memory> regions;
    uint64_t text_offset, kernel_len;
    bool ramdisk;
    uint64_t dtb_len;
    std::optional<Plan> want;
  };
  // In the first case regions 0 and 1 both fit and the later one wins (0x1F is unusable). Its tree
  // ends at 0x80000001, and adding a page rounds up to 0x80200000. A tree of 2 MiB - 0x1000 bytes
  // lands the base exactly on 0x40200000, and one byte more rounds to 0x40400000. In the wrap
  // cases, space_needed overflows when adding 2 MiB to K + text_offset, and dtb_address + 1 +
  // 0x1000 overflows near 2^64.
  const std::vector<Case> cases = {
      {"later of two usable regions", {region(0x40000000, 64 * kMiB), region(0x80000000, 64 * kMiB),
                                       region(0xC0000000, 64 * kMiB, 0x1F)},
       to, k, true, 1, Plan{1, 0x80000000, 0x80200000 + to, 0x80200000 + to + 2 * k}},
      {"exact size qualifies", {region(0x40000000, need_1)}, to, k, true, 1,
       Plan{0, 0x40000000, 0x40200000 + to, 0x40200000 + to + 2 * k}},
      {"one byte less does not", {region(0x40000000, need_1 - 1)}, to, k, true, 1, std::nullopt},
      {"kernel length rounds up to a page", {region(0x40000000, need_1)}, to, k - 4095, true, 1,
       Plan{0, 0x40000000, 0x40200000 + to, 0x40200000 + to + 2 * k}},
      {"no ramdisk: K once, ramdisk at K", {region(0x40000000, need_1 - k)}, to, k, false, 1,
       Plan{0, 0x40000000, 0x40200000 + to, 0x40200000 + to + k}},
      {"guest_start 0 puts the tree at 0x2000", {region(0, 64 * kMiB)}, 0, k, false, 1,
       Plan{0, 0x2000, 0x200000, 0x200000 + k}},
      {"tree end + page exactly on a boundary", {region(0x40000000, 64 * kMiB)}, 0, k, false,
       2 * kMiB - 0x1000, Plan{0, 0x40000000, 0x40200000, 0x40200000 + k}},
      {"one byte more moves the kernel 2 MiB", {region(0x40000000, 64 * kMiB)}, 0, k, false,
       2 * kMiB - 0x1000 + 1, Plan{0, 0x40000000, 0x40400000, 0x40400000 + k}},
      {"no regions", {}, 0, k, false, 1, std::nullopt},
      {"only unusable regions", {region(0x40000000, 64 * kMiB, 0x8F)}, 0, k, false, 1, std::nullopt},
      {"text_offset that would wrap", {region(0x40000000, ~0ull)}, ~0ull - kMiB, k, false, 1,
       std::nullopt},
      {"kernel base that would wrap", {region(~0ull - 0xFFF, 64 * kMiB)}, 0, k, false, 1,
       std::nullopt},
  };
  for (const Case& c : cases) {
    // ASSERT ends the whole test at the first case whose presence differs, so the field checks
    // never read an empty optional.
    const auto got = plan(c.regions, c.text_offset, c.kernel_len, c.ramdisk, c.dtb_len);
    ASSERT_EQ(got.has_value(), c.want.has_value()) << c.what;
    if (!got) continue;
    EXPECT_EQ(got->region, c.want->region) << c.what;
    EXPECT_EQ(got->dtb_address, c.want->dtb_address) << c.what;
    EXPECT_EQ(got->kernel_address, c.want->kernel_address) << c.what;
    EXPECT_EQ(got->ramdisk_address, c.want->ramdisk_address) << c.what;
  }
}

TEST(Arm64Layout, MemoryRegCellWidthsAndSmallRegionRule) {
  const std::vector<tarvex_memory> regions = {
      region(0, 0x10000),                  // small region at 0: left out
      region(0, 0x10001),                  // listed
      region(0x80000000, 0x10, 0x8F),      // unusable: left out
      region(0x123456789, 0x100000000),    // listed; low 32 bits in narrow cells
  };
  using B = std::vector<uint8_t>;
  // The region (0, 0x10001) gives eight zero bytes, then 00 00 00 00 00 01 00 01. Wide cells give
  // 0x123456789 as 00 00 00 01 23 45 67 89 and size 0x100000000 as 00 00 00 01 00 00 00 00. Narrow
  // cells keep only the low 32 bits: 0x23456789 and 0.
  const B wide_both = {0, 0, 0, 0, 0, 0, 0, 0,    0, 0, 0, 0, 0, 1, 0, 1,
                       0, 0, 0, 1, 0x23, 0x45, 0x67, 0x89, 0, 0, 0, 1, 0, 0, 0, 0};
  const B wide_addr = {0, 0, 0, 0, 0, 0, 0, 0,    0, 1, 0, 1,
                       0, 0, 0, 1, 0x23, 0x45, 0x67, 0x89, 0, 0, 0, 0};
  const B narrow = {0, 0, 0, 0, 0, 1, 0, 1, 0x23, 0x45, 0x67, 0x89, 0, 0, 0, 0};
  EXPECT_EQ(memory_reg(regions, true, true), wide_both);
  EXPECT_EQ(memory_reg(regions, true, false), wide_addr);
  EXPECT_EQ(memory_reg(regions, false, false), narrow);
  EXPECT_TRUE(memory_reg({}, true, true).empty());
}

TEST(Arm64Layout, FitsInRegion) {
  const tarvex_memory r = region(0x40000000, 0x1000);
  EXPECT_TRUE(fits_in_region(r, 0x40000000, 0x1000));
  // A zero length at the region's very end fits, because offset may equal size.
  EXPECT_TRUE(fits_in_region(r, 0x40001000, 0));
  EXPECT_FALSE(fits_in_region(r, 0x40000001, 0x1000));
  EXPECT_FALSE(fits_in_region(r, 0x3FFFFFFF, 1));
  // A length near 2^64 is refused without wrapping, because the check compares len with size -
  // offset rather than adding.
  EXPECT_FALSE(fits_in_region(r, 0x40000800, ~0ull));
}

TEST(Arm64Layout, LoaderParams) {
  EXPECT_EQ(loader_params(0x40280000, 0x40000000), "kernel=0x40280000 dtb=0x40000000");
  // Zero prints as 0x0, and a full 64-bit address keeps all 16 digits.
  EXPECT_EQ(loader_params(0, 0xABCDEF0123456789), "kernel=0x0 dtb=0xabcdef0123456789");
}

}  // namespace
}  // namespace tarvex::arm64
