// ARM64::setup reads the pieces in a fixed order so that the first problem
// is the one reported: kernel, ramdisk length, device tree length, space,
// device tree contents. The boot set must not overlap itself, which the
// space test alone does not ensure: the patched tree is longer than the
// file the room below the kernel was reckoned from, and the ramdisk's own
// length is not part of the test; both are checked once the tree is
// written.
#include "cli/src/arm64.h"

#include <fcntl.h>

#include <algorithm>
#include <cerrno>

#include "cli/src/arm64_layout.h"
#include "cli/src/dtb.h"
#include "cli/src/gzip_file.h"
#include "cli/src/utils.h"
#include "daemon/src/lib/byte_view.h"
#include "daemon/src/lib/exit_request.h"
#include "daemon/src/lib/le_bytes.h"
#include "daemon/src/lib/output.h"
#include "daemon/src/lib/status.h"
#include "daemon/src/lib/unique_fd.h"

namespace tarvex {
namespace {

constexpr char kInvalidDtb[] = "Invalid DTB\n";
constexpr char kNoSpace[] = "No space to load images\n";

// The name as set_prop takes it: with its terminating NUL.
std::string_view with_nul(const char* name) { return {name, std::char_traits<char>::length(name) + 1}; }

uint64_t file_len_or_fatal(const std::string& path) {
  Result<uint64_t> len = get_file_len(path);
  if (!len) fatal("get file len fail: " + path + ": " + len.error().message());
  return *len;
}

DTB read_dtb(const std::string& path) {
  const std::vector<uint8_t> blob = read_file_or_fail(path).data;
  auto dtb = DTB::from_bytes(
      blob, [](uint32_t version) { out("dtb version " + std::to_string(version) + "\n"); });
  if (dtb.ok()) return std::move(dtb.value());
  if (dtb.error().kind == DtbError::Kind::UnsupportedVersion)
    fail("Unsupported DTB version " + std::to_string(dtb.error().version) + "\n");
  fail(kInvalidDtb);
}

// True for 64-bit cells: the property's first 4 bytes read 2.
bool wide_cells(DTB& dtb, const char* name) {
  const std::vector<uint8_t> value = DTB::get_prop(dtb, "/", name).value_or(std::vector<uint8_t>{});
  if (value.size() < 4) fail(kInvalidDtb);
  return value[0] == 0 && value[1] == 0 && value[2] == 0 && value[3] == 2;
}

}  // namespace

// gzip when it decodes, else the raw file.
void ARM64::read_kernel(const std::string& path, uint64_t limit) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.valid()) {
    throw ExitRequest::refusal("read file " + path + " fail: " + os_error_text(errno) + "\n");
  }
  Gunzipped decoded = gunzip_fd(fd.get(), limit);
  if (decoded.outcome == Gunzipped::Outcome::TooLarge) fail(kNoSpace);
  if (decoded.outcome == Gunzipped::Outcome::Decoded) {
    decoded_kernel_ = std::move(decoded.bytes);
    kernel_image_ = decoded_kernel_.bytes();
  } else {
    raw_kernel_ = read_file_or_fail(path).data;
    kernel_image_ = raw_kernel_;
  }
}

uint64_t ARM64::params_address() const { return loader_address_ + arm64::kPage; }

void ARM64::setup(const LinuxArgs& args, const DomainConfig& config) {
  loader_address_ = config.loader_address;

  read_kernel(args.kernel, arm64::largest_usable_region(config.memory_regions));
  if (kernel_image_.size() < arm64::kKernelHeaderMin) {
    fail("Invalid kernel image " + args.kernel + ": shorter than " +
         std::to_string(arm64::kKernelHeaderMin) + " bytes\n");
  }
  const auto text_offset = load_le<uint64_t>(kernel_image_, arm64::kTextOffsetAt);

  const bool has_ramdisk = !args.initrd.empty();
  const uint64_t ramdisk_len = has_ramdisk ? file_len_or_fatal(args.initrd) : 0;
  if (args.dtb.empty()) fail("No device tree specified\n");
  const uint64_t dtb_len = file_len_or_fatal(args.dtb);

  const auto plan = arm64::plan(config.memory_regions, text_offset, kernel_image_.size(),
                                has_ramdisk, dtb_len);
  if (!plan) fail(kNoSpace);
  dtb_address_ = plan->dtb_address;
  kernel_address_ = plan->kernel_address;
  ramdisk_address_ = plan->ramdisk_address;
  params_ = arm64::loader_params(kernel_address_, dtb_address_);

  DTB dtb = read_dtb(args.dtb);
  const bool wide_address = wide_cells(dtb, "#address-cells");
  const bool wide_size = wide_cells(dtb, "#size-cells");

  DTB::set_prop(dtb, "/memory", with_nul("device_type"), bytes_of(std::string_view("memory", 7)));
  DTB::set_prop(dtb, "/memory", with_nul("reg"),
                arm64::memory_reg(config.memory_regions, wide_address, wide_size));
  if (!args.cmd.empty()) {
    std::string bootargs = args.cmd;
    bootargs.push_back('\0');
    DTB::set_prop(dtb, "/chosen", with_nul("bootargs"), bytes_of(bootargs));
  }
  if (has_ramdisk) {
    std::vector<uint8_t> start, end;
    arm64::append_cell(start, ramdisk_address_, wide_address);
    arm64::append_cell(end, ramdisk_address_ + ramdisk_len, wide_address);
    DTB::set_prop(dtb, "/chosen", with_nul("linux,initrd-start"), start);
    DTB::set_prop(dtb, "/chosen", with_nul("linux,initrd-end"), end);
  }
  dtb_ = DTB::to_bytes(dtb);

  if (dtb_.size() > kernel_address_ - dtb_address_) {
    fail("Patched device tree (" + std::to_string(dtb_.size()) +
         " bytes) does not fit below the kernel\n");
  }
  const tarvex_memory& region = config.memory_regions[plan->region];
  if (has_ramdisk && !arm64::fits_in_region(region, ramdisk_address_, ramdisk_len))
    fail("Initial ramdisk " + args.initrd + " does not fit in the boot region\n");
}

}  // namespace tarvex
