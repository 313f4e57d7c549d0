// The client side of the control protocol: one message per connection.
#ifndef TARVEX_LIB_CLIENT_H_
#define TARVEX_LIB_CLIENT_H_

#include <cstdint>
#include <string>
#include <variant>

#include "daemon/src/lib/protocol.h"
#include "daemon/src/lib/status.h"

namespace tarvex {

// Load of an image streamed from an open regular file: `length` bytes from
// the file's current offset go into the socket in bounded pieces, so the
// image is never held whole. The caller owns the descriptor.
struct LoadFileArgs {
  int32_t id;
  uint8_t name[kDomainNameLen];
  int fd;
  uint64_t length;
  uint64_t load_addr;
};

// The type-specific argument record; std::monostate for Disable.
using MsgArgs =
    std::variant<std::monostate, BufferArgs, DomainArgs, LoadArgs, DebugArgs, LoadFileArgs>;

// Why an exchange did not complete.
struct ExchangeError {
  enum class Kind {
    Unreachable,  // no socket could be made or connected
    Transport,    // a write or the acknowledgement's read failed
    TimedOut,     // the daemon took longer than the exchange's time-out
  };
  Kind kind;
  // The step that failed, in the CLI's words ("Failed to send message
  // header! ", "Failed to receive msg ack!", ...); empty for Unreachable.
  std::string step;
  std::string description;  // the system error's text, or what went wrong
  int errnum = 0;           // errno of the failing call, 0 when none
};

// One control message on a new connection to CONTROL_SOCKET_PATH, quietly:
// the acknowledgement's result, or why there is none. With `timeout_ms` > 0
// the connect, every write and the acknowledgement's read each give up
// after that long (TimedOut); 0 waits as long as it takes.
// REQUIRES: msg_type < kMsgTypeCount.
Result<int32_t, ExchangeError> exchange_msg(uint32_t msg_type, const MsgArgs& args,
                                            int timeout_ms = 0);

// Sends one control message on a new connection to CONTROL_SOCKET_PATH and
// returns the acknowledgement's result, after printing the
// "client: receive msg ack, err: <result> \n" line.
// A socket that cannot be reached ends the command with a fatal stop (101);
// every later transport failure, a short acknowledgement included, ends it
// with status 255 (ExitRequest); so does a LoadFileArgs file that ends
// before `length` bytes or cannot be read ("Failed to send message body! ").
int32_t send_msg_to_server(uint32_t msg_type, const MsgArgs& args);

// Ends the command with status 255 after "<message>, err: <errno text> \n"
// on standard output. Call right after the failing system call.
[[noreturn]] void handle_error(const std::string& message);

}  // namespace tarvex

#endif  // TARVEX_LIB_CLIENT_H_
