/*
 * Checks the exact text of the domain table and of the stats report. It covers column widths,
 * counting characters rather than bytes, overflow of long texts, escaping of hostile names and
 * counter order.
 */
#include "cli/src/status_table.h"

#include <gtest/gtest.h>

namespace tarvex {
namespace {

TEST(DomainTable, HeaderPadsEveryColumnToItsWidth) {
  EXPECT_EQ(domain_table_header(),
            "ID      Name                    State             Assigned CPUs           "
            "Failed CPUs             \n");
}

TEST(DomainTable, RowColumnsLineUpWithTheHeader) {
  const DomainInfo info{"1", "guest", "running", "1-2,4", ""};
  const std::string row = domain_table_row(info);
  EXPECT_EQ(row,
            "1       guest                   running           1-2,4                   "
            "                        \n");
  // The empty failed list still gets 24 spaces, so a row is exactly as long as the header.
  EXPECT_EQ(row.size(), domain_table_header().size());
}

TEST(DomainTable, OverlongTextIsWrittenWholeAndShiftsTheRest) {
  const std::string name(30, 'n');
  // The 9-character id and the 30-character name exceed widths 8 and 24. They run together with no
  // space, and every later column starts further to the right.
  const DomainInfo info{"123456789", name, "created", "0", "full-width-failed-list-x"};
  EXPECT_EQ(domain_table_row(info),
            "123456789" + name + "created           0                       "
            "full-width-failed-list-x\n");
}

TEST(DomainTable, WidthCountsCharactersNotBytes) {
  // "Gäste" is 5 characters in 6 bytes: padded with 19 spaces, not 18.
  const DomainInfo info{"2", "G\xC3\xA4ste", "running", "", ""};
  const std::string row = domain_table_row(info);
  // Offset 8 is where the Name column starts. The 25 bytes are the 6 bytes of "Gäste" followed by
  // 19 spaces.
  EXPECT_EQ(row.substr(8, 24 + 1), "G\xC3\xA4ste" + std::string(19, ' '));
}

// A name from outside must neither reach the terminal as an escape
// sequence nor break the row into a fake one; the escaped form is padded
// like any other text.
TEST(DomainTable, ControlCharactersAndBadBytesAreShownEscaped) {
  const DomainInfo info{"3", "\x1b[2J\n0       root", "run\rning", "1\xff", "\xc2\x9b"};
  EXPECT_EQ(domain_table_row(info), "3       \\u{1b}[2J\\n0       root run\\rning" + std::string(9, ' ') +
                                        "1\\xFF" + std::string(19, ' ') + "\\u{9b}" +
                                        std::string(18, ' ') + "\n");
  // rfind at position 0 checks that the report starts with the escaped title.
  EXPECT_EQ(stats_report("vm\x07", DomainStatInfo{}).rfind("Statistics for vm\\u{7} domain\n", 0), 0u);
}

TEST(StatsReport, ListsTheCountersInReportOrder) {
  DomainStatInfo s;
  s.vmexits_total = 1;
  s.vmexits_virt_irq = 2;
  s.vmexits_virt_sgi = 3;
  s.vmexits_hypercall = 4;
  s.vmexits_mmio = 5;
  s.vmexits_maintenance = 6;
  s.vmexits_management = 7;
  s.vmexits_psci = 8;
  s.vmexits_smccc = 9;
  EXPECT_EQ(stats_report("vm1", s),
            "Statistics for vm1 domain\n"
            "COUNTER (ALL CPUs)                   SUM       \n"
            "vmexits_total                          1\n"
            "vmexits_virt_irq                       2\n"
            "vmexits_virt_sgi                       3\n"
            "vmexits_hypercall                      4\n"
            "vmexits_mmio                           5\n"
            "vmexits_maintenance                    6\n"
            "vmexits_management                     7\n"
            "vmexits_psci                           8\n"
            "vmexits_smccc                          9\n");
}

TEST(StatsReport, ElevenDigitValueEndsOneColumnFurther) {
  DomainStatInfo s;
  s.vmexits_total = 12345678901;
  s.vmexits_virt_irq = 18446744073709551615u;
  const std::string report = stats_report("", s);
  // vmexits_total is padded to the 30-wide name column. The 11-digit value gets no padding and
  // ends one column past the others.
  EXPECT_NE(report.find("\nvmexits_total                 12345678901\n"), std::string::npos);
  EXPECT_NE(report.find("\nvmexits_virt_irq              18446744073709551615\n"),
            std::string::npos);
  EXPECT_NE(report.find("\nvmexits_psci                           0\n"), std::string::npos);
}

}  // namespace
}  // namespace tarvex
