// Who serves the control socket: while the daemon is down, another user can
// listen at its path in the world-writable /tmp. Both clients must send such
// a server nothing at all, and a daemon that starts must take the path back.
#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstring>

#include "tests/e2e/ctl_fixture.h"

namespace tarvex::test {
namespace {

constexpr uid_t kNobody = 65534;

// A fake daemon run by user nobody at `path`: it answers every message with
// result 0, as a daemon that accepts everything would, and after each
// connection reports on a pipe how many connections and bytes it has had.
class Impostor {
 public:
  struct Tally {
    uint64_t connections = 0;
    uint64_t bytes = 0;
  };

  explicit Impostor(const std::string& path) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe2");
    pid_ = ::fork();
    if (pid_ < 0) throw std::runtime_error("fork");
    if (pid_ == 0) {
      ::close(fds[0]);
      serve(path, fds[1]);
    }
    ::close(fds[1]);
    report_ = fds[0];
    ::fcntl(report_, F_SETFL, O_NONBLOCK);
  }
  ~Impostor() {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
    ::close(report_);
  }
  Impostor(const Impostor&) = delete;
  Impostor& operator=(const Impostor&) = delete;

  pid_t pid() const { return pid_; }

  // The latest report.
  Tally tally() {
    Tally t;
    while (::read(report_, &t, sizeof t) == static_cast<ssize_t>(sizeof t)) last_ = t;
    return last_;
  }

 private:
  // In the child: system calls only, then _exit.
  [[noreturn]] static void serve(const std::string& path, int report) {
    if (::setgroups(0, nullptr) != 0 || ::setresgid(kNobody, kNobody, kNobody) != 0 ||
        ::setresuid(kNobody, kNobody, kNobody) != 0)
      ::_exit(10);
    const int listener = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
    if (::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(listener, 8) != 0)
      ::_exit(11);
    Tally tally;
    for (;;) {
      const int conn = ::accept(listener, nullptr, nullptr);
      if (conn < 0) continue;
      const timeval limit{5, 0};
      ::setsockopt(conn, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
      uint8_t buffer[4096];
      uint64_t got = 0;
      bool answered = false;
      for (ssize_t n; (n = ::read(conn, buffer, sizeof buffer)) > 0;) {
        got += static_cast<uint64_t>(n);
        // A whole header arrived: acknowledge it at once, result 0.
        if (!answered && got >= 64) {
          const uint8_t ack[16] = {};
          answered = ::write(conn, ack, sizeof ack) == sizeof ack;
        }
      }
      ::close(conn);
      ++tally.connections;
      tally.bytes += got;
      if (::write(report, &tally, sizeof tally) != sizeof tally) ::_exit(12);
    }
  }

  pid_t pid_ = -1;
  int report_ = -1;
  Tally last_;
};

uid_t owner_of(const std::string& path, mode_t* mode = nullptr) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return static_cast<uid_t>(-1);
  if (mode) *mode = st.st_mode & 07777;
  return st.st_uid;
}

// The name the passwd database gives uid 65534, or the number.
std::string nobody_name() {
  const passwd* entry = ::getpwuid(kNobody);
  return entry ? entry->pw_name : std::to_string(kNobody);
}

class SocketTrust : public CtlTest {
 protected:
  // Ends the daemon and frees the socket path, as at boot before the
  // daemon starts (its own socket file, root's in the sticky /tmp, would
  // keep another user out).
  void daemon_down() {
    daemon_.send_signal(SIGTERM);
    ASSERT_TRUE(daemon_.wait_exit().has_value());
    std::filesystem::remove(daemon_.socket_path());
  }

  // /tmp as the machine has it: every user may create names in it.
  void open_tmp_to_all() {
    if (on_board()) return;  // the real /tmp already is
    std::filesystem::permissions(sandbox_.root(), std::filesystem::perms(0711));
    std::filesystem::permissions(sandbox_.path("tmp"), std::filesystem::perms(01777));
  }

  RunResult cli_start() {
    std::vector<std::string> argv{build_path("cli/tarvex_cli"), "start", "--pconf", pconf_, "--gconf", gconf_,
                                  "--bin", bin_, "--vaddr", "0x40000000"};
    RunOptions options;
    options.env = sandbox_.env();
    return run(argv, options);
  }
};

TEST_F(SocketTrust, ClientsSendNothingToAServerThatIsNotRoot) {
  ASSERT_EQ(ctl({"define", text_file("guest0.json", plain_definition("guest0", gconf_))}).exit_status, 0);
  ASSERT_NO_FATAL_FAILURE(daemon_down());
  const std::size_t requests_before = sandbox_.journal().size();
  // What tarvex_cli prints before it finds no daemon: the refusal must not
  // change one byte of it.
  const RunResult absent = cli_start();
  ASSERT_EQ(absent.exit_status, 101) << absent.err;

  open_tmp_to_all();
  const std::string path = daemon_.socket_path();
  Impostor impostor(path);
  ASSERT_TRUE(wait_until([&] { return owner_of(path) == kNobody && socket_listening(path); }))
      << "the impostor did not come up";
  const std::string served_by = "the socket /tmp/tarvex_socket is served by user " + nobody_name() +
                                " (uid 65534, pid " + std::to_string(impostor.pid()) + "), not root; nothing was sent";

  const RunResult ctl_start = ctl({"start", "guest0"});
  EXPECT_EQ(ctl_start.exit_status, 3);
  EXPECT_EQ(ctl_start.out, "");
  EXPECT_EQ(ctl_start.err, "tarvexctl: " + served_by +
                               ". Restart the daemon, which takes the path back: systemctl restart tarvex; then find "
                               "out why process " +
                               std::to_string(impostor.pid()) + " listened there\n");

  const RunResult cli = cli_start();
  EXPECT_EQ(cli.exit_status, 101);
  EXPECT_EQ(cli.out, absent.out);
  EXPECT_EQ(cli.err, "connect unixt error: " + served_by + "\n");

  // The metrics probe counts the daemon as down and asks the impostor nothing.
  const RunResult metrics = ctl({"metrics"});
  EXPECT_EQ(metrics.exit_status, 0) << metrics.err;
  EXPECT_NE(metrics.out.find("\ntarvex_up 0\n"), std::string::npos) << metrics.out;

  // Each client did connect, and not one byte reached the impostor.
  ASSERT_TRUE(wait_until([&] { return impostor.tally().connections == 3; }))
      << impostor.tally().connections << " connections";
  EXPECT_EQ(impostor.tally().bytes, 0u);
  EXPECT_EQ(sandbox_.journal().size(), requests_before);

  // A daemon that starts replaces the impostor's entry with its own socket,
  // and from then on the clients reach the daemon.
  std::string why;
  ASSERT_TRUE(daemon_.start(&why)) << why;
  mode_t mode = 0;
  ASSERT_TRUE(wait_until([&] { return owner_of(path, &mode) == 0 && mode == 0700; }));
  const RunResult started = ctl({"start", "guest0"});
  EXPECT_EQ(started.exit_status, 0) << started.err;
  EXPECT_EQ(sysfs(1, "name"), "guest0");
  EXPECT_EQ(impostor.tally().connections, 3u);
  EXPECT_EQ(impostor.tally().bytes, 0u);
}

}  // namespace
}  // namespace tarvex::test
