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

}  // namespace

void handle_error(const std::string& message) { transport_failure(message, os_error_text(errno)); }

int32_t send_msg_to_server(uint32_t msg_type, const MsgArgs& args) {
  // Checked before connecting: the daemon treats a connection that closes
  // without a header as a failed read.
  if (msg_type >= kMsgTypeCount) {
    out("There is no match msg_type!\n");
    return -1;
  }

  MsgHeader header{};
  header.msg_type = msg_type;
  std::span<const uint8_t> body;
  const LoadFileArgs* file_body = nullptr;
  uint8_t debug_byte = 0;
  switch (static_cast<MsgType>(msg_type)) {
    case MsgType::Enable:
    case MsgType::Create:
      if (const auto* a = std::get_if<BufferArgs>(&args)) body = {a->data, a->length};
      break;
    case MsgType::Load:
      if (const auto* a = std::get_if<LoadArgs>(&args)) {
        set_target(header, a->id, a->name);
        header.load_addr = a->load_addr;
        body = {a->data, static_cast<std::size_t>(a->length)};
      } else if ((file_body = std::get_if<LoadFileArgs>(&args)) != nullptr) {
        set_target(header, file_body->id, file_body->name);
        header.load_addr = file_body->load_addr;
      }
      break;
    case MsgType::Start:
    case MsgType::Destroy:
    case MsgType::GetInfo:
      if (const auto* a = std::get_if<DomainArgs>(&args)) set_target(header, a->id, a->name);
      break;
    case MsgType::Debug:
      if (const auto* a = std::get_if<DebugArgs>(&args))
        debug_byte = static_cast<uint8_t>(a->value & 0xff);
      body = {&debug_byte, 1};
      break;
    case MsgType::Disable:
      break;
  }
  header.body_len = file_body != nullptr ? file_body->length : body.size();

  UniqueFd fd = connect_to_daemon();
  write_all(fd.get(), {reinterpret_cast<const uint8_t*>(&header), sizeof header},
            "Failed to send message header! ");
  if (file_body != nullptr)
    send_file(fd.get(), file_body->fd, file_body->length, "Failed to send message body! ");
  else
    write_all(fd.get(), body, "Failed to send message body! ");
  MsgAck ack = read_ack(fd.get());
  out("client: receive msg ack, err: " + std::to_string(ack.result) + " \n");
  return ack.result;
}

}  // namespace tarvex
