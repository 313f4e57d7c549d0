// Standard output of both programs. Every message either program prints on
// standard output goes through out(); fatal reports and refusals go to
// standard error from the top layer (exit_request.h), which flushes this
// stream first so that the two interleave as they were written.
//
// Writes go through stdio's buffer for stdout, so the stream's own
// buffering decides when bytes leave the process: the tool flushes before
// it runs a child and when it ends; the daemon asks for a flush after every
// write (flush_out_after_each_write), since its output usually goes to a
// log file that must show each line when it happens.
//
// Thread safety: out() may be called from any thread; each call's text
// stays whole. The mode and the capture are set while one thread runs.
#ifndef TARVEX_LIB_OUTPUT_H_
#define TARVEX_LIB_OUTPUT_H_

#include <string>
#include <string_view>

namespace tarvex {

// Writes `text` to standard output (or to the live OutputCapture).
void out(std::string_view text);

// Flushes what out() has buffered.
void flush_out();

// From now on every out() is flushed at once. The daemon calls this at
// start-up, before its second thread exists.
void flush_out_after_each_write();

// The seam for tests: while an OutputCapture lives, out() appends to it
// instead of writing to standard output, and flush_out() does nothing.
// REQUIRES: at most one capture lives at a time; it is created and
// destroyed on the thread that runs the code under test.
class OutputCapture {
 public:
  OutputCapture();
  ~OutputCapture();
  OutputCapture(const OutputCapture&) = delete;
  OutputCapture& operator=(const OutputCapture&) = delete;

  // What was written since the capture began or since the last take().
  std::string take();

 private:
  std::string text_;
};

}  // namespace tarvex

#endif  // TARVEX_LIB_OUTPUT_H_
