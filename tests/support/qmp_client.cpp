/*
 * Runs a QMP session over a unix stream socket. connect reads QEMU's greeting and negotiates
 * capabilities. execute then sends one JSON command per line and returns the first reply line that
 * is not an event. read_line splits what it receives on newlines and keeps any remainder in
 * pending_ for the next call. read_memory and quit go through execute, so they only work after a
 * successful connect.
 */
#include "tests/support/qmp_client.h"

#include <sys/socket.h>
#include <sys/time.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <iterator>

namespace tarvex::test {

QmpClient::~QmpClient() {
  if (fd_ >= 0) ::close(fd_);
}

bool QmpClient::connect(const std::string& socket_path) {
  sockaddr_un addr{};
  // sun_path needs room for the terminating NUL, so a path of sizeof(sun_path) bytes or more is
  // refused.
  if (socket_path.size() >= sizeof(addr.sun_path)) return false;
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path, socket_path.c_str(), socket_path.size() + 1);
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof(addr)) != 0) {
    ::close(fd);
    return false;
  }
  // A QEMU that stops answering fails the test instead of hanging it.
  const timeval patience{.tv_sec = 30, .tv_usec = 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &patience, sizeof(patience));
  fd_ = fd;
  // Drops bytes left over from an earlier connection so that they are not taken as this greeting.
  pending_.clear();
  const std::optional<std::string> greeting = read_line();
  // Negotiates only when the greeting names QMP. Until qmp_capabilities succeeds, QEMU accepts no
  // other command.
  const std::optional<std::string> answer =
      greeting && greeting->find("\"QMP\"") != std::string::npos
          ? execute(R"({"execute":"qmp_capabilities"})")
          : std::nullopt;
  if (!answer || answer->find("\"return\"") == std::string::npos) {
    ::close(fd_);
    fd_ = -1;
    return false;
  }
  return true;
}

std::optional<std::string> QmpClient::read_memory(std::uint64_t addr, std::size_t len,
                                                  const std::string& scratch_file) {
  // QMP's strings are JSON; the scratch path is a test's own temporary file,
  // which holds no character that would need escaping.
  const std::optional<std::string> answer =
      execute(R"({"execute":"pmemsave","arguments":{"val":)" + std::to_string(addr) +
              R"(,"size":)" + std::to_string(len) + R"(,"filename":")" + scratch_file + "\"}}");
  // A failed send or an error reply returns before the scratch file is read.
  if (!answer || answer->find("\"return\"") == std::string::npos) return std::nullopt;
  std::ifstream in(scratch_file, std::ios::binary);
  std::string bytes{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  // A missing or partly written file gives a short read and fails, rather than returning fewer
  // bytes.
  if (bytes.size() != len) return std::nullopt;
  return bytes;
}

void QmpClient::quit() { execute(R"({"execute":"quit"})"); }

std::optional<std::string> QmpClient::execute(const std::string& command) {
  if (fd_ < 0) return std::nullopt;
  const std::string line = command + "\n";
  for (std::size_t sent = 0; sent < line.size();) {
    // MSG_NOSIGNAL turns a closed peer into an error return instead of a SIGPIPE that would kill
    // the test process.
    const ssize_t n = ::send(fd_, line.data() + sent, line.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) return std::nullopt;
    sent += static_cast<std::size_t>(n);
  }
  for (;;) {
    std::optional<std::string> answer = read_line();
    if (!answer) return std::nullopt;
    // Skips asynchronous events, which begin with {"event", so that the line returned is the
    // command's own reply.
    if (answer->rfind("{\"event\"", 0) != 0) return answer;
  }
}

std::optional<std::string> QmpClient::read_line() {
  for (;;) {
    const std::size_t eol = pending_.find('\n');
    if (eol != std::string::npos) {
      std::string line = pending_.substr(0, eol);
      pending_.erase(0, eol + 1);
      return line;
    }
    char buffer[4096];
    const ssize_t n = ::recv(fd_, buffer, sizeof(buffer), 0);
    // A close (0), an error, or the receive time-out set in connect (-1) all end in nullopt.
    if (n <= 0) return std::nullopt;
    pending_.append(buffer, static_cast<std::size_t>(n));
  }
}

}  // namespace tarvex::test
