/*
 * Runs check_config over the sample system and domain files and over copies changed at one byte,
 * one field or their length, then compares each verdict and the first failing line with the
 * expected text. One test pins the whole report of a refusal, with the daemon's quoted line as an
 * indented detail. The last test calls check_layout directly with hand-made regions and boot set
 * sizes: a boot set that fits nowhere, one that fits, and an initrd that passes the space test yet
 * runs past its region.
 */
#include "tools/config/checker.h"

#include <gtest/gtest.h>

#include "daemon/src/lib/le_bytes.h"
#include "tests/support/samples.h"

namespace tarvex::configtool {
namespace {

// Takes the bytes by value, so each case edits its own copy and the shared sample stays unchanged.
template <typename Change>
test::Bytes changed(test::Bytes bytes, Change change) {
  change(bytes);
  return bytes;
}

// Every file is judged by the checks the daemon applies to an Enable or
// Create body; the report's failing line says what and by how much.
TEST(CheckerTest, VerdictsAndFailingLines) {
  const test::Bytes sys = test::system_config();
  const test::Bytes dom = test::domain_config();
  const std::string sys_size = std::to_string(sys.size()), dom_size = std::to_string(dom.size());
  test::SystemOptions tiny;
  // Memory exactly the configuration's size is refused, because check_system fails whenever the
  // size is greater than or equal to the memory; one byte more would pass.
  tiny.hypervisor_memory_size = sys.size();
  // In the wrapping case, 0x80000000 goes into the root descriptor at 396 + 68. At 86 bytes an
  // entry, the tables then need sys.size() + 86 × 0x80000000 bytes, counted without wrapping. The
  // name field spans bytes 8 to 39, so b[9] is byte 1 of it and b[39] is byte 31.
  const struct {
    const char* what;
    test::Bytes file;
    std::string failing;  // empty: accepted
  } cases[] = {
      {"system", sys, ""},
      {"domain", dom, ""},
      {"neither", {'J', 'H', 'S'}, "signature: neither \"JHSYST\" nor \"DOMAIN\""},
      {"revision 12", changed(sys, [](auto& b) { b[6] = 12; }), "revision 12, only 13 is accepted"},
      {"system cut", test::Bytes(sys.begin(), sys.begin() + 400),
       "size: 400 bytes, the fixed part needs 528 (128 short)"},
      {"system tables cut", changed(sys, [](auto& b) { b.resize(b.size() - 5); }),
       "size: " + std::to_string(sys.size() - 5) + " bytes, the tables their counts announce need " + sys_size +
           " (5 short)"},
      {"count wraps the 32-bit size",
       changed(sys, [](auto& b) { store_le<uint32_t>(b, 396 + 68, 0x80000000); }),
       "size: " + sys_size + " bytes, the tables their counts announce need " +
           std::to_string(sys.size() + 86 * 0x80000000ull) + " (" + std::to_string(86 * 0x80000000ull) +
           " short)"},
      {"memory holds no configuration", test::system_config(tiny),
       "hypervisor memory " + std::to_string(sys.size()) + " B cannot hold the " + sys_size +
           "-byte configuration (Enable answers -22)"},
      {"domain fixed part cut", test::Bytes(dom.begin(), dom.begin() + 131),
       "size: 131 bytes, the fixed part needs 132 (1 short)"},
      {"domain tables cut", changed(dom, [](auto& b) { store_le<uint32_t>(b, 52, 3); }),
       "size: " + dom_size + " bytes, the tables their counts announce need " + std::to_string(dom.size() + 64) +
           " (64 short)"},
      {"name fills the field", changed(dom, [](auto& b) { std::fill(b.begin() + 8, b.begin() + 40, 'a'); }),
       "name \"" + std::string(32, 'a') + "\" (no NUL): fills all 32 bytes of the name field, leaving no "
           "terminating zero byte"},
      {"name not UTF-8", changed(dom, [](auto& b) { b[9] = 0xC3; }),
       "name \"g\\xc3est0\": is not valid UTF-8 (byte 1 of the name field)"},
      {"name with a control character", changed(dom, [](auto& b) { b[10] = '\t'; }),
       "name \"gu\\x09st0\": holds a control character (byte 2 of the name field)"},
      {"bytes after the name", changed(dom, [](auto& b) { b[39] = 0xFF; }),
       "name \"guest0\": is followed by a non-zero byte after its terminating zero byte (byte 31 of the "
           "name field)"},
  };
  for (const auto& c : cases) {
    const CheckReport report = check_config(c.file, std::nullopt);
    // Streams the whole report on a wrong verdict, so every line of the failing case is visible.
    EXPECT_EQ(report.accepted(), c.failing.empty()) << c.what << "\n" << report.text();
    if (c.failing.empty()) continue;
    // Only the first failing line is compared; passing lines before it and any failing lines after
    // it are not checked.
    const auto failed = std::find_if(report.lines.begin(), report.lines.end(), [](auto& l) { return !l.ok; });
    // A case expected to fail that produced no failing line stops the test here, before the
    // iterator is dereferenced.
    ASSERT_NE(failed, report.lines.end()) << c.what;
    EXPECT_EQ(failed->text, c.failing) << c.what;
  }
}

TEST(CheckerTest, RefusalsQuoteTheDaemonsLine) {
  // Byte 6 holds the revision, as in the "revision 12" case; the refusal returns before any other
  // check, so the report is that single FAIL line with one detail.
  const CheckReport report = check_config(changed(test::system_config(), [](auto& b) { b[6] = 14; }), std::nullopt);
  EXPECT_EQ(report.text(),
            "FAIL revision 14, only 13 is accepted\n"
            "       Enable answers -22 with \"tarvex: Configuration revision mismatch\"\n");
}

// The layout verdicts come from the CLI's own layout code; the report adds
// what the boot set needs and what each region has.
TEST(CheckerTest, LinuxLayoutSaysByHowMuch) {
  // Region #0 has flags 0x0B, which the expected text calls unusable because bit 2 is clear;
  // region #1 is usable but holds only 16 MiB.
  const std::vector<config::MemoryRegion> regions = {
      {0x90000000, 0x30000000, 0x10000, 0x0B},
      {0x98000000, 0x48000000, 16u << 20, 0x0F},
  };
  // A 33 MiB kernel with an initrd: 2 x 33 MiB + 2 MiB + 4 KiB + 12 KiB.
  const BootSetSizes sizes{33u << 20, 0, 1u << 20, 4096};
  CheckReport report;
  check_layout(regions, 0x30000000, sizes, report);
  // The need is 68 MiB + 16 KiB, so region #1 at 16 MiB is 52 MiB and 16 KiB short, printed as
  // 52.0 MiB.
  EXPECT_EQ(report.text(),
            "FAIL linux layout: kernel needs 68.0 MiB in one usable region, none has it "
            "(\"No space to load images\")\n"
            "       needs 68.0 MiB: kernel 33 MiB twice (an initrd follows it) + text_offset 0x0 + 2 MiB "
            "alignment + device tree 4 KiB + 12 KiB margin\n"
            "       region #0 at 0x0000000030000000: not usable for Linux (flags 0x000b; bits 0-3 must be set "
            "and 4, 5, 7 clear)\n"
            "       region #1 at 0x0000000048000000: has 16 MiB, 52.0 MiB short\n");

  std::vector<config::MemoryRegion> roomy = regions;
  // 256 MiB covers the need, so the first line is a pass that names region #1.
  roomy[1].size = 256u << 20;
  CheckReport ok;
  check_layout(roomy, 0x30000000, sizes, ok);
  EXPECT_TRUE(ok.accepted()) << ok.text();
  EXPECT_EQ(ok.lines.front().text,
            "linux layout: region #1 at 0x0000000048000000 (256 MiB) holds the boot set (needs 68.0 MiB)");

  // The space test leaves the initrd's own length out; the CLI refuses one
  // that runs past the region afterwards.
  std::vector<config::MemoryRegion> exact = regions;
  exact[1].size = (68u << 20) + 0x4000;  // just what the space test asks
  CheckReport overflow;
  // With an 8 MiB initrd the space test still passes, but the initrd would start 68 MiB into
  // region #1 (0x48000000 + 0x4400000 = 0x4C400000), where only 0x4000 bytes, 16 KiB, remain.
  check_layout(exact, 0x30000000, BootSetSizes{33u << 20, 0, 8u << 20, 4096}, overflow);
  // Expects two lines: the space test's pass, then the initrd's failure.
  ASSERT_EQ(overflow.lines.size(), 2u) << overflow.text();
  EXPECT_FALSE(overflow.accepted());
  EXPECT_EQ(overflow.lines[1].text,
            "initrd needs 8 MiB at 0x000000004c400000, region has 16 KiB left there "
            "(\"does not fit in the boot region\")");
}

}  // namespace
}  // namespace tarvex::configtool
