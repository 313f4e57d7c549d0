// The writer walks the description once, key by key, and appends the
// fixed part and then the tables in file order, so the table offsets come
// out of the counts exactly as the readers compute them. Every key is
// consumed from a copy of the object; what is left at the end is unknown.
#include "tools/config/description_writer.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <limits>
#include <utility>

#include "daemon/src/lib/config_check.h"
#include "daemon/src/lib/config_fields.h"
#include "daemon/src/lib/le_bytes.h"
#include "tools/config/json_keys.h"
#include "tools/config/readable.h"

namespace tarvex::configtool {
namespace {

namespace cfg = config;
using Json = nlohmann::json;
using Bytes = std::vector<uint8_t>;

// Every refusal below throws this, and only config_from_description catches it, turning its text
// into the DescriptionError. The first failing key ends the walk, so errors are reported in the
// order the keys are taken.
struct Failed {
  std::string text;
};

// Removes and returns `key` of `object` (null when absent).
Json take(Json& object, const std::string& key) {
  // A key present with a JSON null comes back like an absent one, so an explicit null is the same
  // as leaving the key out and gets the default.
  auto it = object.find(key);
  if (it == object.end()) return nullptr;
  Json value = std::move(*it);
  object.erase(it);
  return value;
}

uint64_t take_number(Json& object, const std::string& key, uint64_t fallback,
                     uint64_t max = std::numeric_limits<uint64_t>::max()) {
  // An absent key gets `fallback` with no bound check, so a caller's fallback must already fit its
  // field. A present value must parse and be at most `max`, e.g. 0xFFFF for a u16 field.
  const Json value = take(object, key);
  if (value.is_null()) return fallback;
  const std::optional<uint64_t> n = parse_quantity(value);
  if (!n) throw Failed{"\"" + key + "\" is not a number: " + value.dump()};
  if (*n > max) throw Failed{"\"" + key + "\" is " + std::to_string(*n) + ", more than its field holds"};
  return *n;
}

Bytes hex_value(const Json& value, const std::string& key) {
  Bytes bytes;
  if (!value.is_string() || !parse_hex_bytes(value.get<std::string>(), &bytes))
    throw Failed{"\"" + key + "\" is not a hex string"};
  return bytes;
}

// Fills `out` from the hex string `value` of `key`, which must have
// exactly out.size() bytes.
void put_exact_hex(const Json& value, const std::string& key, std::span<uint8_t> out) {
  const Bytes bytes = hex_value(value, key);
  // A hex string of any other length is refused, never truncated or padded.
  if (bytes.size() != out.size())
    throw Failed{"\"" + key + "\" must have " + std::to_string(out.size()) + " bytes"};
  std::copy(bytes.begin(), bytes.end(), out.begin());
}

// A run of `width` bytes from "<key>_hex" (exactly `width`) or "<key>"
// (text, at most `width`, zero padded), else `fallback`.
void take_text_field(Json& object, const std::string& key, std::span<uint8_t> out, std::string_view fallback) {
  const std::string hex_key = key + keys::kHexSuffix;
  const Json hexed = take(object, hex_key);
  const Json text = take(object, key);
  // Both forms are taken first, so neither is left over for refuse_leftovers. Giving both is
  // refused even when they agree.
  if (!hexed.is_null() && !text.is_null()) throw Failed{"give \"" + key + "\" or \"" + hex_key + "\", not both"};
  if (!hexed.is_null()) return put_exact_hex(hexed, hex_key, out);
  if (!text.is_null() && !text.is_string()) throw Failed{"\"" + key + "\" is not a text"};
  const std::string value = text.is_null() ? std::string(fallback) : text.get<std::string>();
  if (value.size() > out.size())
    throw Failed{"\"" + key + "\" has " + std::to_string(value.size()) + " bytes, at most " +
                 std::to_string(out.size()) + " fit"};
  // Only value.size() bytes are copied, and the rest of `out` keeps the zeros its buffer was
  // resized with, which is the zero padding: "vm-one" fills 6 of the name's 32 bytes.
  std::copy(value.begin(), value.end(), out.begin());
}

// An optional hex run of exactly out.size() bytes; zeros when absent.
void take_fixed_hex(Json& object, const std::string& key, std::span<uint8_t> out) {
  const Json value = take(object, key);
  // When the key is absent, `out` keeps the zeros already there.
  if (!value.is_null()) put_exact_hex(value, key, out);
}

Json take_array(Json& object, const std::string& key) {
  Json value = take(object, key);
  // An absent array counts as empty, so its count field is written as 0.
  if (value.is_null()) return Json::array();
  if (!value.is_array()) throw Failed{"\"" + key + "\" is not an array"};
  return value;
}

// The daemon takes no configuration larger than this; describing one is a
// mistake, and every size below comes from the description's numbers.
constexpr uint64_t kMaxDescribed = cfg::kMaxConfigBody;

[[noreturn]] void too_large(const std::string& what) {
  throw Failed{what + " would make the file larger than " + std::to_string(kMaxDescribed >> 20) +
               " MiB, the most a configuration may have"};
}

// Refuses before `more` bytes are appended to `out` beyond the bound.
void room_for(const Bytes& out, uint64_t more, const std::string& what) {
  // Written as a subtraction from the bound so that out.size() + more cannot overflow. The min()
  // keeps the subtraction from wrapping if `out` were already past the bound.
  if (more > kMaxDescribed - std::min<uint64_t>(out.size(), kMaxDescribed)) too_large(what);
}

void refuse_leftovers(const Json& object, const std::string& where) {
  // Names only the first key left in the object's iteration order; `where` tells which object held
  // it.
  if (!object.empty()) throw Failed{"unknown key \"" + object.begin().key() + "\"" + where};
}

// Sets bit n % 8 of byte n / 8 for each CPU n, growing the bitmap up to the highest CPU: cpus [0,
// 9] give {0x01, 0x02}. A duplicate CPU sets the same bit again.
Bytes cpu_bitmap(Json& d) {
  const Json cpus = take_array(d, keys::kCpus);
  Bytes bitmap;
  for (const Json& cpu : cpus) {
    const std::optional<uint64_t> n = parse_quantity(cpu);
    // A bitmap of more than 4 GiB bits cannot be described by its u32 size.
    if (!n || *n >= uint64_t{std::numeric_limits<uint32_t>::max()})
      throw Failed{"\"cpus\" holds " + cpu.dump() + ", not a CPU number"};
    // Checked before the resize, so a huge CPU number is refused before its bitmap is allocated.
    if (*n / 8 >= kMaxDescribed) too_large("CPU " + std::to_string(*n));
    if (*n / 8 >= bitmap.size()) bitmap.resize(*n / 8 + 1, 0);
    bitmap[*n / 8] |= static_cast<uint8_t>(1u << (*n % 8));
  }
  // By default the size is the bitmap's own. An explicit size can only pad the bitmap with zero
  // bytes, and it is bounded by the body limit, so the resize below cannot grow past it.
  const uint64_t size = take_number(d, keys::kCpuSetSize, bitmap.size(), cfg::kMaxConfigBody);
  // The message names the highest CPU the bitmap's bytes could hold, bitmap.size() * 8 - 1, not
  // the CPU given: CPU 9 needs 2 bytes, so a size of 1 reports CPU 15.
  if (size < bitmap.size())
    throw Failed{"\"cpu_set_size\" " + std::to_string(size) + " is too small for CPU " +
                 std::to_string(bitmap.size() * 8 - 1)};
  bitmap.resize(size, 0);
  return bitmap;
}

// Appends the fixed part and the tables of the domain object `d` (consumed).
void append_domain(Bytes& out, Json d, const std::string& where) {
  if (!d.is_object()) throw Failed{"a domain description must be an object" + where};
  // The fixed part is zeroed up front, so every field left out reads as 0, and the tables are
  // appended right after it.
  const std::size_t base = out.size();
  out.resize(base + cfg::kDomainFixedSize, 0);
  // The span is rebuilt on each use because the resizes and inserts below may move out's storage,
  // which would leave a span taken once pointing at freed memory.
  auto fixed = [&] { return std::span<uint8_t>(out.data() + base, cfg::kDomainFixedSize); };
  constexpr uint64_t kU32 = std::numeric_limits<uint32_t>::max();

  take_text_field(d, keys::kSignature, fixed().subspan(0, cfg::kSignatureLen), cfg::kDomainSignature);
  store_le<uint16_t>(fixed(), cfg::kSignatureLen,
                     static_cast<uint16_t>(take_number(d, keys::kReserved6, 0, 0xFFFF)));
  take_text_field(d, keys::kName, fixed().subspan(cfg::kNameOffset, cfg::kNameLen), "");
  store_le<uint32_t>(fixed(), cfg::kIdOffset, static_cast<uint32_t>(take_number(d, keys::kId, 0, kU32)));
  store_le<uint32_t>(fixed(), cfg::kFlagsOffset, static_cast<uint32_t>(take_number(d, keys::kFlags, 0, kU32)));
  store_le<uint64_t>(fixed(), cfg::kLoaderAddressOffset, take_number(d, keys::kLoaderAddress, 0));
  store_le<uint32_t>(fixed(), cfg::kReservedU32Offset, static_cast<uint32_t>(take_number(d, keys::kReserved80, 0, kU32)));
  take_fixed_hex(d, keys::kReserved92, fixed().subspan(cfg::kTailOffset));

  const Bytes cpu_set = cpu_bitmap(d);
  // cpu_bitmap has already bounded the bitmap by itself; this check also counts what `out` holds
  // so far.
  room_for(out, cpu_set.size(), "the CPU set");
  store_le<uint32_t>(fixed(), cfg::kCpuSetSizeOffset, static_cast<uint32_t>(cpu_set.size()));
  out.insert(out.end(), cpu_set.begin(), cpu_set.end());

  const Json regions = take_array(d, keys::kMemoryRegions);
  // The whole table's size is checked before any entry is appended.
  room_for(out, uint64_t{regions.size()} * cfg::kMemoryRegionSize,
           std::to_string(regions.size()) + " memory regions");
  store_le<uint32_t>(fixed(), cfg::kMemoryRegionCountOffset, static_cast<uint32_t>(regions.size()));
  // Each region is a copy, so its keys can be taken and any left over refused. Its four fields
  // default to 0.
  for (Json region : regions) {
    if (!region.is_object()) throw Failed{"a memory region must be an object" + where};
    const std::size_t at = out.size();
    out.resize(at + cfg::kMemoryRegionSize, 0);
    std::span<uint8_t> entry(out.data() + at, cfg::kMemoryRegionSize);
    store_le<uint64_t>(entry, cfg::kRegionHostStart, take_number(region, keys::kHostStart, 0));
    store_le<uint64_t>(entry, cfg::kRegionGuestStart, take_number(region, keys::kGuestStart, 0));
    store_le<uint64_t>(entry, cfg::kRegionSize, take_number(region, keys::kSize, 0));
    store_le<uint64_t>(entry, cfg::kRegionFlags, take_number(region, keys::kRegionFlags, 0));
    refuse_leftovers(region, " in a memory region" + where);
  }

  // The tables follow the regions in kTables order. Each entry is a hex string of exactly that
  // table's entry size, and its count goes into the fixed part.
  for (std::size_t t = 0; t < cfg::kTableCount; ++t) {
    const Json entries = take_array(d, keys::kTables[t]);
    room_for(out, uint64_t{entries.size()} * cfg::kTableEntrySizes[t],
             std::to_string(entries.size()) + " entries of \"" + keys::kTables[t] + "\"");
    store_le<uint32_t>(fixed(), cfg::kTableCountOffsets[t], static_cast<uint32_t>(entries.size()));
    for (const Json& entry : entries) {
      const Bytes bytes = hex_value(entry, keys::kTables[t]);
      if (bytes.size() != cfg::kTableEntrySizes[t])
        throw Failed{"an entry of \"" + std::string(keys::kTables[t]) + "\" must have " +
                     std::to_string(cfg::kTableEntrySizes[t]) + " bytes" + where};
      out.insert(out.end(), bytes.begin(), bytes.end());
    }
  }
  // Checked last, after every known key has been taken out of `d`.
  refuse_leftovers(d, where);
}

Bytes system_bytes(Json& doc) {
  // The system's fixed part is zeros up to the root domain's offset, so append_domain places the
  // root right after it.
  Bytes out(cfg::kRootDomainOffset, 0);
  // This span is valid only until append_domain grows `out`, and it is not used after that call.
  std::span<uint8_t> fixed(out);
  take_text_field(doc, keys::kSignature, fixed.subspan(0, cfg::kSignatureLen), cfg::kSystemSignature);
  store_le<uint16_t>(fixed, cfg::kRevisionOffset,
                     static_cast<uint16_t>(take_number(doc, keys::kRevision, cfg::kRevision, 0xFFFF)));
  // The run from kSystemBytes8Offset up to the hypervisor size field must be given in full or left
  // as zeros.
  take_fixed_hex(doc, keys::kReserved8, fixed.subspan(cfg::kSystemBytes8Offset, cfg::kHypervisorMemSizeOffset - cfg::kSystemBytes8Offset));
  store_le<uint64_t>(fixed, cfg::kHypervisorMemSizeOffset, take_number(doc, keys::kHypervisorMemory, 0));
  take_fixed_hex(doc, keys::kReserved36, fixed.subspan(cfg::kSystemBytes36Offset));
  const Json root = take(doc, keys::kRootDomain);
  // Unlike the domain's own keys, the root domain has no default and is required.
  if (root.is_null()) throw Failed{"a system description needs \"root_domain\""};
  // The root's fixed part lands at 396 and its tables right after the
  // 528-byte fixed part, which is exactly where appending puts them.
  append_domain(out, root, " in \"root_domain\"");
  return out;
}

}  // namespace

std::optional<uint64_t> parse_quantity(const Json& value) {
  // JSON integers are taken as they are and negatives are refused. A JSON fraction, a bool or any
  // other non-string is not a quantity.
  if (value.is_number_unsigned()) return value.get<uint64_t>();
  if (value.is_number_integer()) {
    const auto n = value.get<int64_t>();
    return n < 0 ? std::nullopt : std::optional<uint64_t>(static_cast<uint64_t>(n));
  }
  if (!value.is_string()) return std::nullopt;
  std::string text = value.get<std::string>();
  static constexpr std::array<std::pair<const char*, int>, 4> kUnits = {
      {{"KiB", 10}, {"MiB", 20}, {"GiB", 30}, {"TiB", 40}}};
  int shift = 0;
  for (const auto& [unit, bits] : kUnits) {
    // The text must be longer than the unit, so a bare "MiB" is not stripped and then fails as
    // digits. Spaces before the unit are dropped, so "256 MiB" and "1GiB" both parse.
    if (text.size() > 3 && text.ends_with(unit)) {
      text.resize(text.size() - 3);
      while (!text.empty() && text.back() == ' ') text.pop_back();
      shift = bits;
      // Only one unit is stripped, and units are matched case-sensitively.
      break;
    }
  }
  // Only a lowercase "0x" prefix makes the number hex; the digits after it may be either case.
  const bool hexadecimal = text.starts_with("0x");
  const std::string digits = hexadecimal ? text.substr(2) : text;
  // Twenty digits is the most a decimal uint64 can have, so longer text is refused without
  // parsing. Shorter text that still overflows, such as "18446744073709551616", is caught in the
  // loop.
  if (digits.empty() || digits.size() > 20) return std::nullopt;
  uint64_t n = 0;
  for (char c : digits) {
    const int d = std::isdigit(static_cast<unsigned char>(c)) ? c - '0'
                  : hexadecimal && std::isxdigit(static_cast<unsigned char>(c))
                      ? std::tolower(static_cast<unsigned char>(c)) - 'a' + 10
                      : -1;
    const uint64_t base = hexadecimal ? 16 : 10;
    // Refuses before n * base + d would pass 2^64 - 1: 0xFFFFFFFFFFFFFFFF fits, but a 17th hex
    // digit does not.
    if (d < 0 || n > (std::numeric_limits<uint64_t>::max() - static_cast<uint64_t>(d)) / base)
      return std::nullopt;
    n = n * base + static_cast<uint64_t>(d);
  }
  // The unit's shift must not push bits out: "16777216 TiB" is 2^24 << 40 = 2^64, more than max >>
  // 40 allows.
  if (shift != 0 && n > (std::numeric_limits<uint64_t>::max() >> shift)) return std::nullopt;
  return n << shift;
}

std::variant<std::vector<uint8_t>, DescriptionError> config_from_description(const Json& description) {
  try {
    if (!description.is_object()) throw Failed{"the description must be a JSON object"};
    // Keys are taken from this copy, so the caller's document is left as it was.
    Json doc = description;
    const Json version = take(doc, keys::kFormatVersion);
    // Only an unsigned JSON integer from 1 to kFormatVersionNow passes; an absent version is
    // accepted.
    if (!version.is_null() &&
        (!version.is_number_unsigned() || version < 1 || version > keys::kFormatVersionNow)) {
      throw Failed{"\"" + std::string(keys::kFormatVersion) + "\" is " + version.dump() +
                   "; this tarvex-config reads versions 1 to " + std::to_string(keys::kFormatVersionNow)};
    }
    const Json kind = take(doc, keys::kKind);
    // Taken before the dispatch, so neither "kind" nor "trailing" reaches the domain's leftover
    // check.
    const Json trailing = take(doc, keys::kTrailing);
    Bytes out;
    if (kind == keys::kSystem) {
      out = system_bytes(doc);
    } else if (kind == keys::kDomain) {
      // The domain's keys are the document's own: it consumes them all.
      append_domain(out, std::exchange(doc, Json::object()), "");
    } else {
      throw Failed{"\"kind\" must be \"system\" or \"domain\""};
    }
    if (!trailing.is_null()) {
      // The trailing bytes go after everything else and still count against the size bound.
      const Bytes bytes = hex_value(trailing, keys::kTrailing);
      room_for(out, bytes.size(), "\"trailing\"");
      out.insert(out.end(), bytes.begin(), bytes.end());
    }
    // For a system, this catches keys that system_bytes did not take. For a domain, the exchange
    // emptied `doc`, and append_domain has already checked its keys.
    refuse_leftovers(doc, "");
    return out;
  } catch (const Failed& f) {
    // Any partly written output is dropped; only the message is returned.
    return DescriptionError{f.text};
  }
}

}  // namespace tarvex::configtool
