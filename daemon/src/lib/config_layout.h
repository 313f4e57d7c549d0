// Byte layout of the two binary configuration files (little-endian, tables
// back to back without padding). Both programs read them in place; this
// module only knows offsets and sizes and checks that a buffer holds what
// its counts announce.
//
// Domain configuration: a 132-byte fixed part, then eight tables whose
// entry counts sit in the fixed part. System configuration: a 528-byte fixed
// part whose bytes 396..527 are the root domain's fixed part, then the root
// domain's eight tables.
#ifndef TARVEX_LIB_CONFIG_LAYOUT_H_
#define TARVEX_LIB_CONFIG_LAYOUT_H_

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

namespace tarvex::config {

// Domain configuration fixed part.
inline constexpr std::size_t kDomainFixedSize = 132;
inline constexpr char kDomainSignature[] = "DOMAIN";  // 6 bytes at 0
inline constexpr std::size_t kSignatureLen = 6;
inline constexpr std::size_t kNameOffset = 8;
inline constexpr std::size_t kNameLen = 32;
inline constexpr std::size_t kIdOffset = 40;
inline constexpr std::size_t kFlagsOffset = 44;
inline constexpr std::size_t kCpuSetSizeOffset = 48;
inline constexpr std::size_t kMemoryRegionCountOffset = 52;
inline constexpr std::size_t kTable3CountOffset = 56;
inline constexpr std::size_t kTable4CountOffset = 60;
inline constexpr std::size_t kTable5CountOffset = 64;
inline constexpr std::size_t kPciDeviceCountOffset = 68;
inline constexpr std::size_t kTable7CountOffset = 72;
inline constexpr std::size_t kTable8CountOffset = 76;
inline constexpr std::size_t kLoaderAddressOffset = 84;

// Entry sizes of tables 2..8 (table 1, the CPU set, has 1-byte entries).
inline constexpr std::size_t kMemoryRegionSize = 32;
inline constexpr std::size_t kTable3EntrySize = 12;
inline constexpr std::size_t kTable4EntrySize = 32;
inline constexpr std::size_t kTable5EntrySize = 4;
inline constexpr std::size_t kPciDeviceSize = 86;
inline constexpr std::size_t kTable7EntrySize = 8;
inline constexpr std::size_t kTable8EntrySize = 4;

// Memory region entry fields.
inline constexpr std::size_t kRegionHostStart = 0;
inline constexpr std::size_t kRegionGuestStart = 8;
inline constexpr std::size_t kRegionSize = 16;
inline constexpr std::size_t kRegionFlags = 24;

// System configuration fixed part.
inline constexpr std::size_t kSystemFixedSize = 528;
inline constexpr char kSystemSignature[] = "JHSYST";  // 6 bytes at 0
inline constexpr std::size_t kRevisionOffset = 6;
inline constexpr uint16_t kRevision = 13;
inline constexpr std::size_t kHypervisorMemSizeOffset = 28;
inline constexpr std::size_t kRootDomainOffset = 396;

// Offsets of the tables behind a domain fixed part, relative to the start
// of that fixed part. Computed in 64 bits so that no count can wrap.
struct DomainTables {
  uint64_t cpu_set;         // table 1
  uint64_t memory_regions;  // table 2
  uint64_t pci_devices;     // table 6
  uint64_t end;             // just past table 8
};

// REQUIRES: fixed.size() >= kDomainFixedSize.
DomainTables domain_tables(std::span<const uint8_t> fixed);

// The specified configuration size S of a system configuration, in unsigned
// 32-bit arithmetic (it may wrap; callers compare it as the format says).
// REQUIRES: system_fixed.size() >= kSystemFixedSize.
uint32_t system_config_size(std::span<const uint8_t> system_fixed);

}  // namespace tarvex::config

#endif  // TARVEX_LIB_CONFIG_LAYOUT_H_
