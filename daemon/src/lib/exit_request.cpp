/*
 * Ends a run by printing an ExitRequest's text on its stream and returning its status.
 */
#include "daemon/src/lib/exit_request.h"

#include <cstdio>

#include "daemon/src/lib/output.h"

namespace tarvex {

int finish(const ExitRequest& request) {
  // Pending standard output goes out first, so it comes before the final text on either stream.
  flush_out();
  if (request.stream == ExitRequest::Stream::Out) {
    out(request.text);
    flush_out();
  } else {
    std::fwrite(request.text.data(), 1, request.text.size(), stderr);
    std::fflush(stderr);
  }
  return request.status;
}

}  // namespace tarvex
