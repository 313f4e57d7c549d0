// process_vm_readv / process_vm_writev on the calling process itself check
// every page and fail with EFAULT where a plain memcpy would fault. Where
// the kernel does not allow them (ENOSYS, EPERM under a strict seccomp
// policy) the copy falls back to memcpy for non-null addresses.
#include "devsim/src/user_memory.h"

#include <sys/uio.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace tarvex::devsim {
namespace {

enum class Outcome { kDone, kFault, kUnsupported };

Outcome vm_copy(bool write, std::uint64_t address, void* local, std::size_t len) {
  auto* bytes = static_cast<char*>(local);
  while (len > 0) {
    iovec mine{bytes, len};
    iovec theirs{reinterpret_cast<void*>(address), len};
    ssize_t n = write ? process_vm_writev(getpid(), &mine, 1, &theirs, 1, 0)
                      : process_vm_readv(getpid(), &mine, 1, &theirs, 1, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return (errno == ENOSYS || errno == EPERM) ? Outcome::kUnsupported : Outcome::kFault;
    if (n == 0) return Outcome::kFault;
    bytes += n;
    address += static_cast<std::uint64_t>(n);
    len -= static_cast<std::size_t>(n);
  }
  return Outcome::kDone;
}

}  // namespace

bool copy_from_user(void* dst, std::uint64_t address, std::size_t len) {
  if (len == 0) return true;
  if (address == 0 || address + len < address) return false;
  Outcome outcome = vm_copy(false, address, dst, len);
  if (outcome == Outcome::kUnsupported) std::memcpy(dst, reinterpret_cast<const void*>(address), len);
  return outcome != Outcome::kFault;
}

bool copy_to_user(std::uint64_t address, const void* src, std::size_t len) {
  if (len == 0) return true;
  if (address == 0 || address + len < address) return false;
  Outcome outcome = vm_copy(true, address, const_cast<void*>(src), len);
  if (outcome == Outcome::kUnsupported) std::memcpy(reinterpret_cast<void*>(address), src, len);
  return outcome != Outcome::kFault;
}

bool read_user(std::uint64_t address, std::size_t len, std::vector<std::uint8_t>& out) {
  out.assign(len, 0);
  return copy_from_user(out.data(), address, len);
}

}  // namespace tarvex::devsim
