// The registry as bytes: the daemon's state file, which lets a daemon that
// ended without its shutdown (kill -9, a crash, the OOM killer) be followed
// by one that still knows every domain the driver holds.
//
// Format (little-endian, version 1):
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
//   end-4  4     CRC-32 (zlib's) of every byte before it
//
// Decoding checks the magic, the version, the checksum, every length
// against what is left and each table length against the record's count,
// so a truncated or foreign file is refused with a reason, never half read.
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
inline constexpr uint32_t kRegistryVersion = 1;
inline constexpr std::size_t kBootKeyLen = 40;

// One registered domain as stored: the record (table addresses zero) and
// copies of its two tables. `pci_devices` is empty when the count is 0.
struct StoredDomain {
  DomainRecord record{};
  std::vector<uint8_t> memory_regions;
  std::vector<uint8_t> pci_devices;
};

struct RegistrySnapshot {
  std::string boot_key;                 // at most kBootKeyLen bytes
  std::optional<uint64_t> hv_mem_size;  // set while the hypervisor memory is mapped
  std::optional<uint32_t> in_flight;    // message type being handled when written
  bool in_flight_answered = false;      // the in-flight operation was answered 0
  std::vector<StoredDomain> domains;    // in registry order; the root has id 0
};

// REQUIRES: snapshot.boot_key.size() <= kBootKeyLen, and each table's
// length matches its record's count.
std::vector<uint8_t> encode_registry(const RegistrySnapshot& snapshot);

// The snapshot, or the reason why `bytes` is not one as the error's message.
Result<RegistrySnapshot> decode_registry(std::span<const uint8_t> bytes);

}  // namespace tarvex

#endif  // TARVEX_MODULE_DIR_REGISTRY_STORE_H_
