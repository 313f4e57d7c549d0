// The checks tarvexctl makes before it sends anything: every file readable
// and of the right kind, the configurations as the daemon checks them, the
// domain name rules and the name equal to the definition's, the CPUs
// against the system configuration and the running guests, the load
// address inside the domain's memory, and for Linux the whole boot set
// prepared as tarvex_cli prepares it. The first problem found is returned
// as one line naming the file, the field and the fix. Reads files and
// sysfs only.
#ifndef TARVEX_CTL_PREFLIGHT_H_
#define TARVEX_CTL_PREFLIGHT_H_

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "cli/src/boot_set.h"
#include "cli/src/held_file.h"
#include "ctl/board.h"
#include "ctl/ctl_error.h"
#include "ctl/guest_definition.h"

namespace tarvex::ctl {

// What a start sends, read and checked. The configurations are the bytes
// that were checked; the files too large to hold are held open from their
// check on, to be sent from the same descriptors.
struct PreparedStart {
  GuestDefinition def;
  std::vector<uint8_t> system_bytes;
  std::vector<uint8_t> domain_bytes;
  uint64_t vaddr = 0;                  // plain image
  HeldFile image;                      // plain image: its file, of the checked size
  std::optional<BootSet> boot;         // Linux (the ramdisk held in it)
  HeldFile loader;                     // Linux: the loader image
};

// The CPUs a domain configuration gives its domain, ascending.
// REQUIRES: check_domain_config accepted `domain_bytes`.
std::vector<uint32_t> domain_cpus(std::span<const uint8_t> domain_bytes);

// `origin` names the definition in messages (its file, or the stored one).
// `board` is the board as it stands (for the CPUs the running guests hold
// and a guest of the same name already running).
Result<PreparedStart, CtlError> preflight(const GuestDefinition& def, const std::string& origin,
                                          const Board& board);

// The CPUs the checked domain configuration gives the guest, ascending.
// REQUIRES: `prepared` came from preflight.
std::vector<uint32_t> domain_cpus(const PreparedStart& prepared);

}  // namespace tarvex::ctl

#endif  // TARVEX_CTL_PREFLIGHT_H_
