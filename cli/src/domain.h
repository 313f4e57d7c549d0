// The tool's domain operations: each turns one step of a domain's life into
// one control message and judges the daemon's result. A reported failure
// ends the command (ExitRequest, status 1; 101 for a fatal stop).
#ifndef TARVEX_CLI_DOMAIN_H_
#define TARVEX_CLI_DOMAIN_H_

#include <cstdint>
#include <span>
#include <string>

#include "cli/src/held_file.h"
#include "cli/src/utils.h"
#include "daemon/src/lib/fixed_paths.h"
#include "daemon/src/lib/unique_fd.h"

namespace tarvex {

class Domain {
 public:
  // Domain::new: opens /dev/tarvex read-only as a presence check; the
  // handle keeps it open until it is dropped. ("new" is reserved in C++.)
  static Domain new_();

  // Sends the system configuration at `path` (Enable); on success runs
  // "pcie_demo bind" through /bin/sh. -16 prints the busy line and returns.
  void enable(const std::string& path);
  // Runs "pcie_demo hold on"; never ends the command.
  void hold();
  // Sends the domain configuration read into `file` (Create), printing its
  // length line; an unreadable file ends the command as a fresh read would.
  void create(const FileSnapshot& file);
  // Sends an image (Load) addressed by `name` (at most 32 bytes, zero bytes
  // allowed): `bytes`; the file at `path` (opened now, its length line
  // printed); or the `file` opened earlier, whose length line is printed
  // now. A regular file is streamed from the start as long as it was when
  // opened; one that changed since (checked before and after the send)
  // ends the command with one line naming the change and the state the
  // domain is left in (status 1).
  void load(const std::string& name, std::span<const uint8_t> bytes, uint64_t addr);
  void load(const std::string& name, const std::string& path, uint64_t addr);
  void load(const std::string& name, const HeldFile& file, uint64_t addr);
  // Starts the domain named `name` (Start).
  void start(const std::string& name);

 private:
  explicit Domain(UniqueFd fd) : fd_(std::move(fd)) {}
  UniqueFd fd_;
};

}  // namespace tarvex

#endif  // TARVEX_CLI_DOMAIN_H_
