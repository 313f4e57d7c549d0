/*
 * Turns a configuration file's bytes into a ConfigView. locate checks the signature, then the
 * fixed part, then the end of the tables computed from the descriptor's counts, and yields the
 * descriptor offset and that end. read_view and item_count both go through locate, so they refuse
 * the same files. Only after it succeeds does domain_view copy the CPU set, the regions and each
 * further table entry by entry; bytes past the end become trailing.
 */
#include "tools/config/config_view.h"

#include <bit>
#include <cstring>

#include "daemon/src/lib/config_layout.h"

namespace tarvex::configtool {
namespace {

namespace cfg = config;

// Splits `bytes` into `count` entries of `size` bytes from `offset` on.
std::vector<std::vector<uint8_t>> entries(std::span<const uint8_t> bytes, uint64_t offset,
                                          uint64_t count, std::size_t size) {
  std::vector<std::vector<uint8_t>> out;
  // The caller has already checked that count entries fit inside bytes, so the reservation is
  // bounded by the file's size.
  out.reserve(count);
  for (uint64_t i = 0; i < count; ++i) {
    // The offset is computed in 64 bits; that it lies inside bytes rests on the caller's
    // precondition, not on a check here.
    auto first = bytes.begin() + static_cast<std::ptrdiff_t>(offset + i * size);
    out.emplace_back(first, first + static_cast<std::ptrdiff_t>(size));
  }
  return out;
}

// REQUIRES: the descriptor's tables lie inside `descriptor`.
DomainView domain_view(std::span<const uint8_t> descriptor) {
  DomainView v;
  v.fields = cfg::read_domain_fields(descriptor);
  const cfg::DomainTables t = cfg::domain_tables(descriptor);
  // The CPU set's length is simply the distance from its start to the region table's start, as
  // domain_tables lays them out.
  v.cpu_set.assign(descriptor.begin() + static_cast<std::ptrdiff_t>(t.cpu_set),
                   descriptor.begin() + static_cast<std::ptrdiff_t>(t.memory_regions));
  v.regions = *cfg::memory_regions(descriptor);
  // The remaining tables follow the region table back to back in TableIndex order, each starting
  // where the previous one ended; the running offset is widened to 64 bits, so a large count times
  // an entry size cannot wrap.
  uint64_t at = cfg::memory_regions_end(v.fields);
  for (std::size_t i = 0; i < cfg::kTableCount; ++i) {
    v.tables[i] = entries(descriptor, at, v.fields.table_counts[i], cfg::kTableEntrySizes[i]);
    at += uint64_t{v.fields.table_counts[i]} * cfg::kTableEntrySizes[i];
  }
  return v;
}

// For example, "domain configuration: file is 100 bytes, needs 132"; callers append which part is
// missing.
std::string too_short(const char* what, uint64_t size, uint64_t needed) {
  return std::string(what) + ": file is " + std::to_string(size) + " bytes, " + "needs " +
         std::to_string(needed);
}

}  // namespace

std::optional<ConfigKind> detect_kind(std::span<const uint8_t> file) {
  // A file shorter than the signature, including an empty one, is neither kind.
  if (file.size() < cfg::kSignatureLen) return std::nullopt;
  // Only the first kSignatureLen bytes are compared, and the system signature is tried first.
  if (std::memcmp(file.data(), cfg::kSystemSignature, cfg::kSignatureLen) == 0) return ConfigKind::System;
  if (std::memcmp(file.data(), cfg::kDomainSignature, cfg::kSignatureLen) == 0) return ConfigKind::Domain;
  return std::nullopt;
}

uint64_t descriptor_offset(const ConfigView& view) {
  // A domain file starts with its descriptor; a system file holds the root domain's descriptor at
  // kRootDomainOffset (396 in the tests).
  return view.kind == ConfigKind::System ? cfg::kRootDomainOffset : 0;
}

namespace {

// Where a file's parts lie, once its signature, fixed part and tables are
// known to fit.
struct Located {
  ConfigKind kind;
  uint64_t descriptor;  // offset of the (root) domain descriptor
  uint64_t end;         // just past the last table
};

std::variant<Located, ViewError> locate(std::span<const uint8_t> file) {
  const std::optional<ConfigKind> kind = detect_kind(file);
  if (!kind) {
    return ViewError{"not a system or domain configuration: it does not start with \"" +
                     std::string(cfg::kSystemSignature) + "\" or \"" + cfg::kDomainSignature + "\""};
  }
  const bool system = *kind == ConfigKind::System;
  const uint64_t fixed = system ? cfg::kSystemFixedSize : cfg::kDomainFixedSize;
  const char* name = system ? "system configuration" : "domain configuration";
  // The fixed part must fit before domain_tables reads the counts from it.
  if (file.size() < fixed) return ViewError{too_short(name, file.size(), fixed) + " for its fixed part"};

  const uint64_t descriptor = system ? cfg::kRootDomainOffset : 0;
  // domain_tables gives an end relative to the descriptor, so the descriptor offset is added to
  // get a file offset; a count of 0xFFFFFFFF PCI entries yields an end far past any file instead
  // of wrapping.
  const uint64_t end = descriptor + cfg::domain_tables(file.subspan(descriptor)).end;
  // An end equal to the file's size is accepted and leaves no trailing bytes.
  if (end > file.size()) return ViewError{too_short(name, file.size(), end) + " for its tables"};
  return Located{*kind, descriptor, end};
}

}  // namespace

std::variant<ConfigView, ViewError> read_view(std::span<const uint8_t> file) {
  auto located = locate(file);
  if (auto* error = std::get_if<ViewError>(&located)) return *error;
  const Located& at = std::get<Located>(located);
  // file_size is recorded here; system stays empty for a domain file.
  ConfigView view{at.kind, file.size()};
  if (at.kind == ConfigKind::System) view.system = cfg::read_system_fields(file);
  view.domain = domain_view(file.subspan(at.descriptor));
  view.trailing.assign(file.begin() + static_cast<std::ptrdiff_t>(at.end), file.end());
  return view;
}

// Uses the same locate checks as read_view but copies nothing, so a printer can learn how large
// its output would be before building the view.
std::variant<uint64_t, ViewError> item_count(std::span<const uint8_t> file) {
  auto located = locate(file);
  if (auto* error = std::get_if<ViewError>(&located)) return *error;
  const std::span<const uint8_t> descriptor = file.subspan(std::get<Located>(located).descriptor);
  const cfg::DomainFields fields = cfg::read_domain_fields(descriptor);
  const cfg::DomainTables tables = cfg::domain_tables(descriptor);
  // Adds the region count, every table count and one for each bit set in the CPU set bytes; a byte
  // of 0x81 counts 2. The sum is 64-bit, so 32-bit counts cannot wrap it.
  uint64_t items = fields.memory_region_count;
  for (uint32_t count : fields.table_counts) items += count;
  for (uint64_t i = tables.cpu_set; i < tables.memory_regions; ++i) items += std::popcount(descriptor[i]);
  return items;
}

}  // namespace tarvex::configtool
