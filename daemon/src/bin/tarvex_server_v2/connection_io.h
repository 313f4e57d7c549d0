// Reading one control message from a connection without trusting the peer:
// short reads are continued, a peer that closes early is told apart from a
// failed read, and a body buffer grows only with bytes that really arrived.
#ifndef TARVEX_SERVER_CONNECTION_IO_H_
#define TARVEX_SERVER_CONNECTION_IO_H_

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace tarvex::server {

// Receive and send time-out of every connection: a client that stalls
// mid-message is dropped after this instead of holding up every other one.
inline constexpr int kConnectionTimeoutSeconds = 3;

struct ReadResult {
  enum class Outcome { Complete, Closed, Failed };
  Outcome outcome;
  std::size_t received;  // bytes placed before the end
  int error;             // errno when Failed (EAGAIN: the time-out ran out)
};

// Applies kConnectionTimeoutSeconds to both directions of `fd`.
void set_connection_timeouts(int fd);

// Fills `buffer` completely; reads interrupted by a signal are repeated.
ReadResult read_full(int fd, std::span<uint8_t> buffer);

// Reads `length` bytes into *body, growing it as bytes arrive, so memory
// follows what the peer sent rather than what it announced. On Complete
// body->size() == length. May throw std::bad_alloc.
ReadResult read_body(int fd, uint64_t length, std::vector<uint8_t>* body);

}  // namespace tarvex::server

#endif  // TARVEX_SERVER_CONNECTION_IO_H_
