#include "daemon/src/lib/output.h"

#include <atomic>
#include <cstdio>
#include <mutex>
#include <utility>

namespace tarvex {
namespace {

std::atomic<bool> flush_each{false};

// The live capture's text, or null when output goes to stdout. The mutex
// keeps a write from another thread (the daemon's signal thread in a test)
// from tearing the string.
std::mutex capture_mutex;
std::string* capture = nullptr;

}  // namespace

void out(std::string_view text) {
  {
    std::lock_guard<std::mutex> lock(capture_mutex);
    if (capture != nullptr) {
      capture->append(text);
      return;
    }
  }
  std::fwrite(text.data(), 1, text.size(), stdout);
  if (flush_each.load(std::memory_order_relaxed)) std::fflush(stdout);
}

void flush_out() {
  {
    std::lock_guard<std::mutex> lock(capture_mutex);
    if (capture != nullptr) return;
  }
  std::fflush(stdout);
}

void flush_out_after_each_write() { flush_each.store(true, std::memory_order_relaxed); }

OutputCapture::OutputCapture() {
  std::fflush(stdout);  // what came before belongs to the real stream
  std::lock_guard<std::mutex> lock(capture_mutex);
  capture = &text_;
}

OutputCapture::~OutputCapture() {
  std::lock_guard<std::mutex> lock(capture_mutex);
  capture = nullptr;
}

std::string OutputCapture::take() {
  std::lock_guard<std::mutex> lock(capture_mutex);
  return std::exchange(text_, std::string());
}

}  // namespace tarvex
