// The command words of tarvex_cli and the operation of `Cmd` each runs, in
// the order the dispatcher compares them. A word that is in no row prints
// the usage text. The manual page test reads this table, so a command added
// here and not to the page fails it.
#ifndef TARVEX_CLI_COMMAND_TABLE_H_
#define TARVEX_CLI_COMMAND_TABLE_H_

#include <array>
#include <string>
#include <string_view>

#include "cli/src/cmd.h"
#include "cli/src/utils.h"

namespace tarvex {

struct CommandRow {
  std::string_view word;
  void (*run)(Cmd& cmd, const ArgMap& args);
};

extern const std::array<CommandRow, 10> kCommandTable;

// Runs the row of `word` (compared exactly), or help() when none matches.
void dispatch_command(const std::string& word, Cmd& cmd, const ArgMap& args);

}  // namespace tarvex

#endif  // TARVEX_CLI_COMMAND_TABLE_H_
