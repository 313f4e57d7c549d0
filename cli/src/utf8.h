// UTF-8 validation for the words the tool takes as text: its arguments and
// the name field of a domain configuration.
#ifndef TARVEX_CLI_UTF8_H_
#define TARVEX_CLI_UTF8_H_

#include <cstddef>
#include <optional>
#include <string_view>

namespace tarvex {

// Offset of the first byte that does not start a well-formed UTF-8
// sequence (overlong forms, surrogates and values past U+10FFFF are
// ill-formed), or nullopt when the whole text is valid.
std::optional<std::size_t> first_invalid_utf8(std::string_view text);

}  // namespace tarvex

#endif  // TARVEX_CLI_UTF8_H_
