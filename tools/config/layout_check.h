// The Linux boot set part of `tarvex-config check`: where `tarvex_cli start
// --type linux` would put loader, device tree, kernel and initrd in the
// domain's regions (the CLI's own layout code), and when it would refuse,
// what the boot set needs and what each region has.
#ifndef TARVEX_TOOLS_CONFIG_LAYOUT_CHECK_H_
#define TARVEX_TOOLS_CONFIG_LAYOUT_CHECK_H_

#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include "cli/src/boot_set.h"
#include "daemon/src/lib/config_fields.h"
#include "tools/config/check_report.h"

namespace tarvex::configtool {

// The boot set files as given to `start --type linux`; empty initrd and
// cmd mean none.
struct BootSetFiles {
  std::string kernel;
  std::string dtb;
  std::string initrd;
  std::string cmd;
};

using tarvex::BootSetSizes;

// Adds the layout check for `sizes` (pure: reads no file).
void check_layout(std::span<const config::MemoryRegion> regions, uint64_t loader_address,
                  const BootSetSizes& sizes, CheckReport& report);

// Reads the files with the start command's own readers (a gzip kernel
// decompressed, else raw; the device tree and its root cells), checks the
// kernel header, then the layout, and at last prepares the whole boot set
// as the start command does, so that whatever it would refuse fails here.
void check_boot_set(std::span<const config::MemoryRegion> regions, uint64_t loader_address,
                    const BootSetFiles& files, CheckReport& report);

}  // namespace tarvex::configtool

#endif  // TARVEX_TOOLS_CONFIG_LAYOUT_CHECK_H_
