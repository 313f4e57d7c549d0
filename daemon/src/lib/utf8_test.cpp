#include "daemon/src/lib/utf8.h"

#include <gtest/gtest.h>

namespace tarvex {
namespace {

TEST(Utf8Test, FindsFirstIllFormedSequence) {
  const std::pair<std::string, std::optional<std::size_t>> cases[] = {
      {"", std::nullopt},
      {std::string("vm1\0\0", 5), std::nullopt},  // zero padding is valid text
      {"\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80", std::nullopt},
      {"ab\xff", 2},
      {"a\xc3", 1},              // truncated sequence
      {"\xc0\xaf", 0},           // overlong '/'
      {"\xe0\x80\xaf", 0},       // overlong, three bytes
      {"\xed\xa0\x80", 0},       // surrogate
      {"\xf4\x90\x80\x80", 0},   // past U+10FFFF
      {"x\xe2\x82", 1},          // cut short by the end
      {"\xe2\x28\xa1", 0},       // bad continuation
  };
  for (const auto& [text, want] : cases) EXPECT_EQ(first_invalid_utf8(text), want) << text;
}

}  // namespace
}  // namespace tarvex
