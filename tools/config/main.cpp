// tarvex-config: shows, checks and writes the binary system and domain
// configuration files.
//
//   tarvex-config show FILE [--format text|json]
//   tarvex-config check FILE [--kernel K --dtb D [--initrd R] [--cmd C]]
//   tarvex-config new --from DESC.json OUT
//   tarvex-config --help | --version
// FILE and DESC.json may be "-" for standard input.
//
// Exit status: 0 done (check: the file would be accepted), 1 the file is
// refused or cannot be read or written, 2 a usage error.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <exception>
#include <map>
#include <new>
#include <string>
#include <vector>

#include "daemon/src/lib/atomic_file.h"
#include "daemon/src/lib/status.h"
#include "daemon/src/lib/unique_fd.h"
#include "daemon/src/lib/version.h"
#include "tools/config/checker.h"
#include "tools/config/command_words.h"
#include "tools/config/config_view.h"
#include "tools/config/description_text.h"
#include "tools/config/show_report.h"

namespace {

namespace tool = tarvex::configtool;

constexpr int kStatusOk = 0;
constexpr int kStatusRefused = 1;
constexpr int kStatusUsage = 2;
// Far above any configuration the daemon reads; keeps a wrong path (a
// disk image, /dev/zero) from being read whole.
constexpr uint64_t kMaxInput = uint64_t{256} << 20;

constexpr char kUsage[] =
    "usage: tarvex-config show FILE [--format text|json]\n"
    "       tarvex-config check FILE [--kernel K --dtb D [--initrd R] [--cmd C]]\n"
    "       tarvex-config new --from DESC.json OUT\n"
    "       tarvex-config --help | --version\n"
    "FILE and DESC.json may be - for standard input.\n";

struct Failure {
  int status;
  std::string message;
};

[[noreturn]] void usage(const std::string& why) { throw Failure{kStatusUsage, why + "\n" + kUsage}; }

// FILE and the option/value pairs after it; only `allowed` options.
struct Args {
  std::vector<std::string> words;
  std::map<std::string, std::string> options;
};

Args split(int argc, char** argv) {
  const auto& allowed =
      std::find_if(tool::kCommandWords.begin(), tool::kCommandWords.end(),
                   [&](const tool::CommandWords& c) { return c.command == argv[1]; })->options;
  Args a;
  for (int i = 2; i < argc; ++i) {
    const std::string word = argv[i];
    if (!word.starts_with("--")) {
      a.words.push_back(word);
      continue;
    }
    if (std::find(allowed.begin(), allowed.end(), std::string_view(word)) == allowed.end()) usage("unknown option " + word);
    if (i + 1 >= argc) usage(word + " needs a value");
    if (!a.options.emplace(word, argv[++i]).second) usage(word + " given twice");
  }
  return a;
}

std::vector<uint8_t> read_input(const std::string& path) {
  const bool stdin_input = path == tool::kStdinWord;
  tarvex::UniqueFd fd(stdin_input ? ::dup(STDIN_FILENO) : ::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.valid()) throw Failure{kStatusRefused, "cannot open " + path + ": " + tarvex::os_error_text(errno)};
  std::vector<uint8_t> data;
  // Read in bounded steps so that a file without end stops at the cap.
  std::vector<uint8_t> chunk(1 << 16);
  for (;;) {
    const ssize_t n = ::read(fd.get(), chunk.data(), chunk.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) throw Failure{kStatusRefused, "cannot read " + path + ": " + tarvex::os_error_text(errno)};
    if (n == 0) return data;
    data.insert(data.end(), chunk.begin(), chunk.begin() + n);
    if (data.size() > kMaxInput) throw Failure{kStatusRefused, path + " is over 256 MiB, not a configuration"};
  }
}

// A new file renamed over `path`: a failure, a full disk among them, leaves
// the old file as it was.
void write_output(const std::string& path, std::span<const uint8_t> bytes) {
  const tarvex::Status s = tarvex::write_file_atomically(path, bytes, 0644, tarvex::ModeRule::kLessUmask);
  if (s.ok()) return;
  std::string text;
  for (const std::string& m : s.messages()) text += (text.empty() ? "" : ": ") + m;
  throw Failure{kStatusRefused, text};
}

int refuse(const Failure& f) {
  std::fflush(stdout);
  std::fprintf(stderr, "tarvex-config: %s\n", f.message.c_str());
  return f.status;
}

int show(int argc, char** argv) {
  const Args a = split(argc, argv);
  if (a.words.size() != 1) usage("show takes one FILE");
  const std::string format = a.options.count("--format") ? a.options.at("--format") : "text";
  if (format != "text" && format != "json") usage("--format is text or json");
  const std::vector<uint8_t> file = read_input(a.words[0]);
  auto report = tool::show_report(file, a.words[0], format == "json" ? tool::ShowFormat::Json : tool::ShowFormat::Text);
  if (auto* error = std::get_if<tool::ViewError>(&report)) throw Failure{kStatusRefused, a.words[0] + ": " + error->text};
  const std::string& text = std::get<std::string>(report);
  std::fwrite(text.data(), 1, text.size(), stdout);
  return kStatusOk;
}

int check(int argc, char** argv) {
  const Args a = split(argc, argv);
  if (a.words.size() != 1) usage("check takes one FILE");
  std::optional<tool::BootSetFiles> boot;
  if (!a.options.empty()) {
    if (!a.options.count("--kernel") || !a.options.count("--dtb")) usage("a boot set needs --kernel and --dtb");
    auto value = [&](const char* key) { return a.options.count(key) ? a.options.at(key) : std::string(); };
    boot = tool::BootSetFiles{value("--kernel"), value("--dtb"), value("--initrd"), value("--cmd")};
  }
  const std::vector<uint8_t> file = read_input(a.words[0]);
  if (boot && tool::detect_kind(file) == tool::ConfigKind::System)
    usage("a boot set goes with a domain configuration, " + a.words[0] + " is a system configuration");
  const tool::CheckReport report = tool::check_config(file, boot);
  std::fputs(report.text().c_str(), stdout);
  std::printf("%s: %s\n", a.words[0].c_str(), report.accepted() ? "accepted" : "refused");
  return report.accepted() ? kStatusOk : kStatusRefused;
}

int make(int argc, char** argv) {
  const Args a = split(argc, argv);
  if (!a.options.count("--from") || a.words.size() != 1) usage("new takes --from DESC.json and OUT");
  const std::string& from = a.options.at("--from");
  const std::vector<uint8_t> text = read_input(from);
  auto bytes = tool::config_from_description_text(
      std::string_view(reinterpret_cast<const char*>(text.data()), text.size()));
  if (auto* error = std::get_if<tool::DescriptionError>(&bytes)) throw Failure{kStatusRefused, from + ": " + error->text};
  const auto& out = std::get<std::vector<uint8_t>>(bytes);
  write_output(a.words[0], out);
  std::printf("wrote %s (%zu bytes)\n", a.words[0].c_str(), out.size());
  return kStatusOk;
}

}  // namespace

int main(int argc, char** argv) {
  try {
    const std::string command = argc >= 2 ? argv[1] : "";
    static_assert(tool::kCommandWords[0].command == "show" && tool::kCommandWords[1].command == "check" &&
                  tool::kCommandWords[2].command == "new");
    if (command == tool::kCommandWords[0].command) return show(argc, argv);
    if (command == tool::kCommandWords[1].command) return check(argc, argv);
    if (command == tool::kCommandWords[2].command) return make(argc, argv);
    if (command == "--help" || command == "-h") {
      std::fputs(kUsage, stdout);
      return kStatusOk;
    }
    if (command == "--version") {
      std::printf("tarvex-config version: %s\n", tarvex::kVersionText);
      return kStatusOk;
    }
    usage(command.empty() ? "no command" : "unknown command " + command);
  } catch (const Failure& f) {
    return refuse(f);
  } catch (const std::bad_alloc&) {
    // Every write is a rename at its end, so nothing was half written.
    std::fflush(stdout);
    std::fputs("tarvex-config: out of memory; no file was written\n", stderr);
    return kStatusRefused;
  } catch (const std::exception& e) {
    return refuse({kStatusRefused, std::string("stopped on an unexpected error: ") + e.what()});
  }
}
