/*
 * Checks config_from_description three ways: against a samples builder that writes the format from
 * literal offsets, against documents that json_document prints for the same files, and against the
 * exact refusal messages and quantity forms. Every case compares whole byte vectors or whole
 * message text, so a change to field order, defaults or wording shows up here.
 */
#include "tools/config/description_writer.h"

#include <gtest/gtest.h>

#include "tests/support/samples.h"
#include "tools/config/config_view.h"
#include "tools/config/json_printer.h"

namespace tarvex::configtool {
namespace {

using Json = nlohmann::json;

// A refusal fails the current test with its message and yields empty bytes, so the comparison that
// follows fails as well.
test::Bytes written(const Json& description) {
  auto result = config_from_description(description);
  if (auto* error = std::get_if<DescriptionError>(&result)) {
    ADD_FAILURE() << error->text;
    return {};
  }
  return std::get<std::vector<uint8_t>>(result);
}

// Returns the error text, or "accepted" when bytes were written, so one string comparison covers
// both outcomes.
std::string refusal(const Json& description) {
  auto result = config_from_description(description);
  if (auto* error = std::get_if<DescriptionError>(&result)) return error->text;
  return "accepted";
}

// Hex of the test samples' pass-through pattern (seed + 7 i per byte).
std::string pattern_hex(std::size_t from, std::size_t count, uint8_t seed) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  for (std::size_t i = from; i < from + count; ++i) {
    // Byte i of the pattern is seed + 7i modulo 256: with seed 0x30, bytes 0 and 1 are 0x30 and
    // 0x37, which gives "3037".
    const auto b = static_cast<uint8_t>(seed + i * 7);
    out += kDigits[b >> 4];
    out += kDigits[b & 0xF];
  }
  return out;
}

// Entries of a pattern table, as the description lists them.
Json pattern_entries(std::size_t count, std::size_t size, uint8_t seed) {
  Json entries = Json::array();
  // Entry i starts at byte i * size, so consecutive entries carry one pattern across the whole
  // table instead of each starting it again.
  for (std::size_t i = 0; i < count; ++i) entries.push_back(pattern_hex(i * size, size, seed));
  return entries;
}

// Every field and table the format has, against the samples builder, which
// writes the format from literal offsets.
TEST(DescriptionWriterTest, DomainBytesMatchTheFormat) {
  test::DomainOptions o;
  o.name = "vm-one";
  o.id = 9;
  o.flags = 0x80000001;
  // Matches the description's cpus [0, 9] with cpu_set_size 4: bit 0 of byte 0 and bit 1 of byte
  // 1, padded to four bytes.
  o.cpu_set = {0x01, 0x02, 0, 0};
  o.regions = {{0x90000000, 0x30000000, 0x10000, 0x0B}, {0x98000000, 0x48000000, 0x10000000, 0x0F}};
  o.table3_count = 1;
  o.table4_count = 2;
  o.table5_count = 3;
  o.pci_device_count = 2;
  o.table7_count = 1;
  o.table8_count = 2;
  o.loader_address = 0x30000000;

  // Numbers appear here in each accepted form: "64 KiB" is 0x10000, "256 MiB" is 0x10000000, and
  // "0xb" and 15 are the region flags 0x0B and 0x0F.
  const Json description = {
      {"kind", "domain"},
      {"name", "vm-one"},
      {"id", 9},
      {"flags", "0x80000001"},
      {"cpus", {0, 9}},
      {"cpu_set_size", 4},
      {"loader_address", "0x30000000"},
      {"memory_regions",
       {{{"host_start", "0x90000000"}, {"guest_start", "0x30000000"}, {"size", "64 KiB"}, {"flags", "0xb"}},
        {{"host_start", "0x98000000"}, {"guest_start", "0x48000000"}, {"size", "256 MiB"}, {"flags", 15}}}},
      {"table3", pattern_entries(1, 12, 0x30)},
      {"table4", pattern_entries(2, 32, 0x40)},
      {"table5", pattern_entries(3, 4, 0x50)},
      {"pci_devices", pattern_entries(2, 86, 0x60)},
      {"table7", pattern_entries(1, 8, 0x70)},
      {"table8", pattern_entries(2, 4, 0x80)},
  };
  EXPECT_EQ(written(description), test::domain_config(o));
}

TEST(DescriptionWriterTest, SystemBytesMatchTheFormat) {
  test::SystemOptions o;
  o.hypervisor_memory_size = 0x400000;
  Json reserved36;
  {
    std::string hex;
    static constexpr char kDigits[] = "0123456789abcdef";
    // Byte i of the run from 36 to 395 gets i modulo 256, so the values wrap after 255 and a
    // shifted or shortened run cannot compare equal.
    for (std::size_t i = 36; i < 396; ++i) {
      hex += kDigits[(i & 0xFF) >> 4];
      hex += kDigits[i & 0xF];
    }
    reserved36 = hex;
  }
  // Eight CPUs fill one bitmap byte. Signature and revision are left out, so the writer's defaults
  // must equal what the builder writes.
  const Json description = {
      {"kind", "system"},
      {"hypervisor_memory_size", "4 MiB"},
      {"reserved_36", reserved36},
      {"root_domain",
       {{"name", "root"},
        {"cpus", {0, 1, 2, 3, 4, 5, 6, 7}},
        {"memory_regions",
         Json::array({{{"host_start", 0}, {"guest_start", 0}, {"size", "1 GiB"}, {"flags", 15}}})}}},
  };
  EXPECT_EQ(written(description), test::system_config(o));
}

// What show --format json prints describes the very same bytes, the
// fields nothing reads and a name that is not text included.
TEST(DescriptionWriterTest, PrintedDocumentsDescribeTheirFile) {
  test::DomainOptions d;
  d.table3_count = 2;
  d.pci_device_count = 1;
  test::Bytes domain = test::domain_config(d);
  domain[6] = 0x34;              // the u16 nobody reads
  domain[8 + 5] = 0xFF;          // a name that is not UTF-8
  domain[100] = 0x77;            // the unread tail
  domain.push_back(0xAA);        // a byte after the last table
  test::SystemOptions s;
  s.revision = 12;
  s.root.table8_count = 3;
  test::Bytes system = test::system_config(s);
  system[10] = 0x01;             // the unread run at 8
  system.push_back(0xBB);        // a byte after the root domain's tables

  // The two altered files and the two default samples are each printed, read back and written
  // again, and must come out byte for byte.
  for (const test::Bytes& file : {domain, system, test::domain_config(), test::system_config()}) {
    auto view = read_view(file);
    ASSERT_TRUE(std::holds_alternative<ConfigView>(view));
    // The printed text is parsed again, so the writer sees numbers and strings as a file on disk
    // would hold them, not the printer's in-memory values.
    const Json doc = Json::parse(json_document(std::get<ConfigView>(view)).dump());
    EXPECT_EQ(written(doc), file) << doc.dump();
  }
}

TEST(DescriptionWriterTest, Refusals) {
  const struct {
    Json description;
    std::string text;
  } cases[] = {
      {Json::array(), "the description must be a JSON object"},
      {{{"kind", "firmware"}}, "\"kind\" must be \"system\" or \"domain\""},
      {{{"kind", "domain"}, {"nmae", "x"}}, "unknown key \"nmae\""},
      {{{"kind", "domain"}, {"name", std::string(33, 'a')}}, "\"name\" has 33 bytes, at most 32 fit"},
      {{{"kind", "domain"}, {"name", "a"}, {"name_hex", "00"}}, "give \"name\" or \"name_hex\", not both"},
      {{{"kind", "domain"}, {"name_hex", "00"}}, "\"name_hex\" must have 32 bytes"},
      {{{"kind", "domain"}, {"id", -1}}, "\"id\" is not a number: -1"},
      {{{"kind", "domain"}, {"id", "0x100000000"}}, "\"id\" is 4294967296, more than its field holds"},
      {{{"kind", "domain"}, {"loader_address", "0x1 GiB"}}, ""},
      {{{"kind", "domain"}, {"loader_address", "12 XiB"}}, "\"loader_address\" is not a number: \"12 XiB\""},
      {{{"kind", "domain"}, {"cpus", Json::array({1, "x"})}}, "\"cpus\" holds \"x\", not a CPU number"},
      {{{"kind", "domain"}, {"cpus", Json::array({9})}, {"cpu_set_size", 1}}, "\"cpu_set_size\" 1 is too small for CPU 15"},
      {{{"kind", "domain"}, {"table3", Json::array({"00"})}}, "an entry of \"table3\" must have 12 bytes"},
      {{{"kind", "domain"}, {"memory_regions", Json::array({{{"size", 1}, {"sise", 2}}})}},
       "unknown key \"sise\" in a memory region"},
      {{{"kind", "system"}}, "a system description needs \"root_domain\""},
      {{{"kind", "system"}, {"root_domain", Json::object({{"x", 1}})}}, "unknown key \"x\" in \"root_domain\""},
  };
  for (const auto& c : cases) {
    // An empty expected text marks a case that must be accepted: "0x1 GiB" is 2^30, a valid loader
    // address.
    if (c.text.empty()) {
      EXPECT_EQ(refusal(c.description), "accepted") << c.description.dump();
    } else {
      EXPECT_EQ(refusal(c.description), c.text) << c.description.dump();
    }
  }
}

TEST(DescriptionWriterTest, Quantities) {
  const struct {
    Json value;
    std::optional<uint64_t> n;
  } cases[] = {
      {0, 0},
      {"4096", 4096},
      {"0x1000", 0x1000},
      {"0xFFFFFFFFFFFFFFFF", UINT64_MAX},
      {"0x10000000000000000", std::nullopt},
      {"18446744073709551616", std::nullopt},
      {"256 MiB", 256u << 20},
      {"1GiB", 1u << 30},
      {"16777216 TiB", std::nullopt},  // 2^64
      {"", std::nullopt},
      {"0x", std::nullopt},
      {" MiB", std::nullopt},
      {-1, std::nullopt},
      {1.5, std::nullopt},
      {true, std::nullopt},
  };
  // Every string form goes through the same unit and digit checks. " MiB" loses its unit and
  // spaces and has no digits left. "0x10000000000000000" has a 17th hex digit that overflows.
  for (const auto& c : cases) EXPECT_EQ(parse_quantity(c.value), c.n) << c.value.dump();
}

}  // namespace
}  // namespace tarvex::configtool
