// The daemon's operation lock: what serialises the registry and the driver
// between the serving loop (held around each message's operation), the
// start-up restore and the shutdown (taken for good). What must not be
// interleaved is a whole operation (find a record, ask the driver, then
// delete it), not a single call, so the registry is reached only with this
// lock held: domain_registry() REQUIRES it, and clang checks every caller.
//
// Recursive so that a thread already holding it (a message ended by an
// ExitRequest) can still take it on its way out of the process.
#ifndef TARVEX_MODULE_DIR_OPERATION_LOCK_H_
#define TARVEX_MODULE_DIR_OPERATION_LOCK_H_

#include <mutex>

#include "daemon/src/lib/thread_annotations.h"

namespace tarvex {

class CAPABILITY("mutex") OperationLock {
 public:
  void lock() ACQUIRE() { mutex_.lock(); }
  void unlock() RELEASE() { mutex_.unlock(); }

 private:
  std::recursive_mutex mutex_;
};

// The daemon's one operation lock, made on first use; it lives until the
// process ends.
OperationLock& operation_lock();

// Holds the operation lock for a scope; keep_held() leaves it held past the
// scope, for a step whose ExitRequest is ending the process, so that no
// shutdown can start in between.
class SCOPED_CAPABILITY OperationGuard {
 public:
  explicit OperationGuard(OperationLock& lock) ACQUIRE(lock) : lock_(lock) { lock_.lock(); }
  ~OperationGuard() RELEASE() {
    if (held_) lock_.unlock();
  }
  OperationGuard(const OperationGuard&) = delete;
  OperationGuard& operator=(const OperationGuard&) = delete;

  void keep_held() { held_ = false; }

 private:
  OperationLock& lock_;
  bool held_ = true;
};

}  // namespace tarvex

#endif  // TARVEX_MODULE_DIR_OPERATION_LOCK_H_
