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

// The argument record each message type is sent with. A type is sent only
// with its own record: a mismatched one does not compile, rather than go
// out as a message without its body.
template <MsgType T>
struct MsgArgsOf;  // no record for a value outside MsgType
template <> struct MsgArgsOf<MsgType::Enable> { using type = BufferArgs; };
template <> struct MsgArgsOf<MsgType::Disable> { using type = std::monostate; };
template <> struct MsgArgsOf<MsgType::Create> { using type = BufferArgs; };
template <> struct MsgArgsOf<MsgType::Load> { using type = std::variant<LoadArgs, LoadFileArgs>; };
template <> struct MsgArgsOf<MsgType::Start> { using type = DomainArgs; };
template <> struct MsgArgsOf<MsgType::Destroy> { using type = DomainArgs; };
template <> struct MsgArgsOf<MsgType::Debug> { using type = DebugArgs; };
template <> struct MsgArgsOf<MsgType::GetInfo> { using type = DomainArgs; };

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
template <MsgType T>
Result<int32_t, ExchangeError> exchange_msg(const typename MsgArgsOf<T>::type& args,
                                            int timeout_ms = 0);

// Sends one control message of type T with its argument record on a new
// connection to CONTROL_SOCKET_PATH and returns the acknowledgement's
// result, after printing the "client: receive msg ack, err: <result> \n"
// line.
// A socket that cannot be reached ends the command with a fatal stop (101);
// every later transport failure, a short acknowledgement included, ends it
// with status 255 (ExitRequest); so does a LoadFileArgs file that ends
// before `length` bytes or cannot be read ("Failed to send message body! ").
template <MsgType T>
int32_t send_msg_to_server(const typename MsgArgsOf<T>::type& args);
// Disable carries nothing.
template <MsgType T>
  requires(T == MsgType::Disable)
int32_t send_msg_to_server() {
  return send_msg_to_server<T>(std::monostate{});
}

// Ends the command with status 255 after "<message>, err: <errno text> \n"
// on standard output. Call right after the failing system call.
[[noreturn]] void handle_error(const std::string& message);

}  // namespace tarvex

#endif  // TARVEX_LIB_CLIENT_H_
