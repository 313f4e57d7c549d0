// The boot set must not overlap itself, which the space test alone does not
// ensure: the patched tree is longer than the file the room below the
// kernel was reckoned from, and the ramdisk's own length is not part of the
// test; both are checked once the tree is written. Each failure is returned
// with the file it concerns, so that each tool words it its own way.
#include "cli/src/boot_set.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "cli/src/arm64_layout.h"
#include "cli/src/gzip_file.h"
#include "cli/src/utils.h"
#include "daemon/src/lib/byte_view.h"
#include "daemon/src/lib/file_read.h"
#include "daemon/src/lib/le_bytes.h"
#include "daemon/src/lib/unique_fd.h"
#include "daemon/src/lib/utf8.h"

namespace tarvex {
namespace {

using Kind = BootSetError::Kind;

// Names the environment variable that replaces the installed libexec directory; kLoaderRelative is
// appended to whichever directory is used.
constexpr char kLibexecEnv[] = "libexecdir";
constexpr char kLoaderRelative[] = "/tarvex/linux-loader.bin";
// The installed libexec directory (the build's install prefix, e.g.
// /usr/local/libexec or /usr/libexec) is where `cmake --install` and the
// package put the loader.
#ifndef TARVEX_LIBEXECDIR
#error "TARVEX_LIBEXECDIR is defined by the build"
#endif
constexpr char kDefaultLibexecDir[] = TARVEX_LIBEXECDIR;

// number carries a count the message needs, such as the tree's version or the patched tree's size.
BootSetError error(Kind kind, std::string path, std::string detail = {}, uint64_t number = 0) {
  return BootSetError{kind, std::move(path), std::move(detail), number};
}

// With an empty log every step is quiet, which is how prepare_boot_set runs when no log is given.
void note(const BootSetLog& log, std::string_view line) {
  if (log) log(line);
}

// The name as set_prop takes it: with its terminating NUL.
std::string_view with_nul(const char* name) { return {name, std::char_traits<char>::length(name) + 1}; }

// True for 64-bit cells: the property's first 4 bytes read 2; nullopt when
// the property is missing or shorter than 4 bytes.
std::optional<bool> wide_cells(DTB& dtb, const char* name) {
  // A missing property reads as empty and so yields nullopt. Only the first 4 bytes are examined,
  // and any value there other than 2 means 32-bit cells.
  const std::vector<uint8_t> value = DTB::get_prop(dtb, "/", name).value_or(std::vector<uint8_t>{});
  if (value.size() < 4) return std::nullopt;
  return value[0] == 0 && value[1] == 0 && value[2] == 0 && value[3] == 2;
}

}  // namespace

std::span<const uint8_t> KernelImage::bytes() const {
  return gzip ? decoded.bytes() : std::span<const uint8_t>(raw);
}

// read_kernel_image leaves raw_kernel empty for gzip input, so an empty decoding yields an empty
// image either way, and the header check then refuses it.
std::span<const uint8_t> BootSet::kernel_image() const {
  return decoded_kernel.size() != 0 ? decoded_kernel.bytes() : std::span<const uint8_t>(raw_kernel);
}

std::string linux_loader_path() {
  const char* dir = std::getenv(kLibexecEnv);
  // An unset variable, or one that is not valid UTF-8, falls back to the build's directory.
  if (dir == nullptr || first_invalid_utf8(dir)) dir = kDefaultLibexecDir;
  return std::string(dir) + kLoaderRelative;
}

// For example, a loader at 0x30000000 puts the parameters at 0x30001000.
uint64_t BootSet::params_address() const { return loader_address + arm64::kPage; }

Result<KernelImage, BootSetError> read_kernel_image(const std::string& path, uint64_t limit,
                                                    const BootSetLog& log) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.valid()) return error(Kind::KernelUnopenable, path, os_error_text(errno));
  // One descriptor serves both attempts: if gunzip refuses, the same file is rewound and read raw.
  // TooLarge means no usable region could hold the kernel, so it is reported as NoSpace.
  Gunzipped decoded = gunzip_fd(fd.get(), limit);
  if (decoded.outcome == Gunzipped::Outcome::TooLarge) return error(Kind::NoSpace, path);
  KernelImage image;
  if (decoded.outcome == Gunzipped::Outcome::Decoded) {
    image.decoded = std::move(decoded.bytes);
    image.gzip = true;
    return image;
  }
  // Not gzip: the same descriptor, read again from its start.
  if (::lseek(fd.get(), 0, SEEK_SET) != 0)
    return error(Kind::KernelUnreadable, path, os_error_text(errno));
  // Only a raw kernel gets a length line; a gzip kernel has already returned above without one.
  note(log, file_len_line(path, fd.get()));
  if (Status e = read_to_end(fd.get(), &image.raw); !e.ok())
    return error(Kind::KernelUnreadable, path, e.message());
  return image;
}

Result<GuestDtb, BootSetError> read_guest_dtb(const std::string& path, const BootSetLog& log) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.valid()) return error(Kind::DtbUnreadable, path, os_error_text(errno));
  return read_guest_dtb(path, fd.get(), log);
}

Result<GuestDtb, BootSetError> read_guest_dtb(const std::string& path, int fd, const BootSetLog& log) {
  note(log, file_len_line(path, fd));
  std::vector<uint8_t> blob;
  if (Status e = read_to_end(fd, &blob); !e.ok())
    return error(Kind::DtbUnreadable, path, e.message());
  // The version is logged through this callback, so the version line appears even when that
  // version is refused.
  auto dtb = DTB::from_bytes(blob, [&log](uint32_t version) {
    note(log, "dtb version " + std::to_string(version) + "\n");
  });
  if (!dtb.ok()) {
    if (dtb.error().kind == DtbError::Kind::UnsupportedVersion)
      return error(Kind::DtbVersion, path, {}, dtb.error().version);
    return error(Kind::DtbInvalid, path, dtb.error().detail);
  }
  GuestDtb guest{std::move(dtb.value()), blob.size()};
  // Address cells are checked before size cells, and the detail names the property that failed.
  const auto wide_address = wide_cells(guest.tree, "#address-cells");
  if (!wide_address) return error(Kind::DtbCells, path, "#address-cells");
  const auto wide_size = wide_cells(guest.tree, "#size-cells");
  if (!wide_size) return error(Kind::DtbCells, path, "#size-cells");
  guest.wide_address = *wide_address;
  guest.wide_size = *wide_size;
  return guest;
}

Result<BootSet, BootSetError> prepare_boot_set(const LinuxArgs& args, const DomainConfig& config,
                                               const BootSetLog& log) {
  BootSet set;
  set.loader_address = config.loader_address;

  // The decode limit is the largest usable region, or 0 when none is usable. An oversized gzip
  // stream therefore stops as soon as it passes anywhere it could go.
  auto kernel = read_kernel_image(args.kernel, arm64::largest_usable_region(config.memory_regions), log);
  if (!kernel) return kernel.error();
  set.decoded_kernel = std::move(kernel->decoded);
  set.raw_kernel = std::move(kernel->raw);
  const std::span<const uint8_t> image = set.kernel_image();
  // The header through text_offset takes 16 bytes, so a 15-byte file is refused, with its length
  // as number.
  if (image.size() < arm64::kKernelHeaderMin)
    return error(Kind::KernelTooShort, args.kernel, {}, image.size());
  BootSetSizes& sizes = set.sizes;
  sizes.kernel_len = image.size();
  sizes.text_offset = load_le<uint64_t>(image, arm64::kTextOffsetAt);

  if (!args.initrd.empty()) {
    // The ramdisk stays open in set.ramdisk, so the length measured here belongs to the descriptor
    // it is later loaded from. Failing to open or measure it is LengthUnknown.
    Result<HeldFile> ramdisk = HeldFile::open(args.initrd);
    if (!ramdisk) return error(Kind::LengthUnknown, args.initrd, ramdisk.error().message());
    Result<uint64_t> len = seek_length(ramdisk->fd());
    if (!len) return error(Kind::LengthUnknown, args.initrd, len.error().message());
    sizes.initrd_len = *len;
    set.ramdisk = std::move(*ramdisk);
  }
  if (args.dtb.empty()) return error(Kind::NoDeviceTree, {});
  UniqueFd dtb_file(::open(args.dtb.c_str(), O_RDONLY | O_CLOEXEC));
  if (!dtb_file.valid()) return error(Kind::LengthUnknown, args.dtb, os_error_text(errno));
  Result<uint64_t> dtb_len = seek_length(dtb_file.get());
  if (!dtb_len) return error(Kind::LengthUnknown, args.dtb, dtb_len.error().message());
  sizes.dtb_len = *dtb_len;

  // The plan uses the device tree file's length; the longer patched tree is checked after it is
  // built.
  const auto plan = arm64::plan(config.memory_regions, sizes.text_offset, sizes.kernel_len,
                                sizes.initrd_len.has_value(), sizes.dtb_len);
  if (!plan) return error(Kind::NoSpace, {});
  set.region = plan->region;
  set.dtb_address = plan->dtb_address;
  set.kernel_address = plan->kernel_address;
  set.ramdisk_address = plan->ramdisk_address;
  set.params = arm64::loader_params(set.kernel_address, set.dtb_address);

  auto guest = read_guest_dtb(args.dtb, dtb_file.get(), log);
  if (!guest) return guest.error();
  DTB& dtb = guest->tree;
  // The 7-byte view includes the literal's terminating NUL.
  DTB::set_prop(dtb, "/memory", with_nul("device_type"), bytes_of(std::string_view("memory", 7)));
  DTB::set_prop(dtb, "/memory", with_nul("reg"),
                arm64::memory_reg(config.memory_regions, guest->wide_address, guest->wide_size));
  if (!args.cmd.empty()) {
    std::string bootargs = args.cmd;
    bootargs.push_back('\0');
    DTB::set_prop(dtb, "/chosen", with_nul("bootargs"), bytes_of(bootargs));
  }
  if (sizes.initrd_len) {
    std::vector<uint8_t> start, end;
    arm64::append_cell(start, set.ramdisk_address, guest->wide_address);
    // The end is start plus length, in the address cell width; for example, 0x40882000 + 0x1234
    // gives 0x40883234.
    arm64::append_cell(end, set.ramdisk_address + *sizes.initrd_len, guest->wide_address);
    DTB::set_prop(dtb, "/chosen", with_nul("linux,initrd-start"), start);
    DTB::set_prop(dtb, "/chosen", with_nul("linux,initrd-end"), end);
  }
  set.dtb = DTB::to_bytes(dtb);

  // The tree's room is the gap up to the kernel, which plan keeps above the tree's file length. In
  // the fixture, 0x40280000 - 0x40000000 = 0x280000 bytes.
  if (set.dtb.size() > set.kernel_address - set.dtb_address)
    return error(Kind::DtbTooLong, args.dtb, {}, set.dtb.size());
  const tarvex_memory& region = config.memory_regions[plan->region];
  // The space test counted K for the ramdisk, not its own length, so its end is checked against
  // the boot region here.
  if (sizes.initrd_len && !arm64::fits_in_region(region, set.ramdisk_address, *sizes.initrd_len))
    return error(Kind::RamdiskTooLong, args.initrd);
  return set;
}

}  // namespace tarvex
