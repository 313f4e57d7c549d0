// Reading control messages from many connections at once without trusting
// any peer: a connection is read only when bytes are waiting on it, never
// blocking, so a peer that sends nothing or drips its bytes holds up nobody
// but itself. Each message has deadlines of its own (the header, the body
// at a minimum rate, and no silence longer than kConnectionTimeout); the
// serving loop drops a connection that misses them.
#ifndef TARVEX_SERVER_CONNECTION_IO_H_
#define TARVEX_SERVER_CONNECTION_IO_H_

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <span>

namespace tarvex::server {

using Clock = std::chrono::steady_clock;

// The header must be complete within this time of the accept; a body may
// fall silent for no longer than this; the acknowledgement's write gives
// up after it.
inline constexpr std::chrono::seconds kConnectionTimeout{3};
// Slowest body rate a client is granted: beyond kConnectionTimeout, a body
// may take one second per this many announced bytes (and one more). A
// client streaming a ramdisk from slow flash stays well above it.
inline constexpr uint64_t kMinBodyBytesPerSecond = uint64_t{4} << 20;
// Connections read at the same time; one more is closed unread.
inline constexpr std::size_t kMaxConnectionsRead = 64;

// Applies kConnectionTimeout to writes on `fd`.
void set_connection_timeouts(int fd);

// The deadline of a body of `length` bytes whose header completed at `now`.
Clock::time_point body_deadline(Clock::time_point now, uint64_t length);

// What one read_waiting call found.
struct ReadStep {
  std::size_t got = 0;   // bytes placed at the front of the buffer
  bool closed = false;   // the peer closed its sending side
  int error = 0;         // errno of a failed read, 0 when none failed
};

// Takes the bytes waiting on `fd` into `buffer`, up to its size, without
// waiting for more; reads interrupted by a signal are repeated.
ReadStep read_waiting(int fd, std::span<uint8_t> buffer);

// Whether the peer has closed its end of `fd` altogether. Clients never
// shut down only their sending side, so a hang-up means the client is
// gone; one that did shut down only that side still counts as present.
bool peer_gone(int fd);

}  // namespace tarvex::server

#endif  // TARVEX_SERVER_CONNECTION_IO_H_
