#include "tools/config/description_text.h"

#include <gtest/gtest.h>

#include <string>
#include <variant>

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

// Numbers the parser would misread, with the key they belong to; the
// others are the writer's to judge.
TEST(DescriptionTextTest, MisreadNumbersAreFoundWithTheirKey) {
  const struct {
    std::string text;
    std::optional<std::string> number, key;
    uint64_t offset = 0;
  } cases[] = {
      {R"({"kind":"domain","id":1e400})", "1e400", "id", 22},
      {R"({"cpus": [1, 18446744073709551616]})", "18446744073709551616", "cpus", 13},
      {R"({"memory_regions": [{"size": -0}], "id": 1})", "-0", "size", 29},
      // After an object in an array closes, values belong to the array again.
      {R"({"memory_regions": [{"size": 1}, 1e-400]})", "1e-400", "memory_regions", 33},
      {R"({"a": {"b": 1}, "c": -9223372036854775809})", "-9223372036854775809", "c", 21},
      {"-1E+999", "-1E+999", "", 0},
      {R"({"k\"x": -0})", "-0", R"(k\"x)", 9},
      // Held exactly by the parser: the writer refuses what does not fit.
      {R"([-9223372036854775808, 18446744073709551615, -1, 1.5, 1e3, -0.0, 0])", std::nullopt, std::nullopt},
      {R"({"a": "1e400 -0", "b": true})", std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    const auto found = text_shape(c.text, 8).misread;
    ASSERT_EQ(found.has_value(), c.number.has_value()) << c.text;
    if (!found) continue;
    EXPECT_EQ(found->text, *c.number) << c.text;
    EXPECT_EQ(found->key, *c.key) << c.text;
    EXPECT_EQ(found->offset, c.offset) << c.text;
  }
}

std::string refusal(const std::string& text) {
  auto made = config_from_description_text(text);
  const auto* error = std::get_if<DescriptionError>(&made);
  return error ? error->text : "accepted";
}

TEST(DescriptionTextTest, NumbersOutOfReachAreRefusedByKey) {
  const std::string whole = ": numbers here are whole, from 0 to 18446744073709551615";
  const struct {
    std::string text, refusal;
  } cases[] = {
      {R"({"kind":"domain","id":1e400})", "\"id\" is 1e400 at line 1, column 23" + whole},
      {"{\"kind\": \"domain\",\n \"cpus\": [18446744073709551616]}",
       "\"cpus\" is 18446744073709551616 at line 2, column 11" + whole},
      {R"({"kind":"domain","flags":-0})", "\"flags\" is -0 at line 1, column 26" + whole},
      {R"({"kind":"domain","id":)" + std::string(400, '9') + "}",
       "\"id\" is " + std::string(32, '9') + "... (400 characters) at line 1, column 23" + whole},
      // The parser holds these as written; the writer names them.
      {R"({"kind":"domain","id":-1})", "\"id\" is not a number: -1"},
      {R"({"kind":"domain","id":1.5})", "\"id\" is not a number: 1.5"},
      {R"({"kind":"domain","id":4294967296})", "\"id\" is 4294967296, more than its field holds"},
      // Invalid JSON is reported as such first.
      {R"({"kind":"domain",,"id":1e400})", "not valid JSON at line 1, column 18: syntax error while parsing "
                                           "object key - unexpected ','; expected string literal"},
  };
  for (const auto& c : cases) EXPECT_EQ(refusal(c.text), c.refusal) << c.text;
}

}  // namespace
}  // namespace tarvex::configtool
