// Reading one control message from a connection without trusting the peer:
// short reads are continued, a peer that closes early is told apart from a
// failed read, and every read is bounded in time twice over: by a time-out
// of its own and by the deadline of the whole message, so a peer that
// drips its bytes holds the daemon no longer than the message may take.
#ifndef TARVEX_SERVER_CONNECTION_IO_H_
#define TARVEX_SERVER_CONNECTION_IO_H_

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <span>

#include "daemon/src/lib/status.h"

namespace tarvex::server {

using Clock = std::chrono::steady_clock;

// Time-out of every single read and of the acknowledgement's write; the
// header must also be complete within this time of the accept.
inline constexpr std::chrono::seconds kConnectionTimeout{3};
// Slowest body rate a client is granted: beyond kConnectionTimeout, a body
// may take one second per this many announced bytes. A client streaming a
// ramdisk from slow flash stays well above it.
inline constexpr uint64_t kMinBodyBytesPerSecond = uint64_t{4} << 20;

// Applies kConnectionTimeout to writes on `fd`.
void set_connection_timeouts(int fd);

// The deadline of a body of `length` bytes whose header completed at `now`.
Clock::time_point body_deadline(Clock::time_point now, uint64_t length);

// Fills `buffer` completely by `deadline`; reads interrupted by a signal are
// repeated. Returns the bytes placed: buffer.size(), or fewer when the peer
// closed the connection first. A failed read is an error with its errno;
// running out of time (per read or in total) is EAGAIN.
Result<std::size_t> read_full(int fd, std::span<uint8_t> buffer, Clock::time_point deadline);

}  // namespace tarvex::server

#endif  // TARVEX_SERVER_CONNECTION_IO_H_
