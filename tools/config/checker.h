// `tarvex-config check`: the checks the daemon applies to an Enable or
// Create body and the CLI to a domain configuration, run on a file, in
// the programs' order, with what fails and by how much. The verdicts come
// from the shared check functions the programs call themselves.
#ifndef TARVEX_TOOLS_CONFIG_CHECKER_H_
#define TARVEX_TOOLS_CONFIG_CHECKER_H_

#include <cstdint>
#include <optional>
#include <span>

#include "tools/config/check_report.h"
#include "tools/config/layout_check.h"

namespace tarvex::configtool {

// All checks of `file`; with `boot`, the Linux boot set too (domain
// configurations only, see layout_check.h). Reads nothing outside `file`.
CheckReport check_config(std::span<const uint8_t> file, const std::optional<BootSetFiles>& boot);

}  // namespace tarvex::configtool

#endif  // TARVEX_TOOLS_CONFIG_CHECKER_H_
