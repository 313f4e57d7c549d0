#include "cli/src/domain_config.h"

#include <span>

#include "cli/src/utils.h"
#include "daemon/src/lib/exit_request.h"
#include "daemon/src/lib/utf8.h"

namespace tarvex {
namespace {

[[noreturn]] void refuse(const std::string& path, const std::string& reason) {
  fail("domain configuration " + path + " refused: " + reason + "\n");
}

}  // namespace

DomainConfig DomainConfig::new_(const std::string& path) {
  using namespace config;
  const FileBuf buf = read_file_or_fail(path);
  std::span<const uint8_t> file(buf.data);
  if (file.size() < kDomainFixedSize) {
    refuse(path, "file is " + std::to_string(file.size()) + " bytes, shorter than its " +
                     std::to_string(kDomainFixedSize) + "-byte fixed part");
  }

  DomainConfig cfg;
  static_cast<DomainFields&>(cfg) = read_domain_fields(file);
  auto regions = config::memory_regions(file);
  if (!regions) {
    refuse(path, "file is " + std::to_string(file.size()) + " bytes, but its " +
                     std::to_string(cfg.memory_region_count) + " memory regions end at byte " +
                     std::to_string(memory_regions_end(cfg)));
  }
  cfg.memory_regions = std::move(*regions);
  return cfg;
}

std::string DomainConfig::utf8_name(const std::string& path) const {
  std::string text = name_text();
  if (auto bad = first_invalid_utf8(text)) {
    fatal("invalid: the name in " + path + " is not valid UTF-8 (byte " + std::to_string(*bad) +
          " of the name field)");
  }
  return text;
}

}  // namespace tarvex
