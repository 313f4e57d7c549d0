// `tarvex-config new --from DESC.json`: the bytes of a system or domain
// configuration described by a JSON document with the keys of json_keys.h
// (what `show --format json` prints is such a description).
//
// Numbers may be JSON numbers or strings: decimal, "0x" hex, either with an
// optional binary unit ("256 MiB", "0x10 KiB"). Left out: signature (the
// kind's own), revision (13), id, flags, addresses and reserved fields (0),
// cpu_set_size (just enough bytes for the highest CPU), tables (empty).
// Unknown keys, values that do not fit their field and entries of the wrong
// length are refused with a message naming the key; so is a description of
// a file over 16 MiB (the daemon's limit), before anything that large is
// allocated. "format_version" (json_keys.h) may be 1 or 2.
#ifndef TARVEX_TOOLS_CONFIG_DESCRIPTION_WRITER_H_
#define TARVEX_TOOLS_CONFIG_DESCRIPTION_WRITER_H_

#include <cstdint>
#include <string>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

namespace tarvex::configtool {

struct DescriptionError {
  std::string text;
};

std::variant<std::vector<uint8_t>, DescriptionError> config_from_description(
    const nlohmann::json& description);

// A number in one of the description's forms; nullopt when it is not one or
// does not fit 64 bits.
std::optional<uint64_t> parse_quantity(const nlohmann::json& value);

}  // namespace tarvex::configtool

#endif  // TARVEX_TOOLS_CONFIG_DESCRIPTION_WRITER_H_
