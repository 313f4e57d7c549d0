// Readiness report to a supervising service manager (systemd's notify
// protocol): one datagram "READY=1" to the unix socket that $NOTIFY_SOCKET
// names, a file path ("/run/systemd/notify") or an abstract name ("@name").
// Written here instead of linking libsystemd: the protocol is one sendto and
// the daemon keeps its dependencies to libc and zlib.
#ifndef TARVEX_COMMON_DIR_READY_NOTIFY_H_
#define TARVEX_COMMON_DIR_READY_NOTIFY_H_

#include <string>

#include "daemon/src/lib/status.h"

namespace tarvex {

inline constexpr char kNotifySocketEnv[] = "NOTIFY_SOCKET";
inline constexpr char kReadyMessage[] = "READY=1";

// Sends `message` to the socket named by `address` (the value of
// $NOTIFY_SOCKET). Errors: an address that is neither absolute nor abstract
// or does not fit a unix address, and a socket or send failure (system error
// beneath). The descriptor it opens is closed before it returns.
Status notify_service_manager(const std::string& address, const std::string& message);

// notify_service_manager($NOTIFY_SOCKET, "READY=1"); nothing at all when the
// variable is unset or empty (not started by a service manager).
Status notify_ready();

}  // namespace tarvex

#endif  // TARVEX_COMMON_DIR_READY_NOTIFY_H_
