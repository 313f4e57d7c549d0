// The text of a description as `tarvex-config new` receives it, turned into
// configuration bytes within fixed bounds: the text's size, its nesting
// depth (checked before anything is parsed, so a deep document cannot
// exhaust the stack), the number of values in it (each costs the parser
// far more memory and time than its text), and the size of the file it
// describes. JSON numbers that the parser would misread or cannot hold
// (see MisreadNumber) are refused before the parser sees them.

#ifndef TARVEX_TOOLS_CONFIG_DESCRIPTION_TEXT_H_
#define TARVEX_TOOLS_CONFIG_DESCRIPTION_TEXT_H_

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "tools/config/description_writer.h"

namespace tarvex::configtool {

// A description nests four levels (document, root domain, region list,
// region); far more is not a description.
inline constexpr int kMaxDescriptionDepth = 32;
// Room for the description of the largest configuration the daemon takes,
// written with every table entry in hex.
inline constexpr uint64_t kMaxDescriptionText = uint64_t{64} << 20;
// Twice the items `show` prints at most, with room for the fields.
inline constexpr uint64_t kMaxDescriptionValues = uint64_t{1} << 21;

// 1-based line and byte column of byte `offset` of `text`.
struct TextPosition {
  uint64_t line;
  uint64_t column;
};
TextPosition text_position(std::string_view text, uint64_t offset);

// A JSON number as written that the parsed document would not show as
// written: "-0" (read as 0), a whole number beyond 64 bits (read as an
// inexact fraction) and one beyond any double ("1e400", which the parser
// refuses with an exception). The description's numbers are all unsigned
// 64-bit; the other negatives and fractions are refused by the writer.
struct MisreadNumber {
  uint64_t offset = 0;  // of its first byte
  std::string text;     // as written
  // The key it is the value of, or, in an array, the array's key; empty
  // for a value outside any object.
  std::string key;
};

// What the depth and size checks read from a text, scanning it once.
struct TextShape {
  // Offset of the first '[' or '{' (outside strings) that opens level
  // max_depth + 1; nullopt when the text stays within max_depth.
  std::optional<uint64_t> too_deep_at;
  // Separators (',' outside strings) plus one: at least the number of
  // values in arrays and members in objects.
  uint64_t values = 0;
  // The first misread number outside strings.
  std::optional<MisreadNumber> misread;
};
TextShape text_shape(std::string_view text, int max_depth);

// The configuration `text` describes. Errors name the line and column of
// invalid JSON or of nesting that is too deep, the key and position of a
// misread number, and what config_from_description refuses.
std::variant<std::vector<uint8_t>, DescriptionError> config_from_description_text(std::string_view text);

}  // namespace tarvex::configtool

#endif  // TARVEX_TOOLS_CONFIG_DESCRIPTION_TEXT_H_
