// The libc definition behind an interposed entry: dlsym(RTLD_NEXT) resolved
// once per entry and cached in an atomic slot. No static guard is involved,
// so a racing first call from two threads resolves twice and stores the same
// value; nothing can deadlock if dlsym itself reaches an interposed entry.
#ifndef TARVEX_DEVSIM_NEXT_SYMBOL_H_
#define TARVEX_DEVSIM_NEXT_SYMBOL_H_

#include <dlfcn.h>

#include <atomic>

namespace tarvex::devsim {

template <typename Fn>
Fn next_symbol(std::atomic<void*>& slot, const char* name) {
  void* fn = slot.load(std::memory_order_acquire);
  if (!fn) {
    fn = dlsym(RTLD_NEXT, name);
    slot.store(fn, std::memory_order_release);
  }
  return reinterpret_cast<Fn>(fn);
}

}  // namespace tarvex::devsim

// The next definition of libc entry `name`, typed like its declaration.
// Yields nullptr when no later object defines it.
#define DEVSIM_NEXT(name)                                                        \
  ([]() {                                                                        \
    static std::atomic<void*> slot{nullptr};                                     \
    return ::tarvex::devsim::next_symbol<decltype(&::name)>(slot, #name);        \
  }())

#endif  // TARVEX_DEVSIM_NEXT_SYMBOL_H_
