// The hypervisor mapping takes its length from the driver, never from the
// machine's page size: arm64 kernels run 4, 16 or 64 KiB pages, and the
// page size of a running process cannot be varied, so lengths that are not a
// multiple of any of them stand in for the other kernels.
#include "daemon/src/module_dir/hv_memory.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <string>

#include <gtest/gtest.h>

#include "tests/support/process.h"
#include "tests/support/temp_dir.h"

namespace tarvex {
namespace {

TEST(HvMapping, AnyLengthIsWrittenThroughAndReleased) {
  constexpr uint64_t kLengths[] = {2, 4096 + 1, 16384 + 3, 65536 * 2 + 123};
  test::TempDir dir;
  for (uint64_t length : kLengths) {
    SCOPED_TRACE(length);
    const std::string file = dir.file("hv" + std::to_string(length));
    const int fd = ::open(file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::ftruncate(fd, static_cast<off_t>(length)), 0);
    std::optional<HvMapping> mapping = HvMapping::map(fd, length);
    ::close(fd);  // the mapping outlives its descriptor
    ASSERT_TRUE(mapping);
    ASSERT_EQ(mapping->size(), length);
    mapping->bytes().front() = 'a';
    mapping->bytes().back() = 'z';
    mapping->flush(length);
    EXPECT_TRUE(mapping->unmap());
    EXPECT_TRUE(mapping->bytes().empty());

    const std::string written = test::read_text_file(file);
    ASSERT_EQ(written.size(), length);
    EXPECT_EQ(written.front(), 'a');
    EXPECT_EQ(written.back(), 'z');
  }
}

}  // namespace
}  // namespace tarvex
