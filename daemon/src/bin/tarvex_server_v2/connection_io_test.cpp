/*
 * Tests the connection helpers. body_deadline is checked against worked lengths and against the
 * largest length. peer_gone and read_waiting run on a connected Unix socket pair, with the test
 * playing the client.
 */
#include "daemon/src/bin/tarvex_server_v2/connection_io.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cstdint>
#include <limits>

#include "daemon/src/lib/unique_fd.h"

namespace tarvex::server {
namespace {

using std::chrono::seconds;

// The time a body is granted, as the operator's guide states it: 4 s, plus
// 1 s for every whole 4 MiB announced.
TEST(BodyDeadline, GrantsFourSecondsPlusOnePerWholeFourMiB) {
  constexpr uint64_t kMiB = uint64_t{1} << 20;
  // Each granted time is the 3 s of kConnectionTimeout plus length / 4 MiB + 1: 0 and 4 MiB - 1
  // give 3 + 1, 4 MiB gives 3 + 2, and 64 MiB gives 3 + 17.
  const struct {
    uint64_t length;
    seconds granted;
  } cases[] = {
      {0, seconds(4)},
      {4 * kMiB - 1, seconds(4)},
      {4 * kMiB, seconds(5)},
      {64 * kMiB, seconds(20)},
  };
  // One fixed now for every case keeps the differences exact.
  const Clock::time_point now = Clock::now();
  for (const auto& c : cases)
    EXPECT_EQ(body_deadline(now, c.length) - now, c.granted) << c.length;
  // The largest announced length saturates instead of wrapping the clock.
  EXPECT_GT(body_deadline(now, std::numeric_limits<uint64_t>::max()), now + seconds(1) * 3600);
}

// A connected pair: the daemon's end and the client's.
struct Pair {
  UniqueFd daemon, client;
  Pair() {
    int ends[2];
    EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends), 0);
    daemon = UniqueFd(ends[0]);
    client = UniqueFd(ends[1]);
  }
};

TEST(PeerGone, OnlyAClosedClientIsGone) {
  const uint8_t byte = 1;
  {
    Pair p;
    EXPECT_FALSE(peer_gone(p.daemon.get()));
    ASSERT_EQ(::write(p.client.get(), &byte, 1), 1);
    EXPECT_FALSE(peer_gone(p.daemon.get())) << "bytes waiting";
    ::shutdown(p.client.get(), SHUT_WR);
    EXPECT_FALSE(peer_gone(p.daemon.get())) << "only its sending side shut: it waits for the answer";
  }
  Pair p;
  ASSERT_EQ(::write(p.client.get(), &byte, 1), 1);
  // The hang-up shows even with a byte still unread, since POLLHUP does not wait for the data to
  // be taken.
  p.client.reset();
  EXPECT_TRUE(peer_gone(p.daemon.get())) << "closed, its byte still unread";
}

TEST(ReadWaiting, TakesWhatIsThereWithoutWaitingAndSeesTheClose) {
  Pair p;
  std::array<uint8_t, 8> buffer{};
  ReadStep step = read_waiting(p.daemon.get(), buffer);
  // Nothing sent yet: no bytes, no close, and no error for an empty read.
  EXPECT_EQ(step.got, 0u);
  EXPECT_FALSE(step.closed);
  EXPECT_EQ(step.error, 0);

  const std::array<uint8_t, 3> sent{1, 2, 3};
  ASSERT_EQ(::write(p.client.get(), sent.data(), sent.size()), 3);
  step = read_waiting(p.daemon.get(), buffer);
  EXPECT_EQ(step.got, 3u);
  EXPECT_FALSE(step.closed);
  EXPECT_EQ(buffer[2], 3);

  ASSERT_EQ(::write(p.client.get(), sent.data(), sent.size()), 3);
  p.client.reset();
  // Only two of the three bytes fit, so the close is not seen yet; the next call takes the last
  // byte and then the end of the stream.
  step = read_waiting(p.daemon.get(), std::span(buffer).first(2));
  EXPECT_EQ(step.got, 2u) << "no more than the buffer holds";
  EXPECT_FALSE(step.closed);
  step = read_waiting(p.daemon.get(), buffer);
  EXPECT_EQ(step.got, 1u);
  EXPECT_TRUE(step.closed);
}

}  // namespace
}  // namespace tarvex::server
