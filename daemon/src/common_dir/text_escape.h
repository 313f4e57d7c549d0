// Text forms for texts from outside that reach a terminal: a quoted,
// escaped form for the daemon's debugging output, the same escapes without
// quotes for the tool's tables, and a lossy UTF-8 form for messages meant to
// be read by people.
#ifndef TARVEX_COMMON_DIR_TEXT_ESCAPE_H_
#define TARVEX_COMMON_DIR_TEXT_ESCAPE_H_

#include <string>
#include <string_view>

namespace tarvex {

// `text` in double quotes: '"' and '\' escaped with a backslash, "\t", "\r",
// "\n" and "\0" as such, other control characters (C0, DEL, C1) as
// "\u{hex}", bytes that are not valid UTF-8 as "\xHH"; valid UTF-8
// sequences pass unchanged.
std::string quote_debug(std::string_view text);

// `text` with the control characters and bad bytes escaped as quote_debug
// does, nothing else changed and no quotes: a text that holds neither
// passes unchanged, and no escape sequence or line break gets through.
std::string escape_controls(std::string_view text);

// `text` with every byte sequence that is not valid UTF-8 replaced by U+FFFD.
std::string utf8_lossy(std::string_view text);

}  // namespace tarvex

#endif  // TARVEX_COMMON_DIR_TEXT_ESCAPE_H_
