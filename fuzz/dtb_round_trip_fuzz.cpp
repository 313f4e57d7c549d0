// The device tree reader and writer as a round trip. A blob the reader
// accepts is written out; the written blob must read back into an equal
// tree and write out byte for byte the same again. The same holds after the
// patches the Linux setup makes (/memory reg, /chosen boot arguments and
// ramdisk range), which add properties, strings and possibly nodes.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <span>
#include <string>
#include <vector>

#include "cli/src/dtb.h"

namespace {

using tarvex::DTB;
using tarvex::DTBNode;
using tarvex::DTBProperty;

[[noreturn]] void fault(const std::string& what) {
  std::fprintf(stderr, "fuzz_dtb_round_trip: %s\n", what.c_str());
  std::abort();
}

bool same_node(const DTBNode& a, const DTBNode& b) {
  if (a.name != b.name || a.props.size() != b.props.size() || a.children.size() != b.children.size())
    return false;
  for (std::size_t i = 0; i < a.props.size(); ++i) {
    const DTBProperty &p = a.props[i], &q = b.props[i];
    if (p.name != q.name || p.value != q.value || p.name_offset != q.name_offset) return false;
  }
  for (std::size_t i = 0; i < a.children.size(); ++i)
    if (!same_node(a.children[i], b.children[i])) return false;
  return true;
}

// The header words the writer carries over from the tree it was given.
bool same_kept_header(const DTB& a, const DTB& b) {
  for (auto word : {tarvex::kHdrVersion, tarvex::kHdrLastCompVersion, tarvex::kHdrBootCpuidPhys})
    if (a.header[word] != b.header[word]) return false;
  return true;
}

// Writes `tree`, reads the blob back and checks both directions.
void round_trip(const DTB& tree, const char* stage) {
  const std::vector<uint8_t> blob = DTB::to_bytes(tree);
  auto back = DTB::from_bytes(blob);
  if (!back.ok()) fault(std::string(stage) + ": written blob refused: " + back.error().detail);
  const DTB& again = back.value();
  if (again.rsv_address != tree.rsv_address || again.rsv_size != tree.rsv_size ||
      again.strings != tree.strings || !same_kept_header(again, tree) || !same_node(again.root, tree.root))
    fault(std::string(stage) + ": the tree read back differs from the one written");
  if (DTB::to_bytes(again) != blob) fault(std::string(stage) + ": writing the read-back tree changed the blob");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  auto read = DTB::from_bytes(std::span<const uint8_t>(data, size));
  if (!read.ok()) return 0;
  DTB& tree = read.value();
  round_trip(tree, "as read");

  // The Linux setup's patches, values taken from the input's own bytes.
  const std::span<const uint8_t> value(data, std::min<std::size_t>(size, 16));
  DTB::set_prop(tree, "/memory", std::string("reg\0", 4), value);
  DTB::set_prop(tree, "/chosen", std::string("bootargs\0", 9), value);
  DTB::set_prop(tree, "/chosen", std::string("linux,initrd-start\0", 19), value.first(std::min<std::size_t>(8, value.size())));
  if (!DTB::get_prop(tree, "/chosen", "bootargs")) fault("/chosen missing after it was set");
  round_trip(tree, "patched");
  return 0;
}
