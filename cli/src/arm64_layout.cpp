// The boot region is chosen by a space test that counts the kernel (twice
// when a ramdisk follows it), its text_offset, one kernel alignment of
// slack, the device tree file and a small margin. Inside it the device tree
// sits at the region's start (0x2000 when the region starts at 0, keeping
// the zero page clear), the kernel base is the first 2 MiB boundary at
// least a page above the tree's end, and the ramdisk follows the kernel at
// K or 2K. All sums are checked: a hostile text_offset cannot wrap an
// address into a region it does not fit.
#include "cli/src/arm64_layout.h"

#include <cstdio>

namespace tarvex::arm64 {
namespace {

bool add(uint64_t a, uint64_t b, uint64_t* sum) { return !__builtin_add_overflow(a, b, sum); }

bool round_up(uint64_t value, uint64_t align, uint64_t* out) {
  if (!add(value, align - 1, out)) return false;
  *out &= ~(align - 1);
  return true;
}

}  // namespace

uint64_t largest_usable_region(std::span<const tarvex_memory> regions) {
  uint64_t largest = 0;
  for (const tarvex_memory& region : regions)
    if (region_usable(region)) largest = std::max(largest, region.size);
  return largest;
}

bool region_usable(const tarvex_memory& region) {
  return (region.flags & kUsableMask) == kUsableValue;
}

std::optional<Space> space_needed(uint64_t text_offset, uint64_t kernel_len, bool has_ramdisk,
                                  uint64_t dtb_len) {
  uint64_t k = 0, need = 0;
  if (!round_up(kernel_len, kPage, &k) || !add(k, text_offset, &need) ||
      !add(need, kKernelAlign, &need) || (has_ramdisk && !add(need, k, &need)) ||
      !add(need, dtb_len, &need) || !add(need, kSpaceMargin, &need))
    return std::nullopt;
  return Space{k, need};
}

std::optional<Plan> plan(std::span<const tarvex_memory> regions, uint64_t text_offset,
                         uint64_t kernel_len, bool has_ramdisk, uint64_t dtb_len) {
  const std::optional<Space> space = space_needed(text_offset, kernel_len, has_ramdisk, dtb_len);
  if (!space) return std::nullopt;
  const uint64_t k = space->kernel_rounded, need = space->total;

  std::optional<std::size_t> chosen;
  for (std::size_t i = 0; i < regions.size(); ++i)
    if (region_usable(regions[i]) && regions[i].size >= need) chosen = i;
  if (!chosen) return std::nullopt;

  Plan p;
  p.region = *chosen;
  p.dtb_address = regions[*chosen].guest_start == 0 ? kDtbAddressAtZero : regions[*chosen].guest_start;
  uint64_t base = 0;
  if (!add(p.dtb_address, dtb_len, &base) || !add(base, kPage, &base) ||
      !round_up(base, kKernelAlign, &base) || !add(base, text_offset, &p.kernel_address) ||
      !add(p.kernel_address, has_ramdisk ? 2 * k : k, &p.ramdisk_address))
    return std::nullopt;
  return p;
}

bool fits_in_region(const tarvex_memory& region, uint64_t address, uint64_t len) {
  if (address < region.guest_start) return false;
  const uint64_t offset = address - region.guest_start;
  return offset <= region.size && len <= region.size - offset;
}

void append_cell(std::vector<uint8_t>& out, uint64_t value, bool wide) {
  for (int shift = wide ? 56 : 24; shift >= 0; shift -= 8)
    out.push_back(static_cast<uint8_t>(value >> shift));
}

std::vector<uint8_t> memory_reg(std::span<const tarvex_memory> regions, bool wide_address,
                                bool wide_size) {
  std::vector<uint8_t> reg;
  for (const tarvex_memory& r : regions) {
    if (!region_usable(r) || (r.guest_start == 0 && r.size <= kSmallRegionLimit)) continue;
    append_cell(reg, r.guest_start, wide_address);
    append_cell(reg, r.size, wide_size);
  }
  return reg;
}

std::string loader_params(uint64_t kernel_address, uint64_t dtb_address) {
  char text[64];
  std::snprintf(text, sizeof text, "kernel=0x%llx dtb=0x%llx",
                static_cast<unsigned long long>(kernel_address),
                static_cast<unsigned long long>(dtb_address));
  return text;
}

}  // namespace tarvex::arm64
