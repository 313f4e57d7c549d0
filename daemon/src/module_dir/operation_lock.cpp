/*
 * Provides the single process-wide operation lock, built on first use.
 */
#include "daemon/src/module_dir/operation_lock.h"

namespace tarvex {

OperationLock& operation_lock() {
  static OperationLock lock;
  return lock;
}

}  // namespace tarvex
