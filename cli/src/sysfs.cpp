#include "cli/src/sysfs.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <unistd.h>

#include <memory>
#include <string_view>
#include <vector>

#include "cli/src/parse_args.h"
#include "cli/src/utils.h"
#include "daemon/src/lib/exit_request.h"
#include "daemon/src/lib/status.h"
#include "daemon/src/lib/unique_fd.h"
#include "daemon/src/lib/utf8.h"

namespace tarvex {
namespace {

constexpr char kStatisticsDir[] = "statistics/";
constexpr std::string_view kTrailingSpace = " \t\n\v\f\r";

bool valid_utf8(std::string_view text) { return !first_invalid_utf8(text).has_value(); }

[[noreturn]] void attribute_unreadable(const std::string& error) {
  throw ExitRequest::ok("read_sysfs_domain_string failed " + error + "\n");
}

std::string domain_path(uint32_t id, const std::string& attribute) {
  return DOMAINS_SYSFS_DIR + std::to_string(id) + "/" + attribute;
}

// A sysfs attribute fits in one page, so one read normally takes it whole;
// a longer file (possible outside sysfs) is read on to its end.
constexpr std::size_t kAttributeRead = 4096;

// One domain's directory, opened once for the attributes read from it, so
// each attribute costs one openat, one read and one close.
class DomainDir {
 public:
  explicit DomainDir(uint32_t id)
      : dir_(::open((DOMAINS_SYSFS_DIR + std::to_string(id)).c_str(),
                    O_PATH | O_DIRECTORY | O_CLOEXEC)),
        open_error_(dir_.valid() ? 0 : errno) {}

  // The attribute's bytes less trailing white space, as they are.
  std::string read_bytes(const std::string& attribute) const {
    if (!dir_.valid()) attribute_unreadable(os_error_text(open_error_));
    UniqueFd fd(::openat(dir_.get(), attribute.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd.valid()) attribute_unreadable(os_error_text(errno));
    std::string text;
    for (;;) {
      const std::size_t have = text.size();
      text.resize(have + kAttributeRead);
      const ssize_t n = ::read(fd.get(), text.data() + have, kAttributeRead);
      if (n < 0 && errno == EINTR) {
        text.resize(have);
        continue;
      }
      if (n < 0) attribute_unreadable(os_error_text(errno));
      text.resize(have + static_cast<std::size_t>(n));
      if (static_cast<std::size_t>(n) < kAttributeRead) break;
    }
    const std::size_t end = text.find_last_not_of(kTrailingSpace);
    text.erase(end == std::string::npos ? 0 : end + 1);
    return text;
  }

  // read_bytes(), which must be text.
  std::string read(const std::string& attribute) const {
    std::string text = read_bytes(attribute);
    if (!valid_utf8(text)) attribute_unreadable("file did not contain valid UTF-8");
    return text;
  }

 private:
  UniqueFd dir_;
  int open_error_;
};

struct DirCloser {
  void operator()(DIR* dir) const { closedir(dir); }
};

}  // namespace

std::string read_sysfs_domain_bytes(uint32_t id, const std::string& attribute) {
  return DomainDir(id).read_bytes(attribute);
}

std::string read_sysfs_domain_string(uint32_t id, const std::string& attribute) {
  return DomainDir(id).read(attribute);
}

uint64_t read_statistics_value(uint32_t id, const std::string& counter) {
  const std::string attribute = kStatisticsDir + counter;
  const std::string text = read_sysfs_domain_string(id, attribute);
  const std::optional<uint64_t> value = parse_u64_dec(text);
  if (!value) {
    fatal("invalid counter \"" + escape_word(text) + "\" in " + domain_path(id, attribute) +
          ": not a decimal unsigned 64-bit number");
  }
  return *value;
}

void scan_domains_dir(const std::function<bool(const DomainDirEntry&)>& visit) {
  std::unique_ptr<DIR, DirCloser> dir(opendir(DOMAINS_SYSFS_DIR));
  if (!dir) fail("read dir fail " + os_error_text(errno) + "\n");
  for (;;) {
    errno = 0;
    const dirent* entry = readdir(dir.get());
    if (entry == nullptr) {
      // readdir cannot go on after an error, so the failed entry is the last.
      if (errno != 0) visit(DomainDirEntry{false, {}});
      return;
    }
    const std::string_view name = entry->d_name;
    if (name == "." || name == "..") continue;
    if (!visit(DomainDirEntry{true, std::string(name)})) return;
  }
}

uint32_t domain_id_from_entry(const std::string& entry_name) {
  if (!valid_utf8(entry_name)) {
    fatal(std::string("entry of ") + DOMAINS_SYSFS_DIR + " is not valid UTF-8");
  }
  const std::optional<uint32_t> id = parse_u32_dec(entry_name);
  if (!id) {
    fatal("invalid domain id \"" + escape_word(entry_name) + "\" in " + DOMAINS_SYSFS_DIR +
          ": not a decimal unsigned 32-bit number");
  }
  return *id;
}

std::optional<uint32_t> get_id_from_name(const std::string& name) {
  std::optional<uint32_t> found;
  scan_domains_dir([&](const DomainDirEntry& entry) {
    if (!entry.readable) return true;
    const uint32_t id = domain_id_from_entry(entry.name);
    if (read_sysfs_domain_bytes(id, "name") != name) return true;
    found = id;
    return false;
  });
  return found;
}

DomainInfo DomainInfo::get_domain_info(uint32_t id) {
  DomainInfo info;
  const DomainDir dir(id);
  info.id = std::to_string(id);
  info.name = dir.read_bytes("name");
  info.state = dir.read("state");
  info.cpus_assigned_list = dir.read("cpus_assigned_list");
  info.cpus_failed_list = dir.read("cpus_failed_list");
  return info;
}

DomainStatInfo DomainStatInfo::get_domain_stat_info(uint32_t id) {
  DomainStatInfo s;
  s.vmexits_hypercall = read_statistics_value(id, "vmexits_hypercall");
  s.vmexits_maintenance = read_statistics_value(id, "vmexits_maintenance");
  s.vmexits_management = read_statistics_value(id, "vmexits_management");
  s.vmexits_mmio = read_statistics_value(id, "vmexits_mmio");
  s.vmexits_psci = read_statistics_value(id, "vmexits_psci");
  s.vmexits_smccc = read_statistics_value(id, "vmexits_smccc");
  s.vmexits_total = read_statistics_value(id, "vmexits_total");
  s.vmexits_virt_irq = read_statistics_value(id, "vmexits_virt_irq");
  s.vmexits_virt_sgi = read_statistics_value(id, "vmexits_virt_sgi");
  return s;
}

}  // namespace tarvex
