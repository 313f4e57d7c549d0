// tarvexctl's command line, read against the command table: a command
// word, its operands and options, and
// the options every command takes (-v, --timeout). Unknown commands and
// options, and missing or extra operands, are usage errors (status 2)
// naming the word and where to read more.
#ifndef TARVEX_CTL_COMMAND_LINE_H_
#define TARVEX_CTL_COMMAND_LINE_H_

#include <string>
#include <vector>

#include "ctl/command_table.h"
#include "ctl/ctl_error.h"

namespace tarvex::ctl {

Result<Invocation, CtlError> parse_command_line(const std::vector<std::string>& args);

// The overview (no command) or one command's help.
std::string help_text(const CommandEntry* command);

}  // namespace tarvex::ctl

#endif  // TARVEX_CTL_COMMAND_LINE_H_
