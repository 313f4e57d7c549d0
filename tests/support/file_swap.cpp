/*
 * Builds environment maps that put a shell-script pcie_demo ahead of the sandbox's PATH, and shell
 * commands that replace a file's bytes. swapping_pcie_demo writes a fixed script through
 * pcie_demo_stub and hands it the trigger arguments and command through SWAP_WHEN and
 * SWAP_COMMAND.
 */
#include "tests/support/file_swap.h"

#include <filesystem>

#include "tests/support/process.h"

namespace tarvex::test {

std::map<std::string, std::string> pcie_demo_stub(const Sandbox& sandbox, const std::string& dir_name,
                                                  const std::string& script) {
  const std::string dir = sandbox.path(dir_name);
  std::filesystem::create_directories(dir);
  write_file(dir + "/pcie_demo", script, 0755);
  // The stub directory goes first, so its pcie_demo wins; at() throws if the sandbox environment
  // has no PATH.
  return {{"PATH", dir + ":" + sandbox.env().at("PATH")}};
}

std::map<std::string, std::string> swapping_pcie_demo(const Sandbox& sandbox, const std::string& when,
                                                      const std::string& command) {
  auto env = pcie_demo_stub(sandbox, "swapping-bin",
                            "#!/bin/sh\n"
                            "echo \"pcie_demo: $*\"\n"
                            "if [ \"$*\" = \"$SWAP_WHEN\" ]; then /bin/sh -c \"$SWAP_COMMAND\" || exit 99; fi\n"
                            "exit 0\n");
  env["SWAP_WHEN"] = when;
  env["SWAP_COMMAND"] = command;
  return env;
}

std::string change_command(Change how, const std::string& path, const std::string& with) {
  const std::string to = "'" + path + "'", from = "'" + with + "'";
  // The copy goes to a ".new" sibling in the same directory, so mv is a rename that gives path a
  // new inode; the redirection below truncates and rewrites the existing file instead.
  if (how == Change::Renamed) return "cp " + from + " " + to + ".new && mv " + to + ".new " + to;
  return "cat " + from + " > " + to;
}

}  // namespace tarvex::test
