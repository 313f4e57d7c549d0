// "start --type linux": prepares the AArch64 boot set first, so that a
// kernel, device tree or space problem is reported before anything reaches
// the daemon; then enables, holds, creates, loads the five pieces (four
// without a ramdisk) and starts the domain. A failure after Create leaves
// the domain as it stands: "stop" is the way back.
#include <memory>
#include <string>

#include "cli/src/arm64.h"
#include "cli/src/boot_set.h"
#include "cli/src/cmd.h"
#include "cli/src/domain.h"
#include "cli/src/domain_config.h"
#include "cli/src/utils.h"
#include "daemon/src/lib/byte_view.h"
#include "daemon/src/lib/exit_request.h"
#include "daemon/src/lib/output.h"

namespace tarvex {

void LinuxDomainCmd::start(const ArgMap& args) {
  out("LinuxDomainCmd start\n");
  auto values =
      get_arg_values(args, {"--pconf", "--gconf", "--kernel", "--dtb", "--initrd", "--cmd"});
  if (!values) return help();
  const auto& [pconf, gconf, kernel, dtb, initrd, cmd] = *values;

  // Read once: the layout is planned from, and Create sends, the same bytes.
  const FileSnapshot gconf_file = FileSnapshot::take(gconf);
  const DomainConfig config = DomainConfig::from(gconf_file);
  const std::string name = config.checked_name(gconf);

  std::unique_ptr<Arch> arch = std::make_unique<ARM64>();
  arch->setup(LinuxArgs{kernel, dtb, initrd, cmd}, config);

  Domain domain = Domain::new_();
  domain.enable(pconf);
  domain.hold();
  domain.create(gconf_file);

  const std::string loader = linux_loader_path();
  out("loader addr: " + hex_0x(arch->loader_address()) + "\n");
  out("kernel addr: " + hex_0x(arch->kernel_address()) + "\n");
  out("dtb addr: " + hex_0x(arch->dtb_address()) + "\n");
  out("initrd addr: " + hex_0x(arch->ramdisk_address()) + "\n");
  out("params addr: " + hex_0x(arch->params_address()) + "\n");

  domain.load(name, loader, arch->loader_address());
  domain.load(name, arch->kernel_image(), arch->kernel_address());
  domain.load(name, arch->dtb(), arch->dtb_address());
  // The ramdisk goes from the descriptor setup measured it on, so the tree's
  // "linux,initrd-end" matches what is loaded.
  if (!initrd.empty()) domain.load(name, arch->ramdisk(), arch->ramdisk_address());
  domain.load(name, bytes_of(arch->params()), arch->params_address());
  domain.start(name);
}

}  // namespace tarvex
