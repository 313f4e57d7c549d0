// Starting a checked guest all or nothing: the messages tarvex_cli start
// sends (Enable, "pcie_demo bind" or, for Linux, "pcie_demo hold on",
// Create, the loads, Start). When a step fails, what this start did is
// undone: the domain it created is destroyed, and the hypervisor it
// enabled is disabled again when no other guest runs. The error says which
// step failed, why in words, and the state the board is left in.
#ifndef TARVEX_CTL_START_GUEST_H_
#define TARVEX_CTL_START_GUEST_H_

#include "ctl/ctl_error.h"
#include "ctl/daemon_link.h"
#include "ctl/preflight.h"

namespace tarvex::ctl {

CtlStatus start_guest(const PreparedStart& prepared, const DaemonLink& link);

}  // namespace tarvex::ctl

#endif  // TARVEX_CTL_START_GUEST_H_
