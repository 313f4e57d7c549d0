#include "daemon/src/lib/domain_name_rules.h"

#include <gtest/gtest.h>

#include <array>
#include <string>

namespace tarvex {
namespace {

// A 32-byte name field holding `bytes` from its start, the rest zero.
std::array<uint8_t, 32> field(const std::string& bytes) {
  std::array<uint8_t, 32> f{};
  std::copy(bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(std::min<std::size_t>(bytes.size(), 32)), f.begin());
  return f;
}

TEST(DomainNameRules, FindsTheFirstBrokenRule) {
  struct Case {
    std::string bytes;
    std::optional<NameFault> fault;
    std::size_t byte;
  };
  const Case cases[] = {
      {"vm1", std::nullopt, 0},
      {"", std::nullopt, 0},
      {std::string(31, 'a'), std::nullopt, 0},  // the longest name that fits
      {"caf\xc3\xa9 \xe2\x82\xac", std::nullopt, 0},
      {std::string("ok\0\0\0", 5), std::nullopt, 0},
      // Stored as 31 bytes but looked up as 32: another name than asked for.
      {std::string(30, 'a') + std::string("\0z", 2), NameFault::NotPadded, 31},
      {std::string("ok\0\x1b", 4), NameFault::NotPadded, 3},
      {std::string(32, 'a'), NameFault::Unterminated, 32},
      {std::string(31, 'a') + "\x1b", NameFault::Unterminated, 32},
      {"vm\xff", NameFault::NotUtf8, 2},
      {"vm\xc3", NameFault::NotUtf8, 2},  // cut short by the terminator
      {"a\x1b[2J", NameFault::ControlCharacter, 1},
      {"row\nfake", NameFault::ControlCharacter, 3},
      {"\t", NameFault::ControlCharacter, 0},
      {"del\x7f", NameFault::ControlCharacter, 3},
      {"c1\xc2\x9b" "31m", NameFault::ControlCharacter, 2},  // CSI as U+009B
      {"nbsp\xc2\xa0", std::nullopt, 0},                     // U+00A0 prints
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.bytes));
    const auto f = field(c.bytes);
    const std::optional<NameProblem> problem = check_domain_name(f);
    ASSERT_EQ(problem.has_value(), c.fault.has_value());
    if (!problem) continue;
    EXPECT_EQ(problem->fault, *c.fault);
    EXPECT_EQ(problem->byte, c.byte);
  }
}

TEST(DomainNameRules, DescribesEachFault) {
  EXPECT_EQ(describe({NameFault::Unterminated, 32}, 32),
            "fills all 32 bytes of the name field, leaving no terminating zero byte");
  EXPECT_EQ(describe({NameFault::NotPadded, 31}, 32),
            "is followed by a non-zero byte after its terminating zero byte (byte 31 of the name "
            "field)");
  EXPECT_EQ(describe({NameFault::NotUtf8, 2}, 32), "is not valid UTF-8 (byte 2 of the name field)");
  EXPECT_EQ(describe({NameFault::ControlCharacter, 5}, 32),
            "holds a control character (byte 5 of the name field)");
}

TEST(DomainNameRules, NameEndsAtTheFirstZeroByte) {
  EXPECT_EQ(name_in_field(field(std::string("vm\0x", 4))), "vm");
  EXPECT_EQ(name_in_field(field(std::string(32, 'n'))), std::string(32, 'n'));
}

// A field is filled whole, never past its end: a name as long as the field
// leaves no zero byte, a shorter one clears what the field held before,
// and a longer one is refused with the field untouched.
TEST(DomainNameRules, FillsANameFieldOrRefusesAName) {
  std::array<uint8_t, 32> f;
  f.fill(0xee);
  EXPECT_EQ(fill_name_field("vm1", f), std::nullopt);
  EXPECT_EQ(f, field("vm1"));
  EXPECT_EQ(fill_name_field(std::string(32, 'b'), f), std::nullopt);
  EXPECT_EQ(f, field(std::string(32, 'b')));
  EXPECT_EQ(fill_name_field(std::string(33, 'c'), f), "domain name too long: 33 bytes, at most 32 allowed");
  EXPECT_EQ(f, field(std::string(32, 'b')));
}

}  // namespace
}  // namespace tarvex
