// The daemon's listening unix-domain stream socket.
//
// Set the fields, call create() once, then accept() connections one at a
// time. Dropping the Socket closes the listener but leaves the socket file
// on disk; the next create() on the same path replaces it.
#ifndef TARVEX_COMMON_DIR_SOCKET_H_
#define TARVEX_COMMON_DIR_SOCKET_H_

#include <cstdint>
#include <optional>
#include <string>

#include "daemon/src/lib/status.h"
#include "daemon/src/lib/unique_fd.h"

namespace tarvex {

inline constexpr int kListenBacklog = 128;

class Socket {
 public:
  std::optional<std::string> path;
  std::optional<uint32_t> permissions;  // mode bits applied after bind
  bool nonblocking = false;

  // Removes whatever directory entry the path resolves to, binds, listens,
  // applies `permissions` and the blocking mode. The socket file is created
  // accessible to its owner only and keeps that until `permissions` is
  // applied, so no other user can connect in between.
  // On error no descriptor is left open and the Socket stays unlistened.
  // REQUIRES: create() has not succeeded before on this Socket.
  Status create();

  // Waits for one connection (close-on-exec); a wait cut by a signal goes on.
  // REQUIRES: create() succeeded.
  Result<UniqueFd> accept();

  int listener_fd() const { return listener_.get(); }

 private:
  UniqueFd listener_;
};

}  // namespace tarvex

#endif  // TARVEX_COMMON_DIR_SOCKET_H_
