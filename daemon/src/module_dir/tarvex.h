// The driver's requests as the daemon issues them. Every wrapper bears the
// request's name, issues one ioctl on the caller's descriptor and returns
// the result convention every operation relies on: the ioctl's return value
// on success; on failure the errno (16 for EBUSY), after printing
// "<name> busy" or "<name> fail: <SYMBOL>: <description>" on standard output.
#ifndef TARVEX_MODULE_DIR_TARVEX_H_
#define TARVEX_MODULE_DIR_TARVEX_H_

#include <cstdint>

#include "daemon/src/lib/status.h"
#include "daemon/src/lib/unique_fd.h"
#include "daemon/src/module_dir/records.h"

namespace tarvex {

struct DriverRequest {
  const char* name;
  unsigned long number;
};

// Linux ioctl encoding: direction in bits 30-31, size in 16-29, type 'k'
// in 8-15, number in 0-7.
constexpr unsigned long ioctl_number(unsigned dir, unsigned size, unsigned nr) {
  return (static_cast<unsigned long>(dir) << 30) | (static_cast<unsigned long>(size) << 16) |
         (0x6Bul << 8) | nr;
}
inline constexpr unsigned kDirNone = 0, kDirWrite = 1, kDirRead = 2;

inline constexpr DriverRequest kEnableRequest{"tarvex_enable_ioctl", 0x40106B00};
inline constexpr DriverRequest kDisableRequest{"tarvex_disable_ioctl", 0x00006B01};
inline constexpr DriverRequest kMemMapRequest{"tarvex_mem_map_ioctl", 0x40086B02};
inline constexpr DriverRequest kMemUnmapRequest{"tarvex_mem_unmap_ioctl", 0x00006B03};
inline constexpr DriverRequest kCreateRequest{"tarvex_domain_create_info_ioctl", 0x40206B04};
inline constexpr DriverRequest kLoadRequest{"tarvex_domain_load_info_ioctl", 0x40106B05};
inline constexpr DriverRequest kStartRequest{"tarvex_domain_start_info_ioctl", 0x40086B06};
inline constexpr DriverRequest kDestroyRequest{"tarvex_domain_destroy_info_ioctl", 0x40106B07};
inline constexpr DriverRequest kReadCpuInfoRequest{"tarvex_domain_read_cpu_info_ioctl", 0x80086B08};
inline constexpr DriverRequest kPciAddRequest{"tarvex_pci_add_ioctl", 0x40106B09};
inline constexpr DriverRequest kPciRemoveRequest{"tarvex_pci_remove_ioctl", 0x40086B0A};
inline constexpr DriverRequest kGetInfoRequest{"tarvex_domain_get_info_ioctl", 0x40086B11};
// Switches the hypervisor's debug output; argument: address of a u32.
inline constexpr DriverRequest kDebugRequest{"tarvex_debug_ioctl", 0x40046B12};

static_assert(kEnableRequest.number == ioctl_number(kDirWrite, 16, 0));
static_assert(kDisableRequest.number == ioctl_number(kDirNone, 0, 1));
static_assert(kMemMapRequest.number == ioctl_number(kDirWrite, 8, 2));
static_assert(kMemUnmapRequest.number == ioctl_number(kDirNone, 0, 3));
static_assert(kCreateRequest.number == ioctl_number(kDirWrite, 32, 4));
static_assert(kLoadRequest.number == ioctl_number(kDirWrite, 16, 5));
static_assert(kStartRequest.number == ioctl_number(kDirWrite, 8, 6));
static_assert(kDestroyRequest.number == ioctl_number(kDirWrite, 16, 7));
static_assert(kReadCpuInfoRequest.number == ioctl_number(kDirRead, 8, 8));
static_assert(kPciAddRequest.number == ioctl_number(kDirWrite, 16, 9));
static_assert(kPciRemoveRequest.number == ioctl_number(kDirWrite, 8, 10));
static_assert(kGetInfoRequest.number == ioctl_number(kDirWrite, 8, 17));
static_assert(kDebugRequest.number == ioctl_number(kDirWrite, 4, 0x12));

// Opens "/dev/tarvex" read-write, close-on-exec. A device that cannot be
// opened ends the daemon: throws ExitRequest (status 1) carrying
// "open /dev/tarvex fail, <description> (os error N)\n" for standard output.
UniqueFd open_device();

// The raw outcome of one ioctl: its return value, or its errno as the
// error's number. Prints nothing.
Result<int> raw_request(int fd, const DriverRequest& request, const void* arg);

// Prints the busy or fail line of a failed outcome and returns the result
// of the convention above.
int32_t report_request(const DriverRequest& request, const Result<int>& outcome);

// One named wrapper per request. `fd` is the operation's device descriptor;
// pointer arguments must stay valid until the call returns.
int32_t tarvex_enable_ioctl(int fd, const EnableInfo* info);
int32_t tarvex_disable_ioctl(int fd);
int32_t tarvex_mem_map_ioctl(int fd, const uint8_t* system_fixed_part);
int32_t tarvex_mem_unmap_ioctl(int fd);
int32_t tarvex_domain_create_info_ioctl(int fd, const DomainCreateInfo* info);
int32_t tarvex_domain_load_info_ioctl(int fd, const DomainLoadInfo* info);
int32_t tarvex_domain_start_info_ioctl(int fd, const DomainIdInfo* info);
int32_t tarvex_domain_destroy_info_ioctl(int fd, const DomainDestroyInfo* info);
int32_t tarvex_domain_read_cpu_info_ioctl(int fd, const uint64_t* root_cpu_set_slot);
int32_t tarvex_pci_remove_ioctl(int fd, const DomainRecord* root);  // root may be null
int32_t tarvex_domain_get_info_ioctl(int fd, const DomainIdInfo* info);
int32_t tarvex_debug_ioctl(int fd, const uint32_t* value);

// Opens the device, issues one request through its wrapper and closes the
// descriptor again before returning the wrapper's result. Throws like
// open_device().
template <typename Arg>
int32_t issue_once(int32_t (*request)(int, const Arg*), const Arg* arg) {
  UniqueFd fd = open_device();
  return request(fd.get(), arg);
}

// Stand-alone: the caller prints the busy or fail line from the outcome.
Result<int> tarvex_pci_add_ioctl(int fd, const EnableInfo* info);

}  // namespace tarvex

#endif  // TARVEX_MODULE_DIR_TARVEX_H_
