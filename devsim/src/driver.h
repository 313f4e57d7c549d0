// Entry of the driver model: what the device node does with a request.
#ifndef TARVEX_DEVSIM_DRIVER_H_
#define TARVEX_DEVSIM_DRIVER_H_

namespace tarvex::devsim {

// True when `fd` refers to the active sandbox's device file.
bool is_device_fd(int fd);

// Handles one request on the device: the ioctl's return value, with errno
// set when it is -1. `arg` is the caller's argument as the kernel would see
// it: an address in the caller's memory (or a plain number).
int driver_ioctl(unsigned long request, void* arg);

// The errno injected for this mmap of the device, 0 when it goes through.
int driver_mmap_error();

}  // namespace tarvex::devsim

#endif  // TARVEX_DEVSIM_DRIVER_H_
