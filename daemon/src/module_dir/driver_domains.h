// The domains the driver reports in its sysfs tree, as the daemon reads
// them at start-up to learn which of its earlier registry still exists:
// one directory per domain under /sys/devices/tarvex/domains/, named by
// the id, with the attributes "name" and "state".
#ifndef TARVEX_MODULE_DIR_DRIVER_DOMAINS_H_
#define TARVEX_MODULE_DIR_DRIVER_DOMAINS_H_

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace tarvex {

// The state text of a domain that was created and never started.
inline constexpr char kCreatedStateText[] = "created";

struct DriverDomain {
  uint32_t id = 0;
  std::string name;   // name_text of the attribute (domain_sysfs.h)
  std::string state;  // value_text: "running", "created", ...
};

// Every domain directory with a decimal name, in id order. Entries whose
// attributes cannot be read are reported with an empty name and state.
// nullopt when the directory cannot be listed (no driver).
std::optional<std::vector<DriverDomain>> list_driver_domains();

}  // namespace tarvex

#endif  // TARVEX_MODULE_DIR_DRIVER_DOMAINS_H_
