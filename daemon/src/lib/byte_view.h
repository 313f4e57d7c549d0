// A read-only byte view of a text, for the calls that take bytes (a load
// of the loader's parameter text, a device tree property). The view
// borrows: it is valid while the text it was made from is.
#ifndef TARVEX_LIB_BYTE_VIEW_H_
#define TARVEX_LIB_BYTE_VIEW_H_

#include <cstdint>
#include <span>
#include <string_view>

namespace tarvex {

inline std::span<const uint8_t> bytes_of(std::string_view text) {
  return {reinterpret_cast<const uint8_t*>(text.data()), text.size()};
}

}  // namespace tarvex

#endif  // TARVEX_LIB_BYTE_VIEW_H_
