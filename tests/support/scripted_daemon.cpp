// The serving thread polls the listening socket with a short timeout so the
// destructor can stop it without a wake-up pipe. Each connection is served
// like the real daemon does: read the 64-byte header, then body_len bytes
// (an early end of the stream is recorded as is), then act out the reply.
#include "tests/support/scripted_daemon.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>

namespace tarvex::test {
namespace {

constexpr int kPollMillis = 50;
constexpr std::size_t kAckSize = 16;
// No test sends more; a larger announced length is read only this far.
constexpr uint64_t kMaxBody = 64 << 20;

template <typename T>
T field(const std::array<uint8_t, 64>& h, std::size_t offset) {
  T v = 0;
  for (std::size_t i = 0; i < sizeof(T); ++i) v |= static_cast<T>(static_cast<T>(h[offset + i]) << (8 * i));
  return v;
}

// Reads up to `len` bytes; returns how many arrived before EOF or an error.
std::size_t read_up_to(int fd, uint8_t* dst, std::size_t len) {
  std::size_t got = 0;
  while (got < len) {
    ssize_t n = ::read(fd, dst + got, len - got);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got += static_cast<std::size_t>(n);
  }
  return got;
}

}  // namespace

uint64_t ReceivedMsg::body_len() const { return field<uint64_t>(header, 56); }

ScriptedDaemon::ScriptedDaemon(std::string socket_path, std::vector<Reply> script)
    : path_(std::move(socket_path)), script_(std::move(script)) {
  sockaddr_un addr{};
  if (path_.size() >= sizeof(addr.sun_path)) throw std::runtime_error("socket path too long: " + path_);
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path, path_.c_str(), path_.size() + 1);
  ::unlink(path_.c_str());
  listen_fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (listen_fd_ < 0 || ::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) < 0 ||
      ::listen(listen_fd_, 16) < 0) {
    int err = errno;
    if (listen_fd_ >= 0) ::close(listen_fd_);
    throw std::runtime_error("scripted daemon cannot listen on " + path_ + ": " + std::strerror(err));
  }
  thread_ = std::thread([this] { serve(); });
}

ScriptedDaemon::~ScriptedDaemon() {
  stopping_ = true;
  thread_.join();
  ::close(listen_fd_);
  ::unlink(path_.c_str());
}

std::vector<ReceivedMsg> ScriptedDaemon::received() const {
  std::lock_guard<std::mutex> lock(mu_);
  return received_;
}

void ScriptedDaemon::serve() {
  while (!stopping_) {
    pollfd p{listen_fd_, POLLIN, 0};
    if (::poll(&p, 1, kPollMillis) <= 0) continue;
    int conn = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (conn < 0) continue;
    handle(conn);
    ::close(conn);
  }
}

void ScriptedDaemon::handle(int conn) {
  Reply reply;
  std::size_t index;
  {
    std::lock_guard<std::mutex> lock(mu_);
    index = received_.size();
    if (index < script_.size()) reply = script_[index];
    received_.emplace_back();
  }
  ReceivedMsg msg;
  std::size_t got = read_up_to(conn, msg.header.data(), msg.header.size());
  if (got == msg.header.size() && reply.kind != Reply::Kind::CloseAfterHeader) {
    uint64_t want = std::min(msg.body_len(), kMaxBody);
    msg.body.resize(want);
    msg.body.resize(read_up_to(conn, msg.body.data(), want));
  }
  {
    std::lock_guard<std::mutex> lock(mu_);
    received_[index] = std::move(msg);
  }
  if (reply.before_answer) reply.before_answer();
  uint8_t ack[kAckSize] = {};
  auto result = static_cast<uint32_t>(reply.result);
  for (int i = 0; i < 4; ++i) ack[i] = static_cast<uint8_t>(result >> (8 * i));
  std::size_t len = 0;
  switch (reply.kind) {
    case Reply::Kind::Answer: len = kAckSize; break;
    case Reply::Kind::AnswerShort: len = std::min(reply.short_len, kAckSize); break;
    case Reply::Kind::CloseWithoutAnswer:
    case Reply::Kind::CloseAfterHeader: len = 0; break;
  }
  if (len > 0) (void)!::write(conn, ack, len);
}

}  // namespace tarvex::test
