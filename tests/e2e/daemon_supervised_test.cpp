// tarvex_server_v2 under a service manager: --foreground keeps the process
// the supervisor started (no fork, no new session) and reports READY=1 on
// $NOTIFY_SOCKET only once the control socket listens; --help, --version
// and a refused command line start nothing. The supervisor here is the test:
// it spawns the daemon itself and owns the notification socket.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstddef>
#include <cstring>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "tests/support/daemon_runner.h"
#include "tests/support/process.h"
#include "tests/support/sandbox.h"

extern char** environ;

namespace tarvex::test {
namespace {

namespace fs = std::filesystem;

constexpr char kStartLine[] = "tarvex_server start ...\n";
constexpr char kShutdownLine[] = "Received SIGTERM | SIGHUP, cleaning up...\n";
constexpr int kReadyTimeoutMs = 15000;

// The supervisor's end of the notify protocol: a datagram socket bound to a
// path, or to an abstract name when `address` starts with '@'.
class NotifySocket {
 public:
  explicit NotifySocket(const std::string& address) : address_(address) {
    fd_ = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_un sa{};
    sa.sun_family = AF_UNIX;
    std::memcpy(sa.sun_path, address.data(), address.size());
    socklen_t len = offsetof(sockaddr_un, sun_path) + address.size() + 1;
    if (address.front() == '@') {
      sa.sun_path[0] = '\0';
      len -= 1;
    }
    bound_ = fd_ >= 0 && ::bind(fd_, reinterpret_cast<sockaddr*>(&sa), len) == 0;
  }
  ~NotifySocket() {
    if (fd_ >= 0) ::close(fd_);
    if (address_.front() == '/') ::unlink(address_.c_str());
  }
  bool bound() const { return bound_; }

  // One datagram, or "" after the time-out.
  std::string receive(int timeout_ms) const {
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, timeout_ms) != 1) return "";
    char buffer[512];
    const ssize_t n = ::recv(fd_, buffer, sizeof buffer, 0);
    return n > 0 ? std::string(buffer, static_cast<std::size_t>(n)) : "";
  }

 private:
  std::string address_;
  int fd_ = -1;
  bool bound_ = false;
};

// The daemon started the way systemd starts a Type=notify service: a direct
// child with its streams on files, killed and reaped if a test leaves it.
class SupervisedDaemon {
 public:
  SupervisedDaemon(const Sandbox& sandbox, const std::string& notify_address) : sandbox_(sandbox) {
    std::map<std::string, std::string> env;
    for (char** e = environ; *e; ++e) {
      const std::string entry(*e);
      const auto eq = entry.find('=');
      if (eq != std::string::npos) env[entry.substr(0, eq)] = entry.substr(eq + 1);
    }
    for (const auto& [name, value] : sandbox.env()) env[name] = value;
    env["NOTIFY_SOCKET"] = notify_address;
    std::vector<std::string> entries;
    for (const auto& [name, value] : env) entries.push_back(name + "=" + value);
    std::vector<char*> envp;
    for (auto& entry : entries) envp.push_back(entry.data());
    envp.push_back(nullptr);
    const std::string program = build_path("daemon/tarvex_server_v2");
    const std::string out = out_path(), err = err_path();

    pid_ = ::fork();
    if (pid_ == 0) {
      const int out_fd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
      const int err_fd = ::open(err.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
      if (out_fd < 0 || err_fd < 0) ::_exit(126);
      ::dup2(out_fd, STDOUT_FILENO);
      ::dup2(err_fd, STDERR_FILENO);
      char* argv[] = {const_cast<char*>(program.c_str()), const_cast<char*>("--foreground"),
                      nullptr};
      ::execve(program.c_str(), argv, envp.data());
      ::_exit(127);
    }
  }
  ~SupervisedDaemon() {
    if (pid_ > 0 && !exited_) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }

  pid_t pid() const { return pid_; }

  // Exit status, -1 when a signal ended it or it is still running after the
  // time-out (then it is left to the destructor).
  int wait_exit(int timeout_ms = 15000) {
    for (int waited = 0, limit = scaled_ms(timeout_ms); waited < limit; waited += 10) {
      int status = 0;
      if (::waitpid(pid_, &status, WNOHANG) == pid_) {
        exited_ = true;
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
      }
      ::usleep(10000);
    }
    return -1;
  }

  std::string out() const { return read_text_file(out_path()); }
  std::string err() const { return read_text_file(err_path()); }

 private:
  std::string out_path() const { return sandbox_.path("daemon.out"); }
  std::string err_path() const { return sandbox_.path("daemon.err"); }

  const Sandbox& sandbox_;
  pid_t pid_ = -1;
  bool exited_ = false;
};

class DaemonSupervised : public ::testing::TestWithParam<std::string> {};

// The notify address of each case: a socket file beside the sandbox (a path
// devsim does not redirect) or an abstract name, as systemd may hand out.
std::string notify_address(const Sandbox& sandbox, const std::string& kind) {
  if (kind == "path") return sandbox.path("notify");
  return "@tarvex-notify-" + std::to_string(::getpid());
}

TEST_P(DaemonSupervised, ReportsReadyOnlyOnceTheSocketListensAndStaysTheSupervisedProcess) {
  Sandbox sandbox;
  const std::string address = notify_address(sandbox, GetParam());
  NotifySocket notify(address);
  ASSERT_TRUE(notify.bound()) << address;
  SupervisedDaemon daemon(sandbox, address);
  ASSERT_GT(daemon.pid(), 0);

  const std::string control_socket = sandbox.path("tmp/tarvex_socket");
  const std::string message = notify.receive(kReadyTimeoutMs);
  // Checked at the moment readiness arrives: the listener already exists.
  const bool listening_at_ready = socket_listening(control_socket);
  ASSERT_EQ(message, "READY=1") << "stderr: " << daemon.err();
  EXPECT_TRUE(listening_at_ready);

  // No fork: the process the supervisor started is the daemon, still in the
  // supervisor's session, settled in its working directory with mask 0.
  EXPECT_EQ(find_daemons(sandbox.root()), std::vector<pid_t>{daemon.pid()});
  EXPECT_EQ(::getsid(daemon.pid()), ::getsid(0));
  EXPECT_EQ(fs::read_symlink("/proc/" + std::to_string(daemon.pid()) + "/cwd"),
            sandbox.path("tmp/tarvex_server"));
  struct stat st;
  ASSERT_EQ(::lstat(control_socket.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0700u);

  // It serves as the detached daemon does.
  RunOptions options;
  options.env = sandbox.env();
  const RunResult runningstate =
      run({build_path("cli/tarvex_cli"), "runningstate", "--name", "nobody"}, options);
  EXPECT_EQ(runningstate.exit_status, 0);
  EXPECT_NE(runningstate.out.find("operation failed err: -2\n"), std::string::npos)
      << runningstate.out;

  ASSERT_EQ(::kill(daemon.pid(), SIGTERM), 0);
  EXPECT_EQ(daemon.wait_exit(), 0);
  EXPECT_EQ(daemon.out().rfind(kStartLine, 0), 0u) << daemon.out();
  EXPECT_NE(daemon.out().find(kShutdownLine), std::string::npos) << daemon.out();
  EXPECT_EQ(daemon.err(), "");
  EXPECT_EQ(notify.receive(0), "") << "one readiness message only";
}

INSTANTIATE_TEST_SUITE_P(NotifyAddress, DaemonSupervised, ::testing::Values("path", "abstract"),
                         [](const ::testing::TestParamInfo<std::string>& p) { return p.param; });

TEST(DaemonSupervisedFailure, NotifySocketThatCannotBeReachedEndsStartUpWithAnErrorReport) {
  Sandbox sandbox;
  SupervisedDaemon daemon(sandbox, sandbox.path("no-such-notify-socket"));
  EXPECT_EQ(daemon.wait_exit(), 1);
  EXPECT_EQ(daemon.err(),
            "Error: could not notify the service manager\n\nCaused by:\n"
            "    No such file or directory (os error 2)\n");
  EXPECT_EQ(daemon.out(), kStartLine);
}

// Options that only print: nothing is started, not even the lock file.
struct OptionCase {
  std::string name;
  std::vector<std::string> args;
  int status;
  std::string out;
  std::string err_first_line;  // "" when standard error stays empty
};

class DaemonOptions : public ::testing::TestWithParam<OptionCase> {};

TEST_P(DaemonOptions, PrintAndExitWithoutStartingAnything) {
  const OptionCase& c = GetParam();
  Sandbox sandbox;
  std::vector<std::string> argv{build_path("daemon/tarvex_server_v2")};
  argv.insert(argv.end(), c.args.begin(), c.args.end());
  RunOptions options;
  options.env = sandbox.env();
  const RunResult result = run(argv, options);

  EXPECT_EQ(result.exit_status, c.status);
  if (c.out == "usage") {
    EXPECT_EQ(result.out.rfind("Usage: tarvex_server_v2 [--foreground | --help | --version]\n", 0),
              0u)
        << result.out;
  } else {
    EXPECT_EQ(result.out, c.out);
  }
  if (c.err_first_line.empty()) {
    EXPECT_EQ(result.err, "");
  } else {
    EXPECT_EQ(result.err.substr(0, result.err.find('\n') + 1), c.err_first_line);
    EXPECT_NE(result.err.find("Usage: tarvex_server_v2 "), std::string::npos) << result.err;
  }
  EXPECT_FALSE(fs::exists(sandbox.path("tmp/tarvex_server_v2.lock")));
  EXPECT_FALSE(fs::exists(sandbox.path("tmp/tarvex_socket")));
  EXPECT_FALSE(fs::exists(sandbox.path("tmp/tarvex_server")));
  EXPECT_TRUE(find_daemons(sandbox.root()).empty());
}

INSTANTIATE_TEST_SUITE_P(
    Cases, DaemonOptions,
    ::testing::Values(
        OptionCase{"Help", {"--help"}, 0, "usage", ""},
        OptionCase{"Version", {"--version"}, 0, "tarvex_server_v2 version: tarvex_v2.1\n", ""},
        OptionCase{"UnknownLong", {"--daemon"}, 2, "",
                   "tarvex_server_v2: unknown option '--daemon'\n"},
        OptionCase{"UnknownShort", {"-h"}, 2, "", "tarvex_server_v2: unknown option '-h'\n"},
        OptionCase{"TwoArguments", {"--foreground", "--help"}, 2, "",
                   "tarvex_server_v2: unexpected argument '--help'\n"}),
    [](const ::testing::TestParamInfo<OptionCase>& p) { return p.param.name; });

}  // namespace
}  // namespace tarvex::test
