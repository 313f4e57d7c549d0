// Machine-readable status: "display --format json" and "stats --format json"
// print one JSON document and nothing else on standard output. A domain is
// an object with its id, name, state, both CPU lists (the text as sysfs
// gives it and the numbers it names) and its nine exit counters; "display"
// prints {"domains": [...]} in id order, "stats" the one domain's object.
//
// Everything is read before anything is printed, so a failure never leaves
// a partial document: it ends the command with its message on standard
// error and a non-zero status (1, or 101 for the fatal stops of sysfs.h).
#ifndef TARVEX_CLI_STATUS_JSON_H_
#define TARVEX_CLI_STATUS_JSON_H_

#include <string>

#include "cli/src/utils.h"

namespace tarvex {

enum class OutputFormat { Text, Json };

// The "--format" option of the status commands: absent or "text" is Text,
// "json" Json; any other value is a fatal stop.
OutputFormat output_format(const ArgMap& args);

// Whether the command word and options ask for a JSON document: "display"
// or "stats" with "--format json".
bool wants_json_status(const std::string& command, const ArgMap& args);

// The document of "display --format json", newline included.
std::string display_document();

// The document of "stats --format json" for the domain "--id" or "--name"
// selects ("--id" first), newline included. Without either, and for an id
// or name no domain has, the command ends with a failure line.
std::string stats_document(const ArgMap& args);

// Runs `command` ("display" or "stats") in JSON mode: prints its document,
// or ends the command as described above with nothing on standard output.
void print_json_status(const std::string& command, const ArgMap& args);

}  // namespace tarvex

#endif  // TARVEX_CLI_STATUS_JSON_H_
