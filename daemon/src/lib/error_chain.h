// An error value carrying a chain of context messages, outermost first.
// Printed as the outer message, a blank line, "Caused by:" and the causes
// indented four spaces (numbered "0: ", "1: " ... when there are two or more).
#ifndef TARVEX_LIB_ERROR_CHAIN_H_
#define TARVEX_LIB_ERROR_CHAIN_H_

#include <string>
#include <utility>
#include <vector>

namespace tarvex {

class ErrorChain {
 public:
  explicit ErrorChain(std::string innermost) { chain_.push_back(std::move(innermost)); }

  // Wraps the error in an outer message.
  ErrorChain& context(std::string outer) {
    chain_.insert(chain_.begin(), std::move(outer));
    return *this;
  }

  const std::vector<std::string>& messages() const { return chain_; }

  // The outer message followed by the "Caused by:" block (no final newline).
  std::string report() const;

 private:
  std::vector<std::string> chain_;
};

// "<description> (os error N)" for an errno value, as both programs print it.
std::string os_error_text(int errnum);

// "<SYMBOLIC NAME>: <description>", e.g. "EINVAL: Invalid argument".
std::string errno_name_text(int errnum);

// The symbolic name alone ("EBUSY"); "E<number>" when unknown.
std::string errno_symbol(int errnum);

}  // namespace tarvex

#endif  // TARVEX_LIB_ERROR_CHAIN_H_
