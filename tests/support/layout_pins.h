// Pins of layout constants to the numbers of a published format, for the
// tests that check a file, wire or record layout. The format's number is
// typed into the test from the format's own tables, never derived from the
// code's constants, so an edited or swapped constant fails by name.
#ifndef TARVEX_TESTS_SUPPORT_LAYOUT_PINS_H_
#define TARVEX_TESTS_SUPPORT_LAYOUT_PINS_H_

#include <gtest/gtest.h>

#include <cstddef>
#include <initializer_list>

namespace tarvex::test {

struct LayoutPin {
  const char* what;    // the field or size, as the failure names it
  std::size_t code;    // the code's constant, offsetof or sizeof
  std::size_t format;  // the format's number
};

inline void expect_layout_pins(std::initializer_list<LayoutPin> pins) {
  for (const LayoutPin& p : pins) EXPECT_EQ(p.code, p.format) << p.what;
}

}  // namespace tarvex::test

#endif  // TARVEX_TESTS_SUPPORT_LAYOUT_PINS_H_
