// The table's rows hold each command's whole help text, so `help` and the
// manual page can be read side by side with it.
#include "ctl/command_table.h"

#include "ctl/commands.h"
#include "ctl/doctor.h"

namespace tarvex::ctl {

// Built once, on first call, as a function-local static. The returned reference, and every row
// pointer find_command hands out, stay valid for the rest of the program.
const std::vector<CommandEntry>& command_entries() {
  // Fields per row: name, synopsis, summary, details, value-less flags, valued options, minimum
  // and maximum operand counts, the flag that may replace the operand, and the handler. start and
  // stop take 0 or 1 operand, and their flags (--all-autostart, --all) stand in for the missing
  // one. apply requires exactly one PATH. metrics has no flags but one valued option, --textfile.
  // The "state" key is mentioned under define because apply's definitions carry it, while define
  // leaves it out of the stored file. Row order is the order help prints.
  static const std::vector<CommandEntry> entries = {
      {"define", "define FILE", "check a guest definition and store it",
       "Checks the JSON definition FILE as start would (nothing is sent to the daemon) and stores it,\n"
       "with absolute paths, as /etc/tarvex/guests/NAME.json, replacing an older one.\n"
       "Keys: \"name\", \"system\", \"domain\", then \"image\": {\"bin\", \"vaddr\": \"0x...\"} or\n"
       "\"linux\": {\"kernel\", \"dtb\", \"initrd\", \"cmdline\"}, and \"autostart\" (default false).\n"
       "\"state\" (\"running\" or \"stopped\") is for apply and is not stored.\n"
       "Relative paths are taken from FILE's directory. FILE is always a file, here or at its path.\n"
       "NAME is the file's name, so it has at most 31 bytes of UTF-8 without control characters,\n"
       "no '/', no leading '.', and does not end in .json.\n",
       {}, {}, 1, 1, nullptr, cmd_define},
      {"undefine", "undefine NAME", "remove a stored definition",
       "Removes /etc/tarvex/guests/NAME.json, and no other file, whatever it holds (a broken one too).\n"
       "A running guest keeps running.\n", {}, {}, 1, 1, nullptr, cmd_undefine},
      {"autostart", "autostart NAME [--off]", "start the guest at boot, or not",
       "Marks the stored guest NAME to be started by tarvex-guests.service at boot (--off: not).\n",
       {"--off"}, {}, 1, 1, nullptr, cmd_autostart},
      {"dump", "dump NAME", "print a stored definition", "Prints /etc/tarvex/guests/NAME.json.\n", {}, {}, 1, 1, nullptr, cmd_dump},
      {"check", "check NAME|FILE", "run the checks of start, change nothing",
       "Runs every check start makes before it sends anything, and exits 0 when all pass.\n", {}, {}, 1, 1, nullptr, cmd_check},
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
       {"--all-autostart"}, {}, 0, 1, "--all-autostart", cmd_start},
      {"stop", "stop NAME | --all", "destroy a guest",
       "Destroys the guest NAME only; other guests and the hypervisor stay as they are.\n"
       "--all destroys every guest. `tarvexctl disable` then switches the hypervisor off.\n",
       {"--all"}, {}, 0, 1, "--all", cmd_stop},
      {"disable", "disable", "switch the hypervisor off",
       "Disables the hypervisor when no guest is left; refuses while guests run.\n", {}, {}, 0, 0, nullptr, cmd_disable},
      {"apply", "apply PATH [OPTIONS]", "make the board match declared guests",
       "PATH is a definition file or a directory of *.json definitions. Each definition may add\n"
       "\"state\": \"running\" (default) or \"stopped\"; its \"autostart\" is set as written.\n"
       "Each guest is defined or updated, marked autostart or not, and started or stopped to match.\n"
       "Every definition is checked as define and start check it before anything changes: when one\n"
       "fails, nothing is changed. A guest whose definition changed while it runs keeps running\n"
       "and is reported; --restart-changed stops and starts it. A failure ends the apply and says\n"
       "what was applied and what not. An apply with nothing to change sends nothing.\n"
       "  --prune              stop and undefine stored guests that PATH does not declare\n"
       "  --restart-changed    restart running guests whose definition changed\n"
       "  --dry-run            print the plan, change nothing\n"
       "  --json               print the plan or the result as one JSON document\n",
       {"--prune", "--restart-changed", "--dry-run", "--json"}, {}, 1, 1, nullptr, cmd_apply},
      {"list", "list [--json]", "the hypervisor, the domains and the defined guests",
       "A stored guest whose file is no valid definition of it is listed as broken, its reason after\n"
       "the table. Read from sysfs; a line (JSON: \"daemon\") says when the daemon does not answer\n"
       "within 2 s.\n",
       {"--json"}, {}, 0, 0, nullptr, cmd_list},
      {"info", "info NAME [--json]", "one guest: definition, state, CPUs, exit counters",
       "Read from sysfs; a row (JSON: \"daemon\") says when the daemon does not answer within 2 s.\n",
       {"--json"}, {}, 1, 1, nullptr, cmd_info},
      {"metrics", "metrics [--textfile DIR]", "metrics in the Prometheus text format",
       "Prints the metrics, or with --textfile writes DIR/tarvex.prom atomically for node_exporter's\n"
       "textfile collector. A daemon that does not answer shows as tarvex_up 0 (exit status 0).\n",
       {}, {"--textfile"}, 0, 0, nullptr, cmd_metrics},
      {"doctor", "doctor [--json]", "check that this host can run guests, change nothing",
       "One line per check, \"ok\" or \"FAIL\" with the fix: the driver's device node (a character\n"
       "device, root:root 0600) and sysfs tree, the firmware image, the daemon serving its socket as\n"
       "root, the daemon's state directory (root's, 0700), every stored guest's checks (those of\n"
       "check), pcie_demo on PATH when a guest is stored, and the CPUs of each stored guest that is\n"
       "not running: free of running guests and of every other guest marked autostart. Sends no\n"
       "message, writes nothing. Exit status 0 when every check passes, 1 otherwise.\n",
       {"--json"}, {}, 0, 0, nullptr, cmd_doctor},
      {"help", "help [COMMAND]", "show help", "", {}, {}, 0, 1, nullptr, cmd_help},
  };
  return entries;
}

// Linear scan over the static table returning the first row whose name matches. The pointer is
// therefore stable, and tests compare it by address; an unknown name gives nullptr.
const CommandEntry* find_command(const std::string& name) {
  for (const CommandEntry& entry : command_entries())
    if (name == entry.name) return &entry;
  return nullptr;
}

}  // namespace tarvex::ctl
