#include "daemon/src/lib/exit_request.h"

#include <cstdio>

namespace tarvex {

int finish(const ExitRequest& request) {
  std::FILE* stream = request.stream == ExitRequest::Stream::Out ? stdout : stderr;
  std::fflush(stdout);
  std::fwrite(request.text.data(), 1, request.text.size(), stream);
  std::fflush(stream);
  return request.status;
}

}  // namespace tarvex
