// Fault injection: entries "request=ERRNO" (every call of the request fails)
// or "request=ERRNO@n" (only its n-th call, counted from 1 across all
// processes of the sandbox), separated by newlines or commas, read from
// $TARVEX_SIM_FAULTS and the sandbox's devsim/faults file. The pseudo
// request "mmap" stands for mapping the device. In place of an errno,
// "KILL" lets the call succeed and then kills the calling process with
// SIGKILL: a crash right after the driver did its work. "STOP" lets it
// succeed and then stops the caller with SIGSTOP before the call returns:
// the driver's work is done and visible while the caller is frozen, until
// a test continues it (SIGCONT) at the moment it chooses.
#ifndef TARVEX_DEVSIM_FAULTS_H_
#define TARVEX_DEVSIM_FAULTS_H_

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace tarvex::devsim {

struct Fault {
  std::string request;
  int error = 0;        // 0 for a KILL or STOP entry
  int end_signal = 0;   // SIGKILL or SIGSTOP, sent to the caller after its call
  std::uint64_t nth = 0;  // 0: every call
};

// Entries that do not parse (unknown errno name, bad count) are skipped.
std::vector<Fault> parse_faults(std::string_view text);

// The faults of the active sandbox: environment first, then the file.
std::vector<Fault> active_faults();

// The errno that call number `call` (from 1) of `request` must fail with,
// or 0 when it goes through.
int injected_error(const std::vector<Fault>& faults, std::string_view request, std::uint64_t call);

// The signal (SIGKILL, SIGSTOP) that call number `call` of `request` sends
// its caller once it succeeded, or 0.
int injected_signal(const std::vector<Fault>& faults, std::string_view request, std::uint64_t call);

}  // namespace tarvex::devsim

#endif  // TARVEX_DEVSIM_FAULTS_H_
