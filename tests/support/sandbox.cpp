#include "tests/support/sandbox.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include "tests/support/process.h"

namespace tarvex::test {
namespace fs = std::filesystem;
namespace {

// A driver path of the skeleton: where it and the sandbox's copy of it are
// one file, the redirection is active. Without it (preload missing, or of
// another architecture than the process), a write meant for the sandbox would
// land in the machine's own file.
constexpr char kProbePath[] = "/sys/devices/tarvex";

bool same_file(const std::string& a, const std::string& b) {
  struct stat sa, sb;
  return ::stat(a.c_str(), &sa) == 0 && ::stat(b.c_str(), &sb) == 0 && sa.st_dev == sb.st_dev &&
         sa.st_ino == sb.st_ino;
}

// Once per test process: a /bin/sh started with the sandbox's environment
// sees the sandbox (the programs' shells and pcie_demo run that way).
void prove_child_redirection(const std::map<std::string, std::string>& env) {
  static bool proven = false;
  if (proven) return;
  RunOptions options;
  options.env = env;
  const RunResult probe = run({"/bin/sh", "-c", std::string("test ") + kProbePath +
                                                    " -ef \"$TARVEX_SIM_ROOT" + kProbePath + "\""},
                              options);
  if (probe.exit_status != 0)
    throw std::runtime_error("devsim's redirection is not active in a child started with LD_PRELOAD=" +
                             env.at("LD_PRELOAD") + "; not writing through the fixed paths. " +
                             probe.err);
  proven = true;
}

}  // namespace

Sandbox::Sandbox(const std::string& parent) : dir_("tvx", parent), root_(dir_.path()) {
  for (const char* dir : {"dev", "sys/devices/tarvex/domains", "lib/firmware", "tmp", "run", "devsim"})
    fs::create_directories(path(dir));
  write_file(path("dev/tarvex"), "");
  fs::create_directories(path("proc/sys/kernel/random"));
  write_file(path(kBootIdFile), read_text_file("/proc/sys/kernel/random/uuid"));
}

Sandbox::~Sandbox() {
  if (activated_) unsetenv("TARVEX_SIM_ROOT");
  if (std::getenv("TARVEX_KEEP_SANDBOX")) dir_.keep();
}

std::string Sandbox::path(const std::string& relative) const { return root_ + "/" + relative; }

std::map<std::string, std::string> Sandbox::env() const {
  const char* system_path = std::getenv("PATH");
  std::map<std::string, std::string> vars = {
      {"TARVEX_SIM_ROOT", root_},
      {"LD_PRELOAD", build_path("devsim/libtarvex_devsim.so")},
      {"PATH", source_path("devsim/bin") + ":" + (system_path ? system_path : "/usr/bin:/bin")},
      {"ASAN_OPTIONS", "verify_asan_link_order=0:detect_leaks=0"},
  };
  prove_child_redirection(vars);
  return vars;
}

void Sandbox::activate() {
  setenv("TARVEX_SIM_ROOT", root_.c_str(), 1);
  activated_ = true;
  if (!same_file(kProbePath, path(kProbePath + 1))) {
    unsetenv("TARVEX_SIM_ROOT");
    activated_ = false;
    throw std::runtime_error(
        "devsim's redirection is not active in this process (is the devsim library preloaded?); "
        "not writing through the fixed paths");
  }
}

std::vector<JournalEntry> Sandbox::journal() const {
  return parse_journal(read_text_file(path("devsim/journal.jsonl")));
}

std::vector<std::string> Sandbox::journal_requests() const {
  std::vector<std::string> names;
  for (const JournalEntry& entry : journal()) names.push_back(entry.request);
  return names;
}

std::string Sandbox::model_state() const {
  std::istringstream lines(read_text_file(path("devsim/state")));
  std::string kept;
  for (std::string line; std::getline(lines, line);) {
    if (line.rfind("calls ", 0) == 0 || line.rfind("counters ", 0) == 0) continue;
    kept += line + "\n";
  }
  return kept;
}

void Sandbox::set_faults(const std::string& text) const { write_file(path("devsim/faults"), text); }

std::string Sandbox::read_guest(std::uint32_t domain_id, std::uint64_t guest_addr,
                                std::size_t len) const {
  std::string dir = path("devsim/guest/" + std::to_string(domain_id));
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(dir, ec)) {
    std::string stem = entry.path().stem().string();
    if (entry.path().extension() != ".img" || stem.size() != 16) continue;
    std::uint64_t start = std::stoull(stem, nullptr, 16);
    std::uint64_t size = entry.file_size();
    if (guest_addr < start || guest_addr - start > size || len > size - (guest_addr - start))
      continue;
    std::ifstream in(entry.path(), std::ios::binary);
    in.seekg(static_cast<std::streamoff>(guest_addr - start));
    std::string bytes(len, '\0');
    in.read(bytes.data(), static_cast<std::streamsize>(len));
    if (static_cast<std::size_t>(in.gcount()) != len) break;
    return bytes;
  }
  throw std::runtime_error("no guest image of domain " + std::to_string(domain_id) +
                           " holds the range at " + std::to_string(guest_addr));
}

void Sandbox::remove_device() const { fs::remove(path("dev/tarvex")); }

}  // namespace tarvex::test
