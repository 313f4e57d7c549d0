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
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(quote_debug(in), out);
}

TEST(TextEscape, Utf8LossyReplacesEachBadByte) {
  EXPECT_EQ(utf8_lossy("/tmp/\xC3\xA9"), "/tmp/\xC3\xA9");
  EXPECT_EQ(utf8_lossy("/tmp/\xFF\xFEx"), "/tmp/\xEF\xBF\xBD\xEF\xBF\xBDx");
}

}  // namespace
}  // namespace tarvex
