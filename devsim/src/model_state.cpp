// The state file is line oriented: a keyword, then space-separated fields.
// Domain names are hex-encoded so that any byte fits. Unknown keywords are
// refused, so a damaged file is noticed instead of half read.
#include "devsim/src/model_state.h"

#include <cinttypes>
#include <sstream>

namespace tarvex::devsim {
namespace {

// Writes two lowercase digits per byte, high nibble first, so "ab" becomes "6162". An empty name
// gives an empty string, which serialize writes as "-".
std::string to_hex(const std::string& bytes) {
  static const char kDigits[] = "0123456789abcdef";
  std::string out;
  for (unsigned char c : bytes) {
    out += kDigits[c >> 4];
    out += kDigits[c & 15];
  }
  return out;
}

std::optional<std::string> from_hex(const std::string& text) {
  // This is the "-" placeholder serialize writes for an empty name. Any other text needs an even
  // count of digits, read two at a time into one byte each.
  if (text == "-") return std::string();
  if (text.size() % 2) return std::nullopt;
  std::string out;
  for (std::size_t i = 0; i < text.size(); i += 2) {
    unsigned value;
    if (std::sscanf(text.substr(i, 2).c_str(), "%2x", &value) != 1) return std::nullopt;
    out += static_cast<char>(value);
  }
  return out;
}

}  // namespace

const char* state_text(int state) {
  switch (state) {
    case kRunning: return "running";
    case kRunningLocked: return "running/locked";
    case kCreated: return "created";
    case kShutDown: return "shut down";
    case kFailed: return "failed";
    // Any value outside the five states, such as 7, reads "unknown".
    default: return "unknown";
  }
}

std::string serialize(const ModelState& state) {
  std::ostringstream out;
  out << "mapped " << state.mapped << ' ' << state.mem_size << '\n';
  // Booleans go out as 0 or 1, the form the parser's default extraction reads back.
  out << "enabled " << state.enabled << '\n';
  out << "root_pci " << state.root_pci_held << '\n';
  out << "debug " << state.debug << '\n';
  for (const auto& [name, count] : state.calls) out << "calls " << name << ' ' << count << '\n';
  // Each domain line comes before its region and counters lines, which parse_state refuses for an
  // id it has not yet seen.
  for (const auto& [id, d] : state.domains) {
    std::string name = to_hex(d.name);
    std::string cpus = d.cpus.to_list();
    // Empty fields are written as "-" so that every domain line keeps four whitespace-separated
    // fields for the parser.
    out << "domain " << id << ' ' << d.state << ' ' << (name.empty() ? "-" : name) << ' '
        << (cpus.empty() ? "-" : cpus) << '\n';
    for (const MemoryRegion& r : d.regions)
      out << "region " << id << ' ' << r.host_start << ' ' << r.guest_start << ' ' << r.size << ' '
          << r.flags << '\n';
    out << "counters " << id;
    for (std::uint64_t c : d.counters) out << ' ' << c;
    out << '\n';
  }
  return out.str();
}

std::optional<ModelState> parse_state(const std::string& text) {
  ModelState state;
  std::istringstream in(text);
  std::string line;
  // Blank lines are skipped. A line with an unknown keyword, or whose fields fail to extract, such
  // as a counters line with fewer than kCounterCount numbers, makes the whole text refused.
  while (std::getline(in, line)) {
    if (line.empty()) continue;
    std::istringstream fields(line);
    std::string key;
    fields >> key;
    if (key == "mapped") {
      fields >> state.mapped >> state.mem_size;
    } else if (key == "enabled") {
      fields >> state.enabled;
    } else if (key == "root_pci") {
      fields >> state.root_pci_held;
    } else if (key == "debug") {
      fields >> state.debug;
    } else if (key == "calls") {
      std::string name;
      std::uint64_t count = 0;
      fields >> name >> count;
      // A repeated name keeps the last count.
      state.calls[name] = count;
    } else if (key == "domain") {
      DomainModel d;
      std::string name, cpus;
      fields >> d.id >> d.state >> name >> cpus;
      auto decoded = from_hex(name);
      auto set = CpuSet::from_list(cpus == "-" ? "" : cpus);
      if (!decoded || !set) return std::nullopt;
      d.name = *decoded;
      d.cpus = *set;
      // A repeated id replaces the earlier domain, dropping the regions and counters read for it
      // so far.
      state.domains[d.id] = d;
    } else if (key == "region" || key == "counters") {
      std::uint32_t id = 0;
      fields >> id;
      auto it = state.domains.find(id);
      if (it == state.domains.end()) return std::nullopt;
      if (key == "region") {
        MemoryRegion r;
        fields >> r.host_start >> r.guest_start >> r.size >> r.flags;
        it->second.regions.push_back(r);
      } else {
        // Values land in kCounterNames order, the order serialize wrote them.
        for (std::uint64_t& c : it->second.counters) fields >> c;
      }
    } else {
      return std::nullopt;
    }
    if (fields.fail()) return std::nullopt;
  }
  return state;
}

}  // namespace tarvex::devsim
