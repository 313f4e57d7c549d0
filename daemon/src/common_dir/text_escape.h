// Text forms the daemon's error reports use for paths and payload texts:
// a quoted, escaped form for debugging output and a lossy UTF-8 form for
// messages meant to be read by people.
#ifndef TARVEX_COMMON_DIR_TEXT_ESCAPE_H_
#define TARVEX_COMMON_DIR_TEXT_ESCAPE_H_

#include <string>
#include <string_view>

namespace tarvex {

// `text` in double quotes: '"' and '\' escaped with a backslash, "\t", "\r",
// "\n" and "\0" as such, other control characters as "\u{hex}", bytes that
// are not valid UTF-8 as "\xHH"; valid UTF-8 sequences pass unchanged.
std::string quote_debug(std::string_view text);

// `text` with every byte sequence that is not valid UTF-8 replaced by U+FFFD.
std::string utf8_lossy(std::string_view text);

}  // namespace tarvex

#endif  // TARVEX_COMMON_DIR_TEXT_ESCAPE_H_
