/*
 * Builds the show output for one configuration file: the item count is checked against
 * kMaxShownItems first, then the parsed view is printed either as JSON indented by two spaces or
 * as the text report.
 */
#include "tools/config/show_report.h"

#include "tools/config/json_printer.h"
#include "tools/config/text_printer.h"

namespace tarvex::configtool {

std::variant<std::string, ViewError> show_report(std::span<const uint8_t> file, const std::string& name,
                                                 ShowFormat format) {
  auto items = item_count(file);
  if (auto* error = std::get_if<ViewError>(&items)) return *error;
  if (const uint64_t n = std::get<uint64_t>(items); n > kMaxShownItems) {
    return ViewError{"holds " + std::to_string(n) + " CPUs, memory regions and table entries, more than the " +
                     std::to_string(kMaxShownItems) + " show prints (check reads it)"};
  }
  auto view = read_view(file);
  if (auto* error = std::get_if<ViewError>(&view)) return *error;
  const ConfigView& v = std::get<ConfigView>(view);
  // The JSON dump gets a line feed appended so that both formats end in one.
  return format == ShowFormat::Json ? json_document(v).dump(2) + "\n" : text_report(v, name);
}

}  // namespace tarvex::configtool
