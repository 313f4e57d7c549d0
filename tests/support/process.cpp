// fork + execvp with the child's stdout and stderr on pipes drained by poll
// until both close, then waitpid; a deadline kills a hung child so that a
// broken program fails its test instead of hanging the suite.
#include "tests/support/process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

extern char** environ;

namespace tarvex::test {
namespace {

// Copies the parent's environ into a map, erases each unset_env name, then applies env. A name
// that is both unset and set ends up set. Entries without '=' are dropped, and the map leaves the
// output sorted with one entry per name.
std::vector<std::string> make_env(const RunOptions& options) {
  std::map<std::string, std::string> vars;
  for (char** e = environ; *e; ++e) {
    std::string kv(*e);
    auto eq = kv.find('=');
    if (eq == std::string::npos) continue;
    vars[kv.substr(0, eq)] = kv.substr(eq + 1);
  }
  for (const auto& name : options.unset_env) vars.erase(name);
  for (const auto& [k, v] : options.env) vars[k] = v;
  std::vector<std::string> out;
  for (const auto& [k, v] : vars) out.push_back(k + "=" + v);
  return out;
}

// Uses the monotonic clock so that a change to wall-clock time can neither shorten nor stretch the
// deadline.
double now_seconds() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

}  // namespace

RunResult run(const std::vector<std::string>& argv, const RunOptions& options) {
  int out_pipe[2], err_pipe[2], in_pipe[2];
  // O_CLOEXEC keeps these ends out of the program after exec. The child's dup2 onto fds 0 to 2
  // gives copies without the flag, so only those survive.
  if (pipe2(out_pipe, O_CLOEXEC) != 0 || pipe2(err_pipe, O_CLOEXEC) != 0 ||
      pipe2(in_pipe, O_CLOEXEC) != 0)
    throw std::runtime_error("pipe failed");
  // Builds the pointer arrays before fork so that the child only redirects and execs. The pointers
  // point into env and argv_copy, which outlive the child's use of them.
  std::vector<std::string> env = make_env(options);
  std::vector<char*> envp, args;
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::vector<std::string> argv_copy = argv;
  for (auto& a : argv_copy) args.push_back(a.data());
  args.push_back(nullptr);

  pid_t pid = fork();
  if (pid < 0) throw std::runtime_error("fork failed");
  if (pid == 0) {
    // A process group of its own lets the time-out's kill(-pid) also reach processes the program
    // started.
    setpgid(0, 0);
    dup2(in_pipe[0], 0);
    auto redirect = [](const std::optional<std::string>& file, int pipe_end, int target) {
      if (file) {
        int fd = open(file->c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
        // Exit 126 marks a failed redirect or chdir, and exit 127 (below) a failed exec, so
        // neither looks like the program's own status.
        if (fd < 0) _exit(126);
        dup2(fd, target);
      } else {
        dup2(pipe_end, target);
      }
    };
    redirect(options.stdout_file, out_pipe[1], 1);
    redirect(options.stderr_file, err_pipe[1], 2);
    if (options.cwd && chdir(options.cwd->c_str()) != 0) _exit(126);
    // Restores default SIGPIPE for the program, because an ignored disposition in the test process
    // would survive exec.
    signal(SIGPIPE, SIG_DFL);
    execvpe(args[0], args.data(), envp.data());
    _exit(127);
  }
  // The parent must drop its write ends, or read would never return 0 and the loop would wait
  // until the deadline.
  close(out_pipe[1]);
  close(err_pipe[1]);
  close(in_pipe[0]);
  if (!options.stdin_text.empty()) {
    ssize_t ignored = write(in_pipe[1], options.stdin_text.data(), options.stdin_text.size());
    (void)ignored;
  }
  // Closing the write end gives the child end-of-file on stdin, also when stdin_text is empty.
  close(in_pipe[1]);

  RunResult result;
  pollfd fds[2] = {{out_pipe[0], POLLIN, 0}, {err_pipe[0], POLLIN, 0}};
  std::string* sinks[2] = {&result.out, &result.err};
  int open_count = 2;
  double deadline = now_seconds() + options.timeout_seconds;
  while (open_count > 0) {
    // Converts the time left into poll's wait, so 0.25 s left waits at most 250 ms.
    int left_ms = static_cast<int>((deadline - now_seconds()) * 1000);
    if (left_ms <= 0) {
      result.timed_out = true;
      // Kills the group first and then the child itself.
      kill(-pid, SIGKILL);
      kill(pid, SIGKILL);
      break;
    }
    int n = poll(fds, 2, left_ms);
    if (n < 0 && errno == EINTR) continue;
    for (int i = 0; i < 2; ++i) {
      // POLLHUP and POLLERR also lead to a read. It returns 0 or -1, which closes that stream, and
      // a closed slot (fd -1) is skipped.
      if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      char buf[65536];
      ssize_t got = read(fds[i].fd, buf, sizeof buf);
      if (got > 0) {
        sinks[i]->append(buf, static_cast<std::size_t>(got));
      } else {
        close(fds[i].fd);
        fds[i].fd = -1;
        --open_count;
      }
    }
  }
  // Only pipes left open by a time-out are still open here.
  for (auto& f : fds)
    if (f.fd >= 0) close(f.fd);
  int status = 0;
  rusage usage{};
  // Retries on EINTR. wait4 also fills rusage, whose ru_maxrss Linux reports in KiB.
  while (wait4(pid, &status, 0, &usage) < 0 && errno == EINTR) {
  }
  result.max_rss_kib = usage.ru_maxrss;
  if (WIFEXITED(status)) {
    result.exit_status = WEXITSTATUS(status);
  } else if (WIFSIGNALED(status)) {
    result.term_signal = WTERMSIG(status);
  }
  return result;
}

bool wait_until(const std::function<bool()>& condition, int timeout_ms) {
  // Stretches the time-out by the scale, so 15000 ms with a scale of 4 becomes 60 s.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(scaled_ms(timeout_ms));
  while (!condition()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

namespace {
int time_scale() {
  const char* text = std::getenv("TARVEX_TEST_TIME_SCALE");
  // atoi gives 0 for text that is not a number, and any value of 0 or below falls back to 1.
  const int scale = text ? std::atoi(text) : 1;
  return scale > 0 ? scale : 1;
}
}  // namespace

int scaled_seconds(int seconds) { return seconds * time_scale(); }

int scaled_ms(int ms) { return ms * time_scale(); }

std::string build_path(const std::string& relative) {
  // TARVEX_BUILD_DIR is a string macro, so the result is a path fixed when this file was compiled.
  return std::string(TARVEX_BUILD_DIR) + "/" + relative;
}

std::string source_path(const std::string& relative) {
  return std::string(TARVEX_SOURCE_DIR) + "/" + relative;
}

std::string read_text_file(const std::string& path) {
  // A missing file gives an empty string rather than an error.
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

void write_file(const std::string& path, const std::string& bytes, int mode) {
  {
    std::ofstream outf(path, std::ios::binary | std::ios::trunc);
    outf << bytes;
  }
  chmod(path.c_str(), static_cast<mode_t>(mode));
}

}  // namespace tarvex::test
