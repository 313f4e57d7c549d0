// The state file's writer: whatever was written before, and however long,
// the file holds exactly the last bytes written.
#include "daemon/src/module_dir/registry_file.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/support/process.h"
#include "tests/support/temp_dir.h"

namespace tarvex {
namespace {

using Bytes = std::vector<uint8_t>;

Bytes filled(std::size_t length, uint8_t value) { return Bytes(length, value); }

Bytes contents(const std::string& path) {
  const std::string text = test::read_text_file(path);
  return Bytes(text.begin(), text.end());
}

// Longer, shorter, empty and longer again: a writer that reused a file
// without cutting it, or that wrote the wrong one of two, leaves stale bytes.
TEST(WriteFileAtomically, FileHoldsExactlyTheLastWrite) {
  test::TempDir dir;
  const std::string path = dir.file("state");
  const Bytes writes[] = {filled(5000, 'a'), filled(10, 'b'), filled(9000, 'c'), {},
                          filled(4097, 'd'), filled(3, 'e')};
  for (const Bytes& bytes : writes) {
    SCOPED_TRACE(bytes.size());
    const Status written = write_file_atomically(path, bytes);
    ASSERT_TRUE(written.ok()) << written.message();
    EXPECT_EQ(contents(path), bytes);
    const auto read = read_state_file(path);
    ASSERT_TRUE(read.ok() && read->has_value());
    EXPECT_EQ(**read, bytes);
  }
}

TEST(WriteFileAtomically, MissingDirectoryIsReportedWithItsPath) {
  test::TempDir dir;
  const std::string missing = dir.file("gone");
  const Status error = write_file_atomically(missing + "/state", Bytes{1});
  ASSERT_FALSE(error.ok());
  EXPECT_EQ(error.message().rfind("open " + missing + ": ", 0), 0u) << error.message();
  EXPECT_EQ(error.code(), ENOENT);
}

}  // namespace
}  // namespace tarvex
