// The text table sizes each column to its longest entry. Every cell passes
// through escape_controls (the rule of tarvex_cli's display table), so a
// name, state or path from outside can neither drive the terminal nor fake
// a row; the JSON documents carry the texts exactly.
#include "ctl/status_output.h"

#include <algorithm>
#include <nlohmann/json.hpp>

#include "daemon/src/common_dir/text_escape.h"
#include "daemon/src/lib/fixed_paths.h"

namespace tarvex::ctl {
namespace {

using Json = nlohmann::ordered_json;

// Valid definitions only: a broken one defines nothing.
const DefinedGuest* defined_as(const std::vector<DefinedGuest>& defined, const std::string& name) {
  // Returns the first valid definition with that name; a broken one earlier in the list is passed
  // over, so a valid one after it still matches.
  for (const DefinedGuest& g : defined)
    if (g.name == name && g.broken.empty()) return &g;
  return nullptr;
}

// A name or reason as the text output shows it.
std::string shown(const std::string& text) { return escape_controls(text); }

// One line per broken stored guest, after the table.
std::string broken_lines(const std::vector<DefinedGuest>& defined) {
  std::string lines;
  // Lists every broken definition in stored order, whether or not a domain of that name is on the
  // board.
  for (const DefinedGuest& g : defined)
    if (!g.broken.empty()) lines += "broken " + shown(g.name) + ": " + shown(g.broken) + "\n";
  return lines;
}

// Takes the rows by value and escapes that copy; the first row sets the column count, so at least
// one row must be passed.
std::string table(std::vector<std::vector<std::string>> rows) {
  for (auto& row : rows)
    for (std::string& cell : row) cell = escape_controls(cell);
  // Widths are measured after escaping, so the padding fits the text that is printed.
  std::vector<std::size_t> width(rows.front().size(), 0);
  for (const auto& row : rows)
    for (std::size_t i = 0; i < row.size(); ++i) width[i] = std::max(width[i], row[i].size());
  std::string out;
  for (const auto& row : rows) {
    std::string line;
    for (std::size_t i = 0; i < row.size(); ++i) {
      line += row[i];
      // Pads each cell but the last to its column's width plus two spaces, so lines carry no
      // trailing blanks; in a NAME column six wide, "root" gets 6 - 4 + 2 = 4 spaces.
      if (i + 1 < row.size()) line += std::string(width[i] - row[i].size() + 2, ' ');
    }
    out += line + "\n";
  }
  return out;
}

Json hypervisor_json(const Board& board) { return {{"enabled", board.enabled}}; }

Json daemon_json(const DaemonState& daemon) {
  // The reason is null while the daemon answers, and its text otherwise.
  return {{"answering", !daemon.silence}, {"reason", daemon.silence ? Json(*daemon.silence) : Json(nullptr)}};
}

// What a silent daemon means for the guests shown.
std::string silence_text(const std::string& why) {
  return "not answering at " + std::string(CONTROL_SOCKET_PATH) + ": " + why +
         "; no guest can be started or stopped until it is back: systemctl status tarvex";
}

Json domain_json(const DomainView& d) {
  Json j = {{"id", d.id},
            {"name", d.name},
            {"state", d.state},
            {"cpus_assigned", d.cpus_assigned},
            {"cpus_failed", d.cpus_failed},
            {"cpu_count", d.cpu_count()}};
  if (d.exits) {
    Json exits = Json::object();
    // Each counter is read through its pointer to member; ordered_json keeps insertion order, so
    // keys follow kExitCounters.
    for (const CounterField& c : kExitCounters) exits[std::string(c.name)] = (*d.exits).*c.value;
    j["exits"] = exits;
  }
  return j;
}

// JSON text that keeps bytes which are not UTF-8 readable instead of
// throwing: each ill-formed sequence becomes one U+FFFD; every valid text,
// control characters included, travels exactly in JSON's own escapes.
std::string dump(const Json& doc) {
  return doc.dump(2, ' ', false, nlohmann::ordered_json::error_handler_t::replace) + "\n";
}

}  // namespace

std::string list_text(const Board& board, const std::vector<DefinedGuest>& defined, const DaemonState& daemon) {
  std::vector<std::vector<std::string>> rows = {{"ID", "NAME", "STATE", "CPUS", "AUTOSTART"}};
  for (const DomainView& d : board.domains) {
    const DefinedGuest* def = defined_as(defined, d.name);
    // An empty CPU list shows as "-", and AUTOSTART is "-" when no valid definition has this name.
    rows.push_back({std::to_string(d.id), d.name, d.state, d.cpus_assigned.empty() ? "-" : d.cpus_assigned,
                    def ? (def->autostart ? "yes" : "no") : "-"});
  }
  for (const DefinedGuest& g : defined) {
    // Definitions with a domain on the board already have a row; the rest are shown as shut off or
    // broken with no id.
    if (board.find(g.name)) continue;
    if (g.broken.empty()) rows.push_back({"-", g.name, "shut off", "-", g.autostart ? "yes" : "no"});
    else rows.push_back({"-", g.name, "broken", "-", "-"});
  }
  // The daemon line is escaped whole here because only table escapes its own cells.
  return std::string("hypervisor: ") + (board.enabled ? "enabled" : "disabled") + "\n" +
         (daemon.silence ? escape_controls("daemon: " + silence_text(*daemon.silence)) + "\n" : "") + table(rows) +
         broken_lines(defined);
}

std::string list_json(const Board& board, const std::vector<DefinedGuest>& defined, const DaemonState& daemon) {
  Json domains = Json::array();
  for (const DomainView& d : board.domains) {
    Json j = domain_json(d);
    const DefinedGuest* def = defined_as(defined, d.name);
    // A broken or absent definition gives defined and autostart false.
    j["defined"] = def != nullptr;
    j["autostart"] = def != nullptr && def->autostart;
    domains.push_back(j);
  }
  Json guests = Json::array(), broken = Json::array();
  for (const DefinedGuest& g : defined) {
    // Running is taken from the board, so a broken definition can still report a running domain of
    // its name.
    if (g.broken.empty())
      guests.push_back({{"name", g.name}, {"autostart", g.autostart}, {"running", board.find(g.name) != nullptr}});
    else
      broken.push_back({{"name", g.name}, {"reason", g.broken}, {"running", board.find(g.name) != nullptr}});
  }
  return dump({{"schema", kJsonSchema},
               {"hypervisor", hypervisor_json(board)},
               {"daemon", daemon_json(daemon)},
               {"domains", domains},
               {"defined", guests},
               {"broken", broken}});
}

std::string info_text(const std::string& name, const Board& board, const DomainView* domain,
                      const std::optional<DefinedGuest>& defined, const DaemonState& daemon) {
  // Defined reads "no", "broken: " with the reason, or "yes" with the stored definition's path.
  std::vector<std::vector<std::string>> rows = {
      {"Name:", name},
      {"Defined:", !defined                  ? "no"
                   : !defined->broken.empty() ? "broken: " + defined->broken
                                              : "yes (" + stored_definition_path(name) + ")"},
      {"Autostart:", defined && defined->broken.empty() && defined->autostart ? "yes" : "no"},
      {"State:", domain ? domain->state : "shut off"},
      {"Hypervisor:", board.enabled ? "enabled" : "disabled"},
  };
  // The daemon row appears only while the daemon is silent.
  if (daemon.silence) rows.push_back({"Daemon:", silence_text(*daemon.silence)});
  if (domain) {
    rows.push_back({"Domain id:", std::to_string(domain->id)});
    rows.push_back({"CPUs:", domain->cpus_assigned});
    rows.push_back({"Failed CPUs:", domain->cpus_failed});
    // Exit counter rows appear only when the domain reports counters, one row per entry of
    // kExitCounters.
    if (domain->exits)
      for (const CounterField& c : kExitCounters)
        rows.push_back({std::string(c.name) + ":", std::to_string((*domain->exits).*c.value)});
  }
  return table(rows);
}

std::string info_json(const std::string& name, const Board& board, const DomainView* domain,
                      const std::optional<DefinedGuest>& defined, const DaemonState& daemon) {
  // "broken" is null unless the definition is broken, and "domain" is null when no domain of that
  // name is listed.
  return dump({{"schema", kJsonSchema},
               {"hypervisor", hypervisor_json(board)},
               {"daemon", daemon_json(daemon)},
               {"name", name},
               {"defined", defined && defined->broken.empty()},
               {"broken", defined && !defined->broken.empty() ? Json(defined->broken) : Json(nullptr)},
               {"autostart", defined && defined->broken.empty() && defined->autostart},
               {"running", domain != nullptr},
               {"domain", domain ? domain_json(*domain) : Json(nullptr)}});
}

}  // namespace tarvex::ctl
