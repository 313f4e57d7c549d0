#include "daemon/src/lib/domain_name_rules.h"

#include <gtest/gtest.h>

#include <array>
#include <string>

namespace tarvex::config {
namespace {

std::array<uint8_t, 32> field(const std::string& bytes) {
  std::array<uint8_t, 32> f{};
  std::copy_n(bytes.begin(), std::min<std::size_t>(bytes.size(), 32), f.begin());
  return f;
}

TEST(DomainNameRulesTest, Table) {
  using K = NameProblem::Kind;
  const struct {
    std::string bytes;
    std::optional<K> kind;
    std::size_t offset;
  } cases[] = {
      {"guest0", std::nullopt, 0},
      {"", std::nullopt, 0},
      {std::string(31, 'a'), std::nullopt, 0},
      {"g\xC3\xA4st", std::nullopt, 0},           // ä
      {std::string(32, 'a'), K::NoNul, 32},
      {"ab\xFF", K::NotUtf8, 2},
      {"ab\xC0\x80", K::NotUtf8, 2},              // overlong NUL
      {"a\tb", K::ControlCharacter, 1},
      {"a\x7F", K::ControlCharacter, 1},
      {"ab\xC2\x85", K::ControlCharacter, 2},     // U+0085, a C1 control
      {"ab\xC2\xA0", std::nullopt, 0},            // U+00A0 is not one
      {std::string("ok\0\xFF", 4), std::nullopt, 0},  // after the NUL is not the name
  };
  for (const auto& c : cases) {
    const auto f = field(c.bytes);
    const auto problem = check_name_field(f);
    ASSERT_EQ(problem.has_value(), c.kind.has_value()) << c.bytes;
    if (!problem) continue;
    EXPECT_EQ(problem->kind, *c.kind) << c.bytes;
    EXPECT_EQ(problem->offset, c.offset) << c.bytes;
  }
  EXPECT_EQ(check_name_field(field(std::string(32, 'a')))->text(), "no NUL within 32 bytes");
}

}  // namespace
}  // namespace tarvex::config
