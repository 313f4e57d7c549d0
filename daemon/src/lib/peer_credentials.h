// Who is at the other end of a connected unix socket, as the kernel
// recorded it: the client's credentials at connect(), or, seen from a
// client, the server's at listen(). Neither side can forge them, so a
// client uses them to refuse a server that is not root, and the daemon to
// name who asked for a change.
#ifndef TARVEX_LIB_PEER_CREDENTIALS_H_
#define TARVEX_LIB_PEER_CREDENTIALS_H_

#include <sys/types.h>

#include <string>

#include "daemon/src/lib/status.h"

namespace tarvex {

struct PeerCredentials {
  uid_t uid;
  pid_t pid;  // 0 when the peer lives in another pid namespace
};

// SO_PEERCRED of the connected unix socket `fd`: one system call, no
// allocation.
Result<PeerCredentials> peer_credentials(int fd);

// The user name of `uid` from the passwd database, with its control
// characters escaped (it comes from outside); the uid in decimal when there
// is no such user or the lookup fails.
std::string user_name(uid_t uid);

}  // namespace tarvex

#endif  // TARVEX_LIB_PEER_CREDENTIALS_H_
