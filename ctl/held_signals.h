// SIGINT and SIGTERM held back while tarvexctl changes the board, so that
// Ctrl-C or systemd's start time-out never leaves a start half done: the
// signals stay blocked (no handler runs, nothing async-unsafe), the
// command asks between its steps whether one came, undoes what it did and
// ends with 128 + the signal's number. A second signal while it undoes
// changes nothing; only SIGKILL ends it sooner.
#ifndef TARVEX_CTL_HELD_SIGNALS_H_
#define TARVEX_CTL_HELD_SIGNALS_H_

#include <signal.h>

#include <string>

namespace tarvex::ctl {

// Blocks SIGINT and SIGTERM for its lifetime (one per process at a time),
// except one the process ignores.
// On destruction every one still pending is taken, so none ends the process
// once the old mask is back: the command must have asked arrived() after
// its last step.
class HeldSignals {
 public:
  HeldSignals();
  ~HeldSignals();
  HeldSignals(const HeldSignals&) = delete;
  HeldSignals& operator=(const HeldSignals&) = delete;

  // The first held signal that arrived so far (taken from the pending
  // set), or 0. Stays the same once set.
  int arrived();

  // The mask the process had before: the one a child should start with.
  const sigset_t& before() const { return before_; }

 private:
  sigset_t held_;
  sigset_t before_;
  int first_ = 0;
};

// The exit status of a command ended by `signal_number`, as shells report it.
inline int interrupted_status(int signal_number) { return 128 + signal_number; }

// "SIGINT", "SIGTERM".
std::string signal_name(int signal_number);

}  // namespace tarvex::ctl

#endif  // TARVEX_CTL_HELD_SIGNALS_H_
