// One request, start to end: under the sandbox-wide lock, load the model's
// state, count the call, apply an injected fault or the request's handler,
// let the running domains' exit counters advance, then save the state,
// republish sysfs and journal the request. Holding the lock across all of it
// makes requests from several processes (daemon, tests) strictly ordered.
#include "devsim/src/driver.h"

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "devsim/src/errno_names.h"
#include "devsim/src/faults.h"
#include "devsim/src/journal.h"
#include "devsim/src/redirect.h"
#include "devsim/src/requests.h"
#include "devsim/src/sandbox_files.h"
#include "devsim/src/sys_file.h"

namespace tarvex::devsim {
namespace {

// How much each counter of a running domain grows per request, in the
// order of kCounterNames.
constexpr std::uint64_t kCounterSteps[kCounterCount] = {5, 2, 1, 3, 1, 1, 1, 1};
constexpr const char* kMmapFault = "mmap";
constexpr const char* kStateFileFault = "state_file";

// `size` rounded up to the machine's pages (an empty memory has none).
std::uint64_t whole_pages(std::uint64_t size) {
  const auto page = static_cast<std::uint64_t>(::sysconf(_SC_PAGESIZE));
  return size % page == 0 ? size : size - size % page + page;
}

bool sandbox_exists() {
  struct stat st;
  return stat_path(in_sandbox(""), st) && S_ISDIR(st.st_mode);
}

// The model's state under the sandbox lock, saved when the session ends.
class Session {
 public:
  // The sandbox itself must exist: a process outliving its sandbox (a
  // daemon a test forgot) must not bring the directory back.
  Session()
      : ok_(sandbox_exists() && make_dirs(in_sandbox("/devsim"))),
        lock_(ok_ ? in_sandbox("/devsim/lock") : std::string()) {
    std::string text;
    read_file(in_sandbox("/devsim/state"), text);
    auto parsed = parse_state(text);
    ok_ = ok_ && lock_.held() && parsed.has_value();
    if (parsed) state_ = std::move(*parsed);
  }
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  bool ok() const { return ok_; }
  ModelState& state() { return state_; }
  void save() { write_file_atomic(in_sandbox("/devsim/state"), serialize(state_)); }

 private:
  bool ok_;
  FileLock lock_;
  ModelState state_;
};

void advance_counters(ModelState& state) {
  for (auto& [id, domain] : state.domains) {
    if (domain.state != kRunning) continue;
    for (std::size_t i = 0; i < kCounterCount; ++i) domain.counters[i] += kCounterSteps[i];
  }
}

// -errno or the handler's result. `end_signal` is set when an injected
// fault ends or stops the caller once the request is complete.
int run_request(Session& session, const RequestInfo* info, unsigned long cmd, void* arg,
                JournalFields& fields, int& end_signal) {
  if (!info) return -ENOTTY;
  if (cmd != info->cmd) return -EINVAL;  // a known number with wrong direction/size bits
  ModelState& state = session.state();
  std::uint64_t call = ++state.calls[info->name];
  const std::vector<Fault> faults = active_faults();
  if (int error = injected_error(faults, info->name, call)) return -error;
  end_signal = injected_signal(faults, info->name, call);
  ModelState before = state;
  RequestContext ctx{state, reinterpret_cast<std::uint64_t>(arg), fields};
  int result = info->handler(ctx);
  if (result < 0) {
    before.calls = state.calls;
    state = std::move(before);
    return result;
  }
  advance_counters(state);
  return result;
}

}  // namespace

bool is_device_fd(int fd) {
  PathBuffer device;
  if (!sandbox_path("/dev/tarvex", device)) return false;
  struct stat by_fd, by_path;
  if (!stat_fd(fd, by_fd) || !stat_path(device.text, by_path)) return false;
  return by_fd.st_dev == by_path.st_dev && by_fd.st_ino == by_path.st_ino;
}

int driver_ioctl(unsigned long cmd, void* arg) {
  int saved_errno = errno;
  Session session;
  const RequestInfo* info = find_request(cmd);
  JournalFields fields;
  int end_signal = 0;
  int result = session.ok() ? run_request(session, info, cmd, arg, fields, end_signal) : -EIO;
  if (session.ok()) {
    session.save();
    publish_sysfs(session.state());
  }
  int error = result < 0 ? -result : 0;
  append_journal(journal_line(info ? info->name : "unknown", cmd, error ? -1 : result,
                              errno_name(error), fields));
  // The driver's work is done and recorded; the caller dies (or freezes)
  // before it learns the result, as a daemon killed (or stopped) at that
  // moment would.
  if (end_signal != 0 && !error) ::kill(::getpid(), end_signal);
  errno = error ? error : saved_errno;
  return error ? -1 : result;
}

int driver_mmap_error(std::uint64_t length, std::uint64_t offset) {
  Session session;
  if (!session.ok()) return 0;
  ModelState& state = session.state();
  std::uint64_t call = ++state.calls[kMmapFault];
  session.save();
  if (int error = injected_error(active_faults(), kMmapFault, call)) return error;
  // The memory exists from the memory-map request to the unmap request,
  // whoever asked for it and on whichever descriptor. The kernel maps whole
  // pages, so a driver lets a mapping run to the end of the memory's last
  // page, whatever the page size of the running kernel.
  if (!state.mapped || offset != 0 || length > whole_pages(state.mem_size)) return EINVAL;
  return 0;
}

int driver_state_file_error() {
  const std::vector<Fault> faults = active_faults();
  const bool set = std::any_of(faults.begin(), faults.end(),
                               [](const Fault& f) { return f.request == kStateFileFault; });
  if (!set) return 0;
  Session session;
  if (!session.ok()) return 0;
  std::uint64_t call = ++session.state().calls[kStateFileFault];
  session.save();
  return injected_error(faults, kStateFileFault, call);
}

}  // namespace tarvex::devsim
