// tarvexctl's one table of commands: each row is a command's name, its
// operands and options, its help and the function that runs it. Parsing,
// dispatch, `help` and the bash completion all read this table, so a
// command cannot be known to one of them and missing from another.
#ifndef TARVEX_CTL_COMMAND_TABLE_H_
#define TARVEX_CTL_COMMAND_TABLE_H_

#include <cstddef>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "ctl/ctl_error.h"

namespace tarvex::ctl {

inline constexpr int kDefaultTimeoutSeconds = 30;

struct Invocation {
  std::string command;  // "help" when only --help was given
  std::vector<std::string> operands;
  std::set<std::string> flags;                 // e.g. "--json"
  std::optional<std::string> textfile;         // --textfile DIR
  bool verbose = false;
  int timeout_seconds = kDefaultTimeoutSeconds;
  bool help = false;     // COMMAND --help
  bool version = false;  // --version
};

// Runs a parsed command. REQUIRES: the invocation was parsed for its row.
using CommandHandler = CtlStatus (*)(const Invocation&);

struct CommandEntry {
  const char* name;
  const char* synopsis;  // after "tarvexctl "
  const char* summary;   // one line
  const char* details;   // the rest of `help COMMAND`, lines ending in '\n'
  std::vector<const char*> flags;          // options without a value
  std::vector<const char*> valued;         // options with a value
  std::size_t min_operands, max_operands;
  // A flag that stands for the one operand (e.g. "--all"): then exactly one
  // of the two is given. Null when the command has none.
  const char* instead_of_operand;
  CommandHandler run;
};

// Every command, in the order help lists them.
const std::vector<CommandEntry>& command_entries();
const CommandEntry* find_command(const std::string& name);

}  // namespace tarvex::ctl

#endif  // TARVEX_CTL_COMMAND_TABLE_H_
