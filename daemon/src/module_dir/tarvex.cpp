/*
 * Turns each named driver request into one ioctl on a descriptor and folds the outcome into the
 * int32 result the operations use. raw_request runs the ioctl and keeps a failure's errno as the
 * error. report_request prints the busy or fail line and yields either the ioctl's value or that
 * errno. issue chains the two for every wrapper except PCI add, which hands its raw outcome to the
 * caller. open_device supplies the descriptor and ends the daemon when the device cannot be
 * opened.
 */
#include "daemon/src/module_dir/tarvex.h"

#include <fcntl.h>
#include <sys/ioctl.h>

#include <cerrno>
#include <cstdio>
#include <string>

#include "daemon/src/lib/exit_request.h"
#include "daemon/src/lib/output.h"
#include "daemon/src/lib/status.h"
#include "daemon/src/module_dir/tarvex_ops.h"

namespace tarvex {

UniqueFd open_device() {
  // O_CLOEXEC keeps the descriptor out of any program the daemon executes.
  UniqueFd fd(::open(TARVEX_DEVICE_PATH, O_RDWR | O_CLOEXEC));
  if (!fd.valid()) {
    fail(std::string("open ") + TARVEX_DEVICE_PATH + " fail, " + os_error_text(errno) + "\n");
  }
  return fd;
}

Result<int> raw_request(int fd, const DriverRequest& request, const void* arg) {
  // Only -1 counts as a failure. Any other return, positive ones included, passes through as the
  // result, so 5 stays 5.
  int rc = ::ioctl(fd, request.number, arg);
  if (rc == -1) return Status::FromErrno(errno);
  return rc;
}

int32_t report_request(const DriverRequest& request, const Result<int>& outcome) {
  // A success value comes back unchanged. A failure returns its errno, so EBUSY returns 16 after
  // printing "<name> busy".
  if (outcome.ok()) return *outcome;
  const int errnum = outcome.error().code();
  if (errnum == EBUSY) {
    out(std::string(request.name) + " busy\n");
  } else {
    out(std::string(request.name) + " fail: " + errno_name_text(errnum) + "\n");
  }
  return errnum;
}

namespace {

int32_t issue(int fd, const DriverRequest& request, const void* arg) {
  return report_request(request, raw_request(fd, request, arg));
}

}  // namespace

int32_t tarvex_enable_ioctl(int fd, const EnableInfo* info) { return issue(fd, kEnableRequest, info); }
// Disable and unmap pass no argument, since their request numbers encode no direction and a size
// of 0.
int32_t tarvex_disable_ioctl(int fd) { return issue(fd, kDisableRequest, nullptr); }
int32_t tarvex_mem_map_ioctl(int fd, const uint8_t* system_fixed_part) {
  return issue(fd, kMemMapRequest, system_fixed_part);
}
int32_t tarvex_mem_unmap_ioctl(int fd) { return issue(fd, kMemUnmapRequest, nullptr); }
int32_t tarvex_domain_create_info_ioctl(int fd, const DomainCreateInfo* info) {
  return issue(fd, kCreateRequest, info);
}
int32_t tarvex_domain_load_info_ioctl(int fd, const DomainLoadInfo* info) {
  return issue(fd, kLoadRequest, info);
}
int32_t tarvex_domain_start_info_ioctl(int fd, const DomainIdInfo* info) {
  return issue(fd, kStartRequest, info);
}
int32_t tarvex_domain_destroy_info_ioctl(int fd, const DomainDestroyInfo* info) {
  return issue(fd, kDestroyRequest, info);
}
int32_t tarvex_domain_read_cpu_info_ioctl(int fd, const uint64_t* root_cpu_set_slot) {
  return issue(fd, kReadCpuInfoRequest, root_cpu_set_slot);
}
int32_t tarvex_pci_remove_ioctl(int fd, const DomainRecord* root) {
  return issue(fd, kPciRemoveRequest, root);
}
int32_t tarvex_domain_get_info_ioctl(int fd, const DomainIdInfo* info) {
  return issue(fd, kGetInfoRequest, info);
}
int32_t tarvex_debug_ioctl(int fd, const uint32_t* value) { return issue(fd, kDebugRequest, value); }

Result<int> tarvex_pci_add_ioctl(int fd, const EnableInfo* info) {
  return raw_request(fd, kPciAddRequest, info);
}

}  // namespace tarvex
