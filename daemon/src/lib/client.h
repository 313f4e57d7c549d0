// The client side of the control protocol: one message per connection.
#ifndef TARVEX_LIB_CLIENT_H_
#define TARVEX_LIB_CLIENT_H_

#include <cstdint>
#include <optional>
#include <string>
#include <variant>

#include "daemon/src/lib/peer_credentials.h"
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
    // The socket is served by a process that is not root (or one that
    // cannot be identified): not one byte was sent to it.
    Untrusted,
  };
  Kind kind;
  // The step that failed, in the CLI's words ("Failed to send message
  // header! ", "Failed to receive msg ack!", ...); empty for Unreachable
  // and Untrusted.
  std::string step;
  // The system error's text, or what went wrong; for Untrusted one
  // sentence naming the socket and its server, e.g. "the socket
  // /tmp/tarvex_socket is served by user nobody (uid 65534, pid 812), not
  // root; nothing was sent".
  std::string description;
  int errnum = 0;  // errno of the failing call, 0 when none
  // Untrusted: the server's credentials (unset when they cannot be read).
  std::optional<PeerCredentials> server;
};

// One control message on a new connection to CONTROL_SOCKET_PATH, quietly:
// the acknowledgement's result, or why there is none. Nothing is sent
// unless the socket's server runs as root (Untrusted otherwise). With
// `timeout_ms` > 0 the connect, every write and the acknowledgement's read
// each give up after that long (TimedOut); 0 waits as long as it takes.
template <MsgType T>
Result<int32_t, ExchangeError> exchange_msg(const typename MsgArgsOf<T>::type& args,
                                            int timeout_ms = 0);

// Whether a daemon serves CONTROL_SOCKET_PATH, asked without a message:
// connects (refusing a server that is not root, as every exchange does),
// closes the sending side and waits up to `timeout_ms` for the daemon to
// close the connection. The daemon drops such an empty connection without
// a log line or a driver request. A frozen daemon, whose socket still takes
// connections into its backlog, never closes it: TimedOut. Nothing when
// the daemon serves.
std::optional<ExchangeError> probe_daemon(int timeout_ms);

// Sends one control message of type T with its argument record on a new
// connection to CONTROL_SOCKET_PATH and returns the acknowledgement's
// result, after printing the "client: receive msg ack, err: <result> \n"
// line.
// A socket that cannot be reached, or one served by another user than root
// (one line: "connect unixt error: " and the Untrusted description), ends
// the command with a fatal stop (101); every later transport failure, a
// short acknowledgement included, ends it with status 255 (ExitRequest);
// so does a LoadFileArgs file that ends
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
