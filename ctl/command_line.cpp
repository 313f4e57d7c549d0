// Options may stand before or after the command word and its operands;
// "--" ends the options, so that an operand may begin with '-'.
#include "ctl/command_line.h"

#include <algorithm>

#include "cli/src/utils.h"

namespace tarvex::ctl {
namespace {

// Appended to both the overview and every per-command help, after a blank line.
constexpr char kGlobalOptions[] =
    "Options of every command:\n"
    "  -v, --verbose        show each step and the daemon's answer to it\n"
    "  --timeout SECONDS    give up on a daemon that does not answer within this long (default 30)\n"
    "  -h, --help           show help\n";

// Appended last to every help text.
constexpr char kStatuses[] =
    "Exit status: 0 done, 1 failed (the reason on standard error), 2 usage error,\n"
    "3 the daemon is not reachable, its socket is not served by root (nothing is sent),\n"
    "or it did not answer in time.\n";

// With a command the message points to that command's help. Example: "list --all" gives "list:
// unknown option '--all'; see: tarvexctl help list". Without a command it points to the overview.
CtlError unknown_option(const std::string& command, const std::string& option) {
  return usage_error((command.empty() ? std::string() : command + ": ") + "unknown option '" + option +
                     "'; see: tarvexctl help" + (command.empty() ? "" : " " + command));
}

// Exact string match against a row's option names; a "--name=value" form never matches here.
bool listed(const std::vector<const char*>& names, const std::string& word) {
  return std::any_of(names.begin(), names.end(), [&](const char* n) { return word == n; });
}

}  // namespace

// Each row gives name, synopsis, summary, details, flags, valued options, then the minimum and
// maximum operand counts. The fields left out of these initializers are value-initialized to null.
const std::vector<CommandEntry>& command_entries() {
  static const std::vector<CommandEntry> entries = {
      {"define", "define FILE", "check a guest definition and store it",
       "Checks the JSON definition FILE as start would (nothing is sent to the daemon) and stores it,\n"
       "with absolute paths, as /etc/tarvex/guests/NAME.json, replacing an older one.\n"
       "Keys: \"name\", \"system\", \"domain\", then \"image\": {\"bin\", \"vaddr\": \"0x...\"} or\n"
       "\"linux\": {\"kernel\", \"dtb\", \"initrd\", \"cmdline\"}, and \"autostart\" (default false).\n"
       "Relative paths are taken from FILE's directory. FILE is always a file, here or at its path.\n"
       "NAME is the file's name, so it has at most 31 bytes of UTF-8 without control characters,\n"
       "no '/', no leading '.', and does not end in .json.\n",
       {}, {}, 1, 1},
      {"undefine", "undefine NAME", "remove a stored definition",
       "Removes /etc/tarvex/guests/NAME.json, and no other file, whatever it holds (a broken one too).\n"
       "A running guest keeps running.\n", {}, {}, 1, 1},
      {"autostart", "autostart NAME [--off]", "start the guest at boot, or not",
       "Marks the stored guest NAME to be started by tarvex-guests.service at boot (--off: not).\n",
       {"--off"}, {}, 1, 1},
      {"dump", "dump NAME", "print a stored definition", "Prints /etc/tarvex/guests/NAME.json.\n", {}, {}, 1, 1},
      {"check", "check NAME|FILE", "run the checks of start, change nothing",
       "Runs every check start makes before it sends anything, and exits 0 when all pass.\n", {}, {}, 1, 1},
      {"start", "start NAME|FILE | --all-autostart", "check, then start a guest, all or nothing",
       "Checks everything the start needs first (nothing is sent when a check fails), then sends the\n"
       "messages of tarvex_cli start. When a step fails, what the board still shows of this start is\n"
       "undone (its domain destroyed, the hypervisor it enabled disabled again when no guest runs),\n"
       "and the error ends with the board as it is. SIGINT or SIGTERM during a start: the current step\n"
       "ends, the start is undone, then exit 130 (SIGINT) or 143 (SIGTERM); a second one changes nothing.\n"
       "An operand with a '/' is a FILE (e.g. ./web.json), started without being stored; any other\n"
       "is the NAME of a stored guest, /etc/tarvex/guests/NAME.json, never a file in this directory.\n"
       "--all-autostart starts every stored guest marked autostart that is not running; each broken\n"
       "stored guest is skipped with a line, and the status is then 1.\n",
       {"--all-autostart"}, {}, 0, 1},
      {"stop", "stop NAME | --all", "destroy a guest",
       "Destroys the guest NAME only; other guests and the hypervisor stay as they are.\n"
       "--all destroys every guest. `tarvexctl disable` then switches the hypervisor off.\n",
       {"--all"}, {}, 0, 1},
      {"disable", "disable", "switch the hypervisor off",
       "Disables the hypervisor when no guest is left; refuses while guests run.\n", {}, {}, 0, 0},
      {"list", "list [--json]", "the hypervisor, the domains and the defined guests",
       "A stored guest whose file is no valid definition of it is listed as broken, its reason after\n"
       "the table. Read from sysfs; a line (JSON: \"daemon\") says when the daemon does not answer\n"
       "within 2 s.\n",
       {"--json"}, {}, 0, 0},
      {"info", "info NAME [--json]", "one guest: definition, state, CPUs, exit counters",
       "Read from sysfs; a row (JSON: \"daemon\") says when the daemon does not answer within 2 s.\n",
       {"--json"}, {}, 1, 1},
      {"metrics", "metrics [--textfile DIR]", "metrics in the Prometheus text format",
       "Prints the metrics, or with --textfile writes DIR/tarvex.prom atomically for node_exporter's\n"
       "textfile collector. A daemon that does not answer shows as tarvex_up 0 (exit status 0).\n",
       {}, {"--textfile"}, 0, 0},
      {"doctor", "doctor [--json]", "check that this host can run guests, change nothing",
       "One line per check, \"ok\" or \"FAIL\" with the fix: the driver's device node (a character\n"
       "device, root:root 0600) and sysfs tree, the firmware image, the daemon serving its socket as\n"
       "root, the daemon's state directory (root's, 0700), every stored guest's checks (those of\n"
       "check), pcie_demo on PATH when a guest is stored, and the CPUs of each stored guest that is\n"
       "not running: free of running guests and of every other guest marked autostart. Sends no\n"
       "message, writes nothing. Exit status 0 when every check passes, 1 otherwise.\n",
       {"--json"}, {}, 0, 0},
      {"help", "help [COMMAND]", "show help", "", {}, {}, 0, 1},
  };
  return entries;
}

// Linear search returning the first row with that name; nullptr for an unknown word.
const CommandEntry* find_command(const std::string& name) {
  for (const CommandEntry& entry : command_entries())
    if (name == entry.name) return &entry;
  return nullptr;
}

// A null command yields the overview; otherwise the help of that one row.
std::string help_text(const CommandEntry* command) {
  if (command != nullptr) {
    // Example for "dump": "Usage: tarvexctl dump NAME\nprint a stored definition.\n", then its
    // details. A row with empty details, such as help, leaves just the blank line before the
    // global options.
    return std::string("Usage: tarvexctl ") + command->synopsis + "\n" + command->summary + ".\n" +
           command->details + "\n" + kGlobalOptions + "\n" + kStatuses;
  }
  std::string text = "Usage: tarvexctl [OPTIONS] COMMAND [ARGS]\nCommands:\n";
  for (const CommandEntry& entry : command_entries()) {
    std::string synopsis = entry.synopsis;
    // Pads each synopsis to column 36 so the summaries line up. "define FILE" (11 bytes) gets 25
    // spaces; "start NAME|FILE | --all-autostart" (33) gets 3; one of 36 or more gets a single
    // space.
    text += "  " + synopsis + std::string(synopsis.size() < 36 ? 36 - synopsis.size() : 1, ' ') + entry.summary +
            "\n";
  }
  return text + "\n" + kGlobalOptions + "\n" + kStatuses;
}

// One pass sorts each word into command, operand or option. Options are accepted anywhere, but
// command options and valued options are only checked against the row once the command word is
// known. Operand counts are checked last.
Result<Invocation, CtlError> parse_command_line(const std::vector<std::string>& args) {
  Invocation inv;
  // Kept as written, so an unknown option can be reported with the command's name even when it
  // came before the command word.
  std::vector<std::string> options;  // command options, judged once the command is known
  // Only --textfile lands here; --timeout is checked as soon as it is read, whatever the command.
  std::vector<std::pair<std::string, std::string>> valued;
  bool options_end = false;
  bool command_seen = false;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& word = args[i];
    // An empty word, a lone "-", and every word after "--" are positional. The first positional
    // word is the command and the rest are operands, so "-v start g" and "start g -v" parse alike.
    if (options_end || word.empty() || word[0] != '-' || word == "-") {
      if (!command_seen) {
        inv.command = word;
        command_seen = true;
      } else {
        inv.operands.push_back(word);
      }
      continue;
    }
    if (word == "--") {
      options_end = true;
    } else if (word == "-v" || word == "--verbose") {
      inv.verbose = true;
    } else if (word == "-h" || word == "--help") {
      inv.help = true;
    } else if (word == "--version") {
      inv.version = true;
    } else if (word == "--timeout" || word.starts_with("--timeout=") || word == "--textfile" ||
               word.starts_with("--textfile=")) {
      // Both "--timeout=30" and "--timeout 30" are accepted. In the second form the next word is
      // consumed even if it starts with '-'.
      const std::size_t eq = word.find('=');
      const std::string name = word.substr(0, eq);
      std::string value;
      if (eq != std::string::npos) {
        value = word.substr(eq + 1);
      } else if (i + 1 < args.size()) {
        value = args[++i];
      } else {
        // A value option as the last word has nothing to take.
        return usage_error("option '" + name + "' needs a value; see: tarvexctl help");
      }
      if (name == "--timeout") {
        // Example: "0", "3601" or "abc" are rejected; "30" sets 30 seconds.
        const auto seconds = parse_u32_dec(value);
        if (!seconds || *seconds == 0 || *seconds > 3600)
          return usage_error("--timeout takes a number of seconds from 1 to 3600, not '" + value + "'");
        inv.timeout_seconds = static_cast<int>(*seconds);
      } else {
        // When --textfile is given more than once, every value is checked below and the last one
        // is kept.
        valued.emplace_back(name, value);
      }
    } else {
      // Any other dashed word, including an unknown one, waits here until the command is known.
      options.push_back(word);
    }
  }
  // "--version" without a command returns with an empty command; with a command, parsing goes on
  // normally.
  if (inv.version && !command_seen) return inv;
  if (!command_seen) {
    // A bare "-h" becomes the help overview and skips every later check.
    if (inv.help) {
      inv.command = "help";
      return inv;
    }
    return usage_error("no command given; see: tarvexctl help");
  }
  // Only after this lookup can options be judged, since each row lists its own.
  const CommandEntry* entry = find_command(inv.command);
  if (entry == nullptr) return usage_error("unknown command '" + inv.command + "'; see: tarvexctl help");
  // Flags are stored in a set, so a repeated flag counts once.
  for (const std::string& option : options) {
    if (!listed(entry->flags, option)) return unknown_option(inv.command, option);
    inv.flags.insert(option);
  }
  for (const auto& [name, value] : valued) {
    if (!listed(entry->valued, name)) return unknown_option(inv.command, name);
    // Relative to whatever directory a timer starts in is nowhere in
    // particular; empty would be the root directory.
    if (value.empty() || value.front() != '/')
      return usage_error(name + " takes the absolute path of a directory, not '" + value + "'");
    inv.textfile = value;
  }
  // "COMMAND --help" skips the operand checks, so "dump --help" works without a NAME.
  if (inv.help) return inv;
  // A flag that stands in for the one operand, which lets stop and start run with no operand.
  const bool all = inv.flags.count("--all") || inv.flags.count("--all-autostart");
  const std::size_t n = inv.operands.size();
  if (all && n > 0)
    return usage_error(inv.command + ": give a NAME or " + *inv.flags.begin() + ", not both");
  // Commands taking zero or one operand (start, stop) still require either the operand or their
  // all-flag. help is excepted, since without an operand it shows the overview.
  if (n < entry->min_operands || (!all && entry->min_operands == 0 && entry->max_operands == 1 &&
                                 inv.command != "help" && n == 0))
    return usage_error(inv.command + ": missing operand; usage: tarvexctl " + entry->synopsis);
  // Reports the first surplus operand. Example: "disable x" names 'x', since operands[0] is the
  // first beyond max 0.
  if (n > entry->max_operands)
    return usage_error(inv.command + ": unexpected operand '" + inv.operands[entry->max_operands] +
                       "'; usage: tarvexctl " + entry->synopsis);
  return inv;
}

}  // namespace tarvex::ctl
