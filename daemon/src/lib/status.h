// The outcome of the library's fallible calls, in the manner of LevelDB's
// Status: OK, or an error carrying its text and its number.
//
// The text is a chain of messages, outermost first: a caller that passes an
// error upward wraps it with context(); report() prints the chain the way
// both programs show it (the outer message, a blank line, "Caused by:" and
// the causes indented four spaces, numbered "0: ", "1: " ... when there are
// two or more). The number is the errno of the failing system call, or the
// driver's error number for a refused request; 0 when there is none.
//
// Result<T> is a value or a non-OK Status. A reader whose callers must
// tell kinds of failure apart by more than a number names its own error
// type as the second argument (the device-tree reader's DtbError).
//
// What is NOT a Status: the int32 a daemon operation answers a control
// message with (MsgAck.result: 0, the daemon's negative refusals, the
// driver's positive error numbers or GetInfo's state) is a wire value and
// stays an int32 from the driver request up to the acknowledgement. Typed
// refusals whose kind decides what is printed keep their own types: the
// daemonizer's DaemonizeError variants and the configuration checks'
// ConfigRefusal.
//
// Thread safety: a Status is a plain value; distinct objects may be used
// from distinct threads.
#ifndef TARVEX_LIB_STATUS_H_
#define TARVEX_LIB_STATUS_H_

#include <string>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

namespace tarvex {

class Status {
 public:
  // OK.
  Status() = default;
  static Status OK() { return Status(); }

  // An error whose innermost message is `text`.
  static Status Error(std::string text, int code = 0) { return Status(std::move(text), code); }

  // A failed system call: the system's text for `errnum` (os_error_text)
  // with `errnum` as the number.
  static Status FromErrno(int errnum);

  bool ok() const { return messages_.empty(); }

  // errno or driver error number; 0 for OK and for errors without one.
  int code() const { return code_; }

  // Outermost first. REQUIRES: !ok().
  const std::vector<std::string>& messages() const { return messages_; }
  const std::string& message() const { return messages_.front(); }

  // Wraps the error in an outer message; the number stays.
  // REQUIRES: !ok().
  Status& context(std::string outer) & {
    messages_.insert(messages_.begin(), std::move(outer));
    return *this;
  }
  Status&& context(std::string outer) && { return std::move(context(std::move(outer))); }

  // The outer message followed by the "Caused by:" block (no final newline).
  // "" for OK.
  std::string report() const;

 private:
  Status(std::string text, int code) : messages_{std::move(text)}, code_(code) {}

  std::vector<std::string> messages_;  // empty when OK
  int code_ = 0;
};

// A T, or the error of the failure that left none.
template <typename T, typename E = Status>
class Result {
 public:
  Result(T value) : v_(std::move(value)) {}  // NOLINT: implicit by design
  Result(E error) : v_(std::move(error)) {}  // NOLINT; REQUIRES: a Status is not OK

  bool ok() const { return std::holds_alternative<T>(v_); }
  explicit operator bool() const { return ok(); }

  // REQUIRES: ok().
  T& value() & { return std::get<T>(v_); }
  const T& value() const& { return std::get<T>(v_); }
  T&& value() && { return std::get<T>(std::move(v_)); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }

  // OK when a value is held.
  Status status() const
    requires std::is_same_v<E, Status>
  {
    return ok() ? Status::OK() : std::get<Status>(v_);
  }
  // REQUIRES: !ok().
  const E& error() const { return std::get<E>(v_); }

 private:
  std::variant<T, E> v_;
};

// "<description> (os error N)" for an errno value, as both programs print it.
std::string os_error_text(int errnum);

// "<SYMBOLIC NAME>: <description>", e.g. "EINVAL: Invalid argument".
std::string errno_name_text(int errnum);

// The symbolic name alone ("EBUSY"); "E<number>" when unknown.
std::string errno_symbol(int errnum);

}  // namespace tarvex

#endif  // TARVEX_LIB_STATUS_H_
