// A domain name as it travels in a control message: a 32-byte field holding
// the name's bytes from the start, the rest zero (no terminator when full).
#ifndef TARVEX_CLI_DOMAIN_NAME_H_
#define TARVEX_CLI_DOMAIN_NAME_H_

#include <array>
#include <cstdint>
#include <optional>
#include <string_view>

#include "cli/src/utils.h"
#include "daemon/src/lib/protocol.h"

namespace tarvex {

using DomainNameField = std::array<uint8_t, kDomainNameLen>;

// The field for `name`. A name longer than 32 bytes does not fit and is
// refused before anything is sent: one line naming the limit, status 1
// (ExitRequest).
DomainNameField domain_name_field(std::string_view name);

// The domain "--id" or "--name" addresses, "--id" first: its id (one past
// INT32_MAX keeps its bit pattern) or, for a name, id -1 and the name's
// field. An id that does not parse, or an empty name (read as an id), is a
// fatal stop; nullopt when neither option is given.
std::optional<DomainArgs> domain_target(const ArgMap& args);

}  // namespace tarvex

#endif  // TARVEX_CLI_DOMAIN_NAME_H_
