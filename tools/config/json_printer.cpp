/*
 * Turns a ConfigView into one ordered JSON document. json_document writes the format version and
 * kind first; a system then adds its own fields with the root domain nested under its key, while a
 * domain's keys go straight into the top level. domain_json lays out one domain in a fixed key
 * order, and put_text_field and put_if_nonzero decide per field whether it appears as text, as
 * "<key>_hex", or not at all.
 */
#include "tools/config/json_printer.h"

#include <algorithm>
#include <string_view>

#include "daemon/src/lib/utf8.h"
#include "tools/config/json_keys.h"
#include "tools/config/readable.h"

namespace tarvex::configtool {
namespace {

namespace cfg = config;
using Json = nlohmann::ordered_json;

bool all_zero(std::span<const uint8_t> bytes) {
  return std::all_of(bytes.begin(), bytes.end(), [](uint8_t b) { return b == 0; });
}

// A zero-padded text field: as text when it is UTF-8 up to its first NUL
// and only zeros follow, else as "<key>_hex" with every byte.
void put_text_field(Json& out, const std::string& key, std::span<const uint8_t> field) {
  // Without a NUL, nul is field.end(), so the whole field is the text and the zero tail is empty.
  // For example, bytes 'a',0,0 give "ab"-style text "a", while 'a',0,'b' fails the zero test and
  // prints "610062".
  const auto nul = std::find(field.begin(), field.end(), uint8_t{0});
  const std::string_view text(reinterpret_cast<const char*>(field.data()),
                              static_cast<std::size_t>(nul - field.begin()));
  if (!first_invalid_utf8(text) && all_zero({nul, field.end()})) {
    out[key] = std::string(text);
  } else {
    out[key + keys::kHexSuffix] = hex_bytes(field);
  }
}

// Exact in every JSON reader, unlike a number beyond 2^53.
std::string wide(uint64_t value) { return hex(value, 1); }

// An empty span counts as all zero, so an absent run is left out like a zeroed one.
void put_if_nonzero(Json& out, const char* key, std::span<const uint8_t> bytes) {
  if (!all_zero(bytes)) out[key] = hex_bytes(bytes);
}

Json domain_json(const DomainView& d) {
  const cfg::DomainFields& f = d.fields;
  Json out = Json::object();
  put_text_field(out, keys::kSignature, f.signature);
  out[keys::kReserved6] = f.reserved_u16;
  put_text_field(out, keys::kName, f.name);
  out[keys::kId] = f.id;
  out[keys::kFlags] = f.flags;
  out[keys::kCpus] = cpu_numbers(d.cpu_set);
  out[keys::kCpuSetSize] = f.cpu_set_size;
  out[keys::kLoaderAddress] = wide(f.loader_address);
  out[keys::kReserved80] = f.reserved_u32;
  put_if_nonzero(out, keys::kReserved92, f.tail);
  Json regions = Json::array();
  for (const cfg::MemoryRegion& r : d.regions) {
    regions.push_back(Json{{keys::kHostStart, wide(r.host_start)},
                           {keys::kGuestStart, wide(r.guest_start)},
                           {keys::kSize, wide(r.size)},
                           {keys::kRegionFlags, wide(r.flags)}});
  }
  out[keys::kMemoryRegions] = std::move(regions);
  // Every table key is written, as an empty array when the domain has no entries, so the document
  // always names all tables.
  for (std::size_t t = 0; t < cfg::kTableCount; ++t) {
    Json entries = Json::array();
    for (const auto& entry : d.tables[t]) entries.push_back(hex_bytes(entry));
    out[keys::kTables[t]] = std::move(entries);
  }
  return out;
}

}  // namespace

Json json_document(const ConfigView& view) {
  Json doc = Json::object();
  doc[keys::kFormatVersion] = keys::kFormatVersionNow;
  if (view.kind == ConfigKind::System) {
    const cfg::SystemFields& s = *view.system;
    doc[keys::kKind] = keys::kSystem;
    put_text_field(doc, keys::kSignature, s.signature);
    doc[keys::kRevision] = s.revision;
    put_if_nonzero(doc, keys::kReserved8, s.bytes_8);
    doc[keys::kHypervisorMemory] = wide(s.hypervisor_memory_size);
    put_if_nonzero(doc, keys::kReserved36, s.bytes_36);
    doc[keys::kRootDomain] = domain_json(view.domain);
  } else {
    doc[keys::kKind] = keys::kDomain;
    // update appends the domain's keys after format_version and kind; domain_json writes neither
    // of those keys, so nothing is overwritten.
    doc.update(domain_json(view.domain));
  }
  if (!view.trailing.empty()) doc[keys::kTrailing] = hex_bytes(view.trailing);
  return doc;
}

}  // namespace tarvex::configtool
