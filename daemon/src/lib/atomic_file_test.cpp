#include "daemon/src/lib/atomic_file.h"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <csignal>
#include <filesystem>
#include <set>

#include "tests/support/process.h"
#include "tests/support/temp_dir.h"

namespace tarvex {
namespace {

namespace fs = std::filesystem;
using test::read_text_file;
using test::write_file;

using Writer = Status (*)(const std::string&, std::span<const uint8_t>, mode_t, ModeRule);

std::span<const uint8_t> bytes_of(const std::string& text) {
  return {reinterpret_cast<const uint8_t*>(text.data()), text.size()};
}

std::set<std::string> names_in(const std::string& dir) {
  std::set<std::string> names;
  for (const auto& entry : fs::directory_iterator(dir)) names.insert(entry.path().filename());
  return names;
}

// Both ways of making the temporary must keep every guarantee.
class AtomicFileTest : public ::testing::TestWithParam<Writer> {
 protected:
  Status write(const std::string& path, const std::string& text, mode_t mode = 0644,
               ModeRule rule = ModeRule::kExact) {
    return GetParam()(path, bytes_of(text), mode, rule);
  }
  test::TempDir dir_{"tvxatomic"};
};

TEST_P(AtomicFileTest, ReplacesTheFileAndLeavesNoTemporary) {
  const std::string path = dir_.file("page.prom");
  write_file(path, "old contents, longer than the new\n", 0600);
  ASSERT_TRUE(write(path, "new\n", 0644).ok());
  EXPECT_EQ(read_text_file(path), "new\n");
  EXPECT_EQ(names_in(dir_.path()), std::set<std::string>{"page.prom"});

  // kExact ignores the umask; kLessUmask applies it, as open(2) does.
  const mode_t old_mask = ::umask(077);
  const Status exact = write(path, "a", 0644, ModeRule::kExact);
  const Status masked = write(dir_.file("masked"), "b", 0644, ModeRule::kLessUmask);
  ::umask(old_mask);
  ASSERT_TRUE(exact.ok() && masked.ok());
  EXPECT_EQ(fs::status(path).permissions(), fs::perms(0644));
  EXPECT_EQ(fs::status(dir_.file("masked")).permissions(), fs::perms(0600));
}

// A link planted at the target is replaced by the new file; what it
// pointed to is untouched.
TEST_P(AtomicFileTest, ALinkAtTheTargetIsReplacedNotFollowed) {
  const std::string victim = dir_.file("victim");
  write_file(victim, "precious\n");
  fs::create_directory(dir_.file("out"));
  const std::string path = dir_.file("out/tarvex.prom");
  fs::create_symlink(victim, path);
  ASSERT_TRUE(write(path, "page\n").ok());
  EXPECT_EQ(read_text_file(victim), "precious\n");
  EXPECT_FALSE(fs::is_symlink(path));
  EXPECT_EQ(read_text_file(path), "page\n");
  EXPECT_EQ(names_in(dir_.file("out")), std::set<std::string>{"tarvex.prom"});
}

// A write cut short (here by the file size limit, as a full disk would)
// leaves the old file whole and no temporary behind.
TEST_P(AtomicFileTest, AFailedWriteKeepsTheOldFile) {
  const std::string path = dir_.file("dom.cfg");
  write_file(path, "old configuration\n");
  rlimit old_limit{};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &old_limit), 0);
  rlimit small = old_limit;
  small.rlim_cur = 4096;
  const auto old_handler = std::signal(SIGXFSZ, SIG_IGN);
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
  const Status s = write(path, std::string(64 * 1024, 'x'));
  ::setrlimit(RLIMIT_FSIZE, &old_limit);
  std::signal(SIGXFSZ, old_handler);

  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.message(), "cannot write " + path);
  EXPECT_EQ(s.code(), EFBIG);
  EXPECT_EQ(read_text_file(path), "old configuration\n");
  EXPECT_EQ(names_in(dir_.path()), std::set<std::string>{"dom.cfg"});
}

TEST_P(AtomicFileTest, FailuresNameTheStepAndLeaveTheTargetAlone) {
  // A directory at the target cannot be replaced by a file.
  fs::create_directories(dir_.file("busy/inner"));
  const Status on_dir = write(dir_.file("busy"), "x");
  ASSERT_FALSE(on_dir.ok());
  EXPECT_EQ(on_dir.message(), "cannot replace " + dir_.file("busy"));
  EXPECT_TRUE(fs::is_directory(dir_.file("busy/inner")));
  EXPECT_EQ(names_in(dir_.path()), std::set<std::string>{"busy"});

  const Status no_dir = write(dir_.file("missing/page.prom"), "x");
  ASSERT_FALSE(no_dir.ok());
  EXPECT_EQ(no_dir.message(), "cannot open directory " + dir_.file("missing"));
  EXPECT_EQ(no_dir.code(), ENOENT);
}

INSTANTIATE_TEST_SUITE_P(Ways, AtomicFileTest,
                         ::testing::Values<Writer>(&write_file_atomically, &write_file_atomically_named),
                         [](const auto& param) { return param.index == 0 ? "Default" : "Named"; });

// A name planted where the named way might put its temporary is never
// written through: with every try colliding, nothing is written at all.
// (Random names cannot be planted in advance; a directory full of links at
// the old fixed name, the one an attacker could predict, is the case.)
TEST(AtomicFileNames, TemporariesAreNotTheOldPredictableName) {
  test::TempDir dir("tvxatomic");
  const std::string victim = dir.file("victim");
  write_file(victim, "precious\n");
  const std::string planted = dir.file(".tarvex.prom." + std::to_string(::getpid()) + ".tmp");
  fs::create_symlink(victim, planted);
  for (Writer w : {Writer{&write_file_atomically}, Writer{&write_file_atomically_named}})
    ASSERT_TRUE(w(dir.file("tarvex.prom"), bytes_of("page\n"), 0644, ModeRule::kExact).ok());
  EXPECT_EQ(read_text_file(victim), "precious\n");
  EXPECT_TRUE(fs::is_symlink(planted));
  EXPECT_EQ(names_in(dir.path()), (std::set<std::string>{"victim", fs::path(planted).filename(), "tarvex.prom"}));
}

}  // namespace
}  // namespace tarvex
