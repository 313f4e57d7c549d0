#include "daemon/src/lib/domain_name_rules.h"

#include <algorithm>
#include <string_view>

#include "daemon/src/lib/utf8.h"

namespace tarvex::config {

std::string NameProblem::text() const {
  switch (kind) {
    case Kind::NoNul:
      return "no NUL within " + std::to_string(kNameLen) + " bytes";
    case Kind::NotUtf8:
      return "not valid UTF-8 at byte " + std::to_string(offset);
    case Kind::ControlCharacter:
      break;
  }
  return "control character at byte " + std::to_string(offset);
}

std::optional<NameProblem> check_name_field(std::span<const uint8_t, kNameLen> field) {
  const auto nul = std::find(field.begin(), field.end(), uint8_t{0});
  if (nul == field.end()) return NameProblem{NameProblem::Kind::NoNul, kNameLen};
  const std::string_view text(reinterpret_cast<const char*>(field.data()),
                              static_cast<std::size_t>(nul - field.begin()));
  if (auto bad = first_invalid_utf8(text)) return NameProblem{NameProblem::Kind::NotUtf8, *bad};
  // C0 controls and DEL are single bytes; C1 controls are U+0080..U+009F,
  // encoded as 0xC2 0x80..0x9F.
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<uint8_t>(text[i]);
    const bool c1 = c == 0xC2 && i + 1 < text.size() && static_cast<uint8_t>(text[i + 1]) <= 0x9F;
    if (c < 0x20 || c == 0x7F || c1) return NameProblem{NameProblem::Kind::ControlCharacter, i};
  }
  return std::nullopt;
}

}  // namespace tarvex::config
