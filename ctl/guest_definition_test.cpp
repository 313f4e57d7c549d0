#include "ctl/guest_definition.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "tests/support/temp_dir.h"

namespace tarvex::ctl {
namespace {

// The one rule for guest names: a domain name that fits the configuration
// field with its terminating zero byte, and a file name of its own.
TEST(GuestName, AcceptsPlainNamesAndRefusesWhatCannotBeItsFile) {
  for (const std::string& name : {std::string("guest0"), std::string("web server"), std::string("caf\xc3\xa9"),
                                  std::string("a.b"), std::string(31, 'n')})
    EXPECT_EQ(name_problem(name), std::nullopt) << name;
  struct Case {
    std::string name;
    std::string problem;  // a part of the refusal
  };
  const Case cases[] = {
      {"", "is empty"},
      {"a/b", "holds a '/'"},
      {"../guest0", "holds a '/'"},
      {".hidden", "starts with '.'"},
      {"web.json", "ends in .json"},
      {std::string(32, 'n'), "is 32 bytes long; a guest name has at most 31"},
      {std::string(33, 'n'), "is 33 bytes long"},
      {std::string("a\0b", 3), "holds a NUL byte"},
      {"a\x1b[2J", "control character"},
      {"tab\there", "control character"},
      {"vm\xff", "not valid UTF-8"},
  };
  for (const Case& c : cases) {
    const auto problem = name_problem(c.name);
    ASSERT_TRUE(problem.has_value()) << c.name;
    EXPECT_NE(problem->find(c.problem), std::string::npos) << c.name << ": " << *problem;
  }
}

constexpr char kDefinition[] =
    R"({"name": "guest0", "system": "s.cfg", "domain": "/srv/d.cfg", "image": {"bin": "b.bin", "vaddr": "0x1"}})";

// "state" is read for apply and never written to the stored form, where
// the board, not the file, says whether the guest runs.
TEST(GuestDefinitionState, ReadDefaultRunningAndNotStored) {
  const std::string base = R"({"name": "g", "system": "/s", "domain": "/d", "image": {"bin": "/b", "vaddr": "0x1"})";
  auto plain = parse_definition(base + "}", "f.json", "/");
  ASSERT_TRUE(plain);
  EXPECT_EQ(plain->state, GuestState::Running);
  auto stopped = parse_definition(base + R"(, "state": "stopped"})", "f.json", "/");
  ASSERT_TRUE(stopped);
  EXPECT_EQ(stopped->state, GuestState::Stopped);
  EXPECT_EQ(definition_json(*stopped), definition_json(*plain));
  EXPECT_TRUE(same_guest(*stopped, *plain));
  for (const char* bad : {R"("off")", "false", R"("Running")"}) {
    auto refused = parse_definition(base + R"(, "state": )" + bad + "}", "f.json", "/");
    ASSERT_FALSE(refused) << bad;
    EXPECT_EQ(refused.error().message, R"(f.json: "state" must be "running" or "stopped")");
  }
}

// A file the operator names is read through links, but only when it ends
// at a regular file of at most 1 MiB; a FIFO is refused without waiting
// for a writer.
TEST(GuestDefinitionFile, ReadsOnlyRegularFilesOfBoundedSize) {
  test::TempDir dir("ctldef");
  std::ofstream(dir.file("g.json")) << kDefinition;
  std::filesystem::create_symlink(dir.file("g.json"), dir.file("link.json"));
  auto def = read_definition_file(dir.file("link.json"));
  ASSERT_TRUE(def.ok()) << def.error().message;
  EXPECT_EQ(def->system, dir.path() + "/s.cfg");
  EXPECT_EQ(def->domain, "/srv/d.cfg");

  std::string padded = kDefinition;
  padded.resize(1048576, ' ');  // exactly the limit: still read
  std::ofstream(dir.file("full.json")) << padded;
  EXPECT_TRUE(read_definition_file(dir.file("full.json")).ok());
  std::ofstream(dir.file("over.json")) << padded << ' ';
  ASSERT_EQ(::mkfifo(dir.file("fifo.json").c_str(), 0600), 0);

  struct Case {
    std::string file;
    std::string reason;
  };
  std::vector<Case> cases = {
      {"over.json", "is larger than 1048576 bytes"},
      {"fifo.json", "is a FIFO"},
      {"none.json", "cannot be read: "},
      {"", "is a directory"},
  };
  // The device node of /dev/zero, made here so that no real /dev path is
  // used; a root without the right to make nodes skips the case.
  if (::mknod(dir.file("zero.json").c_str(), S_IFCHR | 0600, makedev(1, 5)) == 0)
    cases.push_back({"zero.json", "is a device"});
  for (const Case& c : cases) {
    const std::string path = c.file.empty() ? dir.path() : dir.file(c.file);
    auto refused = read_definition_file(path);
    ASSERT_FALSE(refused.ok()) << path;
    EXPECT_EQ(refused.error().message.rfind(path + ": ", 0), 0u) << refused.error().message;
    EXPECT_NE(refused.error().message.find(c.reason), std::string::npos) << refused.error().message;
  }
}

}  // namespace
}  // namespace tarvex::ctl
