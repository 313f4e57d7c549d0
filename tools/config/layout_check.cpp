// The verdict comes from the start command's own code (its kernel and device
// tree readers, arm64::space_needed, plan and fits_in_region, and at last
// prepare_boot_set itself), so a boot set passes here exactly when `start
// --type linux` would place it. Only the explanation is worded here: the
// space test's sum term by term, and for each region whether it is usable
// and how far it falls short.
#include "tools/config/layout_check.h"

#include <cstdint>

#include "cli/src/arm64_layout.h"
#include "cli/src/boot_set.h"
#include "cli/src/dtb.h"
#include "cli/src/utils.h"
#include "daemon/src/lib/le_bytes.h"
#include "daemon/src/lib/status.h"
#include "tools/config/readable.h"

namespace tarvex::configtool {
namespace {

// The space test's terms; a sum beyond 64 bits shows as the largest value.
arm64::Space need_of(const BootSetSizes& s) {
  // With the fallback, kernel_rounded is also the largest value, so need_terms prints it for the
  // kernel term too.
  return arm64::space_needed(s.text_offset, s.kernel_len, s.initrd_len.has_value(), s.dtb_len)
      .value_or(arm64::Space{UINT64_MAX, UINT64_MAX});
}

std::string need_terms(const BootSetSizes& s, const arm64::Space& n) {
  // text_offset prints with at least one hex digit, as in 0x80000, and the alignment and margin
  // come from arm64's constants.
  return "kernel " + human_size(n.kernel_rounded) + (s.initrd_len ? " twice (an initrd follows it)" : "") +
         " + text_offset " + hex(s.text_offset, 1) + " + " + human_size(arm64::kKernelAlign) +
         " alignment + device tree " + human_size(s.dtb_len) + " + " + human_size(arm64::kSpaceMargin) +
         " margin";
}

std::string region_name(std::size_t i, const config::MemoryRegion& r) {
  return "region #" + std::to_string(i) + " at " + hex(r.guest_start);
}

// Maps each boot set error kind to the CLI's own message. Kinds without a case, DtbUnreadable
// among them, fall through to the detail text.
std::string cli_says(const BootSetError& e) {
  using Kind = BootSetError::Kind;
  switch (e.kind) {
    case Kind::DtbVersion:
      return "version " + std::to_string(e.number) + " is not supported (\"Unsupported DTB version\")";
    case Kind::DtbInvalid:
      return "not a device tree the CLI reads (\"Invalid DTB\"): " + e.detail;
    case Kind::DtbCells:
      return "the root has no 4-byte \"" + e.detail + "\" (\"Invalid DTB\")";
    case Kind::DtbTooLong:
      // Here number is the size of the patched tree.
      return "patched, " + human_size(e.number) + ", does not fit below the kernel";
    case Kind::RamdiskTooLong:
      return "does not fit in the boot region";
    default:
      return "cannot be read: " + e.detail;
  }
}

}  // namespace

void check_layout(std::span<const config::MemoryRegion> regions, uint64_t loader_address,
                  const BootSetSizes& sizes, CheckReport& report) {
  // need is computed even when a plan exists, because both the pass and the fail message report
  // its total.
  const arm64::Space need = need_of(sizes);
  const std::optional<arm64::Plan> plan =
      arm64::plan(regions, sizes.text_offset, sizes.kernel_len, sizes.initrd_len.has_value(), sizes.dtb_len);
  if (!plan) {
    std::vector<std::string> details{"needs " + human_size(need.total) + ": " + need_terms(sizes, need)};
    if (regions.empty()) details.push_back("the configuration has no memory regions");
    // Each region gets one line: either unusable by its flags, or its size and shortfall. For
    // example, a need of 40 MiB against a usable 32 MiB region reads "has 32 MiB, 8 MiB short".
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

  // plan->region indexes the caller's span, so boot refers into it.
  const config::MemoryRegion& boot = regions[plan->region];
  // The tree sits below the kernel. For example, a tree at 0x40000000 and a kernel at 0x40200000
  // leave 2 MiB of room.
  report.pass("linux layout: " + region_name(plan->region, boot) + " (" + human_size(boot.size) +
                  ") holds the boot set (needs " + human_size(need.total) + ")",
              {"device tree at " + hex(plan->dtb_address) + ", room below the kernel " +
                   human_size(plan->kernel_address - plan->dtb_address) + " (the patched tree grows)",
               "kernel at " + hex(plan->kernel_address) + " (" + human_size(sizes.kernel_len) + ")",
               "initrd at " + hex(plan->ramdisk_address) +
                   (sizes.initrd_len ? " (" + human_size(*sizes.initrd_len) + ")" : " (none given)"),
               "loader at " + hex(loader_address) + ", its parameters at " +
                   hex(loader_address + arm64::kPage)});
  // Without an initrd there is nothing more to place.
  if (!sizes.initrd_len) return;
  if (arm64::fits_in_region(boot, plan->ramdisk_address, *sizes.initrd_len)) {
    report.pass("initrd ends inside the boot region");
    return;
  }
  // Bytes from the ramdisk address to the region end, or 0 when the address lies outside the
  // region; both conditions keep the subtraction from wrapping. For example, a 64 MiB region at
  // 0x40000000 with the initrd at 0x43000000 leaves 16 MiB.
  const uint64_t left = plan->ramdisk_address >= boot.guest_start &&
                                plan->ramdisk_address - boot.guest_start <= boot.size
                            ? boot.size - (plan->ramdisk_address - boot.guest_start)
                            : 0;
  report.fail("initrd needs " + human_size(*sizes.initrd_len) + " at " + hex(plan->ramdisk_address) +
              ", region has " + human_size(left) + " left there (\"does not fit in the boot region\")");
}

void check_boot_set(std::span<const config::MemoryRegion> regions, uint64_t loader_address,
                    const BootSetFiles& files, CheckReport& report) {
  // The largest usable region caps how far the kernel reader may decode; a larger kernel comes
  // back as NoSpace.
  const uint64_t largest = arm64::largest_usable_region(regions);
  const auto kernel = read_kernel_image(files.kernel, largest);
  if (!kernel && kernel.error().kind == BootSetError::Kind::NoSpace) {
    report.fail("kernel " + files.kernel + ": decodes to more than the largest usable region (" +
                human_size(largest) + ") (\"No space to load images\")");
    return;
  }
  if (!kernel) {
    report.fail("kernel " + files.kernel + ": cannot be read: " + kernel.error().detail);
    return;
  }
  const std::span<const uint8_t> image = kernel->bytes();
  // The header must be present before text_offset is loaded from kTextOffsetAt.
  if (image.size() < arm64::kKernelHeaderMin) {
    report.fail("kernel " + files.kernel + ": " + std::to_string(image.size()) + " bytes, shorter than its " +
                std::to_string(arm64::kKernelHeaderMin) + "-byte header (\"Invalid kernel image\")");
    return;
  }
  // The initrd length starts empty and the tree length at zero; both are set below once their
  // files are read.
  BootSetSizes sizes{image.size(), load_le<uint64_t>(image, arm64::kTextOffsetAt), std::nullopt, 0};
  report.pass("kernel " + files.kernel + ": " + human_size(sizes.kernel_len) + " as loaded, text_offset " +
              hex(sizes.text_offset, 1));
  // An empty path means no initrd. Only its length is needed for the layout, so its contents are
  // not read here.
  if (!files.initrd.empty()) {
    const Result<uint64_t> initrd_len = get_file_len(files.initrd);
    if (!initrd_len) {
      report.fail("initrd " + files.initrd + ": cannot be read: " + initrd_len.error().message());
      return;
    }
    sizes.initrd_len = *initrd_len;
    report.pass("initrd " + files.initrd + ": " + human_size(*sizes.initrd_len));
  }
  const auto dtb = read_guest_dtb(files.dtb);
  // An unreadable tree stops the check here. Other tree errors are reported, but the layout still
  // runs with the file's raw length.
  if (!dtb && dtb.error().kind == BootSetError::Kind::DtbUnreadable) {
    report.fail("device tree " + files.dtb + ": " + cli_says(dtb.error()));
    return;
  }
  if (dtb) {
    report.pass("device tree " + files.dtb + ": " + human_size(dtb->file_len) + ", version " +
                std::to_string(dtb->tree.header[kHdrVersion]));
    sizes.dtb_len = dtb->file_len;
  } else {
    report.fail("device tree " + files.dtb + ": " + cli_says(dtb.error()));
    const Result<uint64_t> len = get_file_len(files.dtb);
    // If even the length cannot be read, the layout runs with a zero-length tree.
    sizes.dtb_len = len ? *len : 0;
  }
  // Only lines added by check_layout are examined; any failed one ends the check before the boot
  // set is prepared.
  const std::size_t layout_from = report.lines.size();
  check_layout(regions, loader_address, sizes, report);
  for (std::size_t i = layout_from; i < report.lines.size(); ++i)
    if (!report.lines[i].ok) return;
  // The tree's failure is already in the report; the preparation below runs only for a tree that
  // read.
  if (!dtb) return;

  // What only the patched tree shows: prepared exactly as the start
  // command prepares it.
  DomainConfig config;
  // Only the loader address and memory regions are set; the rest of DomainConfig keeps its
  // defaults.
  config.loader_address = loader_address;
  config.memory_regions.assign(regions.begin(), regions.end());
  const auto set = prepare_boot_set(LinuxArgs{files.kernel, files.dtb, files.initrd, files.cmd}, config);
  // An error without a path is attributed to the kernel file.
  if (!set) report.fail("boot set " + (set.error().path.empty() ? files.kernel : set.error().path) + ": " +
                        cli_says(set.error()));
}

}  // namespace tarvex::configtool
