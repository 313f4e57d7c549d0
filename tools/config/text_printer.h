// `tarvex-config show`: a configuration view as aligned text lines.
#ifndef TARVEX_TOOLS_CONFIG_TEXT_PRINTER_H_
#define TARVEX_TOOLS_CONFIG_TEXT_PRINTER_H_

#include <string>

#include "tools/config/config_view.h"

namespace tarvex::configtool {

// Every field and table of `view`, headed by "<kind> configuration <path>
// (<n> bytes)"; each line ends with a line feed.
std::string text_report(const ConfigView& view, const std::string& path);

// The 32-byte name field as it reads: the text before the first NUL in
// quotes, with bytes that are not printable ASCII as \xNN.
std::string quoted_name(std::span<const uint8_t> field);

}  // namespace tarvex::configtool

#endif  // TARVEX_TOOLS_CONFIG_TEXT_PRINTER_H_
