// The notify protocol's sender: the datagram arrives whole at a path
// socket, and addresses that cannot name a unix socket are refused before
// anything is sent.
#include "daemon/src/common_dir/ready_notify.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <string>

#include "tests/support/temp_dir.h"

namespace tarvex {
namespace {

TEST(ReadyNotify, DatagramArrivesWholeAtAPathSocket) {
  test::TempDir dir;
  const std::string path = dir.path() + "/notify";
  const int fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(fd, 0);
  sockaddr_un sa{};
  sa.sun_family = AF_UNIX;
  std::memcpy(sa.sun_path, path.c_str(), path.size() + 1);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);

  EXPECT_TRUE(notify_service_manager(path, "READY=1").ok());
  char buffer[64] = {};
  const ssize_t n = ::recv(fd, buffer, sizeof buffer, MSG_DONTWAIT);
  EXPECT_EQ(std::string(buffer, n > 0 ? static_cast<size_t>(n) : 0), "READY=1");
  ::close(fd);
}

TEST(ReadyNotify, RefusesAddressesThatAreNotAUnixSocket) {
  const struct {
    std::string address;
    std::string cause;
  } cases[] = {
      {"run/notify", "unsupported notify socket address \"run/notify\""},
      {"vsock:2:1234", "unsupported notify socket address \"vsock:2:1234\""},
      {"/" + std::string(200, 'a'), "notify socket address does not fit a unix socket address"},
      {std::string("@abc\0def", 8), "notify socket address does not fit a unix socket address"},
  };
  for (const auto& c : cases) {
    const auto error = notify_service_manager(c.address, "READY=1");
    ASSERT_FALSE(error.ok()) << c.address;
    EXPECT_EQ(error.messages(),
              (std::vector<std::string>{"could not notify the service manager", c.cause}));
  }
}

TEST(ReadyNotify, NothingToDoWithoutNotifySocket) {
  ::unsetenv("NOTIFY_SOCKET");
  EXPECT_TRUE(notify_ready().ok());
  ::setenv("NOTIFY_SOCKET", "", 1);
  EXPECT_TRUE(notify_ready().ok());
  ::unsetenv("NOTIFY_SOCKET");
}

}  // namespace
}  // namespace tarvex
