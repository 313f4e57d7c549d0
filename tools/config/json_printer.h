// `tarvex-config show --format json`: a configuration view as one JSON
// document (keys and versions in json_keys.h), format version 2: 64-bit
// fields are "0x" hex strings, narrower ones JSON numbers; byte runs are hex
// strings.
#ifndef TARVEX_TOOLS_CONFIG_JSON_PRINTER_H_
#define TARVEX_TOOLS_CONFIG_JSON_PRINTER_H_

#include <nlohmann/json.hpp>

#include "tools/config/config_view.h"

namespace tarvex::configtool {

nlohmann::ordered_json json_document(const ConfigView& view);

}  // namespace tarvex::configtool

#endif  // TARVEX_TOOLS_CONFIG_JSON_PRINTER_H_
