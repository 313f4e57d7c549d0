// The registry as bytes: the daemon's state file, which lets a daemon that
// ended without its shutdown (kill -9, a crash, the OOM killer) be followed
// by one that still knows every domain the driver holds.
//
// Format (little-endian, version 2):
//
//   offset size  field
//   0      8     magic "TVXREGST"
//   8      4     version (1)
//   12     4     flags: bit 0 hypervisor memory mapped, bit 1 an operation
//                was in flight (its message type follows), bit 2 that
//                operation (a Create) was answered 0 although the file
//                could not record its domain
//   16     4     in-flight message type (0 unless bit 1)
//   20     4     entry count E
//   24     8     hypervisor memory size (0 unless bit 0)
//   32     40    boot key: the kernel's boot id text, zero padded
//   72     ...   E entries, in registry order, each:
//                  576  the DomainRecord; its two table addresses are
//                       written as 0 (they belong to the process that
//                       wrote the file)
//                  4    memory-region table length L1, then L1 bytes
//                  4    PCI-device table length L2, then L2 bytes
//                  4    system configuration length L3, then L3 bytes:
//                       the root's Enable configuration, which the driver
//                       reads again when a refused Disable hands the root's
//                       PCI devices back; 0 for a guest and for a root whose
//                       configuration is not known (adopted from the driver,
//                       or restored from a version 1 file)
//   end-4  4     CRC-32 (zlib's) of every byte before it
//
// Version 1 is version 2 without the L3 field; it is still read (a daemon
// upgraded under running guests reads its predecessor's file), with no
// system configuration for the root.
//
// L3 is bounded: the stored configuration is exactly its size S (528 bytes
// plus the root's tables as its counts give them), which is all the driver
// can read of it (it receives an address, no length), and Enable accepts no
// body over config::kMaxConfigBody, so neither is a stored one.
//
// Decoding checks the magic, the version, the checksum, every length
// against what is left, each table length against the record's count, and
// a system configuration with Enable's own checks, its length against its
// size S and its root descriptor's counts against the record's, so a
// truncated or foreign file is refused with a reason, never half read.
#ifndef TARVEX_MODULE_DIR_REGISTRY_STORE_H_
#define TARVEX_MODULE_DIR_REGISTRY_STORE_H_

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "daemon/src/lib/status.h"
#include "daemon/src/module_dir/records.h"

namespace tarvex {

inline constexpr char kRegistryMagic[] = "TVXREGST";  // 8 bytes
inline constexpr uint32_t kRegistryVersion = 2;
inline constexpr uint32_t kOldestRegistryVersion = 1;  // still read
inline constexpr std::size_t kBootKeyLen = 40;

// One registered domain as stored: the record (table addresses zero) and
// copies of its two tables. `pci_devices` is empty when the count is 0.
// `system_config`: the root's Enable configuration, its first S bytes;
// empty for a guest and for a root whose configuration is not known.
struct StoredDomain {
  DomainRecord record{};
  std::vector<uint8_t> memory_regions;
  std::vector<uint8_t> pci_devices;
  std::vector<uint8_t> system_config;
};

struct RegistrySnapshot {
  std::string boot_key;                 // at most kBootKeyLen bytes
  std::optional<uint64_t> hv_mem_size;  // set while the hypervisor memory is mapped
  std::optional<uint32_t> in_flight;    // message type being handled when written
  bool in_flight_answered = false;      // the in-flight operation was answered 0
  std::vector<StoredDomain> domains;    // in registry order; the root has id 0
};

// REQUIRES: snapshot.boot_key.size() <= kBootKeyLen, each table's length
// matches its record's count, and a system configuration is the root's and
// exactly its size S (stored_system_config()).
std::vector<uint8_t> encode_registry(const RegistrySnapshot& snapshot);

// The snapshot, or the reason why `bytes` is not one as the error's message.
Result<RegistrySnapshot> decode_registry(std::span<const uint8_t> bytes);

// What of an Enable body that passed Enable's checks is stored: its first S
// bytes (the body may carry bytes behind the configuration).
// REQUIRES: `body` is empty or passes config::check_system_config.
std::vector<uint8_t> stored_system_config(std::span<const uint8_t> body);

}  // namespace tarvex

#endif  // TARVEX_MODULE_DIR_REGISTRY_STORE_H_
