// The commands of tarvexctl, each returning OK or the error main prints.
// Output on success goes to standard output through out().
#ifndef TARVEX_CTL_COMMANDS_H_
#define TARVEX_CTL_COMMANDS_H_

#include "ctl/command_line.h"
#include "ctl/ctl_error.h"

namespace tarvex::ctl {

// Runs the parsed command. REQUIRES: inv.command names a command.
CtlStatus run_command(const Invocation& inv);

}  // namespace tarvex::ctl

#endif  // TARVEX_CTL_COMMANDS_H_
