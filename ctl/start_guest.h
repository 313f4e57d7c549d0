// Starting a checked guest all or nothing: the messages tarvex_cli start
// sends (Enable, "pcie_demo bind" or, for Linux, "pcie_demo hold on",
// Create, the loads, Start). When a step fails, or a held SIGINT or SIGTERM
// is found after a step, what this start did and the board still shows is
// undone: the domain it created is destroyed, and the hypervisor it
// enabled is disabled again when no guest runs. The error says which step
// failed (or the signal), why in words, and the board as sysfs shows it
// afterwards; an interrupted start ends with 128 + the signal's number.
#ifndef TARVEX_CTL_START_GUEST_H_
#define TARVEX_CTL_START_GUEST_H_

#include "ctl/ctl_error.h"
#include "ctl/daemon_link.h"
#include "ctl/held_signals.h"
#include "ctl/preflight.h"

namespace tarvex::ctl {

// REQUIRES: `signals` holds SIGINT and SIGTERM for the whole start.
CtlStatus start_guest(const PreparedStart& prepared, const DaemonLink& link, HeldSignals& signals);

}  // namespace tarvex::ctl

#endif  // TARVEX_CTL_START_GUEST_H_
