// tarvexctl's entry: parse, run, print the one error line and exit with
// its status (0 done, 1 failed, 2 usage, 3 daemon not reachable).
#include <csignal>
#include <cstdio>
#include <exception>
#include <new>
#include <string>
#include <vector>

#include "ctl/command_line.h"
#include "daemon/src/common_dir/text_escape.h"
#include "daemon/src/lib/exit_request.h"
#include "daemon/src/lib/output.h"
#include "daemon/src/lib/version.h"

namespace {

int report(const tarvex::ctl::CtlError& error) {
  tarvex::flush_out();
  std::string text;
  std::size_t start = 0;
  // Every line carries the program's name, so a log shows whose it is, and
  // is escaped like the tables: the steps escape the names they quote, and
  // this catches any text from outside that one of them passed on raw.
  while (start <= error.message.size()) {
    const std::size_t end = error.message.find('\n', start);
    text += "tarvexctl: " + tarvex::escape_controls(error.message.substr(start, end - start)) + "\n";
    if (end == std::string::npos) break;
    start = end + 1;
  }
  std::fputs(text.c_str(), stderr);
  return error.status;
}

int run(int argc, char** argv) {
  using namespace tarvex::ctl;
  const std::vector<std::string> args(argv + 1, argv + argc);
  auto inv = parse_command_line(args);
  if (!inv) return report(inv.error());
  if (inv->version && inv->command.empty()) {
    tarvex::out(std::string("tarvexctl ") + tarvex::kVersionText + "\n");
    tarvex::flush_out();
    return kDone;
  }
  if (inv->help) {
    tarvex::out(help_text(inv->command == "help" ? nullptr : find_command(inv->command)));
    tarvex::flush_out();
    return kDone;
  }
  CtlStatus status = kDone;
  try {
    status = find_command(inv->command)->run(*inv);
  } catch (const tarvex::ExitRequest& ended) {
    // A library step that ends its own command (an unexpected path of the
    // CLI's code) is still reported as a failure, never as success.
    std::string text = ended.text;
    while (!text.empty() && text.back() == '\n') text.pop_back();
    status = CtlError{kFailed, text};
  }
  tarvex::flush_out();
  if (!status) return report(status.error());
  return kDone;
}

}  // namespace

int main(int argc, char** argv) {
  using tarvex::ctl::CtlError;
  // A vanished peer fails the write with EPIPE instead of ending us.
  std::signal(SIGPIPE, SIG_IGN);
  // Each step returns its errors; what reaches here is a library's
  // exception, which ends the command wherever it was.
  constexpr char kCutShort[] = "; the command may have stopped part-way, see: tarvexctl list";
  try {
    return run(argc, argv);
  } catch (const std::bad_alloc&) {
    return report(CtlError{tarvex::ctl::kFailed, std::string("out of memory") + kCutShort});
  } catch (const std::exception& e) {
    return report(CtlError{tarvex::ctl::kFailed, std::string("stopped on an unexpected error: ") + e.what() + kCutShort});
  }
}
