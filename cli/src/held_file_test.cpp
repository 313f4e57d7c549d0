#include "cli/src/held_file.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <functional>
#include <string>

#include "tests/support/process.h"
#include "tests/support/temp_dir.h"

namespace tarvex {
namespace {

std::string read_held(const HeldFile& file) {
  EXPECT_TRUE(file.rewind().ok());
  std::string bytes(64, '\0');
  const ssize_t n = ::read(file.fd(), bytes.data(), bytes.size());
  bytes.resize(n < 0 ? 0 : static_cast<std::size_t>(n));
  return bytes;
}

// What each kind of change leaves the held descriptor seeing, and whether
// the stamp reports it. A rename over the path unlinks the held file,
// which moves its change time: that alone must not count as a change.
TEST(HeldFileTest, RenamedOverKeepsTheCheckedFileAndInPlaceChangesAreNamed) {
  struct Case {
    const char* what;
    std::function<void(const std::string& path)> change;
    std::optional<std::string> reported;
    std::string held_bytes;
  };
  const Case cases[] = {
      {"untouched", [](const std::string&) {}, std::nullopt, "checked"},
      {"renamed over",
       [](const std::string& path) {
         test::write_file(path + ".new", "a longer replacement");
         ASSERT_EQ(std::rename((path + ".new").c_str(), path.c_str()), 0);
       },
       std::nullopt, "checked"},
      {"grown in place", [](const std::string& path) { test::write_file(path, "checked and more"); },
       "7 bytes when checked, 16 now", "checked and more"},
      {"truncated in place", [](const std::string& path) { ASSERT_EQ(::truncate(path.c_str(), 3), 0); },
       "7 bytes when checked, 3 now", "che"},
      {"same length, new modification time",
       [](const std::string& path) {
         test::write_file(path, "CHECKED");
         const timespec times[2] = {{0, UTIME_OMIT}, {1000000000, 0}};  // apart from any clock tick now
         ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
       },
       "changed in place, still 7 bytes", "CHECKED"},
  };
  for (const Case& c : cases) {
    test::TempDir dir;
    const std::string path = dir.file("f");
    test::write_file(path, "checked");
    Result<HeldFile> file = HeldFile::open(path);
    ASSERT_TRUE(file.ok()) << c.what;
    EXPECT_TRUE(file->regular());
    EXPECT_EQ(file->size(), 7u);
    c.change(path);
    EXPECT_EQ(file->change(), c.reported) << c.what;
    EXPECT_EQ(read_held(*file), c.held_bytes) << c.what;
  }
}

}  // namespace
}  // namespace tarvex
