// The caller's memory as the driver sees it: addresses taken from records
// are read and written the way a kernel driver uses copy_from_user and
// copy_to_user, so a bad address is an EFAULT refusal, not a crash of the
// process that issued the request.
#ifndef TARVEX_DEVSIM_USER_MEMORY_H_
#define TARVEX_DEVSIM_USER_MEMORY_H_

#include <cstddef>
#include <cstdint>
#include <vector>

namespace tarvex::devsim {

// False when any byte of [address, address+len) cannot be read.
bool copy_from_user(void* dst, std::uint64_t address, std::size_t len);
// False when any byte of [address, address+len) cannot be written.
bool copy_to_user(std::uint64_t address, const void* src, std::size_t len);

// `len` bytes from `address`; false as copy_from_user.
bool read_user(std::uint64_t address, std::size_t len, std::vector<std::uint8_t>& out);

}  // namespace tarvex::devsim

#endif  // TARVEX_DEVSIM_USER_MEMORY_H_
