/*
 * Parses a domain configuration file, read earlier into a FileSnapshot, into a DomainConfig, and
 * vets its 32-byte name field. from() first requires the whole fixed part, copies its fields
 * through read_domain_fields, then takes the memory-region table from config::memory_regions,
 * refusing the file when either is cut short. The name check is kept apart: checked_name runs it
 * on a parsed config, and check_config_name runs it on the raw snapshot bytes before anything is
 * sent.
 */
#include "cli/src/domain_config.h"

#include <optional>
#include <span>
#include <vector>

#include "cli/src/utils.h"
#include "daemon/src/lib/config_layout.h"
#include "daemon/src/lib/domain_name_rules.h"
#include "daemon/src/lib/exit_request.h"
#include "daemon/src/lib/file_read.h"
#include "daemon/src/lib/utf8.h"

namespace tarvex {
namespace {

// Every size refusal ends the command with this one line; [[noreturn]] lets callers go on without
// a return after it.
[[noreturn]] void refuse(const std::string& path, const std::string& reason) {
  fail("domain configuration " + path + " refused: " + reason + "\n");
}

// The whole field must be text (messages carry all 32 bytes), and the name
// in it must meet the registry's rules.
void check_name_field(std::span<const uint8_t> field, const std::string& path) {
  // The text covers all 32 bytes, trailing zeros included, so the reported byte is an index into
  // the whole name field.
  const std::string text(field.begin(), field.end());
  if (auto bad = first_invalid_utf8(text)) {
    fatal("invalid: the name in " + path + " is not valid UTF-8 (byte " + std::to_string(*bad) +
          " of the name field)");
  }
  if (const std::optional<NameProblem> problem = check_domain_name(field))
    fatal("invalid: the name in " + path + " " + describe(*problem, field.size()));
}

}  // namespace

// Both entry points go through from(), so a fresh read and an earlier one are parsed the same way.
DomainConfig DomainConfig::new_(const std::string& path) { return from(FileSnapshot::take(path)); }

DomainConfig DomainConfig::from(const FileSnapshot& snapshot) {
  using namespace config;
  const std::string& path = snapshot.path;
  std::span<const uint8_t> file(snapshot.show_or_fail().data);
  // read_domain_fields reads the fixed part unchecked, so a 131-byte file must be refused here
  // first.
  if (file.size() < kDomainFixedSize) {
    refuse(path, "file is " + std::to_string(file.size()) + " bytes, shorter than its " +
                     std::to_string(kDomainFixedSize) + "-byte fixed part");
  }

  DomainConfig cfg;
  // Only the base part is assigned, which leaves memory_regions for the table read below.
  static_cast<DomainFields&>(cfg) = read_domain_fields(file);
  auto regions = config::memory_regions(file);
  // No value means the file ends before the table its counts announce; the reported end comes from
  // the counts, not the file.
  if (!regions) {
    refuse(path, "file is " + std::to_string(file.size()) + " bytes, but its " +
                     std::to_string(cfg.memory_region_count) + " memory regions end at byte " +
                     std::to_string(memory_regions_end(cfg)));
  }
  cfg.memory_regions = std::move(*regions);
  return cfg;
}

std::string DomainConfig::checked_name(const std::string& path) const {
  check_name_field(name, path);
  return name_text();
}

// Reads snapshot.buf directly instead of show_or_fail, so nothing is printed here and a read error
// never ends the command at this step.
void check_config_name(const FileSnapshot& snapshot) {
  const std::span<const uint8_t> file(snapshot.buf.data);
  if (!snapshot.error.ok() || file.size() < config::kNameOffset + config::kNameLen) return;
  check_name_field(file.subspan(config::kNameOffset, config::kNameLen), snapshot.path);
}

}  // namespace tarvex
