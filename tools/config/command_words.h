// The words of tarvex-config's command line, named once: the entry
// dispatches and checks options with them, and the manual page test reads
// them to find a command or option the page misses or names wrongly.
#ifndef TARVEX_TOOLS_CONFIG_COMMAND_WORDS_H_
#define TARVEX_TOOLS_CONFIG_COMMAND_WORDS_H_

#include <array>
#include <string_view>

namespace tarvex::configtool {

struct CommandWords {
  std::string_view command;
  std::array<std::string_view, 4> options;  // unused slots are empty
};

inline constexpr std::array<CommandWords, 3> kCommandWords = {{
    {"show", {"--format"}},
    {"check", {"--kernel", "--dtb", "--initrd", "--cmd"}},
    {"new", {"--from"}},
}};

// Words that stand alone in place of a command.
inline constexpr std::array<std::string_view, 3> kStandaloneWords = {"--help", "-h", "--version"};

// The word that names standard input in place of a file.
inline constexpr std::string_view kStdinWord = "-";

}  // namespace tarvex::configtool

#endif  // TARVEX_TOOLS_CONFIG_COMMAND_WORDS_H_
