// A domain's CPUs as the driver tracks them: a bitmap of 4096 CPUs that
// converts to and from the 512-byte cpu_set field of the records and to the
// kernel's CPU-list text ("0-1,4").
#ifndef TARVEX_DEVSIM_CPU_SET_H_
#define TARVEX_DEVSIM_CPU_SET_H_

#include <array>
#include <bitset>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>

namespace tarvex::devsim {

inline constexpr std::size_t kCpuSetBytes = 512;
inline constexpr std::size_t kMaxCpus = kCpuSetBytes * 8;

class CpuSet {
 public:
  // Bit i of byte j is CPU 8*j + i. Bytes past 512 must be zero: nullopt
  // otherwise, as no such CPU exists.
  static std::optional<CpuSet> from_bytes(std::span<const std::uint8_t> bytes);
  // Parses to_list() text; nullopt on anything else.
  static std::optional<CpuSet> from_list(const std::string& text);

  std::array<std::uint8_t, kCpuSetBytes> to_bytes() const;
  // "0-1,4"; "" when empty.
  std::string to_list() const;

  bool empty() const { return bits_.none(); }
  bool contains(const CpuSet& other) const { return (other.bits_ & ~bits_).none(); }
  void add(const CpuSet& other) { bits_ |= other.bits_; }
  void remove(const CpuSet& other) { bits_ &= ~other.bits_; }
  bool operator==(const CpuSet&) const = default;

 private:
  std::bitset<kMaxCpus> bits_;
};

}  // namespace tarvex::devsim

#endif  // TARVEX_DEVSIM_CPU_SET_H_
