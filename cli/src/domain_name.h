// A domain name as it travels in a control message: a 32-byte field holding
// the name's bytes from the start, the rest zero (no terminator when full).
#ifndef TARVEX_CLI_DOMAIN_NAME_H_
#define TARVEX_CLI_DOMAIN_NAME_H_

#include <array>
#include <cstdint>
#include <string_view>

#include "daemon/src/lib/protocol.h"

namespace tarvex {

using DomainNameField = std::array<uint8_t, kDomainNameLen>;

// The field for `name`. A name longer than 32 bytes does not fit and is
// refused before anything is sent: one line naming the limit, status 1
// (ExitRequest).
DomainNameField domain_name_field(std::string_view name);

}  // namespace tarvex

#endif  // TARVEX_CLI_DOMAIN_NAME_H_
