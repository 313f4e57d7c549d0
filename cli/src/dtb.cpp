// Reading and writing flattened device tree blobs.
//
// The reader checks every offset and length against the end of the span it
// holds before touching a byte (all sums in 64 bits), so a hostile blob can
// only be refused. The structure block is walked recursively: a node is its
// NUL-terminated name padded to 4 bytes, then tokens until FDT_END_NODE;
// FDT_PROP carries (length, name offset, value padded to 4), FDT_BEGIN_NODE
// opens a child. The writer emits the same encoding and recomputes the
// header from the block sizes.
#include "cli/src/dtb.h"

#include "daemon/src/lib/utf8.h"

namespace tarvex {
namespace {

// No bounds check here: every caller first makes sure that off + 4 is within the span.
uint32_t load_be32(std::span<const uint8_t> b, std::size_t off) {
  return (uint32_t{b[off]} << 24) | (uint32_t{b[off + 1]} << 16) | (uint32_t{b[off + 2]} << 8) |
         uint32_t{b[off + 3]};
}

uint64_t load_be64(std::span<const uint8_t> b, std::size_t off) {
  return (uint64_t{load_be32(b, off)} << 32) | load_be32(b, off + 4);
}

void put_be32(std::vector<uint8_t>& out, uint32_t v) {
  for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<uint8_t>(v >> shift));
}

void put_be64(std::vector<uint8_t>& out, uint64_t v) {
  put_be32(out, static_cast<uint32_t>(v >> 32));
  put_be32(out, static_cast<uint32_t>(v));
}

// Alignment is measured from the start of `out`, so the buffer must start at a 4-aligned place in
// the blob; to_bytes places the structure at 40 + 16 or 40 + 32.
void pad_to_4(std::vector<uint8_t>& out) {
  while (out.size() % 4 != 0) out.push_back(0);
}

// For example 5 becomes 8 and 8 stays 8.
uint64_t round_up_4(uint64_t n) { return (n + 3) & ~uint64_t{3}; }

DtbError invalid(std::string detail) {
  return DtbError{DtbError::Kind::Invalid, 0, std::move(detail)};
}

// `data` starts at the node's name, just after its FDT_BEGIN_NODE; consumed is counted from that
// start.
DtbResult<DTBNode::Parsed> parse_node(std::span<const uint8_t> data, std::string_view strings,
                                      int depth) {
  // The root is depth 0, so the recursion depth is bounded at 513 frames.
  if (depth > kDtbMaxDepth) return invalid("nodes nested too deeply");
  DTBNode::Parsed out;
  std::size_t name_len = 0;
  while (name_len < data.size() && data[name_len] != 0) ++name_len;
  // The scan stops at the end of the data, so a name without a NUL is refused, never read past.
  if (name_len == data.size()) return invalid("node name without NUL");
  out.node.name.assign(reinterpret_cast<const char*>(data.data()), name_len);

  // Skips the name, its NUL and padding: a 1-byte name gives 4, a 4-byte name gives 8; q is
  // 64-bit, so the checks below cannot wrap.
  uint64_t q = (name_len + 4) & ~std::size_t{3};
  for (;;) {
    if (q + 4 > data.size()) return invalid("structure ends inside node " + out.node.name);
    const uint32_t token = load_be32(data, q);
    if (token == FDT_BEGIN_NODE) {
      // The child's span starts after its token, so the token's 4 bytes are added to the child's
      // consumed count.
      auto child = parse_node(data.subspan(q + 4), strings, depth + 1);
      if (!child.ok()) return child.error();
      q += 4 + uint64_t{child.value().consumed};
      out.node.children.push_back(std::move(child.value().node));
    } else if (token == FDT_PROP) {
      // A property header is 12 bytes: token, value length and name offset.
      if (q + 12 > data.size()) return invalid("property header runs past the end");
      const uint64_t len = load_be32(data, q + 4);
      const uint32_t name_offset = load_be32(data, q + 8);
      // len can be as large as 0xFFFFFFFF; the 64-bit sum still compares correctly with the size.
      if (q + 12 + len > data.size()) return invalid("property value runs past the end");
      auto prop = DTBProperty::new_(name_offset, data.subspan(q + 12, len), strings);
      if (!prop.ok()) return prop.error();
      out.node.props.push_back(std::move(prop.value()));
      // Padding after the value is skipped unchecked; the next q + 4 check catches a value that
      // runs out at the end.
      q += 12 + round_up_4(len);
    } else if (token == FDT_END_NODE) {
      out.consumed = static_cast<uint32_t>(q + 4);
      return out;
    } else {
      // FDT_NOP and FDT_END inside a node are refused here like any unknown token.
      return invalid("unexpected token " + std::to_string(token));
    }
  }
}

std::vector<uint8_t> encode_rsvmap(const DTB& dtb) {
  std::vector<uint8_t> out;
  put_be64(out, dtb.rsv_address);
  put_be64(out, dtb.rsv_size);
  // Readers stop at an all-zero entry; without one they would walk on into
  // the structure block.
  if (dtb.rsv_address != 0 || dtb.rsv_size != 0) out.insert(out.end(), 16, 0);
  return out;
}

void encode_node(const DTBNode& node, std::vector<uint8_t>& out) {
  put_be32(out, FDT_BEGIN_NODE);
  // Name bytes are written as stored, then the NUL and padding, the layout parse_node skips.
  out.insert(out.end(), node.name.begin(), node.name.end());
  out.push_back(0);
  pad_to_4(out);
  for (const DTBProperty& p : node.props) {
    put_be32(out, FDT_PROP);
    put_be32(out, static_cast<uint32_t>(p.value.size()));
    put_be32(out, p.name_offset);
    out.insert(out.end(), p.value.begin(), p.value.end());
    pad_to_4(out);
  }
  // Children always follow all properties, whatever order they had when read.
  for (const DTBNode& child : node.children) encode_node(child, out);
  put_be32(out, FDT_END_NODE);
}

// Whether a property of the subtree takes its name from `offset`.
bool names_at(const DTBNode& node, uint32_t offset) {
  for (const DTBProperty& p : node.props)
    if (p.name_offset == offset) return true;
  for (const DTBNode& child : node.children)
    if (names_at(child, offset)) return true;
  return false;
}

// Appends `name` (which carries no NUL) and its NUL to the strings block
// and builds the property that refers to it. Existing names must read the
// same afterwards: a last name that runs to the end of the block gets its
// NUL first, or it would run on into the new one, and so does the empty
// name of a property whose offset is the end of the block.
DTBProperty append_property(DTB& dtb, std::string_view name, std::span<const uint8_t> value) {
  // A non-empty block whose last byte is not NUL ends in a name that runs to the block's end.
  const bool unterminated = !dtb.strings.empty() && dtb.strings.back() != '\0';
  // Example: strings "a\0" with a property at offset 2 (empty name) gets a NUL at 2, and the new
  // name goes to 3, giving "a\0\0reg\0".
  if (unterminated || names_at(dtb.root, static_cast<uint32_t>(dtb.strings.size())))
    dtb.strings.push_back('\0');
  const auto offset = static_cast<uint32_t>(dtb.strings.size());
  dtb.strings.append(name);
  dtb.strings.push_back('\0');
  return DTBProperty{std::string(name), std::vector<uint8_t>(value.begin(), value.end()), offset};
}

}  // namespace

DtbResult<DTBProperty> DTBProperty::new_(uint32_t name_offset, std::span<const uint8_t> value,
                                         std::string_view strings) {
  // An offset equal to the block size is allowed and gives the empty name.
  if (name_offset > strings.size()) return invalid("name offset beyond the strings block");
  // A byte of the form 10xxxxxx is a UTF-8 continuation byte; from_bytes has already checked that
  // the block is UTF-8.
  if (name_offset < strings.size() && (static_cast<uint8_t>(strings[name_offset]) & 0xC0) == 0x80)
    return invalid("name offset inside a multi-byte character");
  std::string_view rest = strings.substr(name_offset);
  // With no NUL, find returns npos and the name runs to the block's end.
  rest = rest.substr(0, rest.find('\0'));
  return DTBProperty{std::string(rest), std::vector<uint8_t>(value.begin(), value.end()),
                     name_offset};
}

DtbResult<DTBNode::Parsed> DTBNode::parse(std::span<const uint8_t> data,
                                          std::string_view strings) {
  return parse_node(data, strings, 0);
}

DTBNode* DTBNode::find(DTBNode& node, std::string_view path) {
  if (path.empty()) return &node;
  // Only the first matching child is followed, and an empty tail returns that child, so a trailing
  // '/' still finds it.
  const std::size_t slash = path.find('/');
  const std::string_view head = path.substr(0, slash);
  const std::string_view tail = slash == std::string_view::npos ? "" : path.substr(slash + 1);
  for (DTBNode& child : node.children)
    if (child.name == head) return find(child, tail);
  return nullptr;
}

std::vector<uint8_t> DTBNode::get(const DTBNode& node) {
  std::vector<uint8_t> out;
  encode_node(node, out);
  return out;
}

DtbResult<DTB> DTB::from_bytes(std::span<const uint8_t> blob, const VersionSink& on_version) {
  if (blob.size() < kDtbHeaderSize) return invalid("shorter than the header");
  DTB dtb;
  // The 40-byte minimum checked above covers all ten words.
  for (std::size_t i = 0; i < kHdrWordCount; ++i) dtb.header[i] = load_be32(blob, 4 * i);
  const uint32_t version = dtb.header[kHdrVersion];
  // The sink hears the version even when the blob is refused just after.
  if (on_version) on_version(version);
  if (version < 17 || dtb.header[kHdrLastCompVersion] >= 18)
    return DtbError{DtbError::Kind::UnsupportedVersion, version, "version out of range"};

  const uint64_t rsv = dtb.header[kHdrOffMemRsvmap];
  // rsv is widened to 64 bits, so an offset near 0xFFFFFFFF cannot wrap past the check.
  if (rsv + 16 > blob.size()) return invalid("reservation block outside the blob");
  dtb.rsv_address = load_be64(blob, rsv);
  dtb.rsv_size = load_be64(blob, rsv + 8);

  const uint64_t str_off = dtb.header[kHdrOffDtStrings];
  const uint64_t str_len = dtb.header[kHdrSizeDtStrings];
  // The 64-bit sum catches an offset such as 0xFFFFFFFF that a 32-bit sum would wrap.
  if (str_off + str_len > blob.size()) return invalid("strings block outside the blob");
  dtb.strings.assign(reinterpret_cast<const char*>(blob.data() + str_off), str_len);
  if (first_invalid_utf8(dtb.strings)) return invalid("strings block is not UTF-8");

  const uint64_t st_off = dtb.header[kHdrOffDtStruct];
  const uint64_t st_len = dtb.header[kHdrSizeDtStruct];
  // Fewer than 4 bytes cannot hold the root's FDT_BEGIN_NODE token read just below.
  if (st_len < 4 || st_off + st_len > blob.size())
    return invalid("structure block outside the blob");
  const auto structure = blob.subspan(st_off, st_len);
  if (load_be32(structure, 0) != FDT_BEGIN_NODE) return invalid("no root node");
  // Parsing starts after the root's token; bytes after the root's FDT_END_NODE, such as FDT_END,
  // are not examined.
  auto root = DTBNode::parse(structure.subspan(4), dtb.strings);
  if (!root.ok()) return root.error();
  dtb.root = std::move(root.value().node);
  return dtb;
}

std::optional<std::vector<uint8_t>> DTB::get_prop(DTB& dtb, std::string_view path,
                                                  std::string_view name) {
  const std::size_t slash = path.find('/');
  // Whatever comes before the first '/' is ignored; "/" alone leaves an empty path, which is the
  // root.
  if (slash == std::string_view::npos) return std::vector<uint8_t>{};
  DTBNode* node = DTBNode::find(dtb.root, path.substr(slash + 1));
  if (node == nullptr) return std::nullopt;
  for (const DTBProperty& p : node->props)
    if (p.name == name) return p.value;
  return std::vector<uint8_t>{};
}

void DTB::set_prop(DTB& dtb, std::string_view path, std::string_view name,
                   std::span<const uint8_t> value) {
  const std::size_t slash = path.find('/');
  if (slash == std::string_view::npos) return;
  // Only one trailing NUL is removed, which turns "bootargs\0" into "bootargs".
  if (!name.empty() && name.back() == '\0') name.remove_suffix(1);

  // An existing property keeps its name offset, so the strings block is unchanged on replacement.
  if (DTBNode* node = DTBNode::find(dtb.root, path.substr(slash + 1))) {
    for (DTBProperty& p : node->props) {
      if (p.name == name) {
        p.value.assign(value.begin(), value.end());
        return;
      }
    }
    node->props.push_back(append_property(dtb, name, value));
    return;
  }
  // For "/chosen", last is 0, the parent path is empty (the root) and the new child is named
  // "chosen".
  const std::size_t last = path.rfind('/');
  DTBNode* parent = DTBNode::find(dtb.root, path.substr(0, last));
  if (parent == nullptr) return;
  DTBNode child;
  child.name = std::string(path.substr(last + 1));
  child.props.push_back(append_property(dtb, name, value));
  parent->children.push_back(std::move(child));
}

std::vector<uint8_t> DTB::to_bytes(const DTB& dtb) {
  const std::vector<uint8_t> rsvmap = encode_rsvmap(dtb);
  std::vector<uint8_t> structure = DTBNode::get(dtb.root);
  put_be32(structure, FDT_END);

  // Offsets follow the fixed order header, reservation block, structure block, strings block.
  const auto off_struct = static_cast<uint32_t>(kDtbHeaderSize + rsvmap.size());
  const auto off_strings = static_cast<uint32_t>(off_struct + structure.size());
  const auto total = static_cast<uint32_t>(off_strings + dtb.strings.size());

  std::vector<uint8_t> out;
  out.reserve(total);
  put_be32(out, FDT_MAGIC);
  put_be32(out, total);
  put_be32(out, off_struct);
  put_be32(out, off_strings);
  // The reservation block is always written straight after the 40-byte header.
  put_be32(out, static_cast<uint32_t>(kDtbHeaderSize));
  // Version, last_comp_version and boot_cpuid_phys are copied from the header as read; the other
  // words are recomputed.
  put_be32(out, dtb.header[kHdrVersion]);
  put_be32(out, dtb.header[kHdrLastCompVersion]);
  put_be32(out, dtb.header[kHdrBootCpuidPhys]);
  put_be32(out, static_cast<uint32_t>(dtb.strings.size()));
  put_be32(out, static_cast<uint32_t>(structure.size()));
  out.insert(out.end(), rsvmap.begin(), rsvmap.end());
  out.insert(out.end(), structure.begin(), structure.end());
  out.insert(out.end(), dtb.strings.begin(), dtb.strings.end());
  return out;
}

}  // namespace tarvex
