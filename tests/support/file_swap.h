// Changing a file while a tool waits on pcie_demo, between the check of a
// start's files and their send: a pcie_demo stand-in that runs a shell
// command at one of its calls, and the commands that put other bytes at a
// path by rename (a new file under the old name) or in place (the same
// file rewritten).
#ifndef TARVEX_TESTS_SUPPORT_FILE_SWAP_H_
#define TARVEX_TESTS_SUPPORT_FILE_SWAP_H_

#include <map>
#include <string>

#include "tests/support/sandbox.h"

namespace tarvex::test {

// An environment entry that puts `script` first on PATH as pcie_demo, the
// program both tools run between a start's steps; written into `sandbox`
// under the directory `dir_name`.
std::map<std::string, std::string> pcie_demo_stub(const Sandbox& sandbox, const std::string& dir_name,
                                                  const std::string& script);

// Environment entries that put a pcie_demo first on PATH which prints
// "pcie_demo: <args>" as devsim's does and, when its arguments are `when`
// ("bind", "hold on"), first runs `command` through /bin/sh (a failing
// command makes it exit 99). Writes the program into `sandbox`.
std::map<std::string, std::string> swapping_pcie_demo(const Sandbox& sandbox, const std::string& when,
                                                      const std::string& command);

enum class Change { Renamed, InPlace };

// A shell command that gives `path` the contents of the file `with`:
// Renamed writes a new file and renames it over `path`; InPlace rewrites
// the file `path` names (same inode).
std::string change_command(Change how, const std::string& path, const std::string& with);

}  // namespace tarvex::test

#endif  // TARVEX_TESTS_SUPPORT_FILE_SWAP_H_
