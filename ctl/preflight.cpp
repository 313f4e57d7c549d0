// The checks run in the order a start would meet the problems: the
// definition's files, the system configuration (Enable), the domain
// configuration and its name (Create), its CPUs, then the image and its
// address (Load) or the Linux boot set. Each verdict comes from the code
// the daemon or tarvex_cli applies itself (config_check, the name rules,
// the strict address parser, prepare_boot_set); only the wording and the
// suggested fix are tarvexctl's.
#include "ctl/preflight.h"


#include "cli/src/domain_config.h"
#include "cli/src/utils.h"
#include "daemon/src/common_dir/text_escape.h"
#include "daemon/src/lib/config_check.h"
#include "daemon/src/lib/config_fields.h"
#include "daemon/src/lib/config_layout.h"
#include "daemon/src/lib/domain_name_rules.h"
#include "daemon/src/lib/file_read.h"

namespace tarvex::ctl {
namespace {

namespace cfg = config;

// Binds the definition's origin so that every refusal starts with it. Each method returns the
// first problem it finds, and read() builds on regular_file() and the two size checks.
struct Checker {
  const std::string& origin;

  // One line, escaped whole: it quotes paths from the definition and names
  // from sysfs, any of which may hold a line feed.
  CtlError refuse(const std::string& field, const std::string& problem) const {
    return failed(escape_controls(origin + ": \"" + field + "\": " + problem));
  }

  // The regular file `path`, held open: read access proven by opening it.
  Result<HeldFile, CtlError> regular_file(const std::string& field, const std::string& path) const {
    Result<HeldFile> file = HeldFile::open(path);
    if (!file)
      return refuse(field, path + " cannot be read: " + file.error().message() + "; fix the path or its permissions");
    // The kind is tested on the open file rather than by path, so the file found regular is the
    // one held for sending.
    if (!file->regular()) return not_regular(field, path);
    return std::move(*file);
  }

  CtlError not_regular(const std::string& field, const std::string& path) const {
    return refuse(field, path + " is not a regular file; name the file itself");
  }

  CtlError too_large(const std::string& field, const std::string& path, uint64_t len) const {
    return refuse(field, path + " has " + std::to_string(len) + " bytes, more than the daemon takes for a "
                                "configuration; is it the right file?");
  }

  // The bytes checked and sent, from one opening: the size limit holds
  // for what was read, whatever the file grew to meanwhile.
  Result<std::vector<uint8_t>, CtlError> read(const std::string& field, const std::string& path) const {
    auto file = regular_file(field, path);
    if (!file) return file.error();
    // This first check uses the reported size, so an oversized file is refused before any byte is
    // read.
    if (file->size() > cfg::kMaxConfigBody) return too_large(field, path, file->size());
    std::vector<uint8_t> bytes;
    if (Status error = read_to_end(file->fd(), &bytes); !error.ok())
      return refuse(field, path + " cannot be read: " + error.message());
    if (bytes.size() > cfg::kMaxConfigBody) return too_large(field, path, bytes.size());
    return bytes;
  }
};

// Strips trailing line feeds so that a refusal line can sit inside the parentheses of a single
// message; for example "bad\n\n" becomes "bad".
std::string line_text(std::string line) {
  while (!line.empty() && line.back() == '\n') line.pop_back();
  return line;
}

// Tests bit cpu%8 of byte cpu/8, least significant bit first, and a CPU beyond the set's bytes is
// not in it. For example, cpu 10 tests bit 2 of byte 1, and with a one-byte set the result is
// false.
bool cpu_in(std::span<const uint8_t> set, uint32_t cpu) {
  return cpu / 8 < set.size() && (set[cpu / 8] >> (cpu % 8) & 1) != 0;
}

// Turns a boot set failure into one message naming the definition's field and a fix. The dtc_fix
// suffix is appended only for the version and validity errors of the tree.
std::string boot_set_problem(const BootSetError& e, const LinuxImage& l) {
  using Kind = BootSetError::Kind;
  const std::string dtc_fix = "; normalise it with: dtc -I dtb -O dtb -o fixed.dtb " + e.path +
                              " (and name fixed.dtb in \"linux.dtb\")";
  switch (e.kind) {
    case Kind::KernelUnopenable:
    case Kind::KernelUnreadable:
      return "\"linux.kernel\": " + e.path + " cannot be read: " + e.detail + "; fix the path";
    case Kind::KernelTooShort:
      return "\"linux.kernel\": " + e.path + " has " + std::to_string(e.number) +
             " bytes, too short for an AArch64 kernel image header; name the kernel's Image or Image.gz";
    case Kind::LengthUnknown:
      // LengthUnknown comes for either the initrd or the dtb, and the path decides which field is
      // named; if both were given the same path, the initrd is named.
      return std::string("\"") + (e.path == l.initrd ? "linux.initrd" : "linux.dtb") + "\": " + e.path +
             " cannot be read: " + e.detail + "; fix the path";
    case Kind::NoDeviceTree:
      return "\"linux.dtb\" is empty: name the guest's device tree blob";
    case Kind::NoSpace:
      return "\"linux.kernel\": no usable memory region of the domain holds the boot set (\"No space to load "
             "images\"); see the sums with: tarvex-config check --kernel ... DOMAIN-CONFIG, then give the "
             "domain a larger region or use a smaller kernel or initrd";
    case Kind::DtbUnreadable:
      return "\"linux.dtb\": " + e.path + " cannot be read: " + e.detail + "; fix the path";
    case Kind::DtbVersion:
      return "\"linux.dtb\": " + e.path + " is a version " + std::to_string(e.number) +
             " device tree, which the reader does not take" + dtc_fix;
    case Kind::DtbInvalid:
      return "\"linux.dtb\": " + e.path + " is not a device tree the reader takes (" + e.detail + ")" + dtc_fix;
    case Kind::DtbCells:
      return "\"linux.dtb\": the root node of " + e.path + " has no 4-byte \"" + e.detail +
             "\"; add it to the source and rebuild the blob with dtc";
    case Kind::DtbTooLong:
      return "\"linux.cmdline\": the patched device tree (" + std::to_string(e.number) +
             " bytes) does not fit below the kernel; shorten the command line or the tree";
    case Kind::RamdiskTooLong:
      return "\"linux.initrd\": " + e.path + " runs past the end of the boot region; give the domain a "
                                            "larger region or use a smaller initrd";
  }
  // Reached only for a kind value outside the listed enumerators, since every case returns.
  return "the boot set cannot be prepared";
}

}  // namespace

// Walks every bit of the CPU set that follows the fixed part of the configuration in order, so the
// result is ascending. For example, a set byte 0b00001101 gives CPUs 0, 2 and 3.
std::vector<uint32_t> domain_cpus(std::span<const uint8_t> domain_bytes) {
  const cfg::DomainFields fields = cfg::read_domain_fields(domain_bytes);
  // There is no bounds test here: the span's length comes from the configuration's own field,
  // which is why the caller must pass accepted bytes.
  const std::span<const uint8_t> set(domain_bytes.data() + cfg::kDomainFixedSize, fields.cpu_set_size);
  std::vector<uint32_t> cpus;
  for (uint32_t cpu = 0; cpu < set.size() * 8; ++cpu)
    if (cpu_in(set, cpu)) cpus.push_back(cpu);
  return cpus;
}

Result<PreparedStart, CtlError> preflight(const GuestDefinition& def, const std::string& origin,
                                          const Board& board) {
  const Checker c{origin};
  PreparedStart p;
  p.def = def;

  // The bytes are moved into p only once reading succeeds, and the refusal test runs on those same
  // bytes.
  auto system = c.read("system", def.system);
  if (!system) return system.error();
  p.system_bytes = std::move(*system);
  // A refusal's line text is trimmed and wrapped with the tarvex-config command that explains it
  // in full.
  if (auto refusal = cfg::check_system_config(p.system_bytes)) {
    return c.refuse("system", def.system + " is refused as the daemon would refuse it (" +
                                  line_text(cfg::system_refusal_line(*refusal)) +
                                  "); see why with: tarvex-config check " + def.system);
  }

  auto domain = c.read("domain", def.domain);
  if (!domain) return domain.error();
  p.domain_bytes = std::move(*domain);
  if (auto refusal = cfg::check_domain_config(p.domain_bytes)) {
    return c.refuse("domain", def.domain + " is refused as the daemon would refuse it (" +
                                  line_text(cfg::domain_refusal_line(*refusal)) +
                                  "); see why with: tarvex-config check " + def.domain);
  }
  // The name is a fixed kNameLen-byte field at kNameOffset. The daemon's name rules check it
  // before it is turned into a string and compared with the definition's name.
  const std::span<const uint8_t> name_field(p.domain_bytes.data() + cfg::kNameOffset, cfg::kNameLen);
  if (auto problem = check_domain_name(name_field))
    return c.refuse("domain", "the name in " + def.domain + " " + describe(*problem, cfg::kNameLen) +
                                  "; write a valid name into the configuration");
  const std::string domain_name = name_in_field(name_field);
  if (domain_name != def.name)
    return c.refuse("name", "is \"" + def.name + "\" but the domain configuration " + def.domain +
                                " names the domain \"" + domain_name + "\"; make them equal");
  // A running guest of the same name is refused before any CPU test, so the message points at
  // stopping it rather than at a CPU it holds.
  if (const DomainView* running = board.find(def.name))
    return c.refuse("name", "a domain \"" + def.name + "\" is already running (id " + std::to_string(running->id) +
                                "); stop it first: tarvexctl stop " + def.name);

  // CPUs: the domain takes them from the root, so each must be the
  // root's and none may be held by a running guest.
  const cfg::DomainFields fields = cfg::read_domain_fields(p.domain_bytes);
  const cfg::SystemFields sys = cfg::read_system_fields(p.system_bytes);
  const std::span<const uint8_t> root_cpus(p.system_bytes.data() + cfg::kSystemFixedSize, sys.root.cpu_set_size);
  const std::vector<uint32_t> cpus = domain_cpus(p.domain_bytes);
  // Each CPU is checked against the root's set first, then against the running guests. A CPU
  // missing from the root is reported as such even if a guest also holds it, and the lowest
  // offending CPU is the one named.
  for (const uint32_t cpu : cpus) {
    if (!cpu_in(root_cpus, cpu))
      return c.refuse("domain", def.domain + " gives the domain CPU " + std::to_string(cpu) +
                                    ", which the system configuration " + def.system +
                                    " does not give the root domain; choose one of the root's CPUs");
    if (const DomainView* guest = board.guest_holding(cpu))
      return c.refuse("domain", def.domain + " gives the domain CPU " + std::to_string(cpu) +
                                    ", which the running guest \"" + guest->name +
                                    "\" holds; choose a free CPU or stop that guest");
  }
  // An empty set passes through the loop untouched, so it is refused separately here.
  if (cpus.empty()) return c.refuse("domain", def.domain + " gives the domain no CPU; give it at least one");

  DomainConfig config;
  // Copies the checked fixed fields into config's DomainFields base. memory_regions is then
  // dereferenced directly, the bytes having been accepted by check_domain_config above.
  static_cast<cfg::DomainFields&>(config) = fields;
  config.memory_regions = *cfg::memory_regions(p.domain_bytes);

  // Regions the driver cannot map: empty, or running past the end of the
  // address space.
  for (std::size_t i = 0; i < config.memory_regions.size(); ++i) {
    const auto& r = config.memory_regions[i];
    // Wraparound is tested with unsigned sums: start + size is less than start exactly when the
    // region passes the end. For example, start 0xFFFFFFFFFFFFF000 with size 0x2000 wraps to
    // 0x1000.
    if (r.size == 0 || r.guest_start + r.size < r.guest_start || r.host_start + r.size < r.host_start)
      return c.refuse("domain", def.domain + " has memory region #" + std::to_string(i) + " at " +
                                    hex_0x(r.guest_start) + " of " + std::to_string(r.size) +
                                    " bytes, which is empty or runs past the end of the address space; fix "
                                    "its size");
  }

  // A plain image returns inside this branch. The Linux steps below run only when the definition
  // has no image, and they dereference linux_image.
  if (def.image) {
    auto image = c.regular_file("image.bin", def.image->bin);
    if (!image) return image.error();
    p.image = std::move(*image);
    const uint64_t len = p.image.size();
    // The strict parser takes hexadecimal after "0x" only. The suggestion echoes the given text
    // after "0x", or 40000000 when the text was empty.
    const auto vaddr = parse_u64_hex_0x(def.image->vaddr);
    if (!vaddr)
      return c.refuse("image.vaddr", "\"" + def.image->vaddr +
                                         "\" is not an address: write it in hexadecimal after \"0x\", e.g. \"0x" +
                                         (def.image->vaddr.empty() ? "40000000" : def.image->vaddr) + "\"");
    p.vaddr = *vaddr;
    bool inside = false;
    for (const auto& r : config.memory_regions) {
      // Tests containment without overflow: the offset from the region's start must be at most its
      // size, and the length at most what remains. For example, a region at 0x40000000 of 0x100000
      // bytes with vaddr 0x400FF000 leaves 0x1000 bytes, so a 0x1000-byte image fits and a
      // 0x1001-byte one does not.
      if (*vaddr >= r.guest_start && *vaddr - r.guest_start <= r.size && len <= r.size - (*vaddr - r.guest_start))
        inside = true;
    }
    if (!inside) {
      std::string regions;
      for (const auto& r : config.memory_regions)
        regions += (regions.empty() ? "" : ", ") + hex_0x(r.guest_start) + "-" + hex_0x(r.guest_start + r.size - 1);
      return c.refuse("image.vaddr", hex_0x(*vaddr) + " with the " + std::to_string(len) + "-byte image " +
                                         def.image->bin + " does not lie inside one memory region of the domain (" +
                                         (regions.empty() ? "it has none" : regions) + "); fix the address");
    }
    return p;
  }

  const LinuxImage& l = *def.linux_image;
  auto loader = c.regular_file("linux (loader image)", linux_loader_path());
  // The loader's refusal, already escaped by refuse, gets the install hint appended.
  if (!loader) return failed(loader.error().message + " (install the package's loader, or set libexecdir)");
  p.loader = std::move(*loader);
  if (!l.initrd.empty()) {
    // The initrd is optional: an empty path skips this check and is passed to prepare_boot_set as
    // it is.
    if (auto initrd = c.regular_file("linux.initrd", l.initrd); !initrd) return initrd.error();
  }
  // The HeldFile results of these two checks are discarded; only whether opening succeeded and the
  // file is regular is used.
  if (auto dtb = c.regular_file("linux.dtb", l.dtb); !dtb) return dtb.error();
  auto boot = prepare_boot_set(LinuxArgs{l.kernel, l.dtb, l.initrd, l.cmdline}, config);
  // prepare_boot_set reports an error kind, not a sentence. boot_set_problem words it, and the
  // whole line is escaped the way refuse escapes its lines.
  if (!boot) return failed(escape_controls(origin + ": " + boot_set_problem(boot.error(), l)));
  // The ramdisk the boot set holds is the one sent: it, not the path
  // looked at above, must be a regular file.
  if (boot->ramdisk.held() && !boot->ramdisk.regular()) return c.not_regular("linux.initrd", l.initrd);
  p.boot = std::move(boot.value());
  return p;
}

// Uses the domain bytes kept in PreparedStart, which are the ones preflight checked.
std::vector<uint32_t> domain_cpus(const PreparedStart& prepared) { return domain_cpus(prepared.domain_bytes); }

}  // namespace tarvex::ctl
