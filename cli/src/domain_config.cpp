#include "cli/src/domain_config.h"

#include <fcntl.h>

#include <algorithm>
#include <span>

#include "cli/src/utils.h"
#include "daemon/src/lib/config_layout.h"
#include "daemon/src/lib/domain_name_rules.h"
#include "daemon/src/lib/exit_request.h"
#include "daemon/src/lib/file_read.h"
#include "daemon/src/lib/le_bytes.h"
#include "daemon/src/lib/unique_fd.h"
#include "daemon/src/lib/utf8.h"

namespace tarvex {
namespace {

// Fields of the fixed part that only this parsed view keeps.
constexpr std::size_t kReservedU32Offset = 80;
constexpr std::size_t kTailOffset = 92;
constexpr std::size_t kTailLen = 40;

template <std::size_t N>
std::array<uint8_t, N> bytes_at(std::span<const uint8_t> file, std::size_t offset) {
  std::array<uint8_t, N> out;
  std::copy_n(file.begin() + static_cast<std::ptrdiff_t>(offset), N, out.begin());
  return out;
}

[[noreturn]] void refuse(const std::string& path, const std::string& reason) {
  fail("domain configuration " + path + " refused: " + reason + "\n");
}

// The whole field must be text (messages carry all 32 bytes), and the name
// in it must meet the registry's rules.
void check_name_field(std::span<const uint8_t> field, const std::string& path) {
  const std::string text(field.begin(), field.end());
  if (auto bad = first_invalid_utf8(text)) {
    fatal("invalid: the name in " + path + " is not valid UTF-8 (byte " + std::to_string(*bad) +
          " of the name field)");
  }
  if (const std::optional<NameProblem> problem = check_domain_name(field))
    fatal("invalid: the name in " + path + " " + describe(*problem, field.size()));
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
  cfg.signature = bytes_at<kSignatureLen>(file, 0);
  cfg.reserved_u16 = load_le<uint16_t>(file, kSignatureLen);
  cfg.name = bytes_at<kNameLen>(file, kNameOffset);
  cfg.id = load_le<uint32_t>(file, kIdOffset);
  cfg.flags = load_le<uint32_t>(file, kFlagsOffset);
  cfg.cpu_set_size = load_le<uint32_t>(file, kCpuSetSizeOffset);
  cfg.memory_region_count = load_le<uint32_t>(file, kMemoryRegionCountOffset);
  const std::size_t count_offsets[] = {kTable3CountOffset,    kTable4CountOffset,
                                       kTable5CountOffset,    kPciDeviceCountOffset,
                                       kTable7CountOffset,    kTable8CountOffset};
  for (std::size_t i = 0; i < cfg.table_counts.size(); ++i)
    cfg.table_counts[i] = load_le<uint32_t>(file, count_offsets[i]);
  cfg.reserved_u32 = load_le<uint32_t>(file, kReservedU32Offset);
  cfg.loader_address = load_le<uint64_t>(file, kLoaderAddressOffset);
  cfg.tail = bytes_at<kTailLen>(file, kTailOffset);

  const DomainTables tables = domain_tables(file);
  const uint64_t regions_end =
      tables.memory_regions + uint64_t{kMemoryRegionSize} * cfg.memory_region_count;
  if (file.size() < regions_end) {
    refuse(path, "file is " + std::to_string(file.size()) + " bytes, but its " +
                     std::to_string(cfg.memory_region_count) + " memory regions end at byte " +
                     std::to_string(regions_end));
  }
  cfg.memory_regions.reserve(cfg.memory_region_count);
  for (uint32_t i = 0; i < cfg.memory_region_count; ++i) {
    auto entry = file.subspan(static_cast<std::size_t>(tables.memory_regions) + kMemoryRegionSize * i,
                              kMemoryRegionSize);
    cfg.memory_regions.push_back({load_le<uint64_t>(entry, kRegionHostStart),
                                  load_le<uint64_t>(entry, kRegionGuestStart),
                                  load_le<uint64_t>(entry, kRegionSize),
                                  load_le<uint64_t>(entry, kRegionFlags)});
  }
  return cfg;
}

std::string DomainConfig::checked_name(const std::string& path) const {
  check_name_field(name, path);
  return name_text();
}

void check_config_name(const std::string& path) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  std::vector<uint8_t> bytes;
  if (!fd.valid() || read_to_end(fd.get(), &bytes) != 0) return;
  if (bytes.size() < config::kNameOffset + config::kNameLen) return;
  const std::span<const uint8_t> file(bytes);
  check_name_field(file.subspan(config::kNameOffset, config::kNameLen), path);
}

}  // namespace tarvex
