#include "daemon/src/bin/tarvex_server_v2/connection_io.h"

#include <errno.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>

namespace tarvex::server {
namespace {

// First size of a body buffer; it doubles while bytes keep arriving.
constexpr std::size_t kInitialBodyChunk = std::size_t{1} << 20;

}  // namespace

void set_connection_timeouts(int fd) {
  timeval timeout{};
  timeout.tv_sec = kConnectionTimeoutSeconds;
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
  setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof timeout);
}

ReadResult read_full(int fd, std::span<uint8_t> buffer) {
  std::size_t done = 0;
  while (done < buffer.size()) {
    const ssize_t got = ::read(fd, buffer.data() + done, buffer.size() - done);
    if (got > 0) {
      done += static_cast<std::size_t>(got);
    } else if (got == 0) {
      return {ReadResult::Outcome::Closed, done, 0};
    } else if (errno != EINTR) {
      return {ReadResult::Outcome::Failed, done, errno};
    }
  }
  return {ReadResult::Outcome::Complete, done, 0};
}

ReadResult read_body(int fd, uint64_t length, std::vector<uint8_t>* body) {
  body->clear();
  std::size_t done = 0;
  while (done < length) {
    const std::size_t target =
        static_cast<std::size_t>(std::min<uint64_t>(length, std::max(kInitialBodyChunk, done * 2)));
    body->resize(target);
    const ReadResult part = read_full(fd, std::span<uint8_t>(*body).subspan(done));
    done += part.received;
    if (part.outcome != ReadResult::Outcome::Complete) {
      body->resize(done);
      return {part.outcome, done, part.error};
    }
  }
  return {ReadResult::Outcome::Complete, done, 0};
}

}  // namespace tarvex::server
