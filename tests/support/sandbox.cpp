#include "tests/support/sandbox.h"

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string_view>

#include "tests/support/daemon_runner.h"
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

// -- the board -------------------------------------------------------------
constexpr char kBoardModuleVar[] = "TARVEX_TEST_BOARD";
constexpr char kBoardCmdlineWord[] = "tarvex_board";
constexpr char kModuleName[] = "tarvex_sim";
constexpr char kDebugDir[] = "/sys/kernel/debug/tarvex_sim";
// devsim's files that the module keeps in its debugfs directory, in the
// same words: "devsim/<name>" there is kDebugDir + "/<name>".
constexpr char kDevsimDir[] = "devsim/";
constexpr const char* kDebugfsFiles[] = {"faults", "debug", "guest", "state"};

// The machine's directories a test's relative path may start with; on the
// board they are the real ones.
bool is_machine_path(std::string_view relative) {
  const std::string_view top = relative.substr(0, relative.find('/'));
  for (std::string_view dir : {"dev", "sys", "lib", "tmp", "run", "etc", "usr", "proc"})
    if (top == dir) return true;
  return false;
}

// What a test on the board may have left at the machine's own paths: the
// daemon's files, the firmware and guest definitions it placed.
constexpr const char* kLeftovers[] = {
    "/tmp/tarvex_socket", "/tmp/tarvex_server",    "/tmp/tarvex_server_v2.lock", "/run/tarvex",
    "/etc/tarvex",        "/lib/firmware/tarvex.bin", "/usr/local/libexec/tarvex",
};

void run_or_throw(const std::vector<std::string>& argv) {
  const RunResult r = run(argv);
  if (r.exit_status != 0) {
    std::string line;
    for (const std::string& word : argv) line += word + " ";
    throw std::runtime_error("board: " + line + "failed: " + r.out + r.err);
  }
}

// A driver as freshly loaded: no daemon of an earlier test holds it, the
// module is loaded again (its domains, mapping, faults, counts and journal
// gone) and the files of the daemon are gone.
void reset_board() {
  // On the board find_daemons() finds every daemon, whatever its root.
  for (pid_t pid : find_daemons("")) ::kill(pid, SIGKILL);
  wait_until([] { return find_daemons("").empty(); });
  if (fs::exists(std::string("/sys/module/") + kModuleName)) run_or_throw({"rmmod", kModuleName});
  for (const char* leftover : kLeftovers) fs::remove_all(leftover);
  run_or_throw({"insmod", std::getenv(kBoardModuleVar)});
  if (!wait_until([] { return fs::exists("/dev/tarvex"); }))
    throw std::runtime_error("board: /dev/tarvex did not appear after insmod");
  fs::create_directories("/lib/firmware");
}

}  // namespace

bool on_board() {
  static const int board = [] {
    const char* module = std::getenv(kBoardModuleVar);
    if (module == nullptr || *module == '\0') return 0;
    std::istringstream words(read_text_file("/proc/cmdline"));
    for (std::string word; words >> word;)
      if (word == kBoardCmdlineWord) return 1;
    return -1;
  }();
  if (board < 0)
    throw std::runtime_error(std::string("$") + kBoardModuleVar +
                             " is set, but this kernel was not booted as the board; "
                             "not writing through the machine's own paths");
  return board == 1;
}

Sandbox::Sandbox(const std::string& parent) : dir_("tvx", parent), root_(dir_.path()) {
  if (on_board()) {
    reset_board();
    return;
  }
  for (const char* dir : {"dev", "sys/devices/tarvex/domains", "lib/firmware", "tmp", "run", "devsim"})
    fs::create_directories(path(dir));
  write_file(path("dev/tarvex"), "", 0600);  // as the driver makes its node
  fs::create_directories(path("proc/sys/kernel/random"));
  write_file(path(kBootIdFile), read_text_file("/proc/sys/kernel/random/uuid"));
}

Sandbox::~Sandbox() {
  if (activated_) unsetenv("TARVEX_SIM_ROOT");
  if (std::getenv("TARVEX_KEEP_SANDBOX")) dir_.keep();
}

std::string Sandbox::path(const std::string& relative) const {
  if (on_board()) {
    if (is_machine_path(relative)) return "/" + relative;
    if (relative.rfind(kDevsimDir, 0) == 0) {
      const std::string rest = relative.substr(sizeof kDevsimDir - 1);
      for (const std::string file : kDebugfsFiles)
        if (rest == file || rest.rfind(file + "/", 0) == 0) return std::string(kDebugDir) + "/" + rest;
    }
  }
  return root_ + "/" + relative;
}

std::map<std::string, std::string> Sandbox::env() const {
  const char* system_path = std::getenv("PATH");
  std::map<std::string, std::string> vars = {
      {"PATH", source_path("devsim/bin") + ":" + (system_path ? system_path : "/usr/bin:/bin")},
      {"ASAN_OPTIONS", "verify_asan_link_order=0:detect_leaks=0"},
  };
  if (on_board()) return vars;  // the programs meet the module itself
  vars["TARVEX_SIM_ROOT"] = root_;
  vars["LD_PRELOAD"] = build_path("devsim/libtarvex_devsim.so");
  prove_child_redirection(vars);
  return vars;
}

void Sandbox::activate() {
  if (on_board()) return;  // the process's paths are the machine's own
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
  if (!on_board()) return parse_journal(read_text_file(path("devsim/journal.jsonl")));
  // "request 0" or "request -1 ERRNO" per line.
  std::vector<JournalEntry> entries;
  std::istringstream lines(read_text_file(std::string(kDebugDir) + "/journal"));
  for (std::string line; std::getline(lines, line);) {
    std::istringstream words(line);
    JournalEntry e;
    if (line.rfind('#', 0) == 0 || !(words >> e.request >> e.result))
      throw std::runtime_error("board: journal line not understood: " + line);
    words >> e.errno_name;
    entries.push_back(e);
  }
  return entries;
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

std::uint64_t Sandbox::calls(const std::string& request) const {
  std::istringstream lines(read_text_file(path("devsim/state")));
  for (std::string key, name; lines >> key;) {
    std::uint64_t count = 0;
    if (key == "calls" && lines >> name >> count && name == request) return count;
    std::getline(lines, key);
  }
  return 0;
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

void Sandbox::remove_device() const {
  // On the board the node goes and the module stays: a process that still
  // maps the hypervisor memory keeps the module in use. The next sandbox
  // loads the module again, which brings the node back.
  fs::remove(path("dev/tarvex"));
}

}  // namespace tarvex::test
