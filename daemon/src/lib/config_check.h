// The structural checks a configuration must pass before either program
// uses it: the daemon applies them to Enable and Create bodies, the CLI's
// reader the domain part, tarvex-config all of them. Each check returns the
// first refusal in the order the daemon tests, or nothing; the daemon's
// one-line wording of a refusal is built here too, so the line an
// administrator sees from the daemon and the one tarvex-config quotes are
// the same text.
#ifndef TARVEX_LIB_CONFIG_CHECK_H_
#define TARVEX_LIB_CONFIG_CHECK_H_

#include <cstdint>
#include <optional>
#include <span>
#include <string>

namespace tarvex::config {

// The daemon reads no Enable or Create body longer than this.
inline constexpr uint64_t kMaxConfigBody = uint64_t{16} << 20;

struct ConfigRefusal {
  enum class Kind {
    FixedPartShort,  // shorter than the fixed part
    Signature,       // wrong signature (a body shorter than one included)
    Revision,        // system configuration revision other than kRevision
    TablesShort,     // the tables the counts announce do not fit
  };
  Kind kind;
  uint64_t size = 0;      // bytes the body has
  uint64_t needed = 0;    // bytes needed (FixedPartShort, TablesShort)
  uint16_t revision = 0;  // the body's revision (Revision)
};

// Enable's checks, in order: fixed part, signature "JHSYST", revision 13,
// tables (measured in 64 bits, and the format's 32-bit size must not wrap).
std::optional<ConfigRefusal> check_system_config(std::span<const uint8_t> body);

// Create's checks, in order: signature "DOMAIN", fixed part, tables.
std::optional<ConfigRefusal> check_domain_config(std::span<const uint8_t> body);

// The line the daemon prints for a refusal of Enable / of Create.
std::string system_refusal_line(const ConfigRefusal& refusal);
std::string domain_refusal_line(const ConfigRefusal& refusal);

}  // namespace tarvex::config

#endif  // TARVEX_LIB_CONFIG_CHECK_H_
