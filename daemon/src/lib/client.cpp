// One control message per connection: connect, write the 64-byte header and
// the body completely, read the 16-byte acknowledgement completely, close.
// An acknowledgement that ends early is a transport failure, never a result
// of 0: a daemon that died mid-request must not read as success.
#include "daemon/src/lib/client.h"

#include <sys/sendfile.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <span>
#include <variant>

#include "daemon/src/lib/exit_request.h"
#include "daemon/src/lib/output.h"
#include "daemon/src/lib/status.h"
#include "daemon/src/lib/unique_fd.h"

namespace tarvex {
namespace {

[[noreturn]] void transport_failure(const std::string& message, const std::string& description) {
  throw ExitRequest::transport(message + ", err: " + description + " \n");
}

UniqueFd connect_to_daemon() {
  UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  static_assert(sizeof(CONTROL_SOCKET_PATH) <= sizeof(addr.sun_path));
  std::memcpy(addr.sun_path, CONTROL_SOCKET_PATH, sizeof(CONTROL_SOCKET_PATH));
  // Family, path and its terminating NUL: 21 bytes.
  const socklen_t len = offsetof(sockaddr_un, sun_path) + sizeof(CONTROL_SOCKET_PATH);
  if (!fd.valid() || ::connect(fd.get(), reinterpret_cast<sockaddr*>(&addr), len) < 0) {
    fatal("connect unixt error: " +
          Status::FromErrno(errno).context("Could not connect to unix socket").report());
  }
  return fd;
}

// Writes every byte, continuing short writes and retrying interrupted ones.
void write_all(int fd, std::span<const uint8_t> bytes, const char* failure_message) {
  while (!bytes.empty()) {
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      handle_error(failure_message);
    }
    bytes = bytes.subspan(static_cast<std::size_t>(n));
  }
}

// Sends `length` bytes of `file` from its offset. The kernel moves them
// from the page cache into the socket; nothing passes through this process.
void send_file(int fd, int file, uint64_t length, const char* failure_message) {
  constexpr uint64_t kPiece = uint64_t{1} << 30;  // sendfile moves at most ~2 GiB a call
  uint64_t sent = 0;
  while (sent < length) {
    const auto piece = static_cast<std::size_t>(std::min(length - sent, kPiece));
    ssize_t n = ::sendfile(fd, file, nullptr, piece);
    if (n < 0) {
      if (errno == EINTR) continue;
      handle_error(failure_message);
    }
    if (n == 0) {
      transport_failure(failure_message, "the file ended after " + std::to_string(sent) + " of " +
                                             std::to_string(length) + " bytes");
    }
    sent += static_cast<uint64_t>(n);
  }
}

MsgAck read_ack(int fd) {
  MsgAck ack{};
  auto* dst = reinterpret_cast<uint8_t*>(&ack);
  std::size_t got = 0;
  while (got < sizeof ack) {
    ssize_t n = ::read(fd, dst + got, sizeof ack - got);
    if (n < 0) {
      if (errno == EINTR) continue;
      handle_error("Failed to receive msg ack!");
    }
    if (n == 0) {
      transport_failure("Failed to receive msg ack!",
                        "acknowledgement too short (" + std::to_string(got) + " of " +
                            std::to_string(sizeof ack) + " bytes)");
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

int32_t exchange(Outgoing msg) {
  msg.header.body_len = body_length(msg);
  UniqueFd fd = connect_to_daemon();
  write_all(fd.get(), {reinterpret_cast<const uint8_t*>(&msg.header), sizeof msg.header},
            "Failed to send message header! ");
  constexpr const char* kBodyFailure = "Failed to send message body! ";
  if (const auto* file = std::get_if<const LoadFileArgs*>(&msg.body))
    send_file(fd.get(), (*file)->fd, (*file)->length, kBodyFailure);
  else if (const auto* bytes = std::get_if<std::span<const uint8_t>>(&msg.body))
    write_all(fd.get(), *bytes, kBodyFailure);
  else
    write_all(fd.get(), {&std::get<uint8_t>(msg.body), 1}, kBodyFailure);
  MsgAck ack = read_ack(fd.get());
  out("client: receive msg ack, err: " + std::to_string(ack.result) + " \n");
  return ack.result;
}

}  // namespace

void handle_error(const std::string& message) { transport_failure(message, os_error_text(errno)); }

template <MsgType T>
int32_t send_msg_to_server(const typename MsgArgsOf<T>::type& args) {
  return exchange(outgoing(T, args));
}

template int32_t send_msg_to_server<MsgType::Enable>(const BufferArgs&);
template int32_t send_msg_to_server<MsgType::Disable>(const std::monostate&);
template int32_t send_msg_to_server<MsgType::Create>(const BufferArgs&);
template int32_t send_msg_to_server<MsgType::Load>(const std::variant<LoadArgs, LoadFileArgs>&);
template int32_t send_msg_to_server<MsgType::Start>(const DomainArgs&);
template int32_t send_msg_to_server<MsgType::Destroy>(const DomainArgs&);
template int32_t send_msg_to_server<MsgType::Debug>(const DebugArgs&);
template int32_t send_msg_to_server<MsgType::GetInfo>(const DomainArgs&);

}  // namespace tarvex
