// The rules a guest domain's name meets before the registry takes it, shared
// by the daemon (Create) and the tool (the name field of a configuration).
// The name is the bytes of the 32-byte field before its first zero byte; it
// must end inside the field with only zero bytes after it (the registry
// keeps 31 bytes and compares all 32, so anything else is stored as another
// name than the one asked for), be valid UTF-8 and hold no control
// character, so that it prints safely.
#ifndef TARVEX_LIB_DOMAIN_NAME_RULES_H_
#define TARVEX_LIB_DOMAIN_NAME_RULES_H_

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace tarvex {

enum class NameFault {
  Unterminated,      // no zero byte in the field
  NotPadded,         // a non-zero byte after the terminating zero byte
  NotUtf8,           // the name is not well-formed UTF-8
  ControlCharacter,  // the name holds U+0000..U+001F or U+007F..U+009F
};

struct NameProblem {
  NameFault fault;
  std::size_t byte;  // offset of the first offending byte (Unterminated: the field size)
};

// The first rule `field` breaks, or nullopt when its name is acceptable.
std::optional<NameProblem> check_domain_name(std::span<const uint8_t> field);

// The part of the name before the first zero byte (the whole field when
// there is none), as text.
std::string name_in_field(std::span<const uint8_t> field);

// The problem as a phrase that follows "the name": e.g. "holds a control
// character (byte 3 of the name field)". `field_len` is the field's size.
std::string describe(const NameProblem& problem, std::size_t field_len);

// Puts `name` at the start of a message's name field and zeroes the rest
// (a name as long as the field fills it, with no zero byte). A longer name
// does not fit and is never cut: the field is left as it was and the
// refusal comes back, "domain name too long: N bytes, at most M allowed".
std::optional<std::string> fill_name_field(std::string_view name, std::span<uint8_t> field);

}  // namespace tarvex

#endif  // TARVEX_LIB_DOMAIN_NAME_RULES_H_
