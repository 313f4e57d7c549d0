/*
 * Tests DomainConfig::new_ on files written into a temporary directory: the fixed fields and
 * regions read back, an empty region table, each size refusal with its exact text, and a file that
 * cannot be read. parse() writes the bytes and captures the length line even when parsing throws,
 * and refusal() turns the ExitRequest a refused file ends with into a value to compare.
 */
#include "cli/src/domain_config.h"

#include <gtest/gtest.h>

#include "daemon/src/lib/exit_request.h"
#include "daemon/src/lib/output.h"
#include "tests/support/samples.h"
#include "tests/support/temp_dir.h"

namespace tarvex {
namespace {

class DomainConfigTest : public ::testing::Test {
 protected:

  // Parses `bytes` written to the file, swallowing the length line.
  DomainConfig parse(const test::Bytes& bytes) {
    test::write_bytes(path_, bytes);
    OutputCapture capture;
    // Keep's destructor runs whether new_ returns or throws, so printed_ always gets the captured
    // output; declared after capture, it is destroyed first, while capture still exists.
    struct Keep {
      ~Keep() { printed = capture.take(); }
      OutputCapture& capture;
      std::string& printed;
    } keep{capture, printed_};
    return DomainConfig::new_(path_);
  }

  // The ExitRequest a refused file ends the command with.
  ExitRequest refusal(const test::Bytes& bytes) {
    try {
      parse(bytes);
    } catch (const ExitRequest& r) {
      return r;
    }
    // Reaching here means the file was accepted; the test is marked failed, and the ok request
    // returned makes the caller's status check fail as well.
    ADD_FAILURE() << "accepted";
    return ExitRequest::ok("");
  }

  test::TempDir temp_{"tvxb"};
  const std::string path_ = temp_.file("domain.cfg");
  std::string printed_;
};

TEST_F(DomainConfigTest, ReadsFixedPartAndRegionsBehindTheCpuSet) {
  test::DomainOptions o;
  // The tool does not check the signature, so a wrong one still parses.
  o.signature = "NOTDOM";  // the tool leaves the signature to the daemon
  o.name = "vm-one";
  o.id = 9;
  o.flags = 0x80000000;
  o.cpu_set = test::Bytes(8, 0xff);
  o.regions = {{0x1000, 0x2000, 0x3000, 0x4}, {0x5000, 0x6000, 0x7000, 0x8}};
  // These counts land at positions 0, 1 and 3 of table_counts, as the check below shows.
  o.table3_count = 1;
  o.table4_count = 2;
  o.pci_device_count = 3;
  o.loader_address = 0x40000000;
  test::Bytes bytes = test::domain_config(o);

  DomainConfig cfg = parse(bytes);
  EXPECT_EQ(printed_, path_ + " file len: Ok(" + std::to_string(bytes.size()) + ")\n");
  EXPECT_EQ(std::string(cfg.signature.begin(), cfg.signature.end()), "NOTDOM");
  EXPECT_EQ(cfg.name, test::name_field("vm-one"));
  // A 6-byte name plus 26 zero bytes fills the 32-byte field.
  EXPECT_EQ(cfg.name_text(), std::string("vm-one") + std::string(26, '\0'));
  EXPECT_EQ(cfg.id, 9u);
  EXPECT_EQ(cfg.flags, 0x80000000u);
  EXPECT_EQ(cfg.cpu_set_size, 8u);
  EXPECT_EQ(cfg.table_counts, (std::array<uint32_t, 6>{1, 2, 0, 3, 0, 0}));
  EXPECT_EQ(cfg.loader_address, 0x40000000u);
  ASSERT_EQ(cfg.memory_regions.size(), 2u);
  EXPECT_EQ(cfg.memory_regions[1].host_start, 0x5000u);
  EXPECT_EQ(cfg.memory_regions[1].guest_start, 0x6000u);
  EXPECT_EQ(cfg.memory_regions[1].size, 0x7000u);
  EXPECT_EQ(cfg.memory_regions[1].flags, 0x8u);
}

TEST_F(DomainConfigTest, NoRegionsGivesEmptyArray) {
  test::DomainOptions o;
  o.regions = {};
  EXPECT_TRUE(parse(test::domain_config(o)).memory_regions.empty());
}

TEST_F(DomainConfigTest, RefusesFilesShorterThanTheyAnnounce) {
  test::DomainOptions o;
  o.cpu_set = {0x1, 0x2};
  o.regions = {{}, {}};
  test::Bytes whole = test::domain_config(o);
  // The two regions end at byte 132 + 2 (the CPU set) + 2 × 32 = 198, so 197 bytes is one short.
  test::Bytes regions_cut(whole.begin(), whole.begin() + 132 + 2 + 63);
  // One byte short of the 132-byte fixed part.
  test::Bytes fixed_cut(whole.begin(), whole.begin() + 131);
  // A count that would wrap 32-bit arithmetic must still be caught.
  test::Bytes huge_count(whole.begin(), whole.begin() + 132);
  // Bytes 52 to 55 hold the memory-region count; all 0xff reads 4294967295, and 132 + 2 +
  // 4294967295 × 32 = 137438953574 must be reported, not a wrapped 32-bit value.
  huge_count[52] = huge_count[53] = huge_count[54] = huge_count[55] = 0xff;

  const std::pair<test::Bytes, std::string> cases[] = {
      {fixed_cut, "file is 131 bytes, shorter than its 132-byte fixed part"},
      {{}, "file is 0 bytes, shorter than its 132-byte fixed part"},
      {regions_cut, "file is 197 bytes, but its 2 memory regions end at byte 198"},
      {huge_count, "file is 132 bytes, but its 4294967295 memory regions end at byte 137438953574"},
  };
  // Each refusal must carry failure status, go to standard output and have its exact text.
  for (const auto& [bytes, reason] : cases) {
    ExitRequest r = refusal(bytes);
    EXPECT_EQ(r.status, kExitFailure);
    EXPECT_EQ(r.stream, ExitRequest::Stream::Out);
    EXPECT_EQ(r.text, "domain configuration " + path_ + " refused: " + reason + "\n");
  }
}

// A missing file fails in the read step with the OS error text, before any parsing.
TEST(DomainConfigReadTest, MissingFileEndsWithReadFailureLine) {
  try {
    DomainConfig::new_("/nonexistent-dir/cfg");
    ADD_FAILURE() << "accepted";
  } catch (const ExitRequest& e) {
    EXPECT_EQ(e.status, kExitFailure);
    EXPECT_EQ(e.text, "read file /nonexistent-dir/cfg fail No such file or directory (os error 2)\n");
  }
}

}  // namespace
}  // namespace tarvex
