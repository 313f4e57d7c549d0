/*
 * Each check tests a body against its refusals in a fixed order and returns the first one it
 * meets; the line functions word a refusal as the daemon prints it. The system check measures the
 * root descriptor's tables from kRootDomainOffset, and the domain check measures them from byte 0.
 */
#include "daemon/src/lib/config_check.h"

#include <cstring>

#include "daemon/src/lib/config_layout.h"
#include "daemon/src/lib/le_bytes.h"

namespace tarvex::config {
namespace {

bool signature_is(std::span<const uint8_t> body, const char* signature) {
  // The length test comes first, so a body shorter than a signature is a Signature refusal and
  // memcmp never reads past the body.
  return body.size() >= kSignatureLen && std::memcmp(body.data(), signature, kSignatureLen) == 0;
}

}  // namespace

std::optional<ConfigRefusal> check_system_config(std::span<const uint8_t> body) {
  using Kind = ConfigRefusal::Kind;
  if (body.size() < kSystemFixedSize) return ConfigRefusal{Kind::FixedPartShort, body.size(), kSystemFixedSize};
  // Reached only with the fixed part present, so the revision read at kRevisionOffset stays within
  // the body.
  if (!signature_is(body, kSystemSignature)) return ConfigRefusal{Kind::Signature, body.size()};
  if (const auto revision = load_le<uint16_t>(body, kRevisionOffset); revision != kRevision)
    return ConfigRefusal{Kind::Revision, body.size(), 0, revision};
  // The tables measured in 64 bits: the format's 32-bit size could wrap
  // and let a huge count pass for a small one.
  const uint64_t needed = kRootDomainOffset + domain_tables(body.subspan(kRootDomainOffset)).end;
  // An end that fits but differs from system_config_size is refused too, so the tables and the
  // size the format announces must agree exactly.
  if (needed > body.size() || needed != system_config_size(body))
    return ConfigRefusal{Kind::TablesShort, body.size(), needed};
  return std::nullopt;
}

std::optional<ConfigRefusal> check_domain_config(std::span<const uint8_t> body) {
  using Kind = ConfigRefusal::Kind;
  // Signature before size: a 3-byte body is reported as not a domain configuration, not as too
  // short.
  if (!signature_is(body, kDomainSignature)) return ConfigRefusal{Kind::Signature, body.size()};
  if (body.size() < kDomainFixedSize) return ConfigRefusal{Kind::FixedPartShort, body.size(), kDomainFixedSize};
  if (const uint64_t needed = domain_tables(body).end; needed > body.size())
    return ConfigRefusal{Kind::TablesShort, body.size(), needed};
  return std::nullopt;
}

std::string system_refusal_line(const ConfigRefusal& r) {
  switch (r.kind) {
    case ConfigRefusal::Kind::FixedPartShort:
      return "tarvex: system configuration too short (" + std::to_string(r.size) +
             " bytes, its fixed part needs " + std::to_string(r.needed) + ")\n";
    case ConfigRefusal::Kind::Signature:
      return "tarvex: Not a system configuration\n";
    case ConfigRefusal::Kind::Revision:
      return "tarvex: Configuration revision mismatch\n";
    case ConfigRefusal::Kind::TablesShort:
      // Falls through to the return after the switch, which also serves any Kind value outside the
      // enum.
      break;
  }
  return "tarvex: system configuration shorter than its tables (" + std::to_string(r.size) +
         " bytes, they need " + std::to_string(r.needed) + ")\n";
}

std::string domain_refusal_line(const ConfigRefusal& r) {
  switch (r.kind) {
    case ConfigRefusal::Kind::Signature:
    // check_domain_config never returns Revision; it shares the signature wording here.
    case ConfigRefusal::Kind::Revision:
      return "domain signature not match\n";
    case ConfigRefusal::Kind::FixedPartShort:
      return "domain configuration too short (" + std::to_string(r.size) +
             " bytes, its fixed part needs " + std::to_string(r.needed) + ")\n";
    case ConfigRefusal::Kind::TablesShort:
      break;
  }
  return "domain configuration shorter than its tables (" + std::to_string(r.size) +
         " bytes, they need " + std::to_string(r.needed) + ")\n";
}

}  // namespace tarvex::config
