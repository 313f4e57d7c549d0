/*
 * Exercises Socket in a fresh temporary directory for each test. The fixture supplies a path
 * inside it, a Socket configured with mode 0700, a client connect probe and an lstat of the path.
 * The tests check the file type and mode, the descriptor flags, replacement of stale entries and
 * the error chain of each failing step. They also check that a failed create leaves listener_fd()
 * at -1.
 */
#include "daemon/src/common_dir/socket.h"
#include "tests/support/temp_dir.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>

#include <cstring>
#include <filesystem>
#include <fstream>

namespace tarvex {
namespace {

namespace fs = std::filesystem;

class SocketTest : public testing::Test {
 protected:
  // Only path and permissions are set; nonblocking stays false, which the O_NONBLOCK check relies
  // on.
  Socket configured() {
    Socket s;
    s.path = path_;
    s.permissions = 0700;
    return s;
  }

  // The connect can complete before any accept, because the kernel queues it in the listen
  // backlog; it fails when nothing listens at the path.
  bool connects() const {
    UniqueFd fd(socket(AF_UNIX, SOCK_STREAM, 0));
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path, path_.c_str(), path_.size() + 1);
    return connect(fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  }

  mode_t mode() const {
    struct stat st {};
    // lstat reports a link at the path rather than its target; its result is ignored, so a missing
    // path yields mode 0 from the zeroed struct.
    lstat(path_.c_str(), &st);
    return st.st_mode;
  }

  test::TempDir temp_{"tvxsock"};
  // Members initialise in declaration order, so temp_ exists before dir_ and path_ read from it.
  const std::string dir_ = temp_.path();
  const std::string path_ = temp_.file("ctl");
};

TEST_F(SocketTest, ListensWithConfiguredModeAndAcceptsCloseOnExec) {
  Socket s = configured();
  ASSERT_TRUE(s.create().ok());
  EXPECT_TRUE(S_ISSOCK(mode()));
  EXPECT_EQ(mode() & 07777, 0700u);
  EXPECT_EQ(fcntl(s.listener_fd(), F_GETFL) & O_NONBLOCK, 0);
  ASSERT_TRUE(connects());
  Result<UniqueFd> connection = s.accept();
  ASSERT_TRUE(connection.ok());
  EXPECT_NE(fcntl(connection->get(), F_GETFD) & FD_CLOEXEC, 0);
}

TEST_F(SocketTest, FileIsOwnerOnlyEvenBeforePermissionsAreApplied) {
  // With no permissions configured the file keeps the mode bind gave it;
  // the daemon runs with umask 0, which must not make it world-connectable.
  const mode_t previous = umask(0);
  Socket s;
  s.path = path_;
  const auto error = s.create();
  // The mask is restored before any assertion, so a failure cannot leave umask 0 for later tests.
  umask(previous);
  ASSERT_TRUE(error.ok());
  EXPECT_EQ(mode() & 0077, 0u);
  // umask returns the mask it replaces, so this equals `previous` only if create put the process
  // mask back.
  EXPECT_EQ(umask(previous), previous);  // the process mask is restored
}

TEST_F(SocketTest, ReplacesStaleSocketAndRegularFile) {
  {
    Socket first = configured();
    ASSERT_TRUE(first.create().ok());
  }  // dropped: the file stays
  // symlink_status checks that the entry itself remains, without following it.
  ASSERT_TRUE(fs::exists(fs::symlink_status(path_)));
  Socket second = configured();
  ASSERT_TRUE(second.create().ok());
  EXPECT_TRUE(connects());

  fs::remove(path_);
  // A regular file at the path passes stat, so create unlinks it and binds a socket in its place.
  std::ofstream(path_) << "x";
  Socket third = configured();
  ASSERT_TRUE(third.create().ok());
  EXPECT_TRUE(S_ISSOCK(mode()));
}

struct ErrorCase {
  const char* name;
  std::string path;  // relative to the test directory unless absolute
  const char* report;
  int code;  // the errno beneath, 0 for a refusal of the path itself
};

TEST_F(SocketTest, ErrorsCarryTheirChain) {
  // The dangling link makes stat fail, so create does not unlink it; bind then refuses the taken
  // name with EADDRINUSE, and the link survives.
  fs::create_symlink(dir_ + "/nowhere", dir_ + "/dangling");
  const ErrorCase cases[] = {
      {"dangling symlink", "dangling",
       "could not create unix socket\n\nCaused by:\n    Address already in use (os error 98)", 98},
      {"missing directory", "no/such/ctl",
       "could not create unix socket\n\nCaused by:\n    No such file or directory (os error 2)", 2},
      {"too long", std::string(120, 'a'),
       "could not create unix socket\n\nCaused by:\n    path must be shorter than SUN_LEN", 0},
      {"interior NUL", std::string("ab\0c", 4),
       "could not create unix socket\n\nCaused by:\n    paths must not contain interior null bytes",
       0},
  };
  for (const ErrorCase& c : cases) {
    Socket s;
    s.path = dir_ + "/" + c.path;
    s.permissions = 0700;
    const auto error = s.create();
    ASSERT_FALSE(error.ok()) << c.name;
    EXPECT_EQ(error.report(), c.report) << c.name;
    EXPECT_EQ(error.code(), c.code) << c.name;
    // Each failure, whether a path refusal or an errno from bind, leaves the Socket with no
    // listener.
    EXPECT_EQ(s.listener_fd(), -1) << c.name;
  }
  EXPECT_TRUE(fs::is_symlink(dir_ + "/dangling"));

  Socket no_path;
  // The missing-path error has no cause, so the report is that single message.
  EXPECT_EQ(no_path.create().report(), "Please provide a path first");
}

TEST_F(SocketTest, UndeletableStaleEntryIsReported) {
  // A non-empty directory at the path cannot be unlinked.
  fs::create_directories(path_ + "/inside");
  Socket s = configured();
  const auto error = s.create();
  ASSERT_FALSE(error.ok());
  // The path is quoted through quote_debug, and the unlink errno EISDIR is the cause.
  EXPECT_EQ(error.report(), "could not delete previous socket at \"" + path_ +
                                 "\"\n\nCaused by:\n    Is a directory (os error 21)");
}

}  // namespace
}  // namespace tarvex
