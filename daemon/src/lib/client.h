// The client side of the control protocol: one message per connection.
#ifndef TARVEX_LIB_CLIENT_H_
#define TARVEX_LIB_CLIENT_H_

#include <cstdint>
#include <string>
#include <variant>

#include "daemon/src/lib/protocol.h"

namespace tarvex {

// The type-specific argument record; std::monostate for Disable.
using MsgArgs = std::variant<std::monostate, BufferArgs, DomainArgs, LoadArgs, DebugArgs>;

// Sends one control message on a new connection to CONTROL_SOCKET_PATH and
// returns the acknowledgement's result, after printing the
// "client: receive msg ack, err: <result> \n" line.
// A socket that cannot be reached ends the command with a fatal stop (101);
// every later transport failure, a short acknowledgement included, ends it
// with status 255 (ExitRequest).
int32_t send_msg_to_server(uint32_t msg_type, const MsgArgs& args);

// Ends the command with status 255 after "<message>, err: <errno text> \n"
// on standard output. Call right after the failing system call.
[[noreturn]] void handle_error(const std::string& message);

}  // namespace tarvex

#endif  // TARVEX_LIB_CLIENT_H_
