// The records the daemon hands to the driver by address. The driver reads
// them as raw little-endian memory, so every layout is pinned below byte for
// byte; this machine and the target are both little-endian with natural
// alignment, which lets plain structs serve as the wire form.
#ifndef TARVEX_MODULE_DIR_RECORDS_H_
#define TARVEX_MODULE_DIR_RECORDS_H_

#include <bit>
#include <cstddef>
#include <cstdint>

namespace tarvex {

static_assert(std::endian::native == std::endian::little,
              "the driver reads these records as raw memory; the wire form is little-endian");

inline constexpr std::size_t kRecordNameLen = 32;
inline constexpr std::size_t kCpuSetBytes = 512;  // room for 4096 CPUs

// The registry record of one domain (built by DomainRegistry::domain_create, domain_registry.h).
struct DomainRecord {
  uint32_t id;
  uint32_t zero;
  uint8_t name[kRecordNameLen];  // 31 name bytes, byte 31 always 0
  uint8_t cpu_set[kCpuSetBytes];
  uint32_t memory_region_count;
  uint32_t pci_device_count;
  uint64_t memory_regions;  // address of the registry's table copy
  uint64_t pci_devices;     // address of the registry's table copy, 0 when none
};
static_assert(sizeof(DomainRecord) == 576);
static_assert(offsetof(DomainRecord, id) == 0);
static_assert(offsetof(DomainRecord, zero) == 4);
static_assert(offsetof(DomainRecord, name) == 8);
static_assert(offsetof(DomainRecord, cpu_set) == 40);
static_assert(offsetof(DomainRecord, memory_region_count) == 552);
static_assert(offsetof(DomainRecord, pci_device_count) == 556);
static_assert(offsetof(DomainRecord, memory_regions) == 560);
static_assert(offsetof(DomainRecord, pci_devices) == 568);

struct DomainIdInfo {
  uint32_t id;
  uint32_t zero;
};
static_assert(sizeof(DomainIdInfo) == 8);

struct DomainCreateInfo {
  uint64_t record;        // DomainRecord address
  uint64_t config;        // Create body address (id field already set)
  uint32_t config_len;    // low 32 bits of the body length
  uint32_t zero;
  uint64_t root_cpu_set;  // root record's cpu_set address, 0 without a root
};
static_assert(sizeof(DomainCreateInfo) == 32);
static_assert(offsetof(DomainCreateInfo, config_len) == 16);
static_assert(offsetof(DomainCreateInfo, root_cpu_set) == 24);

struct ImageDesc {
  uint64_t source;  // image bytes; carries no data when size is 0
  uint64_t size;
  uint64_t target;  // guest address
  uint64_t zero;
};
static_assert(sizeof(ImageDesc) == 32);
static_assert(offsetof(ImageDesc, target) == 16);

struct DomainLoadInfo {
  uint64_t record;  // DomainRecord address
  uint64_t image;   // ImageDesc address
};
static_assert(sizeof(DomainLoadInfo) == 16);

struct DomainDestroyInfo {
  uint64_t record;        // DomainRecord address
  uint64_t root_cpu_set;  // as in DomainCreateInfo
};
static_assert(sizeof(DomainDestroyInfo) == 16);

struct EnableInfo {
  uint64_t config;  // the Enable body as received, not the hypervisor-memory copy
  uint64_t root;    // root DomainRecord address
};
static_assert(sizeof(EnableInfo) == 16);

// The address of an object as the driver receives it.
template <typename T>
uint64_t address_of(const T* object) {
  return reinterpret_cast<uint64_t>(object);
}

}  // namespace tarvex

#endif  // TARVEX_MODULE_DIR_RECORDS_H_
