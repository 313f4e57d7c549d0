/*
 * Turns the "--id" or "--name" argument into the DomainArgs target of a control message, packing a
 * name into its fixed 32-byte field through fill_name_field.
 */
#include "cli/src/domain_name.h"

#include <algorithm>
#include <string>

#include "cli/src/parse_args.h"
#include "daemon/src/lib/domain_name_rules.h"
#include "daemon/src/lib/exit_request.h"

namespace tarvex {

DomainNameField domain_name_field(std::string_view name) {
  DomainNameField field{};
  // fill_name_field returns a refusal text for a name that does not fit; fail ends the command
  // with it.
  if (auto refusal = fill_name_field(name, field)) fail(*refusal + "\n");
  return field;
}

std::optional<DomainArgs> domain_target(const ArgMap& args) {
  DomainArgs target{};
  if (auto id = get_arg_value(args, "--id")) {
    target.id = static_cast<int32_t>(parse_u32_option("--id", *id));
  } else if (auto name = get_arg_value(args, "--name")) {
    // An empty name goes through the id parser, so it fails as a bad id would.
    if (name->empty()) parse_u32_option("--name", *name);
    DomainNameField field = domain_name_field(*name);
    // Id -1 marks that the domain is addressed by the name field.
    target.id = -1;
    std::copy(field.begin(), field.end(), target.name);
  } else {
    return std::nullopt;
  }
  return target;
}

}  // namespace tarvex
