/*
 * Checks text_report on a generated system configuration that has a root domain and trailing
 * bytes. It matches the header exactly and the other lines by substring, then checks how
 * quoted_name escapes names.
 */
#include "tools/config/text_printer.h"

#include <gtest/gtest.h>

#include "tests/support/samples.h"

namespace tarvex::configtool {
namespace {

// This uses EXPECT, so a refused file is reported, and std::get then throws
// std::bad_variant_access, which fails the test.
ConfigView view_of(const test::Bytes& file) {
  auto view = read_view(file);
  EXPECT_TRUE(std::holds_alternative<ConfigView>(view));
  return std::get<ConfigView>(view);
}

// The system's own fields first, then the root descriptor indented; the
// unread runs are shown as they are, so a difference there is visible.
TEST(TextPrinterTest, SystemWithRootDomainAndTrailingBytes) {
  test::SystemOptions o;
  // Bitmap 0x0F, 0x00 sets CPUs 0 to 3 in a two-byte set, which is expected later as "0-3
  // (cpu_set_size 2)".
  o.root.cpu_set = {0x0F, 0x00};
  test::Bytes file = test::system_config(o);
  // These two bytes after the last table must be counted as trailing bytes, and the 564 in the
  // header includes them.
  file.push_back(0);
  file.push_back(0);
  const std::string text = text_report(view_of(file), "sys.cfg");
  const std::string head = "system configuration sys.cfg (564 bytes)\n"
                           "signature               \"JHSYST\"\n"
                           "revision                13\n"
                           "reserved (offset 8)     all zero (20 bytes)\n"
                           "hypervisor memory       0x0000000000400000 (4 MiB)\n"
                           "reserved (offset 36)    2425262728";
  EXPECT_EQ(text.substr(0, head.size()), head);
  EXPECT_NE(text.find("\nroot domain (descriptor at byte 396, tables from byte 528)\n"
                      "  signature               \"DOMAIN\"\n"),
            std::string::npos)
      << text;
  EXPECT_NE(text.find("\n  CPUs                    0-3 (cpu_set_size 2)\n"), std::string::npos) << text;
  // Region lines sit four spaces in: two for the root domain and two for the entry.
  EXPECT_NE(text.find("\n    #0  guest 0x0000000000000000  size 0x0000000040000000 (1 GiB)"), std::string::npos)
      << text;
  EXPECT_TRUE(text.ends_with("\ntrailing bytes          2 after the last table\n")) << text;
}

TEST(TextPrinterTest, NamesAsTheyRead) {
  // The second name mixes a quote, a backslash, a control byte and two bytes above 0x7E, each
  // escaped as \xNN; the third fills all 32 bytes with no NUL.
  const struct {
    std::string field;
    const char* shown;
  } cases[] = {
      {"guest0", "\"guest0\""},
      {"a\"b\\c\x01\xC3\xA4", "\"a\\x22b\\x5cc\\x01\\xc3\\xa4\""},
      {std::string(32, 'n'), "\"nnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnn\" (no NUL)"},
  };
  for (const auto& c : cases) {
    const auto field = test::name_field(c.field);
    EXPECT_EQ(quoted_name(field), c.shown);
  }
}

}  // namespace
}  // namespace tarvex::configtool
