// Every fixed path of the two programs, each named once. Neither program
// reads a configuration of its own: these are where the driver, the
// firmware and the daemon's files are on every machine (devsim redirects
// them into a sandbox for the tests).
#ifndef TARVEX_LIB_FIXED_PATHS_H_
#define TARVEX_LIB_FIXED_PATHS_H_

#include <string_view>

namespace tarvex {

// The hypervisor driver's device node and its sysfs tree of domains.
inline constexpr char TARVEX_DEVICE_PATH[] = "/dev/tarvex";
inline constexpr char DOMAINS_SYSFS_DIR[] = "/sys/devices/tarvex/domains/";

// The firmware image the daemon copies into hypervisor memory at Enable.
inline constexpr char TARVEX_FIRMWARE_PATH[] = "/lib/firmware/tarvex.bin";

// The daemon's control socket, its single-instance lock and its working
// directory (nothing is written there; earlier daemons kept their state
// file in it, which a daemon takes over once).
inline constexpr char CONTROL_SOCKET_PATH[] = "/tmp/tarvex_socket";
inline constexpr char LOCK_FILE_PATH[] = "/tmp/tarvex_server_v2.lock";
inline constexpr char WORK_DIR[] = "/tmp/tarvex_server";

// The daemon's state directory and the registry's state file in it: in
// /run, which no other user can create names in, and which lives exactly
// as long as the boot the driver's state belongs to.
inline constexpr char kStateDir[] = "/run/tarvex";
inline constexpr char kRegistryStateName[] = "registry.state";
inline constexpr char kRegistryStatePath[] = "/run/tarvex/registry.state";
static_assert(std::string_view(kRegistryStatePath).starts_with(kStateDir) &&
                  std::string_view(kRegistryStatePath).ends_with(kRegistryStateName),
              "the state file is kRegistryStateName in kStateDir");

// tarvexctl's guest definitions, one NAME.json each.
inline constexpr char kGuestDefinitionsDir[] = "/etc/tarvex/guests";

// Where the kernel names the current boot.
inline constexpr char kBootIdPath[] = "/proc/sys/kernel/random/boot_id";

}  // namespace tarvex

#endif  // TARVEX_LIB_FIXED_PATHS_H_
