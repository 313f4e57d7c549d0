// The daemon's command line: no argument (detach, as it always has), or one
// of --foreground (stay attached for a service manager), --help, --version.
// Anything else is refused with the usage line and kExitUsage.
#ifndef TARVEX_SERVER_OPTIONS_H_
#define TARVEX_SERVER_OPTIONS_H_

#include <array>
#include <span>
#include <string>
#include <string_view>

#include "daemon/src/lib/status.h"

namespace tarvex::server {

enum class RunMode { Detach, Foreground, Help, Version };

// The options and the line each has in the usage text; the manual page
// test reads this table, so an option added here and not to the page
// fails it.
struct OptionRow {
  std::string_view word;
  RunMode mode;
  std::string_view usage;  // its lines in the usage text
};
inline constexpr std::array<OptionRow, 3> kOptionTable = {{
    {"--foreground", RunMode::Foreground,
     "  --foreground  serve without detaching (for a service manager); readiness\n"
     "                is reported on $NOTIFY_SOCKET once the socket listens\n"},
    {"--help", RunMode::Help, "  --help        print this text and exit\n"},
    {"--version", RunMode::Version, "  --version     print the version and exit\n"},
}};

// `args`: the words after the program path. A refused command line is an
// error whose message names the problem (without the usage text).
Result<RunMode> parse_options(std::span<const std::string> args);

// The mode to run in: Detach or Foreground. --help and --version end the
// process with their text on standard output (ExitRequest, status 0); a
// refused command line ends it with the refusal and the usage text on
// standard error (ExitRequest, kExitUsage). Nothing is started before.
RunMode startup_mode(std::span<const std::string> args);

// "Usage: ..." and one line per option, each ending in "\n".
std::string usage_text();

// "tarvex_server_v2 version: <version>\n".
std::string version_line();

}  // namespace tarvex::server

#endif  // TARVEX_SERVER_OPTIONS_H_
