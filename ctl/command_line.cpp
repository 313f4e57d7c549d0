// Options may stand before or after the command word and its operands;
// "--" ends the options, so that an operand may begin with '-'.
#include "ctl/command_line.h"

#include <algorithm>

#include "cli/src/utils.h"

namespace tarvex::ctl {
namespace {

constexpr char kGlobalOptions[] =
    "Options of every command:\n"
    "  -v, --verbose        show each step and the daemon's answer to it\n"
    "  --timeout SECONDS    give up on a daemon that does not answer within this long (default 30)\n"
    "  -h, --help           show help\n";

constexpr char kStatuses[] =
    "Exit status: 0 done, 1 failed (the reason on standard error), 2 usage error,\n"
    "3 the daemon is not reachable, its socket is not served by root (nothing is sent),\n"
    "or it did not answer in time.\n";

CtlError unknown_option(const std::string& command, const std::string& option) {
  return usage_error((command.empty() ? std::string() : command + ": ") + "unknown option '" + option +
                     "'; see: tarvexctl help" + (command.empty() ? "" : " " + command));
}

bool listed(const std::vector<const char*>& names, const std::string& word) {
  return std::any_of(names.begin(), names.end(), [&](const char* n) { return word == n; });
}

// Whether `word` is an option that takes a value for some command, alone
// or joined to its value by '=': the value is taken before the command is
// known.
bool takes_value(const std::string& word) {
  const std::string name = word.substr(0, word.find('='));
  if (name == "--timeout") return true;
  return std::any_of(command_entries().begin(), command_entries().end(),
                     [&](const CommandEntry& e) { return listed(e.valued, name); });
}

}  // namespace

std::string help_text(const CommandEntry* command) {
  if (command != nullptr) {
    return std::string("Usage: tarvexctl ") + command->synopsis + "\n" + command->summary + ".\n" +
           command->details + "\n" + kGlobalOptions + "\n" + kStatuses;
  }
  std::string text = "Usage: tarvexctl [OPTIONS] COMMAND [ARGS]\nCommands:\n";
  for (const CommandEntry& entry : command_entries()) {
    std::string synopsis = entry.synopsis;
    text += "  " + synopsis + std::string(synopsis.size() < 36 ? 36 - synopsis.size() : 1, ' ') + entry.summary +
            "\n";
  }
  return text + "\n" + kGlobalOptions + "\n" + kStatuses;
}

Result<Invocation, CtlError> parse_command_line(const std::vector<std::string>& args) {
  Invocation inv;
  std::vector<std::string> options;  // command options, judged once the command is known
  std::vector<std::pair<std::string, std::string>> valued;
  bool options_end = false;
  bool command_seen = false;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& word = args[i];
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
    } else if (takes_value(word)) {
      const std::size_t eq = word.find('=');
      const std::string name = word.substr(0, eq);
      std::string value;
      if (eq != std::string::npos) {
        value = word.substr(eq + 1);
      } else if (i + 1 < args.size()) {
        value = args[++i];
      } else {
        return usage_error("option '" + name + "' needs a value; see: tarvexctl help");
      }
      if (name == "--timeout") {
        const auto seconds = parse_u32_dec(value);
        if (!seconds || *seconds == 0 || *seconds > 3600)
          return usage_error("--timeout takes a number of seconds from 1 to 3600, not '" + value + "'");
        inv.timeout_seconds = static_cast<int>(*seconds);
      } else {
        valued.emplace_back(name, value);
      }
    } else {
      options.push_back(word);
    }
  }
  if (inv.version && !command_seen) return inv;
  if (!command_seen) {
    if (inv.help) {
      inv.command = "help";
      return inv;
    }
    return usage_error("no command given; see: tarvexctl help");
  }
  const CommandEntry* entry = find_command(inv.command);
  if (entry == nullptr) return usage_error("unknown command '" + inv.command + "'; see: tarvexctl help");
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
  if (inv.help) return inv;
  const bool instead = entry->instead_of_operand != nullptr && inv.flags.count(entry->instead_of_operand);
  const std::size_t n = inv.operands.size();
  if (instead && n > 0)
    return usage_error(inv.command + ": give a NAME or " + entry->instead_of_operand + ", not both");
  if (n < entry->min_operands || (entry->instead_of_operand != nullptr && !instead && n == 0))
    return usage_error(inv.command + ": missing operand; usage: tarvexctl " + entry->synopsis);
  if (n > entry->max_operands)
    return usage_error(inv.command + ": unexpected operand '" + inv.operands[entry->max_operands] +
                       "'; usage: tarvexctl " + entry->synopsis);
  return inv;
}

}  // namespace tarvex::ctl
