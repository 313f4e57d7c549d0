// One control message per connection: connect, write the 64-byte header and
// the body completely, read the 16-byte acknowledgement completely, close.
// An acknowledgement that ends early is a transport failure, never a result
// of 0: a daemon that died mid-request must not read as success. A body
// the daemon stopped reading still gets the answer it sent before closing.
// Before the first byte goes out, the kernel's record of who listens on the
// socket is checked: while the daemon is down any local user can bind the
// path in /tmp, and a configuration or image sent there is handed to them.
// exchange_msg does the exchange and returns what went wrong;
// send_msg_to_server is the CLI's face of it, printing the result line and
// ending the command on a failed exchange.
#include "daemon/src/lib/client.h"

#include <sys/sendfile.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <optional>
#include <span>
#include <variant>

#include "daemon/src/lib/exit_request.h"
#include "daemon/src/lib/output.h"
#include "daemon/src/lib/status.h"
#include "daemon/src/lib/unique_fd.h"

namespace tarvex {
namespace {

// The step an acknowledgement's read fails at, in the CLI's words.
constexpr char kAckStep[] = "Failed to receive msg ack!";

[[noreturn]] void transport_failure(const std::string& message, const std::string& description) {
  throw ExitRequest::transport(message + ", err: " + description + " \n");
}

// The failure of the system call that just failed, as an ExchangeError.
ExchangeError failed_call(const char* step) {
  const int e = errno;
  if (e == EAGAIN || e == EWOULDBLOCK)
    return {ExchangeError::Kind::TimedOut, step, "no answer within the time-out", e};
  return {ExchangeError::Kind::Transport, step, os_error_text(e), e};
}

constexpr uid_t kRootUid = 0;

// Why the server of the connected socket `fd` must not be sent anything;
// nullopt when it runs as root.
std::optional<ExchangeError> untrusted_server(int fd) {
  const std::string socket = std::string("the socket ") + CONTROL_SOCKET_PATH;
  Result<PeerCredentials> server = peer_credentials(fd);
  if (!server) {
    const int e = server.error().code();
    return ExchangeError{ExchangeError::Kind::Untrusted, "",
                         socket + " is served by a process that cannot be identified (" + os_error_text(e) +
                             "); nothing was sent",
                         e, std::nullopt};
  }
  if (server->uid == kRootUid) return std::nullopt;
  return ExchangeError{ExchangeError::Kind::Untrusted, "",
                       socket + " is served by user " + user_name(server->uid) + " (uid " +
                           std::to_string(server->uid) + ", pid " + std::to_string(server->pid) +
                           "), not root; nothing was sent",
                       0, *server};
}

Result<UniqueFd, ExchangeError> connect_to_daemon(int timeout_ms) {
  UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (fd.valid() && timeout_ms > 0) {
    const timeval tv{timeout_ms / 1000, (timeout_ms % 1000) * 1000};
    ::setsockopt(fd.get(), SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    ::setsockopt(fd.get(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  }
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  static_assert(sizeof(CONTROL_SOCKET_PATH) <= sizeof(addr.sun_path));
  std::memcpy(addr.sun_path, CONTROL_SOCKET_PATH, sizeof(CONTROL_SOCKET_PATH));
  // Family, path and its terminating NUL: 21 bytes.
  const socklen_t len = offsetof(sockaddr_un, sun_path) + sizeof(CONTROL_SOCKET_PATH);
  if (!fd.valid() || ::connect(fd.get(), reinterpret_cast<sockaddr*>(&addr), len) < 0) {
    const int e = errno;
    if (e == EAGAIN || e == EINPROGRESS)
      return ExchangeError{ExchangeError::Kind::TimedOut, "", "no connection within the time-out", e};
    return ExchangeError{ExchangeError::Kind::Unreachable, "", os_error_text(e), e};
  }
  if (auto refused = untrusted_server(fd.get())) return *std::move(refused);
  return fd;
}

// Writes every byte, continuing short writes and retrying interrupted ones.
std::optional<ExchangeError> write_all(int fd, std::span<const uint8_t> bytes, const char* step) {
  while (!bytes.empty()) {
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return failed_call(step);
    }
    bytes = bytes.subspan(static_cast<std::size_t>(n));
  }
  return std::nullopt;
}

// Sends `length` bytes of `file` from its offset. The kernel moves them
// from the page cache into the socket; nothing passes through this process.
std::optional<ExchangeError> send_file(int fd, int file, uint64_t length, const char* step) {
  constexpr uint64_t kPiece = uint64_t{1} << 30;  // sendfile moves at most ~2 GiB a call
  uint64_t sent = 0;
  while (sent < length) {
    const auto piece = static_cast<std::size_t>(std::min(length - sent, kPiece));
    ssize_t n = ::sendfile(fd, file, nullptr, piece);
    if (n < 0) {
      if (errno == EINTR) continue;
      return failed_call(step);
    }
    if (n == 0) {
      return ExchangeError{ExchangeError::Kind::Transport, step,
                           "the file ended after " + std::to_string(sent) + " of " +
                               std::to_string(length) + " bytes"};
    }
    sent += static_cast<uint64_t>(n);
  }
  return std::nullopt;
}

Result<MsgAck, ExchangeError> read_ack(int fd) {
  MsgAck ack{};
  auto* dst = reinterpret_cast<uint8_t*>(&ack);
  std::size_t got = 0;
  while (got < sizeof ack) {
    ssize_t n = ::read(fd, dst + got, sizeof ack - got);
    if (n < 0) {
      if (errno == EINTR) continue;
      return failed_call(kAckStep);
    }
    if (n == 0) {
      return ExchangeError{ExchangeError::Kind::Transport, kAckStep,
                           "acknowledgement too short (" + std::to_string(got) + " of " +
                               std::to_string(sizeof ack) + " bytes)"};
    }
    got += static_cast<std::size_t>(n);
  }
  return ack;
}

void set_target(MsgHeader& header, int32_t id, const uint8_t (&name)[kDomainNameLen]) {
  header.domain_id = id;
  std::memcpy(header.domain_name, name, kDomainNameLen);
}

// One message ready for the wire: its header and where its body comes from
// (bytes the caller's record holds, `length` bytes of an open file, or
// Debug's one byte held here).
struct Outgoing {
  MsgHeader header{};
  std::variant<std::span<const uint8_t>, const LoadFileArgs*, uint8_t> body;
};

Outgoing outgoing(MsgType type) {
  Outgoing msg;
  msg.header.msg_type = static_cast<uint32_t>(type);
  return msg;
}

Outgoing outgoing(MsgType type, const BufferArgs& args) {
  Outgoing msg = outgoing(type);
  msg.body = std::span<const uint8_t>(args.data, args.length);
  return msg;
}

Outgoing outgoing(MsgType type, std::monostate) { return outgoing(type); }

Outgoing outgoing(MsgType type, const DomainArgs& args) {
  Outgoing msg = outgoing(type);
  set_target(msg.header, args.id, args.name);
  return msg;
}

Outgoing outgoing(MsgType type, const std::variant<LoadArgs, LoadFileArgs>& args) {
  Outgoing msg = outgoing(type);
  if (const auto* a = std::get_if<LoadArgs>(&args)) {
    set_target(msg.header, a->id, a->name);
    msg.header.load_addr = a->load_addr;
    msg.body = std::span<const uint8_t>(a->data, static_cast<std::size_t>(a->length));
  } else {
    const LoadFileArgs& file = std::get<LoadFileArgs>(args);
    set_target(msg.header, file.id, file.name);
    msg.header.load_addr = file.load_addr;
    msg.body = &file;
  }
  return msg;
}

Outgoing outgoing(MsgType type, const DebugArgs& args) {
  Outgoing msg = outgoing(type);
  msg.body = static_cast<uint8_t>(args.value & 0xff);
  return msg;
}

uint64_t body_length(const Outgoing& msg) {
  if (const auto* bytes = std::get_if<std::span<const uint8_t>>(&msg.body)) return bytes->size();
  if (const auto* file = std::get_if<const LoadFileArgs*>(&msg.body)) return (*file)->length;
  return 1;
}

Result<int32_t, ExchangeError> exchange(Outgoing msg, int timeout_ms) {
  msg.header.body_len = body_length(msg);
  auto fd = connect_to_daemon(timeout_ms);
  if (!fd) return fd.error();
  if (auto e = write_all(fd->get(), {reinterpret_cast<const uint8_t*>(&msg.header), sizeof msg.header},
                         "Failed to send message header! "))
    return *e;
  constexpr const char* kBodyStep = "Failed to send message body! ";
  std::optional<ExchangeError> body_error;
  if (const auto* file = std::get_if<const LoadFileArgs*>(&msg.body))
    body_error = send_file(fd->get(), (*file)->fd, (*file)->length, kBodyStep);
  else if (const auto* bytes = std::get_if<std::span<const uint8_t>>(&msg.body))
    body_error = write_all(fd->get(), *bytes, kBodyStep);
  else
    body_error = write_all(fd->get(), {&std::get<uint8_t>(msg.body), 1}, kBodyStep);
  // A daemon that refuses a body (too long, no memory for it) answers
  // before it closes without reading the rest: the write then fails, but
  // the refusal is waiting to be read and is the exchange's result.
  if (body_error) {
    if (body_error->errnum != EPIPE && body_error->errnum != ECONNRESET) return *body_error;
    auto refusal = read_ack(fd->get());
    if (!refusal) return *body_error;
    return refusal->result;
  }
  auto ack = read_ack(fd->get());
  if (!ack) return ack.error();
  return ack->result;
}

}  // namespace

void handle_error(const std::string& message) { transport_failure(message, os_error_text(errno)); }

std::optional<ExchangeError> probe_daemon(int timeout_ms) {
  auto fd = connect_to_daemon(timeout_ms);
  if (!fd) return fd.error();
  if (::shutdown(fd->get(), SHUT_WR) < 0) return failed_call(kAckStep);
  for (;;) {
    uint8_t byte;
    const ssize_t n = ::read(fd->get(), &byte, 1);
    if (n == 0) return std::nullopt;  // the daemon took the connection and closed it
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return failed_call(kAckStep);
    return ExchangeError{ExchangeError::Kind::Transport, kAckStep, "an answer to no message"};
  }
}

template <MsgType T>
Result<int32_t, ExchangeError> exchange_msg(const typename MsgArgsOf<T>::type& args, int timeout_ms) {
  return exchange(outgoing(T, args), timeout_ms);
}

template <MsgType T>
int32_t send_msg_to_server(const typename MsgArgsOf<T>::type& args) {
  auto result = exchange_msg<T>(args);
  if (!result) {
    const ExchangeError& e = result.error();
    if (e.kind == ExchangeError::Kind::Unreachable) {
      fatal("connect unixt error: " +
            Status::FromErrno(e.errnum).context("Could not connect to unix socket").report());
    }
    if (e.kind == ExchangeError::Kind::Untrusted) fatal("connect unixt error: " + e.description);
    transport_failure(e.step, e.description);
  }
  out("client: receive msg ack, err: " + std::to_string(*result) + " \n");
  return *result;
}

#define TARVEX_CLIENT_MESSAGE(T)                                                     \
  template Result<int32_t, ExchangeError> exchange_msg<MsgType::T>(                  \
      const MsgArgsOf<MsgType::T>::type&, int);                                      \
  template int32_t send_msg_to_server<MsgType::T>(const MsgArgsOf<MsgType::T>::type&);
TARVEX_CLIENT_MESSAGE(Enable)
TARVEX_CLIENT_MESSAGE(Disable)
TARVEX_CLIENT_MESSAGE(Create)
TARVEX_CLIENT_MESSAGE(Load)
TARVEX_CLIENT_MESSAGE(Start)
TARVEX_CLIENT_MESSAGE(Destroy)
TARVEX_CLIENT_MESSAGE(Debug)
TARVEX_CLIENT_MESSAGE(GetInfo)
#undef TARVEX_CLIENT_MESSAGE

}  // namespace tarvex
