// The one reader of the configuration formats' fields: the fixed parts
// field by field and the memory-region table, read in place from a byte
// view. Bounds are the caller's: each function states what it requires, and
// `memory_regions` refuses a table that the view does not hold.
#ifndef TARVEX_LIB_CONFIG_FIELDS_H_
#define TARVEX_LIB_CONFIG_FIELDS_H_

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "daemon/src/lib/config_layout.h"

namespace tarvex::config {

// Fixed-part fields that neither program interprets, kept so that a view
// of the fixed part is complete.
inline constexpr std::size_t kReservedU32Offset = 80;
inline constexpr std::size_t kTailOffset = 92;
inline constexpr std::size_t kTailLen = kDomainFixedSize - kTailOffset;
inline constexpr std::size_t kSystemBytes8Offset = kRevisionOffset + 2;
inline constexpr std::size_t kSystemBytes36Offset = kHypervisorMemSizeOffset + 8;

// One memory-region entry (`tarvex_memory`).
struct MemoryRegion {
  uint64_t host_start;
  uint64_t guest_start;
  uint64_t size;
  uint64_t flags;
};

// A domain fixed part (a domain configuration's, or the root descriptor
// inside a system configuration), every field in file order.
struct DomainFields {
  std::array<uint8_t, kSignatureLen> signature;
  uint16_t reserved_u16;
  std::array<uint8_t, kNameLen> name;
  uint32_t id;
  uint32_t flags;
  uint32_t cpu_set_size;
  uint32_t memory_region_count;
  std::array<uint32_t, 6> table_counts;  // tables 3..8, in file order
  uint32_t reserved_u32;
  uint64_t loader_address;
  std::array<uint8_t, kTailLen> tail;
};

// Index of each pass-through table's count in DomainFields::table_counts.
enum TableIndex { kTable3, kTable4, kTable5, kTablePci, kTable7, kTable8, kTableCount };

// Entry size of table_counts[i].
inline constexpr std::array<std::size_t, kTableCount> kTableEntrySizes = {
    kTable3EntrySize, kTable4EntrySize, kTable5EntrySize,
    kPciDeviceSize,   kTable7EntrySize, kTable8EntrySize};

// Offset in the fixed part of table_counts[i].
inline constexpr std::array<std::size_t, kTableCount> kTableCountOffsets = {
    kTable3CountOffset,    kTable4CountOffset, kTable5CountOffset,
    kPciDeviceCountOffset, kTable7CountOffset, kTable8CountOffset};

// System configuration fixed part.
struct SystemFields {
  std::array<uint8_t, kSignatureLen> signature;
  uint16_t revision;
  std::array<uint8_t, kHypervisorMemSizeOffset - kSystemBytes8Offset> bytes_8;  // not read by the daemon
  uint64_t hypervisor_memory_size;
  std::array<uint8_t, kRootDomainOffset - kSystemBytes36Offset> bytes_36;  // likewise
  DomainFields root;
};

// REQUIRES: fixed.size() >= kDomainFixedSize.
DomainFields read_domain_fields(std::span<const uint8_t> fixed);

// REQUIRES: fixed.size() >= kSystemFixedSize.
SystemFields read_system_fields(std::span<const uint8_t> fixed);

// Offset just past the memory-region table of the descriptor starting at
// byte 0 of the view (64-bit, so no count wraps).
uint64_t memory_regions_end(const DomainFields& fields);

// The memory regions of the descriptor starting at byte 0 of `descriptor`,
// in file order; nullopt when the table runs past the view.
// REQUIRES: descriptor.size() >= kDomainFixedSize.
std::optional<std::vector<MemoryRegion>> memory_regions(std::span<const uint8_t> descriptor);

}  // namespace tarvex::config

#endif  // TARVEX_LIB_CONFIG_FIELDS_H_
