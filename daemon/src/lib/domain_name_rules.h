// The rules a domain configuration's 32-byte name field must meet to be
// taken as a name: a NUL inside the field (the registry keeps 31 bytes, so
// a full field would name a different domain than it says), valid UTF-8
// before the NUL (the CLI sends it as text) and no control characters
// (names are printed in lines and shown in sysfs).
#ifndef TARVEX_LIB_DOMAIN_NAME_RULES_H_
#define TARVEX_LIB_DOMAIN_NAME_RULES_H_

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include "daemon/src/lib/config_layout.h"

namespace tarvex::config {

struct NameProblem {
  enum class Kind { NoNul, NotUtf8, ControlCharacter };
  Kind kind;
  std::size_t offset = 0;  // byte of the field where it was found

  // "<what> at byte N" (NoNul: "no NUL within 32 bytes").
  std::string text() const;
};

// The first rule the field breaks, or nothing.
std::optional<NameProblem> check_name_field(std::span<const uint8_t, kNameLen> field);

}  // namespace tarvex::config

#endif  // TARVEX_LIB_DOMAIN_NAME_RULES_H_
