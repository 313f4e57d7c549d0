/*
 * Works out where a domain configuration's tables lie and how large a system configuration says it
 * is, from the entry counts stored in a fixed part. domain_tables walks the eight tables in file
 * order and adds each count times its entry size to the previous offset. system_config_size does
 * the same sum for the root domain's counts, which sit inside the system fixed part, starting from
 * the system fixed size.
 */
#include "daemon/src/lib/config_layout.h"

#include "daemon/src/lib/le_bytes.h"

namespace tarvex::config {

DomainTables domain_tables(std::span<const uint8_t> fixed) {
  // Each count is widened to 64 bits before it is multiplied, so eight 32-bit counts times entry
  // sizes of at most 86 cannot wrap.
  auto count = [&](std::size_t off) -> uint64_t { return load_le<uint32_t>(fixed, off); };
  DomainTables t;
  t.cpu_set = kDomainFixedSize;
  // The CPU set has 1-byte entries, so its count is its byte size. With counts 8, 2, 1, 2, 0 the
  // offsets are cpu_set 132, memory_regions 140 and pci_devices 140+64+12+64+0 = 280.
  t.memory_regions = t.cpu_set + count(kCpuSetSizeOffset);
  uint64_t table3 = t.memory_regions + kMemoryRegionSize * count(kMemoryRegionCountOffset);
  uint64_t table4 = table3 + kTable3EntrySize * count(kTable3CountOffset);
  uint64_t table5 = table4 + kTable4EntrySize * count(kTable4CountOffset);
  t.pci_devices = table5 + kTable5EntrySize * count(kTable5CountOffset);
  uint64_t table7 = t.pci_devices + kPciDeviceSize * count(kPciDeviceCountOffset);
  uint64_t table8 = table7 + kTable7EntrySize * count(kTable7CountOffset);
  t.end = table8 + kTable8EntrySize * count(kTable8CountOffset);
  return t;
}

uint32_t system_config_size(std::span<const uint8_t> system_fixed) {
  auto count = [&](std::size_t off) -> uint32_t {
    // The counts are read from the root domain's fixed part, at 396 plus the domain offset.
    return load_le<uint32_t>(system_fixed, kRootDomainOffset + off);
  };
  // The sum is unsigned 32-bit and may wrap. A memory_region_count of 0x08000002 gives 32 *
  // 0x08000002, which wraps to 64, the same as a count of 2.
  uint32_t s = static_cast<uint32_t>(kSystemFixedSize);
  s += count(kCpuSetSizeOffset);
  s += static_cast<uint32_t>(kMemoryRegionSize) * count(kMemoryRegionCountOffset);
  s += static_cast<uint32_t>(kTable3EntrySize) * count(kTable3CountOffset);
  s += static_cast<uint32_t>(kTable4EntrySize) * count(kTable4CountOffset);
  s += static_cast<uint32_t>(kTable5EntrySize) * count(kTable5CountOffset);
  s += static_cast<uint32_t>(kPciDeviceSize) * count(kPciDeviceCountOffset);
  s += static_cast<uint32_t>(kTable7EntrySize) * count(kTable7CountOffset);
  s += static_cast<uint32_t>(kTable8EntrySize) * count(kTable8CountOffset);
  return s;
}

}  // namespace tarvex::config
