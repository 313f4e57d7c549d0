// The one way a fallible step deep inside either program ends the process:
// it throws an ExitRequest carrying the final line and the documented exit
// status, and only the program's top layer prints the line and exits. This
// keeps every operation testable in one process.
#ifndef TARVEX_LIB_EXIT_REQUEST_H_
#define TARVEX_LIB_EXIT_REQUEST_H_

#include <exception>
#include <string>
#include <utility>

namespace tarvex {

// Exit statuses shared by both programs.
inline constexpr int kExitOk = 0;
inline constexpr int kExitFailure = 1;
inline constexpr int kExitFatal = 101;
inline constexpr int kExitTransport = 255;

struct ExitRequest : std::exception {
  enum class Stream { Out, Err };
  ExitRequest(int s, std::string t, Stream st) : status(s), text(std::move(t)), stream(st) {}
  const char* what() const noexcept override { return text.c_str(); }

  int status;
  std::string text;  // printed verbatim (carries its own line feed)
  Stream stream;
};

// A reported failure: `line` goes to standard output, status 1.
[[noreturn]] inline void fail(std::string line) {
  throw ExitRequest(kExitFailure, std::move(line), ExitRequest::Stream::Out);
}

// A fatal stop: diagnostic on standard error, status 101.
[[noreturn]] inline void fatal(const std::string& diagnostic) {
  throw ExitRequest(kExitFatal, diagnostic + "\n", ExitRequest::Stream::Err);
}

// Prints the request's text on its stream, flushes both streams and returns
// the status for the caller to pass to exit().
int finish(const ExitRequest& request);

}  // namespace tarvex

#endif  // TARVEX_LIB_EXIT_REQUEST_H_
