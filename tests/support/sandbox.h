// A devsim sandbox for one test: a fresh directory that the simulated driver
// and the path redirection use as the machine's root for the programs' fixed
// paths, and readers for what the driver model leaves in it.
//
// On the virtual board (scripts/test-board) the same tests meet the kernel
// module model instead: there the machine's own directories (/dev, /sys,
// /lib, /tmp, /run, /etc, /usr, /proc) are the real ones, every Sandbox
// starts from a freshly loaded module, and devsim's files map onto the
// module's debugfs files in the same words, the model state among them.
// What only devsim can show (decoded journal records, faults on the state
// directory's files, a rewritten boot id, the hypervisor memory as the
// device file) a test asks for with TARVEX_NEEDS_DEVSIM first, which skips
// it there.
#ifndef TARVEX_TESTS_SUPPORT_SANDBOX_H_
#define TARVEX_TESTS_SUPPORT_SANDBOX_H_

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "tests/support/temp_dir.h"

namespace tarvex::test {

// Whether this process runs on the virtual board against the module: the
// environment names the module file ($TARVEX_TEST_BOARD) and the kernel was
// booted as the board ("tarvex_board" on its command line). Throws
// std::runtime_error when the first holds without the second: nothing may
// write through the machine's own paths elsewhere.
bool on_board();

// Skips the running test on the board, naming what it needs of devsim.
#define TARVEX_NEEDS_DEVSIM(what)                                          \
  do {                                                                     \
    if (::tarvex::test::on_board()) GTEST_SKIP() << "needs devsim: " << (what); \
  } while (0)

// One driver request as the model's journal recorded it.
struct JournalEntry {
  std::string request;     // request name, or "unknown"
  long long result = 0;    // the ioctl's return value
  std::string errno_name;  // symbolic errno ("EINVAL"), "" on success
  // Every other field of the line ("cmd" and the decoded record), with
  // strings unquoted and numbers in their journal text.
  std::map<std::string, std::string> fields;
};

// Parses journal text (one JSON object per line). Throws std::runtime_error
// on a malformed line.
std::vector<JournalEntry> parse_journal(const std::string& text);

class Sandbox {
 public:
  // The simulated machine's boot id (the kernel's boot_id, redirected); a
  // test that rewrites it simulates a reboot.
  static constexpr char kBootIdFile[] = "proc/sys/kernel/random/boot_id";

  // Creates <parent>/tvx.XXXXXX with the skeleton: an empty device file
  // (driver loaded), sys/devices/tarvex/domains/, lib/firmware/, tmp/,
  // devsim/, and a fresh boot id. Throws std::runtime_error when that fails.
  // On the board the directory only holds the test's own files: the module
  // is reloaded instead and the daemon's files of an earlier test go.
  explicit Sandbox(const std::string& parent = "/tmp");
  // Removes the directory tree, unless $TARVEX_KEEP_SANDBOX is set; undoes
  // activate().
  ~Sandbox();
  Sandbox(const Sandbox&) = delete;
  Sandbox& operator=(const Sandbox&) = delete;

  const std::string& root() const { return root_; }
  // root() + "/" + relative ("dev/tarvex", "devsim/journal.jsonl", ...).
  // On the board: "/" + relative for the machine's directories, the
  // module's debugfs for devsim/faults, devsim/debug, devsim/guest and
  // devsim/state (the module writes it in devsim's words).
  std::string path(const std::string& relative) const;

  // Environment for RunOptions.env: TARVEX_SIM_ROOT, LD_PRELOAD (the built
  // devsim library), PATH with devsim/bin first, ASAN_OPTIONS. The first
  // call in a process proves that a /bin/sh child started with it is
  // redirected, and throws std::runtime_error otherwise.
  std::map<std::string, std::string> env() const;

  // For tests that load the library into their own process: points
  // TARVEX_SIM_ROOT at this sandbox until the sandbox goes. Throws
  // std::runtime_error, changing nothing, when the process is not redirected.
  void activate();

  // On the board: the module's journal (request, result and errno only; no
  // "cmd" or record fields).
  std::vector<JournalEntry> journal() const;
  std::vector<std::string> journal_requests() const;

  // The driver model's state (devsim/state) without what every request
  // changes (call counts, exit counters): one line each for the mapping
  // ("mapped 1 <size>"), "enabled", "root_pci", "debug", then per domain
  // "domain <id> <state> <hex name> <cpus>" and its "region" lines. Two
  // states with the same text are the same hypervisor, domains and CPUs.
  std::string model_state() const;

  // Calls of driver request `request` (or of a fault point such as "mmap")
  // the driver has seen so far.
  std::uint64_t calls(const std::string& request) const;

  // Replaces the sandbox's fault file ("name=ERRNO[@n]" entries).
  void set_faults(const std::string& text) const;

  // `len` bytes of domain `domain_id`'s memory from `guest_addr`, read from
  // the guest image holding that address. Throws std::runtime_error when no
  // image of the domain holds the whole range.
  std::string read_guest(std::uint32_t domain_id, std::uint64_t guest_addr,
                         std::size_t len) const;

  // Unloads the driver: the device node disappears (on the board, only
  // the node: the module may be in use).
  void remove_device() const;

 private:
  TempDir dir_;
  std::string root_;
  bool activated_ = false;
};

}  // namespace tarvex::test

#endif  // TARVEX_TESTS_SUPPORT_SANDBOX_H_
