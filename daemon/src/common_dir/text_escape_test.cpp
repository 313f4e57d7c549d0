#include "daemon/src/common_dir/text_escape.h"

#include <gtest/gtest.h>

namespace tarvex {
namespace {

TEST(TextEscape, QuoteDebugEscapesWhatAReaderCouldMistake) {
  const std::pair<std::string, std::string> cases[] = {
      {"/tmp/tarvex_socket", "\"/tmp/tarvex_socket\""},
      {"a\"b\\c", "\"a\\\"b\\\\c\""},
      {"t\tr\rn\n", "\"t\\tr\\rn\\n\""},
      {std::string("z\0z", 3), "\"z\\0z\""},
      {"\x1b\x7f", "\"\\u{1b}\\u{7f}\""},
      {"caf\xC3\xA9 'q'", "\"caf\xC3\xA9 'q'\""},
      {"\xFF\xC3", "\"\\xFF\\xC3\""},       // stray byte, cut sequence
      {"\xED\xA0\x80", "\"\\xED\\xA0\\x80\""},  // surrogate
      {"\xC2\x9B" "2J\xC2\xA0", "\"\\u{9b}2J\xC2\xA0\""},  // C1 CSI; U+00A0 prints
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(quote_debug(in), out);
}

// The table form: the same escapes for what a terminal would act on, and
// nothing else touched, so an ordinary text prints exactly as it is.
TEST(TextEscape, EscapeControlsLeavesOrdinaryTextAlone) {
  const std::pair<std::string, std::string> cases[] = {
      {"vm1 \"q\" a\\b caf\xC3\xA9", "vm1 \"q\" a\\b caf\xC3\xA9"},
      {"\x1b[2Jx", "\\u{1b}[2Jx"},
      {"row\n0       fake", "row\\n0       fake"},
      {std::string("t\tz\0\x7f", 5), "t\\tz\\0\\u{7f}"},
      {"\xC2\x9B" "31m", "\\u{9b}31m"},
      {"bad\xFF", "bad\\xFF"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(escape_controls(in), out);
}

TEST(TextEscape, Utf8LossyReplacesEachBadByte) {
  EXPECT_EQ(utf8_lossy("/tmp/\xC3\xA9"), "/tmp/\xC3\xA9");
  EXPECT_EQ(utf8_lossy("/tmp/\xFF\xFEx"), "/tmp/\xEF\xBF\xBD\xEF\xBF\xBDx");
}

}  // namespace
}  // namespace tarvex
