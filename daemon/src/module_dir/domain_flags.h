// The flags word of a domain configuration as the driver must receive it:
// the hypervisor takes bit 30 to come with bit 31, so the daemon sets it
// whenever bit 31 is set; every other bit passes unchanged.
#ifndef TARVEX_MODULE_DIR_DOMAIN_FLAGS_H_
#define TARVEX_MODULE_DIR_DOMAIN_FLAGS_H_

#include <cstdint>

namespace tarvex {

inline constexpr uint32_t kDomainFlagBit31 = 1u << 31;
inline constexpr uint32_t kDomainFlagBit30 = 1u << 30;

constexpr uint32_t driver_domain_flags(uint32_t flags) {
  return (flags & kDomainFlagBit31) ? flags | kDomainFlagBit30 : flags;
}

}  // namespace tarvex

#endif  // TARVEX_MODULE_DIR_DOMAIN_FLAGS_H_
