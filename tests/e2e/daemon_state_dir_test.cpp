// The daemon's state directory against what another local user could have
// planted there or in the old place in /tmp: each refused or harmless, and
// nothing written through.
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <string>

#include <gtest/gtest.h>

#include "tests/support/daemon_runner.h"
#include "tests/support/raw_client.h"
#include "tests/support/samples.h"
#include "tests/support/sandbox.h"

namespace tarvex::test {
namespace {

namespace fs = std::filesystem;

// The uid that plays the other local user; the expected refusal lines quote it as 65534.
constexpr uid_t kNobody = 65534;
constexpr char kStartLine[] = "tarvex_server start ...\n";
// Paths inside the sandbox; the daemon's messages name the same places rooted at /, as /run/tarvex
// and /tmp/tarvex_server.
constexpr char kStateDirFile[] = "run/tarvex";
constexpr char kStateFile[] = "run/tarvex/registry.state";
constexpr char kOldStateFile[] = "tmp/tarvex_server/registry.state";

std::string registry_line(const std::string& text) { return "registry: " + text + "\n"; }

// lstat reports a symlink's own mode rather than its target's; if the call fails, the failure is
// recorded and the zeroed mode gives 0.
mode_t mode_of(const std::string& path) {
  struct stat st{};
  EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

class DaemonStateDir : public testing::Test {
 protected:
  // Only the firmware is written here; each test starts its own daemons, so a refusing start can
  // be observed.
  void SetUp() override { write_bytes(sandbox_.path("lib/firmware/tarvex.bin"), firmware_image()); }

  // Starts a daemon; what it printed after its start line.
  std::string start() {
    // Output is measured from before this start, so a restart in the same fixture returns only
    // what the new run printed.
    const std::size_t before = daemon_.out_without_audit().size();
    std::string why;
    EXPECT_TRUE(daemon_.start(&why)) << why;
    const std::string out = daemon_.out_without_audit().substr(before);
    EXPECT_EQ(out.substr(0, sizeof kStartLine - 1), kStartLine);
    // std::min keeps substr in range when the output is shorter than the start line, which has
    // already failed the check above.
    return out.substr(std::min(out.size(), sizeof kStartLine - 1));
  }

  // A daemon with an enabled hypervisor killed with -9: the file it leaves.
  std::string killed_daemons_file() {
    start();
    // Message type 0 with the system configuration enables the hypervisor, which makes the daemon
    // write its state file.
    EXPECT_EQ(exchange(daemon_.socket_path(), message_header(0, 0, "", 0, system_config().size()),
                       system_config()),
              0);
    daemon_.send_signal(SIGKILL);
    EXPECT_TRUE(ended_with(daemon_.wait_exit(), -1));
    // As a daemon under the service's umask made it, whatever the test's.
    ::chmod(sandbox_.path("tmp/tarvex_server").c_str(), 0755);
    // SIGKILL ran no cleanup, so the state file still records the enabled hypervisor; tests
    // replant these bytes elsewhere.
    return read_text_file(sandbox_.path(kStateFile));
  }

  Sandbox sandbox_;
  DaemonRunner daemon_{sandbox_};
};

// A state directory that cannot be trusted stops the start with one line
// naming it and the fix, before the detach: status 1, no socket, nothing
// written into it or through it.
TEST_F(DaemonStateDir, UntrustedStateDirectoryRefusesTheStart) {
  struct Case {
    const char* what;
    // Making a directory owned by another uid needs chown, which only root may do, so that case is
    // skipped otherwise.
    bool needs_root;
    std::function<void(const std::string& dir, const std::string& elsewhere)> plant;
    std::string line;
  } cases[] = {
      {"made by another user", true,
       [](const std::string& d, const std::string&) {
         fs::create_directory(d);
         ::chmod(d.c_str(), 0700);
         ASSERT_EQ(::chown(d.c_str(), kNobody, kNobody), 0);
       },
       "owned by uid 65534; fix: remove it (or chown " + std::to_string(::geteuid()) + " it)"},
      {"writable by others", false,
       [](const std::string& d, const std::string&) {
         fs::create_directory(d);
         ::chmod(d.c_str(), 0777);
       },
       "writable by group or others; fix: chmod go-w /run/tarvex"},
      {"symlink", false,
       [](const std::string& d, const std::string& e) {
         fs::create_directory(e);
         fs::create_directory_symlink(e, d);
       },
       "a symbolic link; fix: remove it; the daemon makes the directory itself"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    if (c.needs_root && ::geteuid() != 0) continue;
    // A fresh sandbox per case keeps one case's planted directory from affecting the next.
    Sandbox sandbox;
    c.plant(sandbox.path(kStateDirFile), sandbox.path("elsewhere"));
    DaemonRunner daemon(sandbox);
    // launch rather than start, since the daemon is expected to exit instead of coming up.
    const RunResult result = daemon.launch();
    EXPECT_EQ(result.exit_status, 1);
    // Not even the start line appears, so the refusal happens before anything is printed.
    EXPECT_EQ(daemon.out_without_audit(), "");
    EXPECT_EQ(daemon.err(), "state directory /run/tarvex refused: " + c.line +
                                ", then start the daemon again\n");
    EXPECT_FALSE(fs::exists(daemon.socket_path()));
    // The directory may survive the refusal, but it must be empty: nothing written into it.
    if (fs::is_directory(sandbox.path(kStateDirFile))) {
      EXPECT_TRUE(fs::is_empty(sandbox.path(kStateDirFile)));
    }
    // The symlink's target must stay empty too, so nothing was written through the link.
    if (fs::exists(sandbox.path("elsewhere"))) {
      EXPECT_TRUE(fs::is_empty(sandbox.path("elsewhere")));
    }
  }
}

// Started under umask 000, the daemon still makes its directory 0700 and
// its file 0600.
TEST_F(DaemonStateDir, ModesHoldUnderUmaskZero) {
  std::string why;
  ASSERT_TRUE(daemon_.start_under_umask(0, &why)) << why;
  // Enable is what makes the daemon create its state file, so the file's mode can be checked.
  ASSERT_EQ(exchange(daemon_.socket_path(), message_header(0, 0, "", 0, system_config().size()),
                     system_config()),
            0);
  // Umask 0 alone would give 0777 and 0666; the daemon must set 0700 and 0600 itself.
  EXPECT_EQ(mode_of(sandbox_.path(kStateDirFile)), 0700u);
  EXPECT_EQ(mode_of(sandbox_.path(kStateFile)), 0600u);
}

// Whatever sits under the state file's name, the start is not held up and
// the thing is set aside unread.
TEST_F(DaemonStateDir, UnusableStateFilesAreSetAsideWithoutBlocking) {
  struct Case {
    const char* what;
    std::function<void(const std::string& path)> plant;
    std::string reason;
  } cases[] = {
      {"fifo", [](const std::string& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); },
       "not a regular file"},
      {"symlink", [](const std::string& p) { fs::create_symlink("/etc/hostname", p); },
       "a symbolic link"},
      {"huge sparse file",
       [](const std::string& p) {
         write_file(p, "", 0600);
         // 512 << 20 is 536870912 bytes, the size quoted in the refusal; the resize leaves the
         // file sparse, so it takes no disk space.
         fs::resize_file(p, std::uintmax_t{512} << 20);
       },
       "too large (536870912 bytes)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Sandbox sandbox;
    // The state directory is made trusted (0700, ours), so only the planted file is in question.
    fs::create_directory(sandbox.path(kStateDirFile));
    ::chmod(sandbox.path(kStateDirFile).c_str(), 0700);
    c.plant(sandbox.path(kStateFile));
    DaemonRunner daemon(sandbox);
    std::string why;
    // Opening a FIFO for reading blocks until a writer appears, so a start that completes shows
    // the FIFO was not read that way.
    ASSERT_TRUE(daemon.start(&why)) << why;
    EXPECT_EQ(daemon.out_without_audit(), std::string(kStartLine) +
                                registry_line("state file refused (" + c.reason +
                                              "), set aside as /run/tarvex/registry.state.bad"));
    // symlink_status counts the moved entry even when it is a symlink whose target is missing.
    EXPECT_TRUE(fs::exists(fs::symlink_status(sandbox.path(std::string(kStateFile) + ".bad"))));
  }
}

// A file an earlier version left in /tmp/tarvex_server is taken over once;
// the directory's own file wins, and one another user planted is refused.
TEST_F(DaemonStateDir, OldStateFileIsTakenOverOnceWhenTrusted) {
  const std::string bytes = killed_daemons_file();
  // With no state directory left, the only state on disk is the file in the old place.
  fs::remove_all(sandbox_.path(kStateDirFile));
  write_file(sandbox_.path(kOldStateFile), bytes, 0600);

  // The old file is moved into the state directory first, then restored from there, which is why
  // the second line names /run/tarvex.
  EXPECT_EQ(start(), registry_line("state file /tmp/tarvex_server/registry.state taken over") +
                         registry_line("1 domains restored from /run/tarvex/registry.state"));
  EXPECT_FALSE(fs::exists(sandbox_.path(kOldStateFile)));
  // Message type 1 with an empty body answers 0: the root restored from the taken-over file can be
  // disabled, leaving the clean model checked next.
  EXPECT_EQ(exchange(daemon_.socket_path(), message_header(1, 0, "", 0, 0), {}), 0)
      << "the taken-over root is disabled";
  EXPECT_EQ(sandbox_.model_state(), "mapped 0 0\nenabled 0\nroot_pci 0\ndebug 0\n");
}

TEST_F(DaemonStateDir, UntrustedOldStateFileIsLeftAlone) {
  struct Case {
    const char* what;
    bool needs_root;
    std::function<void(const std::string& path, const std::string& good)> plant;
    std::string reason;
  } cases[] = {
      {"another user's", true,
       [](const std::string& p, const std::string& good) {
         write_file(p, good, 0600);
         ASSERT_EQ(::chown(p.c_str(), kNobody, kNobody), 0);
       },
       "owned by uid 65534"},
      {"fifo", false, [](const std::string& p, const std::string&) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); },
       "not a regular file"},
  };
  const std::string good = killed_daemons_file();
  fs::remove_all(sandbox_.path(kStateDirFile));
  // The cases share one sandbox and daemon, so each pass removes the old file first and, at its
  // end, kills the daemon and drops the state directory.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    if (c.needs_root && ::geteuid() != 0) continue;
    fs::remove(sandbox_.path(kOldStateFile));
    c.plant(sandbox_.path(kOldStateFile), good);
    const std::size_t out_at = daemon_.out_without_audit().size();
    std::string why;
    ASSERT_TRUE(daemon_.start(&why)) << why;
    EXPECT_EQ(daemon_.out_without_audit().substr(out_at),
              std::string(kStartLine) +
                  registry_line("state file /tmp/tarvex_server/registry.state not taken over: " +
                                c.reason + "; fix: remove it") +
                  registry_line("domain 0 adopted from the driver"));
    // The refused file stays where it was, untouched.
    EXPECT_TRUE(fs::exists(fs::symlink_status(sandbox_.path(kOldStateFile))));
    daemon_.send_signal(SIGKILL);
    EXPECT_TRUE(ended_with(daemon_.wait_exit(), -1));
    fs::remove_all(sandbox_.path(kStateDirFile));
  }
}

}  // namespace
}  // namespace tarvex::test
