// A shared mapping of the hypervisor memory, made through the device after
// the memory-map request. The registry (domain_registry.h) keeps the
// daemon's one from Enable to Disable, long after the descriptor it was
// made on is closed.
#ifndef TARVEX_MODULE_DIR_HV_MEMORY_H_
#define TARVEX_MODULE_DIR_HV_MEMORY_H_

#include <cstdint>
#include <optional>
#include <span>

namespace tarvex {

// Owner of one shared read-write mapping; unmapped when the owner goes
// unless unmap() already released it.
class HvMapping {
 public:
  // Maps `fd` at offset 0 for `length` bytes, shared, readable and
  // writable. nullopt when the system refuses (errno is left set).
  static std::optional<HvMapping> map(int fd, uint64_t length);

  HvMapping(HvMapping&& other) noexcept;
  HvMapping& operator=(HvMapping&& other) noexcept;
  HvMapping(const HvMapping&) = delete;
  HvMapping& operator=(const HvMapping&) = delete;
  ~HvMapping();

  std::span<uint8_t> bytes() const { return {addr_, size_}; }
  uint64_t size() const { return size_; }

  // Flushes the first `length` bytes synchronously; the outcome is not
  // looked at by anyone, so it is not returned.
  void flush(uint64_t length) const;

  // Releases the mapping; false when the system refused (it then stays
  // owned and is retried by the destructor).
  bool unmap();

 private:
  HvMapping(uint8_t* addr, uint64_t size) : addr_(addr), size_(size) {}
  uint8_t* addr_ = nullptr;
  uint64_t size_ = 0;
};

}  // namespace tarvex

#endif  // TARVEX_MODULE_DIR_HV_MEMORY_H_
