// The driver's sysfs tree of domains as both programs read it: one
// directory per domain under DOMAINS_SYSFS_DIR, named by the domain's id,
// holding one-line text attributes ("name", "state", the CPU lists) and a
// "statistics/" directory of counters. The tool shows them; the daemon
// learns from them at start-up which of its earlier domains still exist.
//
// One rule for what an attribute says, so that every command finds a
// domain by exactly the name it was created with: a name is its bytes less
// the driver's line end (trailing line feeds and NUL bytes) and keeps every
// other byte, a trailing space included; a value (state, CPU list,
// counter) also loses the white space at its end.
//
// Nothing is cached: every read goes to the tree, where a domain may vanish
// between two reads. Failures are returned with their errno.
#ifndef TARVEX_LIB_DOMAIN_SYSFS_H_
#define TARVEX_LIB_DOMAIN_SYSFS_H_

#include <cstdint>
#include <functional>
#include <string>

#include "daemon/src/lib/status.h"
#include "daemon/src/lib/unique_fd.h"

namespace tarvex {

// The name of a "name" attribute's bytes.
std::string name_text(std::string bytes);
// The value of any other attribute's bytes.
std::string value_text(std::string bytes);

// One domain's directory, opened once for the attributes read from it, so
// each attribute costs one openat, one read and one close.
class DomainSysfsDir {
 public:
  explicit DomainSysfsDir(uint32_t id);

  // The attribute's bytes as they are (path below the domain's directory,
  // e.g. "name" or "statistics/vmexits_total"); the errno of the failing
  // open or read otherwise, also when the directory itself cannot be opened.
  Result<std::string> read(const std::string& attribute) const;
  // read() through name_text / value_text.
  Result<std::string> read_name() const;
  Result<std::string> read_value(const std::string& attribute) const;

 private:
  UniqueFd dir_;
  int open_error_;
};

// One entry of the domains directory as the listing yields it; `readable`
// is false for an entry the listing failed to read (it has no name).
struct DomainDirEntry {
  bool readable;
  std::string name;
};

// Lists DOMAINS_SYSFS_DIR in the order the directory yields its entries
// ("." and ".." left out) and calls `visit` for each until it returns
// false. An unreadable entry is passed once and ends the listing. The
// errno when the directory cannot be opened (nothing visited then).
Status scan_domain_entries(const std::function<bool(const DomainDirEntry&)>& visit);

}  // namespace tarvex

#endif  // TARVEX_LIB_DOMAIN_SYSFS_H_
