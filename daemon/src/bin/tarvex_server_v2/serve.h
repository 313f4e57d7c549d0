// The serving loop: every connection read at once, one message per
// connection, the messages run one at a time, exactly one acknowledgement
// per message that was read completely and run (or refused).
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

// Accepts connections and serves them until accept fails; returns that
// error. An operation's ExitRequest propagates with operation_lock() held.
// REQUIRES: socket.create() succeeded with socket.nonblocking set.
Status serve(Socket& socket);

// Serves the one message on `connection` (the caller keeps the descriptor)
// as serve() does, waiting for its bytes: reads it, runs its operation
// under operation_lock() unless the client has hung up, logs the audit
// line of a change (audit.h) and writes the acknowledgement. Failures of
// the connection (closed early, stalled, acknowledgement not delivered)
// are logged on one line and drop only this connection. An operation's ExitRequest propagates with
// operation_lock() still held.
void handle_connection(int connection);

// Prints "<message> err: <system error> \n" for a failure of the connection.
void handle_error(const std::string& message, int errnum);

}  // namespace tarvex::server

#endif  // TARVEX_SERVER_SERVE_H_
