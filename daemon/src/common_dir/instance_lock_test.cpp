#include "daemon/src/common_dir/instance_lock.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>

#include "tests/support/temp_dir.h"

namespace tarvex {
namespace {

namespace fs = std::filesystem;

// Any uid but ours: the owner a file planted by another user has.
constexpr uid_t kOtherUid = 4242;

class InstanceLockTest : public testing::Test {
 protected:
  void make_file(mode_t mode) {
    std::ofstream(path_).put('x');
    ASSERT_EQ(::chmod(path_.c_str(), mode), 0);
  }
  mode_t mode() const {
    struct stat st {};
    EXPECT_EQ(::lstat(path_.c_str(), &st), 0);
    return st.st_mode;
  }
  std::string refusal_line() {
    Result<UniqueFd> result = take_instance_lock(path_);
    return result ? "(lock taken)" : result.error().message();
  }

  test::TempDir temp_{"tvxlock"};
  const std::string path_ = temp_.file("daemon.lock");
};

TEST_F(InstanceLockTest, CreatesOwnerOnlyFileEvenUnderUmaskZero) {
  const mode_t previous = ::umask(0);
  auto result = take_instance_lock(path_);
  ::umask(previous);
  ASSERT_TRUE(result.ok()) << result.error().message();
  EXPECT_TRUE(S_ISREG(mode()));
  EXPECT_EQ(mode() & 07777, 0600u);
  EXPECT_NE(::fcntl(result->get(), F_GETFD) & FD_CLOEXEC, 0);
}

TEST_F(InstanceLockTest, HeldLockRefusesASecondTakerUntilReleased) {
  auto first = take_instance_lock(path_);
  ASSERT_TRUE(first.ok());
  EXPECT_EQ(refusal_line(), "another instance is running...");
  first->reset();  // closing the descriptor releases the lock
  EXPECT_EQ(refusal_line(), "(lock taken)");
}

// A lock file this user owns but others could read (as an earlier version
// left it under umask 022) is kept and closed to others.
TEST_F(InstanceLockTest, NarrowsAnOwnFileReadableByOthers) {
  make_file(0644);
  EXPECT_EQ(refusal_line(), "(lock taken)");
  EXPECT_EQ(mode() & 07777, 0600u);
}

struct PlantedCase {
  const char* name;
  std::function<void(const std::string& path)> plant;
  std::string why;  // between "refused: " and "; no process holds it"
  bool needs_root = false;  // giving a file away takes CAP_CHOWN
};
void PrintTo(const PlantedCase& c, std::ostream* os) { *os << c.name; }

class PlantedLockFile : public InstanceLockTest, public testing::WithParamInterface<PlantedCase> {};

TEST_P(PlantedLockFile, IsRefusedAndLeftInPlace) {
  const PlantedCase& c = GetParam();
  if (c.needs_root && ::geteuid() != 0) GTEST_SKIP() << "needs root to chown";
  c.plant(path_);
  struct stat before {};
  ASSERT_EQ(::lstat(path_.c_str(), &before), 0);

  EXPECT_EQ(refusal_line(), "lock file " + path_ + " refused: " + c.why +
                                "; no process holds it, so it is safe to remove it and start again");
  struct stat after {};
  ASSERT_EQ(::lstat(path_.c_str(), &after), 0);
  EXPECT_EQ(after.st_ino, before.st_ino);
  EXPECT_EQ(after.st_mode, before.st_mode);
  EXPECT_EQ(after.st_uid, before.st_uid);
}

void plant_file(const std::string& path, mode_t mode, uid_t owner) {
  std::ofstream(path).put('x');
  ASSERT_EQ(::chmod(path.c_str(), mode), 0);
  ASSERT_EQ(::chown(path.c_str(), owner, static_cast<gid_t>(-1)), 0);
}

const PlantedCase kPlantedCases[] = {
    {"WorldWritable", [](const std::string& p) { plant_file(p, 0666, ::geteuid()); },
     "other users can write it (mode 0666)"},
    {"GroupWritable", [](const std::string& p) { plant_file(p, 0620, ::geteuid()); },
     "other users can write it (mode 0620)"},
    {"OtherOwner", [](const std::string& p) { plant_file(p, 0600, kOtherUid); },
     "it is owned by uid 4242, not by uid " + std::to_string(::geteuid()), true},
    {"SymlinkToOwnFile",
     [](const std::string& p) {
       plant_file(p + ".target", 0600, ::geteuid());
       fs::create_symlink(p + ".target", p);
     },
     "it is a symbolic link"},
    {"DanglingSymlink", [](const std::string& p) { fs::create_symlink(p + ".nowhere", p); },
     "it is a symbolic link"},
    {"Directory", [](const std::string& p) { fs::create_directory(p); }, "it is not a regular file"},
    // Opened for writing without O_NONBLOCK, a FIFO would wait for a reader
    // forever.
    {"Fifo", [](const std::string& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); },
     "it is not a regular file"},
};

INSTANTIATE_TEST_SUITE_P(, PlantedLockFile, testing::ValuesIn(kPlantedCases),
                         [](const auto& p) { return std::string(p.param.name); });

// The case an operator meets when root's daemon runs and another user
// starts one: the file cannot be used, and removing it would let two
// daemons drive one driver, so the refusal names the holder and never
// advises removal.
TEST_F(InstanceLockTest, RefusedFileHeldByALiveProcessIsNeverCalledRemovable) {
  struct Case {
    const char* name;
    mode_t mode;
    uid_t owner;
    std::string why;
  };
  const Case cases[] = {
      {"OtherOwner", 0600, kOtherUid, "it is owned by uid 4242, not by uid " + std::to_string(::geteuid())},
      {"WorldWritable", 0666, ::geteuid(), "other users can write it (mode 0666)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.owner != ::geteuid() && ::geteuid() != 0) continue;  // giving a file away takes CAP_CHOWN
    fs::remove(path_);
    plant_file(path_, c.mode, c.owner);
    UniqueFd holder(::open(path_.c_str(), O_RDONLY | O_CLOEXEC));
    ASSERT_TRUE(holder.valid());
    ASSERT_EQ(::flock(holder.get(), LOCK_EX | LOCK_NB), 0);

    EXPECT_EQ(refusal_line(), "lock file " + path_ + " is held by process " +
                                  std::to_string(::getpid()) + ", a running daemon, and cannot be used: " +
                                  c.why + "; do not remove it: stop that daemon first, or use it");
    EXPECT_TRUE(fs::exists(path_));
  }
}

TEST_F(InstanceLockTest, MissingDirectoryReportsTheSystemError) {
  const std::string inside_nothing = temp_.file("no-such-dir/daemon.lock");
  auto result = take_instance_lock(inside_nothing);
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error().message(), "can't create lock file: No such file or directory (os error 2)");
  EXPECT_EQ(result.error().code(), ENOENT);
}

}  // namespace
}  // namespace tarvex
