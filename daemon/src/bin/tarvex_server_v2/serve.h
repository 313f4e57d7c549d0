// The serving loop: one connection at a time, one message per connection,
// exactly one acknowledgement per message that was read completely.
#ifndef TARVEX_SERVER_SERVE_H_
#define TARVEX_SERVER_SERVE_H_

#include <cstdint>
#include <string>

#include "daemon/src/common_dir/socket.h"
#include "daemon/src/lib/config_check.h"
#include "daemon/src/lib/status.h"

namespace tarvex::server {

// Largest Enable or Create body accepted: far above any real configuration.
inline constexpr uint64_t kMaxConfigBody = config::kMaxConfigBody;

// Accepts and handles connections until accept fails; returns that error.
// REQUIRES: socket.create() succeeded.
Status serve(Socket& socket);

// Reads one message from `connection`, runs its operation under
// operation_lock(), logs the audit line of a change (audit.h) and writes
// the acknowledgement. Failures of the
// connection (closed early, stalled, acknowledgement not delivered) are
// logged on one line and drop only this connection. An operation's
// ExitRequest propagates with operation_lock() still held.
void handle_connection(int connection);

// Prints "<message> err: <system error> \n" for a failure of the connection.
void handle_error(const std::string& message, int errnum);

}  // namespace tarvex::server

#endif  // TARVEX_SERVER_SERVE_H_
