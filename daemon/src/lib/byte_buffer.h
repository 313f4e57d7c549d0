// An owned run of bytes that is never zero-filled by the program: the
// pages come straight from an anonymous mapping, so a page costs memory
// only once something is written to it, and growing moves the pages
// (mremap) instead of copying them. For the large, write-once buffers of
// the toolset: message bodies and decompressed kernel images. A buffer of
// 2 MiB or more asks for transparent huge pages, so its memory is taken in
// 2 MiB steps: a body announced large and sent short costs what was sent,
// rounded up to the next 2 MiB.
//
// Ownership: move-only; the mapping is released when the owner goes.
// The bytes of a fresh or grown buffer read as zero until written.
#ifndef TARVEX_LIB_BYTE_BUFFER_H_
#define TARVEX_LIB_BYTE_BUFFER_H_

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <utility>

namespace tarvex {

class ByteBuffer {
 public:
  ByteBuffer() = default;
  ByteBuffer(ByteBuffer&& other) noexcept
      : data_(std::exchange(other.data_, nullptr)), size_(std::exchange(other.size_, 0)) {}
  ByteBuffer& operator=(ByteBuffer&& other) noexcept;
  ByteBuffer(const ByteBuffer&) = delete;
  ByteBuffer& operator=(const ByteBuffer&) = delete;
  ~ByteBuffer();

  // A buffer of `size` bytes; nullopt when the memory cannot be had.
  static std::optional<ByteBuffer> allocate(std::size_t size);

  // Changes the size, keeping the first min(old, new) bytes; false (and
  // the buffer unchanged) when the memory cannot be had.
  bool resize(std::size_t size);

  uint8_t* data() { return data_; }
  const uint8_t* data() const { return data_; }
  std::size_t size() const { return size_; }
  std::span<uint8_t> bytes() { return {data_, size_}; }
  std::span<const uint8_t> bytes() const { return {data_, size_}; }

 private:
  uint8_t* data_ = nullptr;
  std::size_t size_ = 0;
};

}  // namespace tarvex

#endif  // TARVEX_LIB_BYTE_BUFFER_H_
