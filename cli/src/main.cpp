// Entry of tarvex_cli: pair the words into the option map, show it, pick
// the command implementation and run one operation. Operations end the
// process early by throwing ExitRequest; only this layer prints the final
// line and exits.
#include <csignal>
#include <cstdio>
#include <exception>
#include <memory>
#include <string>
#include <vector>

#include "cli/src/cmd.h"
#include "cli/src/command_table.h"
#include "cli/src/parse_args.h"
#include "cli/src/status_json.h"
#include "cli/src/utils.h"
#include "daemon/src/lib/exit_request.h"
#include "daemon/src/lib/output.h"
#include "daemon/src/lib/utf8.h"

namespace tarvex {
namespace {

constexpr char kTypeOption[] = "--type";
constexpr char kLinuxType[] = "linux";

std::unique_ptr<Cmd> choose_cmd(const ArgMap& args) {
  auto type = get_arg_value(args, kTypeOption);
  if (!type) return std::make_unique<CommonDomainCmd>();
  if (*type == kLinuxType) return std::make_unique<LinuxDomainCmd>();
  return nullptr;
}

void run(int argc, char** argv) {
  std::vector<std::string> words(argv, argv + argc);
  for (std::size_t i = 0; i < words.size(); ++i) {
    if (auto bad = first_invalid_utf8(words[i])) {
      fatal("argument " + std::to_string(i) + " is not valid UTF-8 (byte " +
            std::to_string(*bad) + ")");
    }
  }
  // An odd count is an option without its value; fewer than two words
  // (even none at all, from a bare execve) have no command.
  if (words.size() % 2 != 0 || words.size() < 2) return help();

  ArgMap args = build_arg_map(words);
  // A status document must be all that reaches standard output.
  if (wants_json_status(words[1], args)) return print_json_status(words[1], args);
  out(format_parse_args_line(args));
  std::unique_ptr<Cmd> cmd = choose_cmd(args);
  if (!cmd) return help();
  dispatch_command(words[1], *cmd, args);
}

}  // namespace
}  // namespace tarvex

int main(int argc, char** argv) {
  std::signal(SIGPIPE, SIG_IGN);
  try {
    tarvex::run(argc, argv);
  } catch (const tarvex::ExitRequest& request) {
    return tarvex::finish(request);
  } catch (const std::exception& e) {
    return tarvex::finish(tarvex::ExitRequest::fatal_stop(e.what()));
  }
  tarvex::flush_out();
  return tarvex::kExitOk;
}
