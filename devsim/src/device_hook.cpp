// The device node's two other entries: ioctl and mmap. A descriptor is the
// device when it refers to the sandbox's device file (same st_dev and
// st_ino), however it was opened; its ioctls go to the driver model, every
// other ioctl passes through. mmap of the device stays a real shared mapping
// of the file and only fails, with the injected errno, when a fault is
// injected for it.
#include <stdarg.h>
#include <sys/ioctl.h>
#include <sys/mman.h>

#include <cerrno>

#include "devsim/src/driver.h"
#include "devsim/src/next_symbol.h"
#include "devsim/src/sys_file.h"

namespace {

// The errno an injected fault gives this mmap, 0 when it goes through.
int device_mmap_error(int fd) {
  return fd >= 0 && tarvex::devsim::is_device_fd(fd) ? tarvex::devsim::driver_mmap_error() : 0;
}

}  // namespace

#pragma GCC visibility push(default)
extern "C" {

int ioctl(int fd, unsigned long request, ...) {
  va_list ap;
  va_start(ap, request);
  void* arg = va_arg(ap, void*);
  va_end(ap);
  if (tarvex::devsim::is_device_fd(fd)) return tarvex::devsim::driver_ioctl(request, arg);
  auto next = DEVSIM_NEXT(ioctl);
  if (!next) {
    errno = ENOSYS;
    return -1;
  }
  return next(fd, request, arg);
}

void* mmap(void* addr, size_t len, int prot, int flags, int fd, off_t offset) {
  if (int error = device_mmap_error(fd)) {
    errno = error;
    return MAP_FAILED;
  }
  auto next = DEVSIM_NEXT(mmap);
  if (!next) {
    errno = ENOSYS;
    return MAP_FAILED;
  }
  return next(addr, len, prot, flags, fd, offset);
}

void* mmap64(void* addr, size_t len, int prot, int flags, int fd, off64_t offset) {
  if (int error = device_mmap_error(fd)) {
    errno = error;
    return MAP_FAILED;
  }
  auto next = DEVSIM_NEXT(mmap64);
  if (!next) {
    errno = ENOSYS;
    return MAP_FAILED;
  }
  return next(addr, len, prot, flags, fd, offset);
}

}  // extern "C"
#pragma GCC visibility pop
