/*
 * Tests DaemonizeError's text forms and Daemonizer's working-directory checks and start(). The
 * error table expects each variant's message(), its debug() form with string arguments quoted and
 * escaped, and a kind() equal to its position in the table. The working-directory test checks
 * validation, and creation under the caller's umask, against a fresh temporary directory. The
 * start test runs start() in a forked process. Its parent side must leave through ExitRequest, and
 * its detached side reports over a pipe whether it became a session leader with umask 0 and the
 * chosen directory.
 */
#include "daemon/src/common_dir/daemonize.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "daemon/src/lib/exit_request.h"
#include "tests/support/temp_dir.h"

namespace tarvex {
namespace {

namespace fs = std::filesystem;

// One error value with the exact message() and debug() text it must produce.
struct VariantCase {
  DaemonizeError error;
  const char* message;
  const char* debug;
};

TEST(DaemonizeError, MessageAndDebuggingFormOfEveryVariant) {
  const VariantCase cases[] = {
      {DaemonizeError::work_dir_not_absolute("rel/dir"), "working directory is not absolute: rel/dir",
       "WorkDirNotAbsolute(\"rel/dir\")"},
      {DaemonizeError::work_dir_not_exists("/a/b"), "working directory does not exist: /a/b",
       "WorkDirNotExists(\"/a/b\")"},
      {DaemonizeError::work_dir_not_dir("/tmp/x\"y"), "working directory is not a directory: /tmp/x\"y",
       "WorkDirNotDir(\"/tmp/x\\\"y\")"},
      {DaemonizeError::fork_failed("EAGAIN: Resource temporarily unavailable"),
       "fork failed: EAGAIN: Resource temporarily unavailable",
       "ForkFailed(\"EAGAIN: Resource temporarily unavailable\")"},
      {DaemonizeError::failed_set_work_dir("/w", "Permission denied (os error 13)"),
       "failed to set current directory to /w: Permission denied (os error 13)",
       "FailedSetWorkDir(\"/w\", \"Permission denied (os error 13)\")"},
      {DaemonizeError::failed_to_set_user(1000, "denied"), "failed to set user to UID 1000: denied",
       "FailedToSetUser(1000, \"denied\")"},
      {DaemonizeError::failed_to_setsid("EPERM: Operation not permitted"),
       "failed to setsid(): EPERM: Operation not permitted",
       "FailedToSetsid(\"EPERM: Operation not permitted\")"},
      {DaemonizeError::failed_to_reopen("stdout", "gone"), "failed to reopen stdout: gone",
       "FailedToReopen(\"stdout\", \"gone\")"},
      {DaemonizeError::failed_create_pidfile("t"), "failed to create pid file: t",
       "FailedCreatePidfile(\"t\")"},
      {DaemonizeError::already_running(), "another daemon is already locking pidfile", "AlreadyRunning"},
      {DaemonizeError::error_locking_pidfile("t"), "error locking pidfile: t", "ErrorLockingPidfile(\"t\")"},
      {DaemonizeError::failed_to_write_pidfile("t"), "error writing pidfile: t",
       "FailedToWritePidfile(\"t\")"},
      {DaemonizeError::failed_to_read_pidfile("t"), "error reading pidfile: t",
       "FailedToReadPidfile(\"t\")"},
      {DaemonizeError::failed_to_open_pidfile("t\n"), "error opening pidfile: t\n",
       "FailedToOpenPidfile(\"t\\n\")"},
      {DaemonizeError::invalid_umask(0777), "invalid umask provided: 511", "InvalidUmask(511)"},
      {DaemonizeError::no_daemon_found(), "no existing daemon was found", "NoDaemonFound"},
  };
  // Each case's kind must equal its index, so the table has to stay in the declaration order of
  // DaemonizeError::Kind.
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    EXPECT_EQ(static_cast<std::size_t>(cases[i].error.kind()), i);
    EXPECT_EQ(cases[i].error.message(), cases[i].message);
    // debug() escapes quotes and newlines, so "/tmp/x\"y" shows a backslash before the quote, and
    // invalid_umask(0777) prints 511 in decimal.
    EXPECT_EQ(cases[i].error.debug(), cases[i].debug);
  }
}

// dir_ is declared after temp_, so it is initialized from a temporary directory that already
// exists; each test gets its own directory.
class WorkingDirectory : public testing::Test {
 protected:
  test::TempDir temp_{"tvxdmz"};
  const std::string dir_ = temp_.path();
};

TEST_F(WorkingDirectory, PreparesOrRefusesThePath) {
  Daemonizer d = Daemonizer::new_();
  // A new Daemonizer defaults to the current directory and umask 0.
  EXPECT_EQ(d.working_directory_path(), fs::current_path().string());
  EXPECT_EQ(d.umask(), 0);

  // working_directory() returns something false on success and an error otherwise, and a refused
  // path leaves the stored path unchanged.
  EXPECT_EQ(d.working_directory("relative")->debug(), "WorkDirNotAbsolute(\"relative\")");
  EXPECT_EQ(d.working_directory(dir_ + "/no/parent")->kind(), DaemonizeError::Kind::WorkDirNotExists);
  std::ofstream(dir_ + "/file") << "x";
  EXPECT_EQ(d.working_directory(dir_ + "/file")->debug(), "WorkDirNotDir(\"" + dir_ + "/file\")");
  EXPECT_EQ(d.working_directory_path(), fs::current_path().string());  // unchanged by errors

  // Under umask 027 the missing directory is created as 0777 & ~027 = 0750. The old mask is
  // restored before any assertion can return early.
  const mode_t previous = umask(027);
  const auto created = d.working_directory(dir_ + "/work");
  umask(previous);
  ASSERT_FALSE(created);
  EXPECT_EQ(fs::status(dir_ + "/work").permissions(), fs::perms(0750));
  EXPECT_EQ(d.working_directory_path(), dir_ + "/work");

  // A symbolic link to a directory is accepted as a working directory.
  fs::create_symlink(dir_ + "/work", dir_ + "/link");
  EXPECT_FALSE(d.working_directory(dir_ + "/link"));
}

// start() in a throw-away process: its parent side must end with status 0
// through ExitRequest; the detached side reports what it became.
TEST_F(WorkingDirectory, StartDetachesIntoNewSessionWithMaskAndDirectory) {
  // The starter's exit status only reports the parent side, so the detached process sends its
  // verdict back as one byte through this pipe.
  int report[2];
  ASSERT_EQ(pipe(report), 0);
  const pid_t starter = fork();
  ASSERT_GE(starter, 0);
  // The exit codes 3, 4 and 5 name the step that failed, and _exit keeps the forked copy from
  // running the test framework's exit handlers.
  if (starter == 0) {
    close(report[0]);
    Daemonizer d = Daemonizer::new_();
    if (d.working_directory(dir_)) _exit(3);
    // The mask is set to 077 before start(), so a later umask(0) that returns 0 shows that start()
    // reset it.
    umask(077);
    try {
      if (d.start()) _exit(4);
    } catch (const ExitRequest& request) {
      _exit(request.status == 0 && request.text.empty() ? 0 : 5);
    }
    // Only the detached process reaches this point, because the parent side leaves through
    // ExitRequest.
    char cwd[4096] = {};
    const bool ok = getsid(0) == getpid() && umask(0) == 0 && getcwd(cwd, sizeof cwd) &&
                    dir_ == cwd;
    const char verdict = ok ? 'y' : 'n';
    (void)!write(report[1], &verdict, 1);
    _exit(0);
  }
  // The test closes its copy of the write end so that read() sees end of file, instead of
  // blocking, if the detached process exits without writing.
  close(report[1]);
  int status = 0;
  ASSERT_EQ(waitpid(starter, &status, 0), starter);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  char verdict = 0;
  EXPECT_EQ(read(report[0], &verdict, 1), 1);
  EXPECT_EQ(verdict, 'y');
  close(report[0]);
}

}  // namespace
}  // namespace tarvex
