// `tarvexctl metrics`: the board in Prometheus' text exposition format
// (version 0.0.4), for node_exporter's textfile collector or any scraper.
#ifndef TARVEX_CTL_METRICS_H_
#define TARVEX_CTL_METRICS_H_

#include <string>

#include "ctl/board.h"

namespace tarvex::ctl {

// tarvex_up, tarvex_hypervisor_enabled, and per domain (labels id, name)
// tarvex_domain_state (with a state label), tarvex_domain_cpus and the
// nine exit counters as tarvex_domain_<counter>_total.
std::string metrics_text(bool daemon_up, const Board& board);

// A label value: `text` as tarvexctl shows it to people (escape_controls:
// control characters as "\n", "\t", "\u{1b}" ..., bytes that are not
// UTF-8 as "\xFF"), then '\' and '"' escaped as the format asks. The value
// is thus always valid UTF-8 without control characters, and reads back as
// the text `tarvexctl list` shows.
std::string label_value(const std::string& text);

}  // namespace tarvex::ctl

#endif  // TARVEX_CTL_METRICS_H_
