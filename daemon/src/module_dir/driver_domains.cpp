#include "daemon/src/module_dir/driver_domains.h"

#include <dirent.h>

#include <algorithm>
#include <charconv>
#include <memory>

#include "daemon/src/lib/file_read.h"
#include "daemon/src/lib/fixed_paths.h"

namespace tarvex {
namespace {

std::optional<uint32_t> id_of(const std::string& entry) {
  uint32_t id = 0;
  auto [end, ec] = std::from_chars(entry.data(), entry.data() + entry.size(), id);
  if (ec != std::errc() || end != entry.data() + entry.size() || entry != std::to_string(id))
    return std::nullopt;
  return id;
}

std::string attribute(uint32_t id, const char* name) {
  const std::string path = std::string(DOMAINS_SYSFS_DIR) + std::to_string(id) + "/" + name;
  const std::optional<std::vector<uint8_t>> bytes = read_whole_file(path);
  if (!bytes) return {};
  std::string text(bytes->begin(), bytes->end());
  while (!text.empty() && (text.back() == '\n' || text.back() == '\0')) text.pop_back();
  return text;
}

}  // namespace

std::optional<std::vector<DriverDomain>> list_driver_domains() {
  std::unique_ptr<DIR, int (*)(DIR*)> dir(::opendir(DOMAINS_SYSFS_DIR), ::closedir);
  if (!dir) return std::nullopt;
  std::vector<DriverDomain> domains;
  while (const dirent* entry = ::readdir(dir.get())) {
    if (auto id = id_of(entry->d_name))
      domains.push_back({*id, attribute(*id, "name"), attribute(*id, "state")});
  }
  std::sort(domains.begin(), domains.end(),
            [](const DriverDomain& a, const DriverDomain& b) { return a.id < b.id; });
  return domains;
}

}  // namespace tarvex
