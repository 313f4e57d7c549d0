// The single-instance lock file of the real tarvex_server_v2 on devsim: no
// other local user can hold it, so none can keep the daemon from starting.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <ostream>

#include "tests/support/daemon_runner.h"
#include "tests/support/process.h"
#include "tests/support/sandbox.h"

namespace tarvex::test {
namespace {

namespace fs = std::filesystem;

constexpr char kLockPath[] = "/tmp/tarvex_server_v2.lock";
constexpr char kLockInSandbox[] = "tmp/tarvex_server_v2.lock";

TEST(DaemonLock, CreatedOwnerOnlyEvenUnderUmaskZero) {
  Sandbox sandbox;
  DaemonRunner daemon(sandbox);
  std::string why;
  ASSERT_TRUE(daemon.start_under_umask(0, &why)) << why;

  // Found inside the sandbox: the daemon's fixed path was redirected there.
  struct stat st;
  ASSERT_EQ(lstat(sandbox.path(kLockInSandbox).c_str(), &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  EXPECT_EQ(st.st_uid, geteuid());
}

struct PlantedLock {
  const char* name;
  std::function<void(const std::string& path)> plant;
  std::string why;
};
void PrintTo(const PlantedLock& c, std::ostream* os) { *os << c.name; }

void plant_file(const std::string& path, mode_t mode, uid_t owner) {
  write_file(path, "");
  ASSERT_EQ(chmod(path.c_str(), mode), 0);
  ASSERT_EQ(chown(path.c_str(), owner, static_cast<gid_t>(-1)), 0);
}

class DaemonPlantedLock : public testing::TestWithParam<PlantedLock> {};

TEST_P(DaemonPlantedLock, RefusesToStartAndLeavesTheFile) {
  const PlantedLock& c = GetParam();
  if (geteuid() != 0) GTEST_SKIP() << "planting another user's file needs root";
  Sandbox sandbox;
  const std::string lock = sandbox.path(kLockInSandbox);
  c.plant(lock);
  struct stat before;
  ASSERT_EQ(lstat(lock.c_str(), &before), 0);

  DaemonRunner daemon(sandbox);
  const RunResult result = daemon.launch();
  EXPECT_EQ(result.exit_status, 1);
  EXPECT_EQ(daemon.out(), "");
  EXPECT_EQ(daemon.err(), std::string("lock file ") + kLockPath + " refused: " + c.why +
                              "; no process holds it, so it is safe to remove it and start again\n");
  EXPECT_TRUE(find_daemons(sandbox.root()).empty());
  EXPECT_FALSE(fs::exists(daemon.socket_path()));

  struct stat after;
  ASSERT_EQ(lstat(lock.c_str(), &after), 0);
  EXPECT_EQ(after.st_ino, before.st_ino);
  EXPECT_EQ(after.st_mode, before.st_mode);
  EXPECT_EQ(after.st_uid, before.st_uid);

  // Once the administrator removes it, the daemon starts.
  fs::remove(lock);
  std::string why;
  EXPECT_TRUE(daemon.start(&why)) << why;
}

const PlantedLock kPlantedLocks[] = {
    {"OtherUsersFile", [](const std::string& p) { plant_file(p, 0600, 4242); },
     "it is owned by uid 4242, not by uid 0"},
    {"WorldWritable", [](const std::string& p) { plant_file(p, 0666, 0); },
     "other users can write it (mode 0666)"},
    {"SymlinkToOtherUsersFile",
     [](const std::string& p) {
       plant_file(p + ".target", 0644, 4242);
       fs::create_symlink(p + ".target", p);
     },
     "it is a symbolic link"},
};

INSTANTIATE_TEST_SUITE_P(, DaemonPlantedLock, testing::ValuesIn(kPlantedLocks),
                         [](const auto& p) { return std::string(p.param.name); });

// A running daemon's lock file that a second start cannot use (here: it
// changed hands while held): the refusal names the holder and must not
// advise removing the file, which would let two daemons drive one driver.
TEST(DaemonLock, LiveDaemonsUnusableLockIsNeverCalledRemovable) {
  if (geteuid() != 0) GTEST_SKIP() << "giving the file away needs root";
  Sandbox sandbox;
  DaemonRunner first(sandbox);
  std::string why;
  ASSERT_TRUE(first.start(&why)) << why;
  const std::string lock = sandbox.path(kLockInSandbox);
  ASSERT_EQ(chown(lock.c_str(), 4242, static_cast<gid_t>(-1)), 0);

  const RunResult second = first.launch();
  EXPECT_EQ(second.exit_status, 1);
  EXPECT_EQ(first.err(), std::string("lock file ") + kLockPath + " is held by process " +
                              std::to_string(first.pid()) +
                              ", a running daemon, and cannot be used: it is owned by uid 4242, "
                              "not by uid 0; do not remove it: stop that daemon first, or use it\n");
  EXPECT_EQ(find_daemons(sandbox.root()), std::vector<pid_t>{first.pid()});
  EXPECT_TRUE(fs::exists(lock));
  EXPECT_TRUE(first.running());
}

}  // namespace
}  // namespace tarvex::test
