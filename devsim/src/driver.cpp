#include "devsim/src/driver.h"

#include <cerrno>

#include "devsim/src/redirect.h"
#include "devsim/src/sys_file.h"

namespace tarvex::devsim {

bool is_device_fd(int fd) {
  PathBuffer device;
  if (!sandbox_path("/dev/tarvex", device)) return false;
  struct stat by_fd, by_path;
  if (!stat_fd(fd, by_fd) || !stat_path(device.text, by_path)) return false;
  return by_fd.st_dev == by_path.st_dev && by_fd.st_ino == by_path.st_ino;
}

int driver_ioctl(unsigned long, void*) {
  errno = ENOTTY;
  return -1;
}

bool driver_mmap_allowed() { return true; }

}  // namespace tarvex::devsim
