// tarvexctl's command line: a command word, its operands and options, and
// the options every command takes (-v, --timeout). Unknown commands and
// options, and missing or extra operands, are usage errors (status 2)
// naming the word and where to read more.
#ifndef TARVEX_CTL_COMMAND_LINE_H_
#define TARVEX_CTL_COMMAND_LINE_H_

#include <optional>
#include <set>
#include <string>
#include <vector>

#include "ctl/ctl_error.h"

namespace tarvex::ctl {

struct CommandEntry {
  const char* name;
  const char* synopsis;  // after "tarvexctl "
  const char* summary;   // one line
  const char* details;   // the rest of `help COMMAND`, lines ending in '\n'
  std::vector<const char*> flags;          // options without a value
  std::vector<const char*> valued;         // options with a value
  std::size_t min_operands, max_operands;
};

// Every command, in the order help lists them.
const std::vector<CommandEntry>& command_entries();
const CommandEntry* find_command(const std::string& name);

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

Result<Invocation, CtlError> parse_command_line(const std::vector<std::string>& args);

// The overview (no command) or one command's help.
std::string help_text(const CommandEntry* command);

}  // namespace tarvex::ctl

#endif  // TARVEX_CTL_COMMAND_LINE_H_
