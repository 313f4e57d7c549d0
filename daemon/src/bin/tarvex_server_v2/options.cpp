/*
 * Turns the daemon's arguments into a RunMode by looking the single word up in kOptionTable, and
 * builds the usage text from the same table. startup_mode ends the process through ExitRequest for
 * --help, --version and any refused command line, so run only ever receives Detach or Foreground.
 */
#include "daemon/src/bin/tarvex_server_v2/options.h"

#include "daemon/src/lib/exit_request.h"
#include "daemon/src/lib/version.h"

namespace tarvex::server {

Result<RunMode> parse_options(std::span<const std::string> args) {
  if (args.empty()) return RunMode::Detach;
  // Only the first extra word is named, e.g. "--foreground x" gives "unexpected argument 'x'".
  if (args.size() > 1) return Status::Error("unexpected argument '" + args[1] + "'");
  const std::string& word = args[0];
  for (const OptionRow& row : kOptionTable) {
    if (word == row.word) return row.mode;
  }
  return Status::Error("unknown option '" + word + "'");
}

RunMode startup_mode(std::span<const std::string> args) {
  const Result<RunMode> parsed = parse_options(args);
  if (!parsed)
    throw ExitRequest::usage("tarvex_server_v2: " + parsed.error().message() + "\n" + usage_text());
  const RunMode mode = *parsed;
  if (mode == RunMode::Help) throw ExitRequest::ok(usage_text());
  if (mode == RunMode::Version) throw ExitRequest::ok(version_line());
  return mode;
}

std::string usage_text() {
  std::string text = "Usage: tarvex_server_v2 [";
  // The words are joined by " | ", and the last one closes the bracket: "[--foreground | --help |
  // --version]".
  for (const OptionRow& row : kOptionTable) text += std::string(row.word) + (&row == &kOptionTable.back() ? "]\n" : " | ");
  // The no-option mode has no row in the table, so its line is written here, before the table's
  // own lines.
  text += "  (no option)   detach into the background and serve /tmp/tarvex_socket\n";
  for (const OptionRow& row : kOptionTable) text += row.usage;
  return text;
}

std::string version_line() { return std::string("tarvex_server_v2 version: ") + kVersionText + "\n"; }

}  // namespace tarvex::server
