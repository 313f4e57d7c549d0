// The state directory and its files: whatever was written before, and
// however long, the file holds exactly the last bytes written; nothing
// another user could have planted is trusted, followed, written through or
// waited on.
#include "daemon/src/module_dir/registry_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "tests/support/process.h"
#include "tests/support/temp_dir.h"

namespace tarvex {
namespace {

using Bytes = std::vector<uint8_t>;
namespace fs = std::filesystem;

constexpr uid_t kNobody = 65534;
constexpr uint64_t kNoLimit = uint64_t{1} << 40;

Bytes contents(const std::string& path) {
  const std::string text = test::read_text_file(path);
  return Bytes(text.begin(), text.end());
}

StateDir opened(const std::string& path) {
  Result<std::optional<StateDir>> dir = StateDir::open(path, /*create=*/true);
  if (!dir.ok()) ADD_FAILURE() << dir.error().message();
  return std::move(**dir);
}

mode_t mode_of(const std::string& path) {
  struct stat st{};
  EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

// Longer, shorter, empty and longer again: a writer that reused a file
// without cutting it, or that wrote the wrong one of two, leaves stale bytes.
TEST(StateDir, FileHoldsExactlyTheLastWrite) {
  test::TempDir tmp;
  const StateDir dir = opened(tmp.file("state"));
  const Bytes writes[] = {Bytes(5000, 'a'), Bytes(10, 'b'), Bytes(9000, 'c'), {},
                          Bytes(4097, 'd'), Bytes(3, 'e')};
  for (const Bytes& bytes : writes) {
    SCOPED_TRACE(bytes.size());
    const Status written = dir.write("f", bytes);
    ASSERT_TRUE(written.ok()) << written.message();
    EXPECT_EQ(contents(tmp.file("state/f")), bytes);
    EXPECT_EQ(mode_of(tmp.file("state/f")), 0600u);
    const auto read = dir.read("f", kNoLimit);
    ASSERT_TRUE(read.ok() && read->has_value());
    EXPECT_EQ(**read, bytes);
  }
  EXPECT_FALSE(fs::exists(tmp.file("state/f.tmp"))) << "no temporary left behind";
  const auto missing = dir.read("none", kNoLimit);
  ASSERT_TRUE(missing.ok());
  EXPECT_FALSE(missing->has_value());
}

// Made by the daemon: 0700 whatever the umask it was started under.
TEST(StateDir, MadeWithItsModeWhateverTheUmask) {
  for (const mode_t mask : {0000, 0022, 0777}) {
    SCOPED_TRACE(mask);
    test::TempDir tmp;
    const mode_t before = ::umask(mask);
    Result<std::optional<StateDir>> dir = StateDir::open(tmp.file("state"), /*create=*/true);
    ::umask(before);
    ASSERT_TRUE(dir.ok()) << dir.error().message();
    EXPECT_EQ(mode_of(tmp.file("state")), 0700u);
  }
  test::TempDir tmp;
  Result<std::optional<StateDir>> absent = StateDir::open(tmp.file("state"), /*create=*/false);
  ASSERT_TRUE(absent.ok());
  EXPECT_FALSE(absent->has_value());
  EXPECT_FALSE(fs::exists(tmp.file("state"))) << "not made without create";
}

// A directory another user made or can write into is refused with one line
// naming the path, what is wrong and the fix, and nothing is made in it.
TEST(StateDir, UntrustedDirectoriesAreRefused) {
  struct Case {
    const char* what;
    std::function<void(const std::string& path, const std::string& elsewhere)> plant;
    std::string problem;
    std::string fix;
  } cases[] = {
      {"symlink", [](const std::string& p, const std::string& e) { fs::create_directory(e); fs::create_directory_symlink(e, p); },
       "a symbolic link", "remove it; the daemon makes the directory itself"},
      {"file", [](const std::string& p, const std::string&) { test::write_file(p, ""); },
       "not a directory", "remove it; the daemon makes the directory itself"},
      {"world-writable", [](const std::string& p, const std::string&) { fs::create_directory(p); ::chmod(p.c_str(), 0777); },
       "writable by group or others", "chmod go-w "},
      {"group-writable", [](const std::string& p, const std::string&) { fs::create_directory(p); ::chmod(p.c_str(), 0770); },
       "writable by group or others", "chmod go-w "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    test::TempDir tmp;
    const std::string path = tmp.file("state");
    c.plant(path, tmp.file("elsewhere"));
    Result<std::optional<StateDir>> dir = StateDir::open(path, /*create=*/true);
    ASSERT_FALSE(dir.ok());
    std::string fix = c.fix;
    if (fix == "chmod go-w ") fix += path;
    EXPECT_EQ(dir.error().message(), "state directory " + path + " refused: " + c.problem +
                                         "; fix: " + fix + ", then start the daemon again");
    if (fs::exists(tmp.file("elsewhere"))) {
      EXPECT_TRUE(fs::is_empty(tmp.file("elsewhere")));
    }
  }
}

// Ownership is what root cannot bypass: a directory handed to another user.
TEST(StateDir, DirectoryOfAnotherOwnerIsRefused) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to hand a directory to another user";
  test::TempDir tmp;
  const std::string path = tmp.file("state");
  fs::create_directory(path);
  ::chmod(path.c_str(), 0700);
  ASSERT_EQ(::chown(path.c_str(), kNobody, kNobody), 0);
  Result<std::optional<StateDir>> dir = StateDir::open(path, /*create=*/true);
  ASSERT_FALSE(dir.ok());
  EXPECT_EQ(dir.error().message(), "state directory " + path +
                                       " refused: owned by uid 65534; fix: remove it (or chown 0 "
                                       "it), then start the daemon again");
}

// Read: whatever sits under the name, the answer comes at once, and only a
// trusted regular file within the limit is read.
TEST(StateDir, UnusableFilesAreRefusedUnread) {
  struct Case {
    const char* what;
    std::function<void(const std::string& path)> plant;
    std::string reason;
  } cases[] = {
      {"fifo", [](const std::string& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); }, "not a regular file"},
      {"directory", [](const std::string& p) { fs::create_directory(p); }, "not a regular file"},
      {"symlink", [](const std::string& p) { fs::create_symlink("/etc/hostname", p); }, "a symbolic link"},
      {"huge sparse", [](const std::string& p) { test::write_file(p, "", 0600); fs::resize_file(p, 512u << 20); },
       "too large (536870912 bytes)"},
      {"one over", [](const std::string& p) { test::write_file(p, std::string(101, 'x'), 0600); }, "too large (101 bytes)"},
      {"group-writable", [](const std::string& p) { test::write_file(p, "x"); ::chmod(p.c_str(), 0620); },
       "writable by group or others"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    test::TempDir tmp;
    const StateDir dir = opened(tmp.file("state"));
    c.plant(tmp.file("state/f"));
    const auto read = dir.read("f", 100);
    ASSERT_FALSE(read.ok());
    EXPECT_EQ(read.error().message(), c.reason);
  }
  test::TempDir tmp;
  const StateDir dir = opened(tmp.file("state"));
  test::write_file(tmp.file("state/f"), std::string(100, 'x'), 0600);
  EXPECT_TRUE(dir.read("f", 100).ok()) << "exactly the limit is read";
  if (::geteuid() == 0) {
    ASSERT_EQ(::chown(tmp.file("state/f").c_str(), kNobody, kNobody), 0);
    const auto read = dir.read("f", 100);
    ASSERT_FALSE(read.ok());
    EXPECT_EQ(read.error().message(), "owned by uid 65534");
  }
}

// Write: a link or FIFO planted at the temporary's name is replaced, never
// written through or waited on.
TEST(StateDir, PlantedTemporaryIsNeverWrittenThrough) {
  struct Case {
    const char* what;
    std::function<void(const std::string& tmp, const std::string& target)> plant;
  } cases[] = {
      {"symlink", [](const std::string& t, const std::string& target) { fs::create_symlink(target, t); }},
      {"hard link", [](const std::string& t, const std::string& target) { fs::create_hard_link(target, t); }},
      {"fifo", [](const std::string& t, const std::string&) { ASSERT_EQ(::mkfifo(t.c_str(), 0600), 0); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    test::TempDir tmp;
    const StateDir dir = opened(tmp.file("state"));
    const std::string target = tmp.file("target");
    test::write_file(target, "precious");
    c.plant(tmp.file("state/f.tmp"), target);
    const Status written = dir.write("f", Bytes{'n', 'e', 'w'});
    ASSERT_TRUE(written.ok()) << written.message();
    EXPECT_EQ(test::read_text_file(target), "precious");
    EXPECT_EQ(test::read_text_file(tmp.file("state/f")), "new");
  }
}

TEST(StateDir, RenameAndRemoveStayInTheDirectory) {
  test::TempDir tmp;
  const StateDir dir = opened(tmp.file("state"));
  ASSERT_TRUE(dir.write("a", Bytes{1}).ok());
  ASSERT_TRUE(dir.rename("a", "b").ok());
  EXPECT_EQ(contents(tmp.file("state/b")), Bytes{1});
  const Status missing = dir.rename("a", "c");
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.code(), ENOENT);
  EXPECT_EQ(missing.message().rfind("rename " + tmp.file("state/a") + ": ", 0), 0u);
  dir.remove("b");
  EXPECT_FALSE(fs::exists(tmp.file("state/b")));
}

}  // namespace
}  // namespace tarvex
