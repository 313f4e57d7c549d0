// Debian's device-tree-compiler tools as the independent reader and writer
// of device tree blobs in tests: dtc builds fixtures from source and
// decodes what the project wrote, fdtget reads single properties back.
#ifndef TARVEX_TESTS_SUPPORT_DT_TOOLS_H_
#define TARVEX_TESTS_SUPPORT_DT_TOOLS_H_

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "tests/support/samples.h"  // Bytes, write_bytes

namespace tarvex::test {

// Compiles device tree source text; throws std::runtime_error with dtc's
// message when it refuses.
Bytes dtc_compile(const std::string& dts_text);
// Compiles a source file.
Bytes dtc_compile_file(const std::string& path);

struct DtcDecode {
  bool ok = false;
  std::string text;  // the decoded source, or dtc's complaint
};
// Decodes a blob with `dtc -I dtb -O dts`.
DtcDecode dtc_decode(const Bytes& blob);

// `fdtget -t <type> <blob> <node> <prop>`: the trimmed output, or
// "<fdtget failed: ...>" so that a comparison shows why.
std::string fdtget(const Bytes& blob, const std::string& node, const std::string& prop,
                   const std::string& type = "x");

// Several (node, property) pairs in one fdtget run: one trimmed line each,
// or a single "<fdtget failed: ...>" entry.
std::vector<std::string> fdtget_all(const Bytes& blob,
                                    const std::vector<std::pair<std::string, std::string>>& pairs,
                                    const std::string& type = "x");

// Reads a whole binary file; throws on failure.
Bytes read_bytes(const std::string& path);

}  // namespace tarvex::test

#endif  // TARVEX_TESTS_SUPPORT_DT_TOOLS_H_
