/*
 * Maps each command word to a Cmd method through a fixed table, and dispatch_command runs the
 * first row whose word matches exactly.
 */
#include "cli/src/command_table.h"

#include "daemon/src/lib/output.h"
#include "daemon/src/lib/version.h"

namespace tarvex {

// --help and --version never touch the Cmd, and disable, display and dump ignore the arguments.
const std::array<CommandRow, 10> kCommandTable = {{
    {"start", [](Cmd& c, const ArgMap& a) { c.start(a); }},
    {"stop", [](Cmd& c, const ArgMap& a) { c.stop(a); }},
    {"disable", [](Cmd& c, const ArgMap&) { c.disable(); }},
    {"stats", [](Cmd& c, const ArgMap& a) { c.stats(a); }},
    {"runningstate", [](Cmd& c, const ArgMap& a) { c.runinfo(a); }},
    {"display", [](Cmd& c, const ArgMap&) { c.display(); }},
    {"debug", [](Cmd& c, const ArgMap& a) { c.debug(a); }},
    {"dump", [](Cmd& c, const ArgMap&) { c.dump(); }},
    {"--help", [](Cmd&, const ArgMap&) { help(); }},
    {"--version", [](Cmd&, const ArgMap&) { out(std::string("tarvex version: ") + kVersionText + "\n"); }},
}};

void dispatch_command(const std::string& word, Cmd& cmd, const ArgMap& args) {
  for (const CommandRow& row : kCommandTable) {
    // The first match wins, so a word listed twice would only ever reach its earlier row.
    if (row.word == word) return row.run(cmd, args);
  }
  help();
}

}  // namespace tarvex
