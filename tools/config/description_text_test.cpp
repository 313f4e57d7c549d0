#include "tools/config/description_text.h"

#include <gtest/gtest.h>

#include <string>

namespace tarvex::configtool {
namespace {

TEST(DescriptionTextTest, TextPositionCountsLinesAndBytes) {
  const struct {
    std::string text;
    uint64_t offset, line, column;
  } cases[] = {
      {"", 0, 1, 1},         {"abc", 2, 1, 3},     {"a\nbc", 1, 1, 2},  // the line feed ends line 1
      {"a\nbc", 2, 2, 1},    {"a\n\nb", 3, 3, 1},  {"ab", 9, 1, 3},     // past the end: just after it
  };
  for (const auto& c : cases) {
    const TextPosition p = text_position(c.text, c.offset);
    EXPECT_EQ(p.line, c.line) << c.text << " @" << c.offset;
    EXPECT_EQ(p.column, c.column) << c.text << " @" << c.offset;
  }
}

TEST(DescriptionTextTest, DepthCountsOnlyBracketsOutsideStrings) {
  const struct {
    std::string text;
    std::optional<uint64_t> too_deep;  // with a bound of 2
  } cases[] = {
      {"[[]]", std::nullopt},
      {"[[[]]]", 2},
      {"[{}][{}]", std::nullopt},          // depth comes back down
      {R"(["[[[", {"k": "{{"}])", std::nullopt},
      {R"(["\"[[[", [[]]])", 11},        // an escaped quote does not end the string
      {R"(["\\", [[]]])", 8},             // an escaped backslash does
      {"]]]][[[", 6},                     // stray closers do not buy depth
  };
  for (const auto& c : cases) EXPECT_EQ(text_shape(c.text, 2).too_deep_at, c.too_deep) << c.text;
}

TEST(DescriptionTextTest, ValuesCountSeparatorsOutsideStrings) {
  const struct {
    std::string text;
    uint64_t values;
  } cases[] = {
      {"", 0}, {"{}", 1}, {"[1,2,3]", 3}, {R"({"a": "x,y,z", "b": [1, 2]})", 3}, {R"(["\",", 1])", 2},
  };
  for (const auto& c : cases) EXPECT_EQ(text_shape(c.text, 8).values, c.values) << c.text;
}

}  // namespace
}  // namespace tarvex::configtool
