#include "tests/support/file_swap.h"

#include <filesystem>

#include "tests/support/process.h"

namespace tarvex::test {

std::map<std::string, std::string> swapping_pcie_demo(const Sandbox& sandbox, const std::string& when,
                                                      const std::string& command) {
  const std::string dir = sandbox.path("swapping-bin");
  std::filesystem::create_directories(dir);
  write_file(dir + "/pcie_demo",
             "#!/bin/sh\n"
             "echo \"pcie_demo: $*\"\n"
             "if [ \"$*\" = \"$SWAP_WHEN\" ]; then /bin/sh -c \"$SWAP_COMMAND\" || exit 99; fi\n"
             "exit 0\n",
             0755);
  return {{"PATH", dir + ":" + sandbox.env().at("PATH")}, {"SWAP_WHEN", when}, {"SWAP_COMMAND", command}};
}

std::string change_command(Change how, const std::string& path, const std::string& with) {
  const std::string to = "'" + path + "'", from = "'" + with + "'";
  if (how == Change::Renamed) return "cp " + from + " " + to + ".new && mv " + to + ".new " + to;
  return "cat " + from + " > " + to;
}

}  // namespace tarvex::test
