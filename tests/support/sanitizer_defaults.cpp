// The AddressSanitizer settings the tree's tests run with (scripts/test
// exports the same), for a test binary started by plain ctest: in the test
// process itself, and through its environment in every program it starts.
// The link-order check is off because devsim is preloaded ahead of the
// sanitizer runtime. A value set in the environment still wins. In a tree
// built without sanitizers nothing reads either.
#include <cstdlib>

namespace {

constexpr char kAsanOptions[] = "verify_asan_link_order=0:detect_leaks=0";

// Before main, so that every child a test starts inherits it.
const bool kExported = [] { return ::setenv("ASAN_OPTIONS", kAsanOptions, 0) == 0; }();

}  // namespace

// Read by the sanitizer runtime before any constructor runs, which is
// earlier than any environment this process could set for itself.
extern "C" const char* __asan_default_options() { return kAsanOptions; }
