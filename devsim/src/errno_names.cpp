/*
 * Maps errno numbers to their symbolic names with glibc's strerrorname_np, and maps names back by
 * scanning errno numbers 1 to 200 for the first exact match.
 */
#include "devsim/src/errno_names.h"

#include <string.h>

namespace tarvex::devsim {
namespace {
constexpr int kLargestErrno = 200;
}

std::string errno_name(int error) {
  if (error == 0) return "";
  const char* name = strerrorname_np(error);
  return name ? name : "E" + std::to_string(error);
}

int errno_from_name(std::string_view name) {
  for (int error = 1; error <= kLargestErrno; ++error) {
    const char* known = strerrorname_np(error);
    if (known && name == known) return error;
  }
  return 0;
}

}  // namespace tarvex::devsim
