// tarvex-config's two readers of outside input: `new` turning description
// text into configuration bytes, and `show` printing a configuration file.
// Neither may crash, exceed its bounds or lose a byte: whatever `new`
// writes is at most 16 MiB, and whatever `show --format json` prints is a
// description `new` turns back into exactly the bytes shown.
//
// Input: byte 0 selects the reader (even: the rest is description text for
// `new`; odd: the rest is a configuration file for `show`).
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string_view>
#include <vector>

#include "daemon/src/lib/config_check.h"
#include "tools/config/description_text.h"
#include "tools/config/show_report.h"

namespace {

namespace tool = tarvex::configtool;
using Bytes = std::vector<uint8_t>;

[[noreturn]] void fault(const char* what) {
  std::fprintf(stderr, "fuzz_config_tool: %s\n", what);
  std::abort();
}

// show, both formats; the JSON form must describe `file` exactly.
void show_round_trip(const Bytes& file) {
  auto text = tool::show_report(file, "fuzz.cfg", tool::ShowFormat::Text);
  auto json = tool::show_report(file, "fuzz.cfg", tool::ShowFormat::Json);
  if (text.index() != json.index()) fault("show accepted a file in one format only");
  if (!std::holds_alternative<std::string>(json) || file.size() > tarvex::config::kMaxConfigBody) return;
  auto back = tool::config_from_description_text(std::get<std::string>(json));
  if (auto* error = std::get_if<tool::DescriptionError>(&back)) {
    std::fprintf(stderr, "fuzz_config_tool: %s\n", error->text.c_str());
    fault("new refused what show --format json printed");
  }
  if (std::get<Bytes>(back) != file) fault("show --format json and new changed the file");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const Bytes rest(data + 1, data + size);
  if (data[0] % 2 == 0) {
    auto made = tool::config_from_description_text(
        std::string_view(reinterpret_cast<const char*>(rest.data()), rest.size()));
    if (const Bytes* file = std::get_if<Bytes>(&made)) {
      if (file->size() > tarvex::config::kMaxConfigBody) fault("new wrote more than 16 MiB");
      show_round_trip(*file);
    }
  } else {
    show_round_trip(rest);
  }
  return 0;
}
