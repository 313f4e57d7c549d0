// Entry of the driver model: what the device node does with a request.
#ifndef TARVEX_DEVSIM_DRIVER_H_
#define TARVEX_DEVSIM_DRIVER_H_

#include <cstdint>

namespace tarvex::devsim {

// True when `fd` refers to the active sandbox's device file.
bool is_device_fd(int fd);

// Handles one request on the device: the ioctl's return value, with errno
// set when it is -1. `arg` is the caller's argument as the kernel would see
// it: an address in the caller's memory (or a plain number).
int driver_ioctl(unsigned long request, void* arg);

// The errno refusing a mapping of the device for `length` bytes at
// `offset`, 0 when it may go ahead: an injected fault, or EINVAL when the
// model holds no hypervisor memory, `offset` is not 0 or `length` runs past
// the last page of the memory (pages of the running kernel's size).
int driver_mmap_error(std::uint64_t length, std::uint64_t offset);

// The errno refusing the creation of a file in the daemon's state
// directory (the pseudo request "state_file", as a full /run would), 0 when
// it may go ahead. Its calls are counted only while a "state_file" fault is
// set, so "state_file=ENOSPC@n" fails the n-th file made after setting it.
int driver_state_file_error();

}  // namespace tarvex::devsim

#endif  // TARVEX_DEVSIM_DRIVER_H_
