// Seed corpora of the fuzz targets in fuzz/, built from the same sample
// builders as the tests, so that no opaque blob is kept in the tree. Each
// seed is encoded in its target's input format (described at the top of
// each fuzz/*_fuzz.cpp).
#ifndef TARVEX_TESTS_TOOLS_FUZZ_SEEDS_H_
#define TARVEX_TESTS_TOOLS_FUZZ_SEEDS_H_

#include <string>

namespace tarvex::test {

// Writes DIR/<target>/<seed> for every fuzz target (dtb_round_trip,
// config_checks, config_tool, messages, cli_args), creating the folders. Device tree
// seeds are compiled with dtc. Throws std::runtime_error on failure.
void write_fuzz_seeds(const std::string& dir);

}  // namespace tarvex::test

#endif  // TARVEX_TESTS_TOOLS_FUZZ_SEEDS_H_
