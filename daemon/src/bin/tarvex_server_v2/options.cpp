#include "daemon/src/bin/tarvex_server_v2/options.h"

#include "daemon/src/lib/exit_request.h"
#include "daemon/src/lib/version.h"

namespace tarvex::server {

Result<RunMode> parse_options(std::span<const std::string> args) {
  if (args.empty()) return RunMode::Detach;
  if (args.size() > 1) return Status::Error("unexpected argument '" + args[1] + "'");
  const std::string& word = args[0];
  if (word == "--foreground") return RunMode::Foreground;
  if (word == "--help") return RunMode::Help;
  if (word == "--version") return RunMode::Version;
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
  return "Usage: tarvex_server_v2 [--foreground | --help | --version]\n"
         "  (no option)   detach into the background and serve /tmp/tarvex_socket\n"
         "  --foreground  serve without detaching (for a service manager); readiness\n"
         "                is reported on $NOTIFY_SOCKET once the socket listens\n"
         "  --help        print this text and exit\n"
         "  --version     print the version and exit\n";
}

std::string version_line() { return std::string("tarvex_server_v2 version: ") + kVersionText + "\n"; }

}  // namespace tarvex::server
