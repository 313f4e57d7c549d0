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
#include "tests/e2e/impostor.h"

namespace tarvex::test {
namespace {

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
