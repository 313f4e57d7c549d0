// The command line as an option map, and the "parse_args " line that shows
// it. Words pair positionally: (0, 1), (2, 3) ... so the first entry maps the
// program path to the command word.
#ifndef TARVEX_CLI_PARSE_ARGS_H_
#define TARVEX_CLI_PARSE_ARGS_H_

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "cli/src/utils.h"

namespace tarvex {

// REQUIRES: words.size() is even. A later duplicate key replaces the
// earlier value.
ArgMap build_arg_map(const std::vector<std::string>& words);

// "parse_args {"k": "v", ...}\n" with the entries in sorted key order, so
// the line is the same on every run.
std::string format_parse_args_line(const ArgMap& args);

// A word as it appears between the double quotes of that line: '"' and '\'
// get a backslash; \n, \t, \r keep their short escapes and every other
// control character reads \u{hex}.
std::string escape_word(std::string_view word);

// A fatal stop (ExitRequest, status 101) for an option value that does not
// parse: invalid value "<escaped value>" for <option>: expected <expected>.
[[noreturn]] void bad_option_value(const std::string& option, const std::string& value,
                                   const std::string& expected);

// `value` as a decimal unsigned 32-bit number (parse_u32_dec); any other
// text is a fatal stop through bad_option_value.
uint32_t parse_u32_option(const std::string& option, const std::string& value);

}  // namespace tarvex

#endif  // TARVEX_CLI_PARSE_ARGS_H_
