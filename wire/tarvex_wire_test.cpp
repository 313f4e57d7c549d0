// The wire header against docs/driver-model.md, which states the request
// numbers and the argument records the toolset relies on: a value wrong in
// either, or a request or field one names and the other lacks, fails here.
#include <gtest/gtest.h>

#include <map>
#include <regex>
#include <string>

#include "tests/support/process.h"
#include "wire/tarvex_wire.h"

namespace {

using Table = std::map<std::string, unsigned long>;

// Reads the driver-model document from the source tree; each test reads its own copy.
std::string document() { return tarvex::test::read_text_file(tarvex::test::source_path("docs/driver-model.md")); }

// The text of the interface table's row named `name`.
std::string row(const std::string& doc, const std::string& name) {
  std::smatch m;
  // Matches a row "| name |" at the start of a line and captures the rest of that line; the first
  // such row wins, and an absent row gives an empty string.
  std::regex pattern("\\n\\| " + name + " \\|([^\\n]*)");
  if (!std::regex_search(doc, m, pattern)) return "";
  return m[1];
}

// Collects every match of pattern into a map from capture group key (0 is the whole match) to
// capture group value, parsed in base; a repeated key keeps its last value.
Table matches(const std::string& text, const std::string& pattern, int key, int value, int base) {
  Table found;
  std::regex re(pattern);
  for (auto it = std::sregex_iterator(text.begin(), text.end(), re); it != std::sregex_iterator(); ++it)
    found[(*it)[key]] = std::stoul((*it)[value], nullptr, base);
  return found;
}

TEST(WireTest, RequestNumbersAreTheDocumentedOnes) {
  std::string doc = document();
  // "`0x40106B00` enable, `0x00006B01` disable, ..." and the debug request
  // of its own sentence.
  Table documented = matches(row(doc, "requests"), "`0x([0-9A-Fa-f]+)` ([A-Za-z ]*[A-Za-z])", 2, 1, 16);
  // This searches the whole document and keys each hit by its full match text, so the size check
  // below counts distinct mentions.
  Table debug = matches(doc, "debug request `0x([0-9A-Fa-f]+)`", 0, 1, 16);
  ASSERT_EQ(debug.size(), 1u) << "the document names the debug request once";
  documented["debug"] = debug.begin()->second;
  const Table header = {
      {"enable", TARVEX_REQ_ENABLE},
      {"disable", TARVEX_REQ_DISABLE},
      {"memory map", TARVEX_REQ_MEM_MAP},
      {"memory unmap", TARVEX_REQ_MEM_UNMAP},
      {"create", TARVEX_REQ_CREATE},
      {"load", TARVEX_REQ_LOAD},
      {"start", TARVEX_REQ_START},
      {"destroy", TARVEX_REQ_DESTROY},
      {"read CPU info", TARVEX_REQ_READ_CPU_INFO},
      {"PCI add", TARVEX_REQ_PCI_ADD},
      {"PCI remove", TARVEX_REQ_PCI_REMOVE},
      {"get info", TARVEX_REQ_GET_INFO},
      {"debug", TARVEX_REQ_DEBUG},
  };
  // Map equality fails on a request missing from either side as well as on a differing number.
  EXPECT_EQ(documented, header);
  // Bits 8 to 15 hold the type, 0x6B, which is 'k' in ASCII.
  for (const auto& [name, cmd] : header)
    EXPECT_EQ(cmd & 0xFF00u, 0x6B00u) << name << ": type letter k";
}

TEST(WireTest, RecordLayoutsAreTheDocumentedOnes) {
  std::string records = row(document(), "argument records");
  ASSERT_FALSE(records.empty());
  // "`DomainIdInfo` (8)" and "the 576-byte `DomainRecord`".
  Table sizes = matches(records, "`(\\w+)` \\((\\d+)[):]", 1, 2, 10);
  // Here the size comes before the name, so the groups are swapped; in the pattern above, ')' or
  // ':' ends a size that is given alone or followed by more text.
  Table record = matches(records, "(\\d+)-byte `(DomainRecord)`", 2, 1, 10);
  // insert keeps any existing key, so a DomainRecord size already found by the first pattern is
  // not replaced.
  sizes.insert(record.begin(), record.end());
  EXPECT_EQ(sizes, (Table{
                       {"DomainIdInfo", TARVEX_ID_INFO_SIZE},
                       {"DomainCreateInfo", TARVEX_CREATE_INFO_SIZE},
                       {"DomainLoadInfo", TARVEX_LOAD_INFO_SIZE},
                       {"ImageDesc", TARVEX_IMAGE_DESC_SIZE},
                       {"DomainDestroyInfo", TARVEX_DESTROY_INFO_SIZE},
                       {"EnableInfo", TARVEX_ENABLE_INFO_SIZE},
                       {"MemoryRegion", TARVEX_REGION_ENTRY_SIZE},
                       {"DomainRecord", TARVEX_RECORD_SIZE},
                   }));
  // "(id at 0, name at 8, `cpu_set` at 40, ...)" after the record's name.
  std::string fields = records.substr(records.find("`DomainRecord` ("));
  // Cuts at the first ')', leaving the record's name and its list of "field at offset" pairs.
  fields = fields.substr(0, fields.find(')'));
  // The name class has no comma or '(', so each match starts after the previous ", ", and the
  // record's own name never matches; backticks stay part of the key.
  EXPECT_EQ(matches(fields, "([A-Za-z`][A-Za-z_` ]*[A-Za-z_`]) at (\\d+)", 1, 2, 10),
            (Table{
                {"id", TARVEX_RECORD_ID},
                {"name", TARVEX_RECORD_NAME},
                {"`cpu_set`", TARVEX_RECORD_CPU_SET},
                {"region count", TARVEX_RECORD_REGION_COUNT},
                {"PCI count", TARVEX_RECORD_PCI_COUNT},
                {"region table address", TARVEX_RECORD_REGIONS},
                {"PCI table address", TARVEX_RECORD_PCI_DEVICES},
            }));
  // Adjacency: name spans offsets 8 to 40, exactly its 32 bytes, and cpu_set spans 40 to 552,
  // exactly 512.
  EXPECT_EQ(TARVEX_RECORD_CPU_SET - TARVEX_RECORD_NAME, TARVEX_RECORD_NAME_SIZE);
  EXPECT_EQ(TARVEX_RECORD_REGION_COUNT - TARVEX_RECORD_CPU_SET, TARVEX_CPU_SET_SIZE);
}

}  // namespace
