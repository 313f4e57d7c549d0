// UTF-8 validation: the CLI checks the words it takes as text (its
// arguments, the name field of a domain configuration), the daemon's text
// forms walk a text one sequence at a time.
#ifndef TARVEX_LIB_UTF8_H_
#define TARVEX_LIB_UTF8_H_

#include <cstddef>
#include <optional>
#include <string_view>

namespace tarvex {

// Offset of the first byte that does not start a well-formed UTF-8
// sequence (overlong forms, surrogates and values past U+10FFFF are
// ill-formed), or nullopt when the whole text is valid.
std::optional<std::size_t> first_invalid_utf8(std::string_view text);

// Length of the well-formed UTF-8 sequence starting at text[pos], or 0
// when the bytes there are not one. REQUIRES: pos < text.size().
std::size_t utf8_sequence_length(std::string_view text, std::size_t pos);

// Whether the well-formed sequence of `len` bytes at text[pos] encodes a
// control character: U+0000..U+001F or U+007F..U+009F (C0, DEL and C1; a
// terminal acts on any of them). REQUIRES: len ==
// utf8_sequence_length(text, pos) != 0.
bool is_control_sequence(std::string_view text, std::size_t pos, std::size_t len);

}  // namespace tarvex

#endif  // TARVEX_LIB_UTF8_H_
