// The serving loop's reading and dispatch of control messages: each message
// of the input is written into one end of a socket pair, the writing side is
// shut, and the daemon's handle_connection reads header and body from the
// other end, runs the operation on the simulated driver and answers.
//
// Input: up to kMaxMessages records, each a 64-byte header (sent as it
// stands, so its body_len may lie), a little-endian u16 count and that many
// body bytes actually sent. A record cut short by the end of the input is
// sent as far as it goes: the daemon then sees a peer that closed early.
// Every input starts with the driver off.
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <span>

#include "daemon/src/bin/tarvex_server_v2/serve.h"
#include "daemon/src/lib/unique_fd.h"
#include "fuzz/simulated_driver.h"

namespace {

constexpr std::size_t kHeaderSize = 64;
constexpr std::size_t kTypeOffset = 0;
constexpr std::size_t kAckSize = 16;
constexpr std::size_t kMaxMessages = 8;

[[noreturn]] void fault(const char* what) {
  std::fprintf(stderr, "fuzz_messages: %s\n", what);
  std::abort();
}

bool write_all(int fd, std::span<const uint8_t> bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n <= 0) return false;
    bytes = bytes.subspan(static_cast<std::size_t>(n));
  }
  return true;
}

// One connection: the bytes go in, the client side is shut for writing, the
// daemon handles it, and whatever it answered must be one whole
// acknowledgement or nothing.
void exchange(std::span<const uint8_t> header, std::span<const uint8_t> body) {
  int ends[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends) != 0) fault("socketpair failed");
  tarvex::UniqueFd client(ends[0]), server(ends[1]);
  if (!write_all(client.get(), header) || !write_all(client.get(), body))
    fault("the message did not fit the socket buffer");
  ::shutdown(client.get(), SHUT_WR);

  tarvex::server::handle_connection(server.get());
  server.reset();

  uint8_t answer[2 * kAckSize] = {};
  std::size_t got = 0;
  for (ssize_t n; (n = ::read(client.get(), answer + got, sizeof answer - got)) > 0;)
    got += static_cast<std::size_t>(n);
  if (got != 0 && got != kAckSize) fault("the answer is not exactly one acknowledgement");
  if (std::any_of(answer + 4, answer + kAckSize, [](uint8_t b) { return b != 0; }))
    fault("reserved bytes of the acknowledgement are not zero");
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  ::signal(SIGPIPE, SIG_IGN);
  tarvex::fuzz::start_simulated_driver();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  {
    tarvex::OperationGuard lock(tarvex::operation_lock());
    tarvex::fuzz::reset_to_off();
  }
  std::span<const uint8_t> input(data, size);
  for (std::size_t i = 0; i < kMaxMessages && !input.empty(); ++i) {
    const auto header = input.first(std::min(kHeaderSize, input.size()));
    input = input.subspan(header.size());
    std::size_t count = 0;
    if (input.size() >= 2) {
      count = std::min<std::size_t>(input[0] | (std::size_t{input[1]} << 8), input.size() - 2);
      input = input.subspan(2);
    }
    const auto body = input.first(count);
    input = input.subspan(count);
    const bool is_enable = header.size() == kHeaderSize && header[kTypeOffset] == 0 &&
                           std::all_of(header.begin() + 1, header.begin() + 4, [](uint8_t b) { return b == 0; });
    if (is_enable && tarvex::fuzz::asks_too_much_memory(body)) continue;
    exchange(header, body);
  }
  return 0;
}
