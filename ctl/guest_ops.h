// The two changes to one guest that several commands make: destroying a
// running guest and removing a stored definition. Each returns one line
// saying what happened to the board when it fails.
#ifndef TARVEX_CTL_GUEST_OPS_H_
#define TARVEX_CTL_GUEST_OPS_H_

#include <string>

#include "ctl/ctl_error.h"
#include "ctl/daemon_link.h"

namespace tarvex::ctl {

// Destroys the running guest `name`; "no guest named ... is running" when
// the daemon knows none.
CtlStatus stop_guest(const DaemonLink& link, const std::string& name);

// Removes NAME.json from the definitions directory whatever it holds, so
// that any entry list shows, even a broken one, can be cleared by the name
// list shows; never another file.
CtlStatus remove_stored(const std::string& name);

}  // namespace tarvex::ctl

#endif  // TARVEX_CTL_GUEST_OPS_H_
