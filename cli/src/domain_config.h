// The tool's parsed view of a domain configuration file: the 132-byte fixed
// part and the memory-region table.
#ifndef TARVEX_CLI_DOMAIN_CONFIG_H_
#define TARVEX_CLI_DOMAIN_CONFIG_H_

#include <cstdint>
#include <string>
#include <vector>

#include "cli/src/utils.h"
#include "daemon/src/lib/config_fields.h"

namespace tarvex {

using tarvex_memory = config::MemoryRegion;

// The fixed part's fields (config::DomainFields) and the memory regions.
struct DomainConfig : config::DomainFields {
  std::vector<tarvex_memory> memory_regions;

  // DomainConfig::new: reads `path` (printing its length line). A file that
  // cannot be read, is shorter than the fixed part or than the memory-region
  // table its counts announce ends the command with one line naming the
  // file and the reason (status 1). ("new" is reserved in C++.)
  static DomainConfig new_(const std::string& path);
  // The same from a file read earlier: prints its length line again and
  // reads the bytes that were read then.
  static DomainConfig from(const FileSnapshot& file);

  // The 32-byte name field as text, zero bytes included.
  std::string name_text() const { return std::string(name.begin(), name.end()); }

  // name_text(), which messages carry as a domain name. A field that is not
  // valid UTF-8, or whose name breaks the rules of domain_name_rules.h, is a
  // fatal stop ("invalid: the name in <path> ...") naming `path`, the file
  // the configuration came from.
  std::string checked_name(const std::string& path) const;
};

// checked_name's refusal for the configuration `file`, made before anything
// is sent. A file that could not be read or is too short to hold the name
// field passes here; the steps that use it later report that.
void check_config_name(const FileSnapshot& file);

}  // namespace tarvex

#endif  // TARVEX_CLI_DOMAIN_CONFIG_H_
