// tarvexctl's one error type: the line the operator reads and the exit
// status it ends with. Every tarvexctl step returns one instead of ending
// the process; only main prints it ("tarvexctl: " + message) and exits.
#ifndef TARVEX_CTL_CTL_ERROR_H_
#define TARVEX_CTL_CTL_ERROR_H_

#include <string>

#include "daemon/src/lib/status.h"

namespace tarvex::ctl {

// Exit statuses, as systemctl and virsh use them.
inline constexpr int kDone = 0;
inline constexpr int kFailed = 1;       // the command failed; the message says why
inline constexpr int kUsage = 2;        // unknown command or option, missing value
inline constexpr int kUnreachable = 3;  // the daemon does not answer

struct CtlError {
  int status = kFailed;
  std::string message;  // one or more lines, without the final line feed
};

inline CtlError failed(std::string message) { return {kFailed, std::move(message)}; }
inline CtlError usage_error(std::string message) { return {kUsage, std::move(message)}; }

// OK, or the error that ended the step.
using CtlStatus = Result<bool, CtlError>;
inline CtlStatus done() { return true; }

}  // namespace tarvex::ctl

#endif  // TARVEX_CTL_CTL_ERROR_H_
