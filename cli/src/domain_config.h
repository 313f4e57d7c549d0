// The tool's parsed view of a domain configuration file: the 132-byte fixed
// part and the memory-region table.
#ifndef TARVEX_CLI_DOMAIN_CONFIG_H_
#define TARVEX_CLI_DOMAIN_CONFIG_H_

#include <array>
#include <cstdint>
#include <string>
#include <vector>

namespace tarvex {

struct tarvex_memory {
  uint64_t host_start;
  uint64_t guest_start;
  uint64_t size;
  uint64_t flags;
};

struct DomainConfig {
  std::array<uint8_t, 6> signature;
  uint16_t reserved_u16;
  std::array<uint8_t, 32> name;
  uint32_t id;
  uint32_t flags;
  uint32_t cpu_set_size;
  uint32_t memory_region_count;
  std::array<uint32_t, 6> table_counts;  // tables 3..8, in file order
  uint32_t reserved_u32;
  uint64_t loader_address;
  std::array<uint8_t, 40> tail;
  std::vector<tarvex_memory> memory_regions;

  // DomainConfig::new: reads `path` (printing its length line). A file that
  // cannot be read, is shorter than the fixed part or than the memory-region
  // table its counts announce ends the command with one line naming the
  // file and the reason (status 1). ("new" is reserved in C++.)
  static DomainConfig new_(const std::string& path);

  // The 32-byte name field as text, zero bytes included.
  std::string name_text() const { return std::string(name.begin(), name.end()); }

  // name_text(), which messages carry as a domain name. A field that is not
  // valid UTF-8, or whose name breaks the rules of domain_name_rules.h, is a
  // fatal stop ("invalid: the name in <path> ...") naming `path`, the file
  // the configuration came from.
  std::string checked_name(const std::string& path) const;
};

// checked_name's refusal for the configuration file at `path`, made before
// anything is sent: reads the file without printing. A file that cannot be
// read or is too short to hold the name field passes here; the steps that
// read it later report that.
void check_config_name(const std::string& path);

}  // namespace tarvex

#endif  // TARVEX_CLI_DOMAIN_CONFIG_H_
