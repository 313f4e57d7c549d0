// Start-up, single instance and listener set-up of the real
// tarvex_server_v2 on devsim (its orderly shutdown: daemon_shutdown_test).
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <ostream>
#include <sstream>

#include "tests/support/daemon_runner.h"
#include "tests/support/process.h"
#include "tests/support/raw_client.h"
#include "tests/support/sandbox.h"

namespace tarvex::test {
namespace {

namespace fs = std::filesystem;

// The only line a clean start writes to standard output; tests compare whole outputs against it,
// so any extra line fails them.
constexpr char kStartLine[] = "tarvex_server start ...\n";

// Returns the value of one "Name:" line from /proc/<pid>/status, with the tabs and spaces after
// the colon skipped (for example "Umask:\t0000" gives "0000"), or "" when no line has that name.
std::string proc_status_field(pid_t pid, const std::string& field) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(in, line);)
    if (line.rfind(field + ":", 0) == 0) return line.substr(line.find_first_not_of(" \t", field.size() + 1));
  return "";
}

// Session id: field 6 of /proc/<pid>/stat.
pid_t session_of(pid_t pid) {
  // The command name in parentheses may itself hold spaces or ')', so parsing starts after the
  // last ')'; the +2 skips ") ", leaving state, parent pid, process group and session in that
  // order.
  std::string stat = read_text_file("/proc/" + std::to_string(pid) + "/stat");
  std::istringstream rest(stat.substr(stat.rfind(')') + 2));
  std::string state;
  pid_t ppid, pgrp, session;
  rest >> state >> ppid >> pgrp >> session;
  return session;
}

// A session id equal to the pid shows the daemon leads its own session, detached from the test's
// terminal and group.
TEST(DaemonStartup, DetachesIntoItsOwnSessionAndListensOwnerOnly) {
  Sandbox sandbox;
  DaemonRunner daemon(sandbox);
  std::string why;
  ASSERT_TRUE(daemon.start(&why)) << why;

  EXPECT_EQ(daemon.out(), kStartLine);
  EXPECT_EQ(daemon.err(), "");
  const pid_t pid = daemon.pid();
  EXPECT_EQ(session_of(pid), pid);
  EXPECT_EQ(proc_status_field(pid, "Umask"), "0000");
  EXPECT_EQ(fs::read_symlink("/proc/" + std::to_string(pid) + "/cwd"),
            sandbox.path("tmp/tarvex_server"));

  struct stat st;
  ASSERT_EQ(lstat(daemon.socket_path().c_str(), &st), 0);
  EXPECT_TRUE(S_ISSOCK(st.st_mode));
  // Masking with 07777 keeps the setuid, setgid and sticky bits, so any of them set, or any group
  // or other bit, fails the 0700 check.
  EXPECT_EQ(st.st_mode & 07777, 0700u);
}

TEST(DaemonStartup, SecondInstanceIsRefusedAndFirstKeepsServing) {
  Sandbox sandbox;
  DaemonRunner first(sandbox);
  std::string why;
  ASSERT_TRUE(first.start(&why)) << why;
  struct stat before;
  ASSERT_EQ(stat(first.socket_path().c_str(), &before), 0);

  // A second launch against the same sandbox must exit 1 while the first keeps its socket.
  const RunResult second = first.launch();
  EXPECT_EQ(second.exit_status, 1);
  EXPECT_EQ(first.err(), "another instance is running...\n");

  struct stat after;
  ASSERT_EQ(stat(first.socket_path().c_str(), &after), 0);
  // An unchanged inode shows the refused instance neither removed nor re-created the first one's
  // socket file.
  EXPECT_EQ(after.st_ino, before.st_ino);
  EXPECT_TRUE(first.running());
  // Still answering: GetInfo for a domain nobody created.
  EXPECT_EQ(exchange(first.socket_path(), message_header(7, 3)), -2);
}

// What sits at the socket path before start-up, and how start-up ends.
struct SocketPathCase {
  const char* name;
  // Plants whatever should sit at the socket path before the daemon runs.
  void (*prepare)(const Sandbox&);
  // Whether start-up is expected to succeed; when false, err is the exact standard error expected.
  bool starts;
  const char* err;
};
// Names the case in test listings instead of dumping its bytes.
void PrintTo(const SocketPathCase& c, std::ostream* os) { *os << c.name; }

const SocketPathCase kSocketPathCases[] = {
    {"StaleSocketReplaced",
     [](const Sandbox& s) {
       // A socket file left behind by an earlier run (bound, then closed).
       int fd = socket(AF_UNIX, SOCK_STREAM, 0);
       sockaddr_un a{};
       a.sun_family = AF_UNIX;
       std::string p = s.path("tmp/tarvex_socket");
       // Copies the terminating NUL as well; the sandbox path must fit in sun_path for this to
       // stay in bounds.
       std::memcpy(a.sun_path, p.c_str(), p.size() + 1);
       ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
       close(fd);
     },
     true, ""},
    {"RegularFileReplaced",
     [](const Sandbox& s) { write_file(s.path("tmp/tarvex_socket"), "not a socket"); }, true, ""},
    {"DanglingSymlinkRefused",
     [](const Sandbox& s) { fs::create_symlink(s.path("tmp/nowhere"), s.path("tmp/tarvex_socket")); },
     false,
     "Error: Could not create the socket\n\nCaused by:\n    0: could not create unix socket\n"
     "    1: Address already in use (os error 98)\n"},
};

class DaemonSocketPath : public testing::TestWithParam<SocketPathCase> {};

TEST_P(DaemonSocketPath, StartsOrRefuses) {
  const SocketPathCase& c = GetParam();
  Sandbox sandbox;
  c.prepare(sandbox);
  DaemonRunner daemon(sandbox);
  std::string why;
  if (c.starts) {
    ASSERT_TRUE(daemon.start(&why)) << why;
    // GetInfo for a domain nobody created answers -2, which proves the new listener is serving.
    EXPECT_EQ(exchange(daemon.socket_path(), message_header(7, 3)), -2);
    return;
  }
  // The launcher exits 0 because it detaches first; the daemon's failure is seen only by waiting
  // until no daemon runs for this sandbox root.
  EXPECT_EQ(daemon.launch().exit_status, 0);  // the refusal happens after detaching
  EXPECT_TRUE(wait_until([&] { return find_daemons(sandbox.root()).empty(); }));
  EXPECT_EQ(daemon.out(), kStartLine);
  EXPECT_EQ(daemon.err(), c.err);
  // The refused start leaves the symlink where it was rather than removing or following it.
  EXPECT_TRUE(fs::is_symlink(sandbox.path("tmp/tarvex_socket")));
}

INSTANTIATE_TEST_SUITE_P(, DaemonSocketPath, testing::ValuesIn(kSocketPathCases),
                         [](const auto& p) { return std::string(p.param.name); });

TEST(DaemonStartup, RegularFileAtWorkingDirectoryIsInvalidPath) {
  Sandbox sandbox;
  write_file(sandbox.path("tmp/tarvex_server"), "");
  DaemonRunner daemon(sandbox);
  const RunResult result = daemon.launch();
  EXPECT_EQ(result.exit_status, 101);
  EXPECT_EQ(daemon.out(), "");
  // The working directory is checked before the start line is printed, so standard output stays
  // empty and no socket is made.
  EXPECT_EQ(daemon.err(), "invalid path: WorkDirNotDir(\"/tmp/tarvex_server\")\n");
  EXPECT_FALSE(fs::exists(daemon.socket_path()));
}

TEST(DaemonStartup, CreatesMissingWorkingDirectoryUnderStartingUmask) {
  Sandbox sandbox;
  DaemonRunner daemon(sandbox);
  std::string why;
  // Under umask 022 the created directory is expected to be 0777 & ~022 = 0755.
  ASSERT_TRUE(daemon.start_under_umask(022, &why)) << why;
  struct stat st;
  ASSERT_EQ(stat(sandbox.path("tmp/tarvex_server").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0755u);
}

TEST(DaemonStartup, NextStartSucceedsAfterKill) {
  Sandbox sandbox;
  DaemonRunner daemon(sandbox);
  std::string why;
  ASSERT_TRUE(daemon.start(&why)) << why;
  daemon.send_signal(SIGKILL);
  // SIGKILL allows no cleanup, so the next start has to cope with the socket file and lock the
  // killed instance left behind.
  EXPECT_TRUE(ended_with(daemon.wait_exit(), -1));
  ASSERT_TRUE(daemon.start(&why)) << why;
}

}  // namespace
}  // namespace tarvex::test
