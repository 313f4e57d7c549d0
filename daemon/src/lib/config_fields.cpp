/*
 * Decodes the little-endian fixed-part fields and the memory-region table into plain structs,
 * reading each field at its layout offset. The system reader decodes its root descriptor with the
 * domain reader at kRootDomainOffset. memory_regions checks the table's end against the view
 * before it reads any entry.
 */
#include "daemon/src/lib/config_fields.h"

#include <algorithm>

#include "daemon/src/lib/le_bytes.h"

namespace tarvex::config {
namespace {

template <std::size_t N>
std::array<uint8_t, N> bytes_at(std::span<const uint8_t> bytes, std::size_t offset) {
  // No bound check here: the caller's span must hold offset + N bytes, as the REQUIRES clauses
  // demand.
  std::array<uint8_t, N> out;
  std::copy_n(bytes.begin() + static_cast<std::ptrdiff_t>(offset), N, out.begin());
  return out;
}

}  // namespace

DomainFields read_domain_fields(std::span<const uint8_t> fixed) {
  DomainFields f;
  f.signature = bytes_at<kSignatureLen>(fixed, 0);
  f.reserved_u16 = load_le<uint16_t>(fixed, kSignatureLen);
  f.name = bytes_at<kNameLen>(fixed, kNameOffset);
  f.id = load_le<uint32_t>(fixed, kIdOffset);
  f.flags = load_le<uint32_t>(fixed, kFlagsOffset);
  f.cpu_set_size = load_le<uint32_t>(fixed, kCpuSetSizeOffset);
  f.memory_region_count = load_le<uint32_t>(fixed, kMemoryRegionCountOffset);
  for (std::size_t i = 0; i < kTableCount; ++i)
    f.table_counts[i] = load_le<uint32_t>(fixed, kTableCountOffsets[i]);
  f.reserved_u32 = load_le<uint32_t>(fixed, kReservedU32Offset);
  f.loader_address = load_le<uint64_t>(fixed, kLoaderAddressOffset);
  f.tail = bytes_at<std::tuple_size_v<decltype(f.tail)>>(fixed, kTailOffset);
  return f;
}

SystemFields read_system_fields(std::span<const uint8_t> fixed) {
  SystemFields s;
  s.signature = bytes_at<kSignatureLen>(fixed, 0);
  s.revision = load_le<uint16_t>(fixed, kRevisionOffset);
  s.bytes_8 = bytes_at<std::tuple_size_v<decltype(s.bytes_8)>>(fixed, kSystemBytes8Offset);
  s.hypervisor_memory_size = load_le<uint64_t>(fixed, kHypervisorMemSizeOffset);
  s.bytes_36 = bytes_at<std::tuple_size_v<decltype(s.bytes_36)>>(fixed, kSystemBytes36Offset);
  s.root = read_domain_fields(fixed.subspan(kRootDomainOffset));
  return s;
}

uint64_t memory_regions_end(const DomainFields& f) {
  // With the test's descriptor of 8 cpu-set bytes and 2 regions, this gives 132 + 8 + 64 = 204.
  return kDomainFixedSize + uint64_t{f.cpu_set_size} + uint64_t{kMemoryRegionSize} * f.memory_region_count;
}

std::optional<std::vector<MemoryRegion>> memory_regions(std::span<const uint8_t> descriptor) {
  const DomainFields f = read_domain_fields(descriptor);
  if (memory_regions_end(f) > descriptor.size()) return std::nullopt;
  std::vector<MemoryRegion> regions;
  // The count has already passed the bound check, so the reservation is at most one entry for each
  // region-sized run of the view.
  regions.reserve(f.memory_region_count);
  // The table follows the fixed part and the cpu set: 132 + 8 = 140 in the example above.
  const std::size_t table = kDomainFixedSize + f.cpu_set_size;
  for (uint32_t i = 0; i < f.memory_region_count; ++i) {
    auto entry = descriptor.subspan(table + kMemoryRegionSize * i, kMemoryRegionSize);
    regions.push_back({load_le<uint64_t>(entry, kRegionHostStart), load_le<uint64_t>(entry, kRegionGuestStart),
                       load_le<uint64_t>(entry, kRegionSize), load_le<uint64_t>(entry, kRegionFlags)});
  }
  return regions;
}

}  // namespace tarvex::config
