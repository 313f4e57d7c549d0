#include "daemon/src/common_dir/lock_holder.h"

#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <fstream>

#include "daemon/src/lib/unique_fd.h"
#include "tests/support/temp_dir.h"

namespace tarvex {
namespace {

// As the kernel writes it: a POSIX lock, the holder of an flock on device
// 0xfd:0x01 inode 1234 with a waiter under it, and an flock on another
// inode of the same device.
constexpr char kTable[] =
    "1: POSIX  ADVISORY  WRITE 77 fd:01:1234 0 EOF\n"
    "2: FLOCK  ADVISORY  WRITE 4321 fd:01:1234 0 EOF\n"
    "2: -> FLOCK  ADVISORY  WRITE 999 fd:01:1234 0 EOF\n"
    "3: FLOCK  ADVISORY  WRITE 555 fd:01:12345 0 EOF\n";

TEST(LockHolderTest, FindsTheGrantedFlockOfExactlyThatFile) {
  struct Case {
    const char* name;
    std::string table;
    dev_t dev;
    ino_t ino;
    LockHolder want;
  };
  const Case cases[] = {
      {"Holder", kTable, makedev(0xfd, 1), 1234, {true, 4321}},
      {"InodeIsNotAPrefixMatch", kTable, makedev(0xfd, 1), 123, {}},
      {"OtherInode", kTable, makedev(0xfd, 1), 12345, {true, 555}},
      {"OtherDevice", kTable, makedev(0xfd, 2), 1234, {}},
      {"OnlyAPosixLock", "1: POSIX  ADVISORY  WRITE 77 08:02:9 0 EOF\n", makedev(8, 2), 9, {}},
      // A holder outside this pid namespace is listed without a usable pid.
      {"InvisiblePid", "1: FLOCK  ADVISORY  WRITE 0 08:02:9 0 EOF\n", makedev(8, 2), 9, {true, 0}},
      {"Garbage", "FLOCK\n: FLOCK x\n1: FLOCK ADVISORY WRITE 5 zz:1:9 0 EOF\n", makedev(8, 2), 9, {}},
      {"Empty", "", makedev(8, 2), 9, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LockHolder got = find_flock_holder(c.table, c.dev, c.ino);
    EXPECT_EQ(got.held, c.want.held);
    EXPECT_EQ(got.pid, c.want.pid);
  }
}

TEST(LockHolderTest, SeesThisProcesssFlockInTheSystemTable) {
  test::TempDir temp{"tvxholder"};
  const std::string path = temp.file("held");
  std::ofstream(path).put('x');
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  ASSERT_TRUE(fd.valid());
  struct stat st {};
  ASSERT_EQ(::fstat(fd.get(), &st), 0);

  std::optional<LockHolder> before = flock_holder_of(st.st_dev, st.st_ino);
  if (!before) GTEST_SKIP() << "/proc/locks cannot be read here";
  EXPECT_FALSE(before->held);
  ASSERT_EQ(::flock(fd.get(), LOCK_EX | LOCK_NB), 0);
  std::optional<LockHolder> after = flock_holder_of(st.st_dev, st.st_ino);
  ASSERT_TRUE(after);
  EXPECT_TRUE(after->held);
  EXPECT_EQ(after->pid, ::getpid());
}

}  // namespace
}  // namespace tarvex
