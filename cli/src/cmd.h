// The command interface: one operation per command word. Each operation
// reports its own outcome on standard output and ends the process by
// throwing ExitRequest on a failure it reports.
#ifndef TARVEX_CLI_CMD_H_
#define TARVEX_CLI_CMD_H_

#include "cli/src/utils.h"

namespace tarvex {

class Cmd {
 public:
  virtual ~Cmd() = default;
  virtual void start(const ArgMap& args) = 0;
  virtual void stop(const ArgMap& args);
  virtual void runinfo(const ArgMap& args);
  virtual void stats(const ArgMap& args);
  virtual void display();
  virtual void debug(const ArgMap& args);
  // Sends Disable alone: the way back from a start that failed after Enable.
  virtual void disable();
  virtual void dump() {}
};

// Plain binary-image domains (common_domain_cmd.cpp).
class CommonDomainCmd : public Cmd {
 public:
  void start(const ArgMap& args) override;
};

// Linux domains ("--type linux"; linux_domain_cmd.cpp).
class LinuxDomainCmd : public Cmd {
 public:
  void start(const ArgMap& args) override;
};

}  // namespace tarvex

#endif  // TARVEX_CLI_CMD_H_
