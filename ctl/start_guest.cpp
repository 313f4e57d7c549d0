// The rollback knows what this run did (whether its Enable was the one
// that switched the hypervisor on: answer 0; -16 with the root domain
// already listed means it was on before; whether its Create succeeded) and
// reads the board for what is still there (rollback.h). It never touches
// another guest, and disables only when sysfs shows no guest left. Held
// SIGINT and SIGTERM are looked at after each step.
#include "ctl/start_guest.h"

#include <fcntl.h>
#include <unistd.h>

#include <functional>

#include "cli/src/child_process.h"
#include "ctl/rollback.h"
#include "daemon/src/common_dir/text_escape.h"
#include "daemon/src/lib/byte_view.h"
#include "daemon/src/lib/output.h"
#include "daemon/src/lib/unique_fd.h"

namespace tarvex::ctl {
namespace {

// Runs an outside program as tarvex_cli does; its standard output is
// shown only with -v. How it ended does not change the start, as in
// tarvex_cli; only one that cannot be started at all fails the step.
Result<bool, std::string> run_program(const std::vector<std::string>& argv, bool verbose,
                                      const sigset_t& child_mask) {
  flush_out();
  UniqueFd saved;
  if (!verbose) {
    saved = UniqueFd(::fcntl(STDOUT_FILENO, F_DUPFD_CLOEXEC, 3));
    UniqueFd null(::open("/dev/null", O_WRONLY | O_CLOEXEC));
    if (saved.valid() && null.valid()) ::dup2(null.get(), STDOUT_FILENO);
  }
  const Result<pid_t> pid = spawn_child(argv, &child_mask);
  if (saved.valid()) ::dup2(saved.get(), STDOUT_FILENO);
  if (!pid) return std::string("cannot be started: ") + pid.error().message();
  const Result<ChildStatus> status = wait_child(*pid);
  if (!status) return std::string("cannot be waited for: ") + status.error().message();
  if (verbose) out(argv.back() + ": " + status->describe() + "\n");
  return true;
}

class Run {
 public:
  Run(const PreparedStart& p, const DaemonLink& link, HeldSignals& signals)
      : p_(p), link_(link), signals_(signals) {
    trace_.name = p.def.name;
  }

  CtlStatus go() {
    const auto before = read_board(false);
    if (!before) return before.error();
    trace_.enabled_before = before->enabled;

    auto enabled = link_.enable(p_.system_bytes);
    if (!enabled) return enabled.error();
    if (*enabled == 0) {
      trace_.we_enabled = true;
      if (auto r = run_outside({"/bin/sh", "-c", "pcie_demo bind"}); !r)
        return undo("enable (pcie_demo bind) failed: " + r.error());
    } else if (*enabled != ack_result(AckResult::MappingRefused) || !before->enabled) {
      return undo("enable failed: " + answer_in_words(*enabled) + "; " + kDaemonLogHint);
    }
    step("enable", trace_.we_enabled ? "the hypervisor is enabled" : "the hypervisor was already enabled");
    if (auto s = checkpoint("enable"); !s) return s;

    if (p_.boot) {
      if (auto r = run_outside({"pcie_demo", "hold", "on"}); !r)
        return undo("hold (pcie_demo hold on) failed: " + r.error());
      if (auto s = checkpoint("hold"); !s) return s;
    }
    if (auto s = answered("create", link_.create(p_.domain_bytes)); !s) return s;
    trace_.created = true;
    if (auto s = checkpoint("create"); !s) return s;

    if (p_.boot) {
      if (auto s = load_linux(); !s) return s;
    } else {
      if (auto s = load_held("load image", p_.image, p_.vaddr); !s) return s;
    }
    return judge("start", link_.start(p_.def.name));
  }

 private:
  void step(const std::string& name, const std::string& what) const {
    if (link_.verbose()) out(name + ": " + what + "\n");
  }

  Result<bool, std::string> run_outside(const std::vector<std::string>& argv) const {
    return run_program(argv, link_.verbose(), signals_.before());
  }

  // A step's answer: 0 goes on; anything else undoes what was done.
  CtlStatus answered(const std::string& name, const Result<int32_t, CtlError>& answer) {
    if (!answer) return unknown(answer.error());
    if (*answer != 0) return undo(name + " failed: " + answer_in_words(*answer) + "; " + kDaemonLogHint);
    return done();
  }

  CtlStatus judge(const std::string& name, const Result<int32_t, CtlError>& answer) {
    if (auto s = answered(name, answer); !s) return s;
    return checkpoint(name);
  }

  // Between steps: a held SIGINT or SIGTERM undoes the start.
  CtlStatus checkpoint(const std::string& after) {
    if (signals_.arrived() == 0) return done();
    return undo("interrupted by " + signal_name(signals_.arrived()) + " after " + after);
  }

  // A file held since its check goes out from the same descriptor, as
  // long as it was checked; a change in place before or during the send
  // fails the step, so that nothing is started from bytes that were not
  // checked.
  CtlStatus load_held(const std::string& name, const HeldFile& file, uint64_t address) {
    const std::string path = escape_controls(file.path());
    if (auto change = file.change())
      return undo(name + " failed: " + path + " changed after it was checked (" + *change + "); nothing of it was sent");
    if (Status e = file.rewind(); !e.ok()) return undo(name + " failed: " + path + " cannot be read: " + e.message());
    if (auto s = judge(name, link_.load_file(p_.def.name, file.fd(), file.size(), address, name)); !s) return s;
    if (auto change = file.change())
      return undo(name + " failed: " + path + " changed while it was sent (" + *change + "); the domain may hold some of its new bytes");
    return done();
  }

  CtlStatus load_bytes(const std::string& name, std::span<const uint8_t> bytes, uint64_t address) {
    return judge(name, link_.load(p_.def.name, bytes, address, name));
  }

  CtlStatus load_linux() {
    const BootSet& b = *p_.boot;
    if (auto s = load_held("load loader", p_.loader, b.loader_address); !s) return s;
    if (auto s = load_bytes("load kernel", b.kernel_image(), b.kernel_address); !s) return s;
    if (auto s = load_bytes("load device tree", b.dtb, b.dtb_address); !s) return s;
    if (!p_.def.linux_image->initrd.empty()) {
      if (auto s = load_held("load initrd", b.ramdisk, b.ramdisk_address); !s) return s;
    }
    return load_bytes("load parameters", bytes_of(b.params), b.params_address());
  }

  // A failed exchange: nothing can be undone safely when the daemon's
  // answer is unknown, so the state is left for the operator to look at.
  CtlStatus unknown(const CtlError& e) const {
    return CtlError{e.status, "start " + p_.def.name + ": " + e.message +
                                  (trace_.created ? "; the domain was created: tarvexctl stop " + p_.def.name
                                                  : std::string())};
  }

  Result<BoardFacts, CtlError> facts() const {
    auto board = read_board(false);
    if (!board) return board.error();
    return facts_of(*board, p_.def.name);
  }

  // Removes what the board still shows of this start (rollback.h), then
  // says what is left. An undo step counts as failed only when the board
  // still shows what it was to remove, whatever the daemon answered.
  CtlStatus undo(const std::string& what_happened) {
    std::string text = "start " + p_.def.name + ": " + what_happened;
    auto now = facts();
    bool destroy_tried = false;
    bool disable_tried = false;
    while (now) {
      const auto undo_step = next_undo(trace_, *now, destroy_tried, disable_tried);
      if (!undo_step) break;
      const bool destroy = *undo_step == UndoStep::Destroy;
      auto answer = destroy ? link_.destroy(p_.def.name) : link_.disable();
      (destroy ? destroy_tried : disable_tried) = true;
      now = facts();
      if (now && !undo_reached(*undo_step, *now))
        text += std::string("\nundoing it failed too: ") + (destroy ? "destroy: " : "disable: ") +
                (answer ? answer_in_words(*answer) : answer.error().message);
    }
    text += now ? "\n" + board_line(trace_, *now)
                : "\nwhat is left cannot be told: " + now.error().message + "; see tarvexctl list";
    const int signal_number = signals_.arrived();
    if (signal_number == 0) return failed(text);
    if (!what_happened.starts_with("interrupted"))
      text += "\n" + signal_name(signal_number) + " came meanwhile: the start was undone first";
    return CtlError{interrupted_status(signal_number), text};
  }

  const PreparedStart& p_;
  const DaemonLink& link_;
  HeldSignals& signals_;
  StartTrace trace_;
};

}  // namespace

CtlStatus start_guest(const PreparedStart& prepared, const DaemonLink& link, HeldSignals& signals) {
  return Run(prepared, link, signals).go();
}

}  // namespace tarvex::ctl
