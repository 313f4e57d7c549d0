// The daemon's command line: no argument (detach, as it always has), or one
// of --foreground (stay attached for a service manager), --help, --version.
// Anything else is refused with the usage line and kExitUsage.
#ifndef TARVEX_SERVER_OPTIONS_H_
#define TARVEX_SERVER_OPTIONS_H_

#include <span>
#include <string>

#include "daemon/src/lib/status.h"

namespace tarvex::server {

enum class RunMode { Detach, Foreground, Help, Version };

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
