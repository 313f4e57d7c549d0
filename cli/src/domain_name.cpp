#include "cli/src/domain_name.h"

#include <algorithm>
#include <string>

#include "daemon/src/lib/exit_request.h"

namespace tarvex {

DomainNameField domain_name_field(std::string_view name) {
  if (name.size() > kDomainNameLen) {
    fail("domain name too long: " + std::to_string(name.size()) + " bytes, at most " +
         std::to_string(kDomainNameLen) + " allowed\n");
  }
  DomainNameField field{};
  std::copy(name.begin(), name.end(), field.begin());
  return field;
}

}  // namespace tarvex
