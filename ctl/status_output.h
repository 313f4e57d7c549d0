// `list` and `info`, as text for people and as JSON (with a "schema"
// version) for programs. Both join what sysfs shows running with the
// stored definitions.
#ifndef TARVEX_CTL_STATUS_OUTPUT_H_
#define TARVEX_CTL_STATUS_OUTPUT_H_

#include <optional>
#include <string>
#include <vector>

#include "ctl/board.h"
#include "ctl/guest_definition.h"

namespace tarvex::ctl {

// The JSON documents' "schema": raised when a key changes meaning or goes.
inline constexpr int kJsonSchema = 1;

// A stored guest; a broken one (its file is no valid definition of it)
// is shown with its reason and never as an ordinary guest.
struct DefinedGuest {
  std::string name;
  bool autostart = false;
  std::string broken;  // why the stored file is not a valid definition; empty: valid
};

// Whether the daemon answered (daemon_silence); `silence` says why not.
// Text shows a line only when it does not answer; JSON always carries
// "daemon": {"answering": ..., "reason": text or null}.
struct DaemonState {
  std::optional<std::string> silence;
};

std::string list_text(const Board& board, const std::vector<DefinedGuest>& defined,
                      const DaemonState& daemon = {});
std::string list_json(const Board& board, const std::vector<DefinedGuest>& defined,
                      const DaemonState& daemon = {});

// REQUIRES: the domain runs (`domain`) or is defined (`defined`).
std::string info_text(const std::string& name, const Board& board, const DomainView* domain,
                      const std::optional<DefinedGuest>& defined, const DaemonState& daemon = {});
std::string info_json(const std::string& name, const Board& board, const DomainView* domain,
                      const std::optional<DefinedGuest>& defined, const DaemonState& daemon = {});

}  // namespace tarvex::ctl

#endif  // TARVEX_CTL_STATUS_OUTPUT_H_
