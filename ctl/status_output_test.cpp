#include "ctl/status_output.h"

#include <gtest/gtest.h>

#include <cstring>

namespace tarvex::ctl {
namespace {

std::string spaces(std::size_t n) { return std::string(n, ' '); }

// Every cell from outside (a name or state from sysfs, a stored guest's
// name) is shown escaped, and the columns are sized to the escaped text.
TEST(StatusOutput, ListShowsNamesAndStatesEscaped) {
  Board board;
  board.enabled = true;
  board.domains = {DomainView{0, "root", "running", "0,2-3", "", {}},
                   DomainView{1, "\x1b[2J", "running\x07", "1", "", {}}};
  const std::vector<DefinedGuest> defined = {{"web\x1b]0;x\x07", true}};
  EXPECT_EQ(list_text(board, defined),
            "hypervisor: enabled\n"
            "ID  NAME" + spaces(16) + "STATE" + spaces(9) + "CPUS   AUTOSTART\n" +
            "0   root" + spaces(16) + "running" + spaces(7) + "0,2-3  -\n" +
            "1   \\u{1b}[2J" + spaces(11) + "running\\u{7}  1      -\n" +
            "-   web\\u{1b}]0;x\\u{7}  shut off" + spaces(6) + "-      yes\n");
}

TEST(StatusOutput, InfoShowsNameAndDriverTextsEscaped) {
  Board board;
  board.enabled = true;
  const DomainView domain{5, "a\nb\xff", "odd\x9b", "1\r", "\xc2\x85", {}};
  board.domains = {domain};
  const std::string text = info_text(domain.name, board, &board.domains[0], std::nullopt);
  // The labels' column is as wide as "Failed CPUs:" and two spaces.
  for (const auto& [label, shown] : {std::pair{"Name:", "a\\nb\\xFF"}, std::pair{"State:", "odd\\x9B"},
                                     std::pair{"CPUs:", "1\\r"}, std::pair{"Failed CPUs:", "\\u{85}"}}) {
    const std::string line = "\n" + std::string(label) + spaces(14 - std::strlen(label)) + shown + "\n";
    EXPECT_NE(("\n" + text).find(line), std::string::npos) << line << "---\n" << text;
  }
}

}  // namespace
}  // namespace tarvex::ctl
