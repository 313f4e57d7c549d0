#include "ctl/held_signals.h"

#include <ctime>

namespace tarvex::ctl {

HeldSignals::HeldSignals() {
  sigemptyset(&held_);
  // A signal the caller ignores (a background job's SIGINT) stays ignored:
  // blocked, the kernel would keep it pending instead of dropping it.
  for (int s : {SIGINT, SIGTERM}) {
    struct sigaction action{};
    if (::sigaction(s, nullptr, &action) == 0 && action.sa_handler == SIG_IGN) continue;
    sigaddset(&held_, s);
  }
  ::sigprocmask(SIG_BLOCK, &held_, &before_);
}

HeldSignals::~HeldSignals() {
  arrived();
  const timespec now{0, 0};
  while (::sigtimedwait(&held_, nullptr, &now) > 0) {
  }
  ::sigprocmask(SIG_SETMASK, &before_, nullptr);
}

int HeldSignals::arrived() {
  if (first_ != 0) return first_;
  const timespec now{0, 0};
  const int taken = ::sigtimedwait(&held_, nullptr, &now);
  if (taken > 0) first_ = taken;
  return first_;
}

std::string signal_name(int signal_number) {
  switch (signal_number) {
    case SIGINT: return "SIGINT";
    case SIGTERM: return "SIGTERM";
    default: return "signal " + std::to_string(signal_number);
  }
}

}  // namespace tarvex::ctl
