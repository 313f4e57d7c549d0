/*
 * Builds Status values from errno and renders their message chain, using glibc's strerrordesc_np
 * and strerrorname_np, which give null for numbers they do not know.
 */
#include "daemon/src/lib/status.h"

#include <string.h>

namespace tarvex {

Status Status::FromErrno(int errnum) { return Status(os_error_text(errnum), errnum); }

std::string Status::report() const {
  if (ok()) return std::string();
  std::string out = messages_.front();
  if (messages_.size() == 1) return out;
  out += "\n\nCaused by:";
  // With two messages the single cause is unnumbered; with three, messages_[1] prints as "0: " and
  // messages_[2] as "1: ".
  const bool numbered = messages_.size() > 2;
  for (std::size_t i = 1; i < messages_.size(); ++i) {
    out += "\n    ";
    if (numbered) out += std::to_string(i - 1) + ": ";
    out += messages_[i];
  }
  return out;
}

std::string os_error_text(int errnum) {
  return std::string(strerrordesc_np(errnum) ? strerrordesc_np(errnum) : "Unknown error") +
         " (os error " + std::to_string(errnum) + ")";
}

std::string errno_symbol(int errnum) {
  const char* name = strerrorname_np(errnum);
  // An unknown number N gives "EN".
  return name ? name : "E" + std::to_string(errnum);
}

std::string errno_name_text(int errnum) {
  const char* desc = strerrordesc_np(errnum);
  return errno_symbol(errnum) + ": " + (desc ? desc : "Unknown error");
}

}  // namespace tarvex
