// Runs a program to completion and captures what it printed: the runner
// behind every end-to-end test.
#ifndef TARVEX_TESTS_SUPPORT_PROCESS_H_
#define TARVEX_TESTS_SUPPORT_PROCESS_H_

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace tarvex::test {

struct RunOptions {
  // Added to (or replacing entries of) the test process's environment.
  std::map<std::string, std::string> env;
  // Names removed from the environment.
  std::vector<std::string> unset_env;
  // When set, the child's stdout / stderr go to these files (appended) and
  // are not captured: needed for a daemon that outlives its parent, which
  // would otherwise hold the capture pipes open.
  std::optional<std::string> stdout_file;
  std::optional<std::string> stderr_file;
  std::string stdin_text;
  std::optional<std::string> cwd;
  int timeout_seconds = 60;  // the child is killed (SIGKILL) after this
};

struct RunResult {
  std::string out;
  std::string err;
  int exit_status = -1;  // exit code, or -1 when a signal ended it
  int term_signal = 0;   // the signal that ended it, 0 if it exited
  bool timed_out = false;
  long max_rss_kib = 0;  // peak resident set of the child (ru_maxrss)
};

RunResult run(const std::vector<std::string>& argv, const RunOptions& options = {});

// `seconds` (or `ms`) times $TARVEX_TEST_TIME_SCALE (a whole number, default
// 1): every deadline a test sets, stretched where every program runs
// emulated (scripts/test-arm64 and the board set 5). A deadline only bounds
// a wait for a condition; no test result depends on a fixed sleep.
int scaled_seconds(int seconds);
int scaled_ms(int ms);

// Polls `condition` every 10 ms until it holds (true) or scaled_ms(timeout_ms)
// has passed (false): for a test waiting on another process's progress,
// where a fixed sleep would be too short on a loaded machine and wasted
// elsewhere.
bool wait_until(const std::function<bool()>& condition, int timeout_ms = 15000);

// Path of a built program or library: <relative> in the build tree this
// was built in.
std::string build_path(const std::string& relative);
// Path inside the source tree this was built from.
std::string source_path(const std::string& relative);

std::string read_text_file(const std::string& path);
void write_file(const std::string& path, const std::string& bytes, int mode = 0644);

}  // namespace tarvex::test

#endif  // TARVEX_TESTS_SUPPORT_PROCESS_H_
