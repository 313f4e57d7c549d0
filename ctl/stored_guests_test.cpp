/*
 * Tests the stored-guests reader on a real temporary directory holding every kind of entry: a
 * valid guest, a misnamed copy, unparsable JSON, a directory, a FIFO, symbolic links, a name the
 * name rule refuses, and files that are no guests. The fixture builds that directory in SetUp. The
 * first test walks the whole listing and checks each broken entry's reason. The second looks
 * guests up one at a time, including names that must find nothing.
 */
#include "ctl/stored_guests.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <string>

#include "tests/support/temp_dir.h"

namespace tarvex::ctl {
namespace {

// A complete valid definition whose inner "name" is `name`, so a file can be given a name that
// disagrees with the name inside it.
std::string definition(const std::string& name) {
  return "{\"name\": \"" + name +
         "\", \"system\": \"s.cfg\", \"domain\": \"d.cfg\", \"image\": {\"bin\": \"b\", \"vaddr\": \"0x1\"}, "
         "\"autostart\": true}\n";
}

// A definitions directory holding one of every kind of entry an operator
// or an accident can leave there.
class StoredGuests : public ::testing::Test {
 protected:
  void SetUp() override {
    put("guest0.json", definition("guest0"));
    put("guest9.json", definition("guest0"));  // copied, not yet edited
    put("garbage.json", "{\"name\": ");
    // "web.json.json" makes the guest name "web.json", which the name rule refuses, so it is
    // listed as broken rather than passed over.
    put("web.json.json", definition("web.json"));
    std::filesystem::create_directory(dir_.file("dir.json"));
    // Opening a FIFO for reading would wait for a writer, so the reader has to refuse it by its
    // kind before any open.
    ASSERT_EQ(::mkfifo(dir_.file("fifo.json").c_str(), 0600), 0);
    // Both links are broken whatever they point at, even the one to a valid guest, since entries
    // are judged without following links.
    std::filesystem::create_symlink("/dev/zero", dir_.file("zero.json"));
    std::filesystem::create_symlink("guest0.json", dir_.file("alias.json"));
    // Not guests: passed over.
    put(".hidden.json", definition("hidden"));
    // Passed over for its leading '.', and it also has nothing before the suffix.
    put(".json", definition("x"));
    put("notes.txt", "notes");
    put("guest0.json~", definition("guest0"));
  }

  void put(const std::string& file, const std::string& text) { std::ofstream(dir_.file(file)) << text; }

  test::TempDir dir_{"ctlguests"};
};

TEST_F(StoredGuests, EveryEntryIsAValidGuestOrBrokenWithItsReason) {
  std::map<std::string, std::string> broken;
  std::vector<std::string> names;
  for (const StoredGuest& g : read_stored_guests(dir_.path())) {
    names.push_back(g.name);
    // For each entry, exactly one of def and broken is set.
    EXPECT_NE(g.def.has_value(), !g.broken.empty()) << g.name;
    if (!g.broken.empty()) broken[g.name] = g.broken;
  }
  // Sorted by name, without the four entries that are no guests.
  EXPECT_EQ(names, (std::vector<std::string>{"alias", "dir", "fifo", "garbage", "guest0", "guest9", "web.json",
                                             "zero"}));
  const std::string at = dir_.path() + "/";
  EXPECT_EQ(broken["guest9"], at + "guest9.json: the \"name\" inside is \"guest0\", but the file makes it the guest "
                                   "\"guest9\"; edit the name inside or rename the file to guest0.json");
  const std::map<std::string, std::string> reasons = {
      {"alias", "alias.json: is a symbolic link"},  {"zero", "zero.json: is a symbolic link"},
      {"dir", "dir.json: is a directory"},          {"fifo", "fifo.json: is a FIFO"},
      {"garbage", "garbage.json: not valid JSON"},  {"web.json", "web.json.json: the file's name does not make a "
                                                                 "guest name: \"web.json\" ends in .json"},
  };
  // Each reason is checked only as a prefix (rfind at position 0), so the detail that follows it
  // may vary.
  for (const auto& [name, reason] : reasons)
    EXPECT_EQ(broken[name].rfind(at + reason, 0), 0u) << name << ": " << broken[name];
  // The one broken entry beyond the table is guest9, whose reason is checked in full above.
  EXPECT_EQ(broken.size(), reasons.size() + 1);
}

TEST_F(StoredGuests, OneGuestIsItsFileOnly) {
  const auto guest0 = read_stored_guest(dir_.path(), "guest0");
  ASSERT_TRUE(guest0 && guest0->def);
  EXPECT_TRUE(guest0->def->autostart);
  // A relative "system" path comes back joined to the definitions directory.
  EXPECT_EQ(guest0->def->system, dir_.path() + "/s.cfg");

  const auto guest9 = read_stored_guest(dir_.path(), "guest9");
  ASSERT_TRUE(guest9.has_value());
  EXPECT_FALSE(guest9->def.has_value());
  EXPECT_NE(guest9->broken.find("\"guest0\""), std::string::npos);
  const auto fifo = read_stored_guest(dir_.path(), "fifo");
  ASSERT_TRUE(fifo.has_value());
  EXPECT_NE(fifo->broken.find("is a FIFO"), std::string::npos);

  // A listed entry is found by its listed name, even one no guest may have.
  const auto web = read_stored_guest(dir_.path(), "web.json");
  ASSERT_TRUE(web.has_value());
  EXPECT_NE(web->broken.find("ends in .json"), std::string::npos);

  // Names that are no stored guest, or would reach outside the directory.
  for (const std::string name : {"guest1", "../ctlguests", ".hidden", ""})
    EXPECT_FALSE(read_stored_guest(dir_.path(), name).has_value()) << name;
  // A missing directory gives an empty list, not an error.
  EXPECT_TRUE(read_stored_guests(dir_.file("missing")).empty());
}

}  // namespace
}  // namespace tarvex::ctl
