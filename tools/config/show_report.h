// `tarvex-config show`: the text or JSON report of a configuration file,
// refused before anything is built when the file holds more CPUs, memory
// regions and table entries together than kMaxShownItems (each costs a line
// or a JSON value; a 4 MiB CPU set alone would print 32 million numbers).
#ifndef TARVEX_TOOLS_CONFIG_SHOW_REPORT_H_
#define TARVEX_TOOLS_CONFIG_SHOW_REPORT_H_

#include <cstdint>
#include <span>
#include <string>
#include <variant>

#include "tools/config/config_view.h"

namespace tarvex::configtool {

inline constexpr uint64_t kMaxShownItems = uint64_t{1} << 20;

enum class ShowFormat { Text, Json };

// The report of `file` named `name`, ending in a line feed, or why not.
std::variant<std::string, ViewError> show_report(std::span<const uint8_t> file, const std::string& name,
                                                 ShowFormat format);

}  // namespace tarvex::configtool

#endif  // TARVEX_TOOLS_CONFIG_SHOW_REPORT_H_
