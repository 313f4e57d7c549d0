/*
 * Checks, reads and writes a domain's fixed-size name field. check_domain_name takes the name with
 * name_in_field, then applies the rules in order (terminated, zero-padded, UTF-8, no control
 * character) and reports only the first broken one with its byte offset. describe turns that
 * report into a phrase. fill_name_field writes a name back and checks the length before it writes.
 */
#include "daemon/src/lib/domain_name_rules.h"

#include <algorithm>
#include <string_view>

#include "daemon/src/lib/utf8.h"

namespace tarvex {

std::string name_in_field(std::span<const uint8_t> field) {
  // find yields end when the field has no zero byte, so the whole field becomes the name.
  const auto end = std::find(field.begin(), field.end(), uint8_t{0});
  return std::string(field.begin(), end);
}

std::optional<NameProblem> check_domain_name(std::span<const uint8_t> field) {
  const std::string name = name_in_field(field);
  // The name fills the field only when no zero byte was found; the offset reported is then the
  // field size, e.g. 32.
  if (name.size() == field.size()) return NameProblem{NameFault::Unterminated, field.size()};
  // The search starts at the terminator, which is zero, so it stops at the first non-zero byte
  // after it. For "ok\0\x1b" the name is 2 bytes long and the stray byte is at 3.
  const auto stray = std::find_if(field.begin() + static_cast<std::ptrdiff_t>(name.size()),
                                  field.end(), [](uint8_t b) { return b != 0; });
  if (stray != field.end()) {
    return NameProblem{NameFault::NotPadded, static_cast<std::size_t>(stray - field.begin())};
  }
  const std::string_view text = name;
  // Steps one UTF-8 sequence at a time. A length of 0 marks a bad or cut-off sequence at pos, and
  // pos is also the offset in the field because the name starts at byte 0.
  for (std::size_t pos = 0; pos < text.size();) {
    const std::size_t len = utf8_sequence_length(text, pos);
    if (len == 0) return NameProblem{NameFault::NotUtf8, pos};
    if (is_control_sequence(text, pos, len)) return NameProblem{NameFault::ControlCharacter, pos};
    pos += len;
  }
  return std::nullopt;
}

std::string describe(const NameProblem& problem, std::size_t field_len) {
  const std::string where = " (byte " + std::to_string(problem.byte) + " of the name field)";
  switch (problem.fault) {
    case NameFault::Unterminated:
      return "fills all " + std::to_string(field_len) +
             " bytes of the name field, leaving no terminating zero byte";
    case NameFault::NotPadded:
      return "is followed by a non-zero byte after its terminating zero byte" + where;
    case NameFault::NotUtf8:
      return "is not valid UTF-8" + where;
    case NameFault::ControlCharacter:
      return "holds a control character" + where;
  }
  // Reached only for a value outside the enumerators.
  return {};
}

std::optional<std::string> fill_name_field(std::string_view name, std::span<uint8_t> field) {
  if (name.size() > field.size()) {
    return "domain name too long: " + std::to_string(name.size()) + " bytes, at most " +
           std::to_string(field.size()) + " allowed";
  }
  // copy returns the end of the name and fill zeroes from there on, so a 32-byte name in a 32-byte
  // field leaves nothing to zero.
  std::fill(std::copy(name.begin(), name.end(), field.begin()), field.end(), uint8_t{0});
  return std::nullopt;
}

}  // namespace tarvex
