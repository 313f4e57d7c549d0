/*
 * Small socket helpers for the serving loop: a write timeout, a body's deadline, a non-blocking
 * read of whatever is waiting, and a zero-wait check for a hang-up.
 */
#include "daemon/src/bin/tarvex_server_v2/connection_io.h"

#include <errno.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>

#include <algorithm>

namespace tarvex::server {

// Only sends get a timeout, because read_waiting never waits.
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
  // e.g. 64 MiB: 64 / 4 + 1 = 17 s, plus the 3 s of kConnectionTimeout, gives 20 s.
  return now + kConnectionTimeout + std::chrono::seconds(seconds);
}

ReadStep read_waiting(int fd, std::span<uint8_t> buffer) {
  ReadStep step;
  while (step.got < buffer.size()) {
    const ssize_t got =
        ::recv(fd, buffer.data() + step.got, buffer.size() - step.got, MSG_DONTWAIT);
    if (got > 0) {
      step.got += static_cast<std::size_t>(got);
      continue;
    }
    // Zero bytes means the peer shut its sending side; bytes taken before that stay counted in
    // got.
    if (got == 0) {
      step.closed = true;
    } else if (errno == EINTR) {
      continue;
    } else if (errno != EAGAIN && errno != EWOULDBLOCK) {
      step.error = errno;
    }
    // Every stop keeps got as read so far; EAGAIN stops with neither closed nor error set.
    break;
  }
  return step;
}

bool peer_gone(int fd) {
  pollfd probe{fd, 0, 0};
  // Asks for no events and waits zero time; POLLHUP is reported regardless, and the tests show
  // that a half shutdown alone does not raise it.
  return ::poll(&probe, 1, 0) == 1 && (probe.revents & POLLHUP) != 0;
}

}  // namespace tarvex::server
