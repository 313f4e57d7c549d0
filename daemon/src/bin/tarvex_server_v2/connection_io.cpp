#include "daemon/src/bin/tarvex_server_v2/connection_io.h"

#include <errno.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>

namespace tarvex::server {
namespace {

using std::chrono::milliseconds;

// Whole milliseconds left before `deadline`, at most kConnectionTimeout;
// a part of a millisecond counts as one, so poll never returns early.
int poll_timeout_ms(Clock::time_point deadline) {
  const auto left = std::chrono::ceil<milliseconds>(deadline - Clock::now());
  return static_cast<int>(std::clamp<milliseconds::rep>(
      left.count(), 0, std::chrono::duration_cast<milliseconds>(kConnectionTimeout).count()));
}

}  // namespace

void set_connection_timeouts(int fd) {
  timeval timeout{};
  timeout.tv_sec = kConnectionTimeout.count();
  setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof timeout);
}

Clock::time_point body_deadline(Clock::time_point now, uint64_t length) {
  // Whole seconds, rounded up; a length near 2^64 saturates far beyond any
  // deadline that could matter instead of overflowing the clock.
  const uint64_t seconds =
      std::min<uint64_t>(length / kMinBodyBytesPerSecond + 1, uint64_t{1} << 32);
  return now + kConnectionTimeout + std::chrono::seconds(seconds);
}

Result<std::size_t> read_full(int fd, std::span<uint8_t> buffer, Clock::time_point deadline) {
  std::size_t done = 0;
  while (done < buffer.size()) {
    // Bytes already waiting are taken at once; the wait (and with it the
    // deadline) only comes in when none are, which saves a poll per read
    // on the usual connection whose header is there when it is accepted.
    const ssize_t got = ::recv(fd, buffer.data() + done, buffer.size() - done, MSG_DONTWAIT);
    if (got > 0) {
      done += static_cast<std::size_t>(got);
      continue;
    }
    if (got == 0) return done;
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) return Status::FromErrno(errno);
    pollfd ready{fd, POLLIN, 0};
    const int polled = ::poll(&ready, 1, poll_timeout_ms(deadline));
    if (polled < 0) {
      if (errno == EINTR) continue;
      return Status::FromErrno(errno);
    }
    if (polled == 0) return Status::FromErrno(EAGAIN);
  }
  return done;
}

}  // namespace tarvex::server
