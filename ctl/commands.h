// The commands of tarvexctl, each returning OK or the error main prints;
// the command table (command_table.h) names them. Output on success goes
// to standard output through out(). REQUIRES of each: the invocation was
// parsed for its command's row.
#ifndef TARVEX_CTL_COMMANDS_H_
#define TARVEX_CTL_COMMANDS_H_

#include "ctl/command_table.h"
#include "ctl/ctl_error.h"

namespace tarvex::ctl {

CtlStatus cmd_define(const Invocation& inv);
CtlStatus cmd_undefine(const Invocation& inv);
CtlStatus cmd_autostart(const Invocation& inv);
CtlStatus cmd_dump(const Invocation& inv);
CtlStatus cmd_check(const Invocation& inv);
CtlStatus cmd_start(const Invocation& inv);
CtlStatus cmd_stop(const Invocation& inv);
CtlStatus cmd_disable(const Invocation& inv);
// Makes the board match the definitions at the operand (apply_command.cpp).
CtlStatus cmd_apply(const Invocation& inv);
CtlStatus cmd_list(const Invocation& inv);
CtlStatus cmd_info(const Invocation& inv);
CtlStatus cmd_metrics(const Invocation& inv);
CtlStatus cmd_help(const Invocation& inv);

}  // namespace tarvex::ctl

#endif  // TARVEX_CTL_COMMANDS_H_
