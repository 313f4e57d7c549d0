// The verdict comes from the CLI's own layout code (arm64::plan and
// fits_in_region), so a boot set passes here exactly when `start --type
// linux` would place it. Only the explanation is reckoned here: the space
// test's sum term by term, and for each region whether it is usable and
// how far it falls short.
#include "tools/config/layout_check.h"

#include <fcntl.h>

#include <cerrno>

#include "cli/src/arm64_layout.h"
#include "cli/src/dtb.h"
#include "cli/src/gzip_file.h"
#include "cli/src/utils.h"
#include "daemon/src/lib/file_read.h"
#include "daemon/src/lib/le_bytes.h"
#include "daemon/src/lib/status.h"
#include "daemon/src/lib/unique_fd.h"
#include "tools/config/readable.h"

namespace tarvex::configtool {
namespace {

uint64_t saturating_add(uint64_t a, uint64_t b) {
  uint64_t sum;
  return __builtin_add_overflow(a, b, &sum) ? UINT64_MAX : sum;
}

// The space test's terms, as the layout adds them.
struct Need {
  uint64_t kernel_rounded;
  uint64_t total;
};

Need need_of(const BootSetSizes& s) {
  const uint64_t k = saturating_add(s.kernel_len, arm64::kPage - 1) & ~(arm64::kPage - 1);
  uint64_t total = saturating_add(k, s.text_offset);
  total = saturating_add(total, arm64::kKernelAlign);
  if (s.initrd_len) total = saturating_add(total, k);
  total = saturating_add(total, s.dtb_len);
  total = saturating_add(total, arm64::kSpaceMargin);
  return {k, total};
}

std::string need_terms(const BootSetSizes& s, const Need& n) {
  return "kernel " + human_size(n.kernel_rounded) + (s.initrd_len ? " twice (an initrd follows it)" : "") +
         " + text_offset " + hex(s.text_offset, 1) + " + " + human_size(arm64::kKernelAlign) +
         " alignment + device tree " + human_size(s.dtb_len) + " + " + human_size(arm64::kSpaceMargin) +
         " margin";
}

std::string region_name(std::size_t i, const config::MemoryRegion& r) {
  return "region #" + std::to_string(i) + " at " + hex(r.guest_start);
}

Result<std::vector<uint8_t>> read_whole(const std::string& path) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.valid()) return Status::FromErrno(errno);
  std::vector<uint8_t> data;
  if (Status error = read_to_end(fd.get(), &data); !error.ok()) return error;
  return data;
}

// The kernel as the CLI loads it: decompressed when it is gzip, else raw.
// Like the CLI, decoding stops once the output outgrows `limit` (the
// largest usable region): *too_large is then set and an error returned.
Result<std::vector<uint8_t>> read_kernel(const std::string& path, uint64_t limit, bool* too_large) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.valid()) return Status::FromErrno(errno);
  Gunzipped decoded = gunzip_fd(fd.get(), limit);
  if (decoded.outcome == Gunzipped::Outcome::TooLarge) {
    *too_large = true;
    return Status::Error("decodes beyond the limit");
  }
  if (decoded.outcome == Gunzipped::Outcome::Decoded) {
    const std::span<const uint8_t> bytes = decoded.bytes.bytes();
    return std::vector<uint8_t>(bytes.begin(), bytes.end());
  }
  return read_whole(path);
}

// The device tree checks of the start command: a blob it can read, with
// "#address-cells" and "#size-cells" of at least 4 bytes in the root.
void check_dtb(const std::string& path, std::span<const uint8_t> blob, CheckReport& report) {
  auto dtb = DTB::from_bytes(blob);
  if (!dtb.ok()) {
    const DtbError& e = dtb.error();
    report.fail("device tree " + path + ": " +
                (e.kind == DtbError::Kind::UnsupportedVersion
                     ? "version " + std::to_string(e.version) + " is not supported (\"Unsupported DTB version\")"
                     : "not a device tree the CLI reads (\"Invalid DTB\"): " + e.detail));
    return;
  }
  for (const char* cells : {"#address-cells", "#size-cells"}) {
    const auto value = DTB::get_prop(dtb.value(), "/", cells);
    if (!value || value->size() < 4) {
      report.fail("device tree " + path + ": the root has no 4-byte \"" + cells + "\" (\"Invalid DTB\")");
      return;
    }
  }
  report.pass("device tree " + path + ": " + human_size(blob.size()) + ", version " +
              std::to_string(dtb.value().header[kHdrVersion]));
}

}  // namespace

void check_layout(std::span<const config::MemoryRegion> regions, uint64_t loader_address,
                  const BootSetSizes& sizes, CheckReport& report) {
  const Need need = need_of(sizes);
  const std::optional<arm64::Plan> plan =
      arm64::plan(regions, sizes.text_offset, sizes.kernel_len, sizes.initrd_len.has_value(), sizes.dtb_len);
  if (!plan) {
    std::vector<std::string> details{"needs " + human_size(need.total) + ": " + need_terms(sizes, need)};
    if (regions.empty()) details.push_back("the configuration has no memory regions");
    for (std::size_t i = 0; i < regions.size(); ++i) {
      const config::MemoryRegion& r = regions[i];
      details.push_back(region_name(i, r) + ": " +
                        (arm64::region_usable(r)
                             ? "has " + human_size(r.size) + ", " + human_size(need.total - r.size) + " short"
                             : "not usable for Linux (flags " + hex(r.flags, 4) +
                                   "; bits 0-3 must be set and 4, 5, 7 clear)"));
    }
    report.fail("linux layout: kernel needs " + human_size(need.total) +
                    " in one usable region, none has it (\"No space to load images\")",
                std::move(details));
    return;
  }

  const config::MemoryRegion& boot = regions[plan->region];
  report.pass("linux layout: " + region_name(plan->region, boot) + " (" + human_size(boot.size) +
                  ") holds the boot set (needs " + human_size(need.total) + ")",
              {"device tree at " + hex(plan->dtb_address) + ", room below the kernel " +
                   human_size(plan->kernel_address - plan->dtb_address) + " (the patched tree grows)",
               "kernel at " + hex(plan->kernel_address) + " (" + human_size(sizes.kernel_len) + ")",
               "initrd at " + hex(plan->ramdisk_address) +
                   (sizes.initrd_len ? " (" + human_size(*sizes.initrd_len) + ")" : " (none given)"),
               "loader at " + hex(loader_address) + ", its parameters at " +
                   hex(loader_address + arm64::kPage)});
  if (!sizes.initrd_len) return;
  if (arm64::fits_in_region(boot, plan->ramdisk_address, *sizes.initrd_len)) {
    report.pass("initrd ends inside the boot region");
    return;
  }
  const uint64_t left = plan->ramdisk_address >= boot.guest_start &&
                                plan->ramdisk_address - boot.guest_start <= boot.size
                            ? boot.size - (plan->ramdisk_address - boot.guest_start)
                            : 0;
  report.fail("initrd needs " + human_size(*sizes.initrd_len) + " at " + hex(plan->ramdisk_address) +
              ", region has " + human_size(left) + " left there (\"does not fit in the boot region\")");
}

void check_boot_set(std::span<const config::MemoryRegion> regions, uint64_t loader_address,
                    const BootSetFiles& files, CheckReport& report) {
  bool too_large = false;
  const uint64_t largest = arm64::largest_usable_region(regions);
  const auto kernel = read_kernel(files.kernel, largest, &too_large);
  if (too_large) {
    report.fail("kernel " + files.kernel + ": decodes to more than the largest usable region (" +
                human_size(largest) + ") (\"No space to load images\")");
    return;
  }
  if (!kernel) {
    report.fail("kernel " + files.kernel + ": cannot be read: " + kernel.error().message());
    return;
  }
  if (kernel->size() < arm64::kKernelHeaderMin) {
    report.fail("kernel " + files.kernel + ": " + std::to_string(kernel->size()) + " bytes, shorter than its " +
                std::to_string(arm64::kKernelHeaderMin) + "-byte header (\"Invalid kernel image\")");
    return;
  }
  BootSetSizes sizes{kernel->size(), load_le<uint64_t>(*kernel, arm64::kTextOffsetAt), std::nullopt, 0};
  report.pass("kernel " + files.kernel + ": " + human_size(sizes.kernel_len) + " as loaded, text_offset " +
              hex(sizes.text_offset, 1));
  if (!files.initrd.empty()) {
    const Result<uint64_t> initrd_len = get_file_len(files.initrd);
    if (!initrd_len) {
      report.fail("initrd " + files.initrd + ": cannot be read: " + initrd_len.error().message());
      return;
    }
    sizes.initrd_len = *initrd_len;
    report.pass("initrd " + files.initrd + ": " + human_size(*sizes.initrd_len));
  }
  const auto dtb = read_whole(files.dtb);
  if (!dtb) {
    report.fail("device tree " + files.dtb + ": cannot be read: " + dtb.error().message());
    return;
  }
  check_dtb(files.dtb, *dtb, report);
  sizes.dtb_len = dtb->size();
  check_layout(regions, loader_address, sizes, report);
}

}  // namespace tarvex::configtool
