#include "daemon/src/lib/byte_buffer.h"

#include <sys/mman.h>

namespace tarvex {
namespace {

// A huge page is faulted in, and zeroed by the kernel, in one go where a
// small page costs one fault per 4 KiB: for a body of tens of MiB the
// faults were the larger part of receiving it.
constexpr std::size_t kHugePageSize = std::size_t{2} << 20;

void* map_bytes(std::size_t size) {
  void* p = ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (p == MAP_FAILED) return nullptr;
  // Only advice: without transparent huge pages the buffer works the same.
  if (size >= kHugePageSize) ::madvise(p, size, MADV_HUGEPAGE);
  return p;
}

}  // namespace

ByteBuffer& ByteBuffer::operator=(ByteBuffer&& other) noexcept {
  if (this != &other) {
    ByteBuffer old(std::move(*this));
    data_ = std::exchange(other.data_, nullptr);
    size_ = std::exchange(other.size_, 0);
  }
  return *this;
}

ByteBuffer::~ByteBuffer() {
  if (data_ != nullptr) ::munmap(data_, size_);
}

std::optional<ByteBuffer> ByteBuffer::allocate(std::size_t size) {
  ByteBuffer buffer;
  if (!buffer.resize(size)) return std::nullopt;
  return buffer;
}

bool ByteBuffer::resize(std::size_t size) {
  if (size == size_) return true;
  void* p = nullptr;
  if (size == 0) {
    ::munmap(data_, size_);
  } else if (data_ == nullptr) {
    if ((p = map_bytes(size)) == nullptr) return false;
  } else {
    p = ::mremap(data_, size_, size, MREMAP_MAYMOVE);
    if (p == MAP_FAILED) return false;
  }
  data_ = static_cast<uint8_t*>(p);
  size_ = size;
  return true;
}

}  // namespace tarvex
