// The rollback knows only what this run did: whether its Enable was the
// one that switched the hypervisor on (answer 0; -16 with the root domain
// already listed means it was on before) and whether its Create succeeded.
// It never touches another guest, and disables only when sysfs shows no
// guest left.
#include "ctl/start_guest.h"

#include <fcntl.h>
#include <unistd.h>

#include <functional>

#include "cli/src/child_process.h"
#include "daemon/src/common_dir/text_escape.h"
#include "daemon/src/lib/byte_view.h"
#include "daemon/src/lib/output.h"
#include "daemon/src/lib/unique_fd.h"

namespace tarvex::ctl {
namespace {

// Runs an outside program as tarvex_cli does; its standard output is
// shown only with -v. How it ended does not change the start, as in
// tarvex_cli; only one that cannot be started at all fails the step.
Result<bool, std::string> run_outside(const std::vector<std::string>& argv, bool verbose) {
  flush_out();
  UniqueFd saved;
  if (!verbose) {
    saved = UniqueFd(::fcntl(STDOUT_FILENO, F_DUPFD_CLOEXEC, 3));
    UniqueFd null(::open("/dev/null", O_WRONLY | O_CLOEXEC));
    if (saved.valid() && null.valid()) ::dup2(null.get(), STDOUT_FILENO);
  }
  const Result<pid_t> pid = spawn_child(argv);
  if (saved.valid()) ::dup2(saved.get(), STDOUT_FILENO);
  if (!pid) return std::string("cannot be started: ") + pid.error().message();
  const Result<ChildStatus> status = wait_child(*pid);
  if (!status) return std::string("cannot be waited for: ") + status.error().message();
  if (verbose) out(argv.back() + ": " + status->describe() + "\n");
  return true;
}

class Run {
 public:
  Run(const PreparedStart& p, const DaemonLink& link) : p_(p), link_(link) {}

  CtlStatus go() {
    const auto before = read_board(false);
    if (!before) return before.error();

    auto enabled = link_.enable(p_.system_bytes);
    if (!enabled) return enabled.error();
    if (*enabled == 0) {
      we_enabled_ = true;
      if (auto r = run_outside({"/bin/sh", "-c", "pcie_demo bind"}, link_.verbose()); !r)
        return undo("enable (pcie_demo bind)", r.error());
    } else if (*enabled != kMappingFailed || !before->enabled) {
      return undo("enable", answer_in_words(*enabled) + "; " + kDaemonLogHint);
    }
    step("enable", we_enabled_ ? "the hypervisor is enabled" : "the hypervisor was already enabled");

    if (p_.boot) {
      if (auto r = run_outside({"pcie_demo", "hold", "on"}, link_.verbose()); !r)
        return undo("hold (pcie_demo hold on)", r.error());
    }
    if (auto s = judge("create", link_.create(p_.domain_bytes)); !s) return s;
    created_ = true;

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

  // A step's answer: 0 goes on; anything else undoes what was done.
  CtlStatus judge(const std::string& name, const Result<int32_t, CtlError>& answer) {
    if (!answer) return unknown(answer.error());
    if (*answer != 0) return undo(name, answer_in_words(*answer) + "; " + kDaemonLogHint);
    return done();
  }

  // A file held since its check goes out from the same descriptor, as
  // long as it was checked; a change in place before or during the send
  // fails the step, so that nothing is started from bytes that were not
  // checked.
  CtlStatus load_held(const std::string& name, const HeldFile& file, uint64_t address) {
    const std::string path = escape_controls(file.path());
    if (auto change = file.change())
      return undo(name, path + " changed after it was checked (" + *change + "); nothing of it was sent");
    if (Status e = file.rewind(); !e.ok()) return undo(name, path + " cannot be read: " + e.message());
    if (auto s = judge(name, link_.load_file(p_.def.name, file.fd(), file.size(), address, name)); !s) return s;
    if (auto change = file.change())
      return undo(name, path + " changed while it was sent (" + *change + "); the domain may hold some of its new bytes");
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
                                  (created_ ? "; the domain was created: tarvexctl stop " + p_.def.name
                                            : std::string())};
  }

  CtlStatus undo(const std::string& name, const std::string& why) {
    std::string left;
    if (created_) {
      auto destroyed = link_.destroy(p_.def.name);
      if (!destroyed || *destroyed != 0) {
        return failed("start " + p_.def.name + ": " + name + " failed: " + why + "\nundoing it failed too: destroy: " +
                      (destroyed ? answer_in_words(*destroyed) : destroyed.error().message) +
                      "\nthe board is left with the domain created; clear it with: tarvexctl stop " + p_.def.name);
      }
      left = "the domain was destroyed";
    }
    if (we_enabled_) {
      const auto board = read_board(false);
      if (board && board->guests().empty()) {
        auto disabled = link_.disable();
        if (!disabled || *disabled != 0) {
          return failed("start " + p_.def.name + ": " + name + " failed: " + why +
                        "\nundoing it failed too: disable: " +
                        (disabled ? answer_in_words(*disabled) : disabled.error().message) +
                        "\nthe board is left with the hypervisor enabled; clear it with: tarvexctl disable");
        }
        left += std::string(left.empty() ? "" : " and ") + "the hypervisor disabled again";
      } else {
        left += std::string(left.empty() ? "" : "; ") + "the hypervisor stays enabled (other guests run)";
      }
    }
    return failed("start " + p_.def.name + ": " + name + " failed: " + why + "\nthe board is left as before" +
                  (left.empty() ? "" : ": " + left));
  }

  const PreparedStart& p_;
  const DaemonLink& link_;
  bool we_enabled_ = false;
  bool created_ = false;
};

}  // namespace

CtlStatus start_guest(const PreparedStart& prepared, const DaemonLink& link) {
  return Run(prepared, link).go();
}

}  // namespace tarvex::ctl
