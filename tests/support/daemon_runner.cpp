/*
 * Starts the sandbox's daemon program and follows the detached process it leaves behind, finding
 * that process only through /proc. start() runs launch(), then polls /proc/net/unix until the
 * sandbox socket listens and find_daemons() reports exactly one matching process, whose pid it
 * keeps in pid_. running(), send_signal() and wait_exit() act on that pid, and wait_exit() sets it
 * back to -1 once an end is seen. Whether an exit status can be read depends on reaper_, which the
 * constructor fixes once.
 */
#include "tests/support/daemon_runner.h"

#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <iostream>
#include <sstream>
#include <thread>

namespace tarvex::test {
namespace {

constexpr char kDaemonName[] = "tarvex_server_v2";
// The 16-byte name "tarvex_server_v2" appears in comm as its first 15 bytes, "tarvex_server_v", so
// is_daemon_of compares against that prefix.
constexpr std::size_t kCommLength = 15;  // TASK_COMM_LEN less the terminator
// Shared by start() and wait_exit(): both re-check every 10 ms until their deadline.
constexpr auto kPollInterval = std::chrono::milliseconds(10);

// The kernel's name of the process (its executable's file name, cut to 15
// bytes) and not argv[0]: under binfmt user-mode emulation the command line
// starts with the emulator's path, while the name stays the program's.
bool is_daemon_of(const std::string& pid_dir, const std::string& sim_root) {
  std::string comm = read_text_file(pid_dir + "/comm");
  // comm ends in a newline, which must go before the comparison.
  if (!comm.empty() && comm.back() == '\n') comm.pop_back();
  if (comm != std::string(kDaemonName).substr(0, kCommLength)) return false;
  // When on_board() holds, the environment check is skipped and any process of this name counts.
  if (on_board()) return true;  // one machine, one driver: every daemon is the test's
  const std::string environ = read_text_file(pid_dir + "/environ");
  std::istringstream vars(environ);
  // environ separates its entries with NUL bytes, and each entry must match whole, so a sim_root
  // of "/tmp/a" does not match "TARVEX_SIM_ROOT=/tmp/ab".
  for (std::string var; std::getline(vars, var, '\0');)
    if (var == "TARVEX_SIM_ROOT=" + sim_root) return true;
  return false;
}

// A zombie has finished; only reaping is left.
bool is_zombie(pid_t pid) {
  const std::string stat = read_text_file("/proc/" + std::to_string(pid) + "/stat");
  // The state letter follows the last ')' and one space, because the name in parentheses may
  // itself hold ')' or spaces; in "12 (x) Z ..." the 'Z' sits at close + 2.
  const auto close = stat.rfind(')');
  // With no ')' at all, as when the text is empty, the process counts as finished.
  return close == std::string::npos || (close + 2 < stat.size() && stat[close + 2] == 'Z');
}

}  // namespace

std::vector<pid_t> find_daemons(const std::string& sim_root) {
  std::vector<pid_t> found;
  std::error_code ec;
  // The error_code form leaves the list empty if /proc cannot be opened, instead of throwing.
  for (const auto& entry : std::filesystem::directory_iterator("/proc", ec)) {
    const std::string name = entry.path().filename();
    // Only all-digit names are process directories; "self", "net" and the like are skipped.
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    const auto pid = static_cast<pid_t>(std::stol(name));
    // Zombies are left out so that a daemon which has ended but not been reaped is never picked
    // up.
    if (is_daemon_of(entry.path(), sim_root) && !is_zombie(pid)) found.push_back(pid);
  }
  return found;
}

bool socket_listening(const std::string& path) {
  // Lines: "Num RefCount Protocol Flags Type St Inode Path"; flag 0x10000
  // marks a listening socket.
  std::istringstream table(read_text_file("/proc/net/unix"));
  for (std::string line; std::getline(table, line);) {
    std::istringstream fields(line);
    std::string num, refs, protocol, flags, type, state, inode, socket_path;
    // Unnamed sockets have no path column, so their lines fail the extraction and are skipped.
    if (!(fields >> num >> refs >> protocol >> flags >> type >> state >> inode >> socket_path))
      continue;
    // Flags are hexadecimal: "00010000" has 0x10000 set, while "00000000" does not.
    if (socket_path == path && (std::stoul(flags, nullptr, 16) & 0x10000)) return true;
  }
  return false;
}

// As a subreaper, this process inherits orphaned descendants, so the daemon that detaches from
// launch()'s child becomes its child and can be waited for; reaper_ records whether the call
// succeeded.
DaemonRunner::DaemonRunner(const Sandbox& sandbox)
    : sandbox_(sandbox), reaper_(prctl(PR_SET_CHILD_SUBREAPER, 1) == 0) {}

DaemonRunner::~DaemonRunner() {
  // A daemon that was never found or is already reaped is not signalled; wait_exit() then reaps
  // the killed one so that no zombie is left.
  if (pid_ > 0 && running()) {
    kill(pid_, SIGKILL);
    wait_exit(5000);
  }
}

RunResult DaemonRunner::launch(const std::map<std::string, std::string>& extra_env) const {
  RunOptions options;
  options.env = sandbox_.env();
  // An extra_env entry replaces a sandbox entry of the same name.
  for (const auto& [name, value] : extra_env) options.env[name] = value;
  options.stdout_file = out_path();
  options.stderr_file = err_path();
  // The time-out covers only the starting process, which exits once the daemon has detached.
  options.timeout_seconds = 30;
  return run({build_path("daemon/tarvex_server_v2")}, options);
}

bool DaemonRunner::start_under_umask(mode_t mask, std::string* why) {
  // umask is process-wide and inherited by the launched child, so it is set around start() and
  // restored whether or not the start succeeded.
  const mode_t previous = ::umask(mask);
  const bool started = start(why);
  ::umask(previous);
  return started;
}

bool DaemonRunner::start(std::string* why) {
  const RunResult started = launch();
  // A non-zero status from the starting process means no daemon was left running.
  if (started.exit_status != 0) {
    if (why) *why = "starting process ended with " + std::to_string(started.exit_status) +
                    "; stderr: " + err();
    return false;
  }
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(scaled_seconds(15));
  while (std::chrono::steady_clock::now() < deadline) {
    if (socket_listening(socket_path())) {
      const std::vector<pid_t> pids = find_daemons(sandbox_.root());
      // A listening socket alone is not enough: with zero or several matching daemons the loop
      // keeps polling and fails at the deadline.
      if (pids.size() == 1) {
        pid_ = pids.front();
        return true;
      }
    }
    std::this_thread::sleep_for(kPollInterval);
  }
  if (why) *why = "daemon did not come up; stdout: " + out() + "; stderr: " + err();
  return false;
}

std::string DaemonRunner::out_without_audit() const {
  std::istringstream lines(out());
  std::string kept;
  for (std::string line; std::getline(lines, line);)
    if (line.rfind("audit: ", 0) != 0) kept += line + "\n";
  return kept;
}

bool DaemonRunner::running() const {
  if (pid_ <= 0) return false;
  // kill(pid, 0) still succeeds for a zombie, hence the extra check.
  return kill(pid_, 0) == 0 && !is_zombie(pid_);
}

void DaemonRunner::send_signal(int signal_number) const {
  // The guard matters because kill with pid 0 or -1 would signal the process group or every
  // permitted process.
  if (pid_ > 0) kill(pid_, signal_number);
}

std::optional<int> DaemonRunner::wait_exit(int timeout_ms) {
  if (pid_ <= 0) return std::nullopt;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(scaled_ms(timeout_ms));
  for (;;) {
    int status = 0;
    // Without the subreaper, waitpid is skipped and got = -1 takes the path for a process that is
    // not this one's child.
    const pid_t got = reaper_ ? waitpid(pid_, &status, WNOHANG) : -1;
    if (got == pid_) {
      pid_ = -1;
      // A daemon ended by a signal reports -1.
      return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }
    // Not our child (no subreaper): only its end can be seen, and a zombie
    // has ended even while nobody reaps it.
    if (got < 0 && (kill(pid_, 0) != 0 || is_zombie(pid_))) {
      pid_ = -1;
      return kEndUnseen;
    }
    // On time-out pid_ is kept, so a later wait_exit() or the destructor still acts on the daemon.
    if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
    std::this_thread::sleep_for(kPollInterval);
  }
}

testing::AssertionResult ended_with(std::optional<int> end, int expected) {
  if (!end) return testing::AssertionFailure() << "the daemon is still running";
  if (*end == DaemonRunner::kEndUnseen) {
    std::cout << "note: the daemon ended; its exit status (expected " << expected
              << ") is not checked: this process cannot be the detached daemon's reaper "
                 "(PR_SET_CHILD_SUBREAPER refused, as under qemu-user)\n";
    return testing::AssertionSuccess();
  }
  if (*end == expected) return testing::AssertionSuccess();
  return testing::AssertionFailure() << "the daemon ended with " << *end << ", expected "
                                     << expected << " (-1: a signal)";
}

std::string own_audit_prefix() {
  std::string comm = read_text_file("/proc/self/comm");
  if (!comm.empty() && comm.back() == '\n') comm.pop_back();
  // The trailing newline of comm is dropped; for pid 4321 and comm "my_test" this gives "audit:
  // uid 0 pid 4321 comm \"my_test\"".
  return "audit: uid 0 pid " + std::to_string(::getpid()) + " comm \"" + comm + "\"";
}

}  // namespace tarvex::test
