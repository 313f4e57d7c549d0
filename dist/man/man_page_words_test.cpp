// Each manual page against its program: a command or option the page
// names that the program does not have fails, and so does one the program
// has that the page misses; likewise the fixed files in FILES. The
// program's words come from its own tables (the CLI's command table,
// tarvex-config's command words, the daemon's option table) and from the
// option literals in its sources, so a word added to the code alone fails
// here. A new program is one row of programs() (and its library in the
// test's LIBS).
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "cli/src/command_table.h"
#include "ctl/command_line.h"
#include "daemon/src/bin/tarvex_server_v2/options.h"
#include "daemon/src/lib/fixed_paths.h"
#include "tools/config/command_words.h"

namespace tarvex {
namespace {

namespace fs = std::filesystem;
using Words = std::set<std::string>;

std::string read_file(const fs::path& path) {
  std::ifstream in(path);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// Option words ("-e", "--format") written as whole string literals in the
// program's sources (tests left out), less those it passes to others.
Words option_literals(const std::string& folder, const Words& passed_on) {
  static const std::regex kLiteral(R"re("(--?[a-z][a-z0-9-]*)")re");
  Words words;
  for (const auto& entry : fs::directory_iterator(fs::path(TARVEX_SOURCE_DIR) / folder)) {
    const std::string name = entry.path().filename().string();
    if (!name.ends_with(".cpp") || name.ends_with("_test.cpp")) continue;
    const std::string text = read_file(entry.path());
    for (std::sregex_iterator it(text.begin(), text.end(), kLiteral), end; it != end; ++it) {
      if (!passed_on.count((*it)[1])) words.insert((*it)[1]);
    }
  }
  return words;
}

struct Program {
  const char* page;      // in dist/man
  const char* name;      // as SEE ALSO names it
  Words commands;        // command words, from the program's table
  Words options;         // option words
  Words files;           // fixed paths it uses
};

Words cli_commands() {
  Words words;
  for (const CommandRow& row : kCommandTable) words.insert(std::string(row.word));
  return words;
}

Words config_words(bool commands) {
  Words words;
  for (const auto& c : configtool::kCommandWords) {
    if (commands) words.insert(std::string(c.command));
    for (std::string_view option : c.options) {
      if (!commands && !option.empty()) words.insert(std::string(option));
    }
  }
  if (!commands) {
    for (std::string_view word : configtool::kStandaloneWords) words.insert(std::string(word));
  }
  return words;
}

Words daemon_options() {
  Words words;
  for (const server::OptionRow& row : server::kOptionTable) words.insert(std::string(row.word));
  return words;
}

Words ctl_commands() {
  Words words;
  for (const ctl::CommandEntry& entry : ctl::command_entries()) words.insert(entry.name);
  return words;
}

std::vector<Program> programs() {
  return {
      {"tarvex_cli.1.in", "tarvex_cli (1)", cli_commands(), option_literals("cli/src", {"-c"}),  // "-c": for /bin/sh
       {TARVEX_DEVICE_PATH, CONTROL_SOCKET_PATH, DOMAINS_SYSFS_DIR}},
      {"tarvex-config.1.in", "tarvex-config (1)", config_words(true), config_words(false), {}},
      {"tarvex_server_v2.8.in", "tarvex_server_v2 (8)", {}, daemon_options(),
       {TARVEX_DEVICE_PATH, TARVEX_FIRMWARE_PATH, CONTROL_SOCKET_PATH, LOCK_FILE_PATH, WORK_DIR,
        kRegistryStatePath}},
      {"tarvexctl.1.in", "tarvexctl (1)", ctl_commands(), option_literals("ctl", {"-c"}),
       {kGuestDefinitionsDir}},
  };
}

// A page's text with roff's escapes for dashes, quotes and fonts resolved.
std::string plain(std::string text) {
  static const std::vector<std::pair<std::regex, std::string>> kEscapes = {
      {std::regex(R"(\\-)"), "-"}, {std::regex(R"(\\\(dq)"), "\""}, {std::regex(R"(\\f[BIRP])"), ""}};
  for (const auto& [pattern, with] : kEscapes) text = std::regex_replace(text, pattern, with);
  return text;
}

// Section name -> its lines (without the .SH line).
std::map<std::string, std::vector<std::string>> sections(const std::string& page) {
  std::map<std::string, std::vector<std::string>> out;
  std::istringstream lines(plain(page));
  std::string line, current;
  while (std::getline(lines, line)) {
    if (line.starts_with(".SH ")) {
      current = line.substr(4);
      current.erase(std::remove(current.begin(), current.end(), '"'), current.end());
    } else {
      out[current].push_back(line);
    }
  }
  return out;
}

// Tokens of a roff line, its request (".B", ".TP") dropped and quotes
// taken as separators.
std::vector<std::string> tokens(const std::string& line) {
  std::string text = line.starts_with(".") ? line.substr(std::min(line.find(' '), line.size())) : line;
  for (char& c : text) {
    if (c == '"' || c == '[' || c == ']' || c == '(' || c == ')' || c == '|' || c == ',') c = ' ';
  }
  std::istringstream in(text);
  std::vector<std::string> out;
  for (std::string t; in >> t;) out.push_back(t);
  return out;
}

bool is_option(const std::string& token) { return std::regex_match(token, std::regex("--?[a-z][a-z0-9-]*")); }

// The first word of each tag (the line after .TP) of `section`.
Words tags(const std::vector<std::string>& section) {
  Words out;
  for (std::size_t i = 0; i + 1 < section.size(); ++i) {
    if (section[i] != ".TP") continue;
    const std::vector<std::string> t = tokens(section[i + 1]);
    if (!t.empty()) out.insert(t[0]);
  }
  return out;
}

Words options_in(const std::vector<std::string>& section) {
  Words out;
  for (const std::string& line : section) {
    for (const std::string& t : tokens(line)) {
      if (is_option(t)) out.insert(t);
    }
  }
  return out;
}

std::string listed(const Words& words) {
  std::string out;
  for (const std::string& w : words) out += (out.empty() ? "" : " ") + w;
  return out;
}

Words minus(const Words& a, const Words& b) {
  Words out;
  std::set_difference(a.begin(), a.end(), b.begin(), b.end(), std::inserter(out, out.end()));
  return out;
}

// First path components of every fixed path: a FILES entry below one of
// them must be a fixed path the program uses.
Words fixed_roots() {
  Words out;
  for (const char* path : {TARVEX_DEVICE_PATH, DOMAINS_SYSFS_DIR, TARVEX_FIRMWARE_PATH, CONTROL_SOCKET_PATH,
                           LOCK_FILE_PATH, WORK_DIR, kRegistryStatePath}) {
    const std::string p = path;
    out.insert(p.substr(0, p.find('/', 1) + 1));
  }
  return out;
}

TEST(ManPageWordsTest, PagesNameExactlyTheProgramsWords) {
  for (const Program& program : programs()) {
    SCOPED_TRACE(program.page);
    auto page = sections(read_file(fs::path(TARVEX_SOURCE_DIR) / "dist/man" / program.page));
    ASSERT_FALSE(page["SYNOPSIS"].empty());

    // Options: every one the program has is in the synopsis or described
    // under OPTIONS / COMMANDS; every one those name is the program's.
    Words named = options_in(page["SYNOPSIS"]);
    for (const char* section : {"OPTIONS", "COMMANDS"}) {
      const Words more = options_in(page[section]);
      named.insert(more.begin(), more.end());
    }
    const Words all_words = [&] {
      Words w = program.options;
      w.insert(program.commands.begin(), program.commands.end());
      return w;
    }();
    EXPECT_EQ(listed(minus(program.options, named)), "") << "options the page misses";
    EXPECT_EQ(listed(minus(named, all_words)), "") << "options the program does not have";

    // Commands: each is a tag under COMMANDS, and each tag is one.
    const Words command_tags = tags(page["COMMANDS"]);
    EXPECT_EQ(listed(minus(program.commands, command_tags)), "") << "commands the page misses";
    EXPECT_EQ(listed(minus(command_tags, all_words)), "") << "commands the program does not have";

    // Files: each fixed path is a FILES tag; a tag below a fixed root is one
    // of the program's (configured paths, with @...@, are the build's).
    const Words file_tags = tags(page["FILES"]);
    EXPECT_EQ(listed(minus(program.files, file_tags)), "") << "files the page misses";
    Words foreign;
    for (const std::string& tag : file_tags) {
      const std::string root = tag.substr(0, tag.find('/', 1) + 1);
      if (tag.find('@') == std::string::npos && fixed_roots().count(root) && !program.files.count(tag))
        foreign.insert(tag);
    }
    EXPECT_EQ(listed(foreign), "") << "files the program does not have";
  }
}

// Every page's SEE ALSO names the other programs' pages.
TEST(ManPageWordsTest, SeeAlsoNamesTheOtherPrograms) {
  const std::vector<Program> all = programs();
  for (const Program& program : all) {
    SCOPED_TRACE(program.page);
    const std::vector<std::string> see_also =
        sections(read_file(fs::path(TARVEX_SOURCE_DIR) / "dist/man" / program.page))["SEE ALSO"];
    std::string text;
    for (const std::string& line : see_also) text += line + "\n";
    for (const Program& other : all) {
      const bool named = text.find(std::string(".BR ") + other.name) != std::string::npos;
      EXPECT_EQ(named, &other != &program) << other.name;
    }
  }
}

}  // namespace
}  // namespace tarvex
