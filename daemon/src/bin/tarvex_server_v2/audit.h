// The daemon's record of who changed the board: one line on standard
// output for every message except the reads (GetInfo and the types
// answered as it), printed after the operation's own lines and before the
// acknowledgement is written, so that no client learns of a change the log
// does not show yet:
//
//   audit: uid <uid> pid <pid> comm <comm> <request> result <result>
//
//   <uid>, <pid>  the client's, as the kernel recorded them at its connect
//                 ("?" each when the socket cannot tell; pid 0 for a client
//                 in another pid namespace)
//   <comm>        /proc/<pid>/comm in double quotes, escaped as quote_debug
//                 does; "?" unquoted when it cannot be read
//   <request>     Enable (<n> bytes) | Disable | Create (<n> bytes) |
//                 Load domain <target> at 0x<hex> (<n> bytes) |
//                 Start domain <target> | Destroy domain <target> | Debug
//   <target>      the name in double quotes (quote_debug) when addressed by
//                 name (id -1), else "id <n>"
//   <result>      the acknowledgement's result in signed decimal, or
//                 "none (message incomplete)" when the body never arrived
//
// e.g. audit: uid 0 pid 1234 comm "tarvexctl" Start domain "guest0" result 0
#ifndef TARVEX_SERVER_AUDIT_H_
#define TARVEX_SERVER_AUDIT_H_

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>

#include "daemon/src/lib/peer_credentials.h"
#include "daemon/src/lib/protocol.h"

namespace tarvex::server {

// Who sent a message, read while the client still waits for its answer.
struct Requester {
  std::optional<PeerCredentials> credentials;  // unset when SO_PEERCRED failed
  std::string comm;                            // already in its log form
};

// Whether messages of type `msg_type` get an audit line.
bool audited(uint32_t msg_type);

// The requester at the other end of `connection`: one getsockopt and one
// read of /proc/<pid>/comm.
Requester requester_of(int connection);

// The audit line (with its line feed) for `header`'s request from `who`
// and its result (nullopt: no result, the message was incomplete).
std::string audit_line(const Requester& who, const MsgHeader& header, std::optional<int32_t> result);

}  // namespace tarvex::server

#endif  // TARVEX_SERVER_AUDIT_H_
