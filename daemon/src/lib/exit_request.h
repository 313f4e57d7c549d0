// The one way a fallible step deep inside either program ends the process:
// it throws an ExitRequest carrying the final text and the documented exit
// status, and only the program's top layer prints the text and exits
// (finish). This keeps every operation testable in one process.
//
// An ExitRequest is made only through the named constructors below, one
// for each pair of status and stream the programs end with, so a reader
// finds every way out of a program in this file.
#ifndef TARVEX_LIB_EXIT_REQUEST_H_
#define TARVEX_LIB_EXIT_REQUEST_H_

#include <exception>
#include <string>
#include <utility>

namespace tarvex {

// Exit statuses of both programs.
inline constexpr int kExitOk = 0;
inline constexpr int kExitFailure = 1;
// The daemon's refused command line: distinct from 1, which means a
// start-up refusal.
inline constexpr int kExitUsage = 2;
inline constexpr int kExitFatal = 101;
inline constexpr int kExitTransport = 255;

struct ExitRequest : std::exception {
  enum class Stream { Out, Err };

  // Status 0 with `text` (possibly empty) on standard output: usage and
  // version texts, the parent after the daemon's fork, a sysfs attribute
  // the status commands cannot read.
  static ExitRequest ok(std::string text) { return {kExitOk, std::move(text), Stream::Out}; }
  // Status 1 with a failure line on standard output.
  static ExitRequest failure(std::string line) {
    return {kExitFailure, std::move(line), Stream::Out};
  }
  // Status 1 with a refusal line on standard error: the daemon's start-up
  // refusals and error return, the tool's unreadable kernel image.
  static ExitRequest refusal(std::string line) {
    return {kExitFailure, std::move(line), Stream::Err};
  }
  // Status 2 with the refusal and the usage text on standard error.
  static ExitRequest usage(std::string text) { return {kExitUsage, std::move(text), Stream::Err}; }
  // Status 101: a fatal stop, `diagnostic` and a line feed on standard error.
  static ExitRequest fatal_stop(const std::string& diagnostic) {
    return {kExitFatal, diagnostic + "\n", Stream::Err};
  }
  // Status 255 with the failure line on standard output: the control
  // connection failed after it was made.
  static ExitRequest transport(std::string line) {
    return {kExitTransport, std::move(line), Stream::Out};
  }

  // The same ending with its text moved to standard error and a status of
  // at least 1, for a mode whose standard output must carry nothing else.
  ExitRequest on_stderr_as_failure() const {
    return {status > kExitFailure ? status : kExitFailure, text, Stream::Err};
  }

  const char* what() const noexcept override { return text.c_str(); }

  int status;
  std::string text;  // printed verbatim (carries its own line feed)
  Stream stream;

 private:
  ExitRequest(int s, std::string t, Stream st) : status(s), text(std::move(t)), stream(st) {}
};

// A reported failure: `line` goes to standard output, status 1.
[[noreturn]] inline void fail(std::string line) { throw ExitRequest::failure(std::move(line)); }

// A fatal stop: diagnostic on standard error, status 101.
[[noreturn]] inline void fatal(const std::string& diagnostic) {
  throw ExitRequest::fatal_stop(diagnostic);
}

// Prints the request's text on its stream (standard output through the
// output sink, flushed before standard error is written), and returns the
// status for the caller to pass to exit().
int finish(const ExitRequest& request);

}  // namespace tarvex

#endif  // TARVEX_LIB_EXIT_REQUEST_H_
