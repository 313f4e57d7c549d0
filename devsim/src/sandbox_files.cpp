/*
 * Keeps the driver model's files under the sandbox root: the device file, whose length is the
 * hypervisor memory size, one sparse image per guest memory region under devsim/guest/<id>, and a
 * domains tree shaped like sysfs. in_sandbox builds every path, and all file work goes through the
 * sys_file helpers. publish_sysfs first deletes decimal-named directories of domains the model
 * lacks, then rewrites each domain's files from ModelState.
 */
#include "devsim/src/sandbox_files.h"

#include <fcntl.h>

#include <charconv>
#include <cstdio>
#include <numeric>

#include "devsim/src/redirect.h"
#include "devsim/src/sys_file.h"

namespace tarvex::devsim {
namespace {

constexpr const char* kDomainsDir = "/sys/devices/tarvex/domains";

std::string guest_dir(std::uint32_t id) { return in_sandbox("/devsim/guest/" + std::to_string(id)); }

std::string image_path(std::uint32_t id, std::uint64_t guest_start) {
  char name[32];
  // The guest start, written as 16 hex digits, names the image; for example, 0x100000 gives
  // "/0000000000100000.img".
  std::snprintf(name, sizeof name, "/%016llx.img", static_cast<unsigned long long>(guest_start));
  return guest_dir(id) + name;
}

// The directory of a domain the model publishes: its id in decimal.
bool names_domain(const std::string& name, const ModelState& state) {
  std::uint32_t id = 0;
  auto [end, ec] = std::from_chars(name.data(), name.data() + name.size(), id);
  // Comparing name with to_string(id) rejects forms that from_chars accepts but the model never
  // writes, such as "007" for domain 7.
  return ec == std::errc() && end == name.data() + name.size() && name == std::to_string(id) &&
         state.domains.count(id);
}

// Only all-digit names are candidates for removal, so other entries in domains stay.
bool is_decimal(const std::string& name) {
  return !name.empty() && name.find_first_not_of("0123456789") == std::string::npos;
}

void publish_domain(const std::string& dir, const DomainModel& d) {
  make_dirs(dir + "/statistics");
  write_file_atomic(dir + "/name", d.name + "\n");
  write_file_atomic(dir + "/state", std::string(state_text(d.state)) + "\n");
  write_file_atomic(dir + "/cpus_assigned_list", d.cpus.to_list() + "\n");
  write_file_atomic(dir + "/cpus_failed_list", "\n");
  // vmexits_total is the sum of every counter, written beside each counter's own file.
  std::uint64_t total = std::accumulate(d.counters.begin(), d.counters.end(), std::uint64_t{0});
  write_file_atomic(dir + "/statistics/vmexits_total", std::to_string(total) + "\n");
  for (std::size_t i = 0; i < kCounterCount; ++i)
    write_file_atomic(dir + "/statistics/" + kCounterNames[i], std::to_string(d.counters[i]) + "\n");
}

}  // namespace

std::string in_sandbox(const std::string& relative) {
  const char* root = sandbox_root();
  return std::string(root ? root : "") + relative;
}

bool resize_device(std::uint64_t size) {
  Fd fd = open_file(in_sandbox("/dev/tarvex"), O_WRONLY);
  // ftruncate grows the device file sparsely or cuts it to the requested size.
  return fd.valid() && truncate_fd(fd.get(), size);
}

bool read_device(std::uint64_t offset, std::size_t len, std::vector<std::uint8_t>& out) {
  return read_at(in_sandbox("/dev/tarvex"), offset, len, out);
}

bool create_guest_images(std::uint32_t id, const std::vector<MemoryRegion>& regions) {
  if (!make_dirs(guest_dir(id))) return false;
  for (const MemoryRegion& region : regions) {
    Fd fd = open_file(image_path(id, region.guest_start), O_RDWR | O_CREAT | O_TRUNC);
    // A failure part way through removes the whole guest directory, so no partial set of images is
    // left.
    if (!fd.valid() || !truncate_fd(fd.get(), region.size)) {
      remove_guest_images(id);
      return false;
    }
  }
  return true;
}

bool write_guest_image(std::uint32_t id, const MemoryRegion& region, std::uint64_t offset,
                       const std::uint8_t* data, std::size_t len) {
  Fd fd = open_file(image_path(id, region.guest_start), O_WRONLY);
  return fd.valid() && write_at(fd.get(), offset, data, len);
}

void remove_guest_images(std::uint32_t id) { remove_tree(guest_dir(id)); }

void publish_sysfs(const ModelState& state) {
  std::string domains = in_sandbox(kDomainsDir);
  make_dirs(domains);
  for (const std::string& name : list_dir(domains)) {
    if (is_decimal(name) && !names_domain(name, state)) remove_tree(domains + "/" + name);
  }
  for (const auto& [id, domain] : state.domains)
    publish_domain(domains + "/" + std::to_string(id), domain);
}

}  // namespace tarvex::devsim
