// The in-memory flattened device tree: reader, lookups, patching and writer.
//
// This module depends on nothing else in the project. Its reader never ends
// the process and never reads outside the blob it is given: every refusal
// comes back as a DtbError, and the caller decides what to print.
//
// Only a subset of the blob format is understood: the first memory
// reservation entry is kept, FDT_NOP is refused, and the strings block is
// kept verbatim (names of new properties are appended, never
// de-duplicated), so name offsets are written back unchanged.
#ifndef TARVEX_CLI_DTB_H_
#define TARVEX_CLI_DTB_H_

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "daemon/src/lib/status.h"

namespace tarvex {

inline constexpr uint32_t FDT_MAGIC = 0xd00dfeed;
inline constexpr uint32_t FDT_BEGIN_NODE = 1;
inline constexpr uint32_t FDT_END_NODE = 2;
inline constexpr uint32_t FDT_PROP = 3;
inline constexpr uint32_t FDT_NOP = 4;
inline constexpr uint32_t FDT_END = 9;

inline constexpr std::size_t kDtbHeaderSize = 40;
// Deeper nesting is refused: the model is recursive, and no real tree comes
// near this.
inline constexpr int kDtbMaxDepth = 512;

// Indices of the ten header words.
enum DtbHeaderWord {
  kHdrMagic, kHdrTotalSize, kHdrOffDtStruct, kHdrOffDtStrings, kHdrOffMemRsvmap,
  kHdrVersion, kHdrLastCompVersion, kHdrBootCpuidPhys, kHdrSizeDtStrings, kHdrSizeDtStruct,
  kHdrWordCount
};

struct DtbError {
  enum class Kind { Invalid, UnsupportedVersion };
  Kind kind = Kind::Invalid;
  uint32_t version = 0;  // the blob's version, for UnsupportedVersion
  std::string detail;    // what was wrong (diagnostics and tests; not printed)
};

// A value or the reason there is none.
template <typename T>
using DtbResult = Result<T, DtbError>;

struct DTBProperty {
  std::string name;            // without its terminating NUL
  std::vector<uint8_t> value;  // any length, 0 included
  uint32_t name_offset = 0;    // into DTB::strings; written back unchanged

  // DTBProperty::new: the name is `strings` from `name_offset` up to the
  // first NUL (or its end). Refused when the offset lies beyond `strings`
  // or inside a multi-byte character.
  static DtbResult<DTBProperty> new_(uint32_t name_offset, std::span<const uint8_t> value,
                                     std::string_view strings);
};

struct DTBNode {
  std::string name;  // as in the blob, unit address included; bytes kept as they are
  std::vector<DTBProperty> props;
  std::vector<DTBNode> children;

  struct Parsed;
  // DTBNode::parse: `data` starts just after the node's FDT_BEGIN_NODE and
  // runs to the end of the structure block. On success, consumed is the
  // offset in `data` just past the node's FDT_END_NODE.
  static DtbResult<Parsed> parse(std::span<const uint8_t> data, std::string_view strings);

  // The descendant at `path` (names separated by '/', no leading '/'; the
  // empty path is this node). Names match exactly, unit address included,
  // and only the first child of a name is followed.
  // The pointer lives as long as the tree is not restructured.
  static DTBNode* find(DTBNode& node, std::string_view path);

  // Structure-block encoding of the node and its whole subtree.
  static std::vector<uint8_t> get(const DTBNode& node);
};

struct DTBNode::Parsed {
  DTBNode node;
  uint32_t consumed = 0;
};

struct DTB {
  uint64_t rsv_address = 0;  // first memory reservation entry; later ones dropped
  uint64_t rsv_size = 0;
  std::string strings;       // the output's strings block as it stands
  DTBNode root;
  std::array<uint32_t, kHdrWordCount> header{};  // as read

  // Called with the blob's version as soon as it is known, before the
  // version is judged (the command prints it).
  using VersionSink = std::function<void(uint32_t version)>;

  // DTB::from_bytes. Accepts version >= 17 with last_comp_version <= 17;
  // the magic and totalsize are not checked. The blob is not referenced
  // after the call.
  static DtbResult<DTB> from_bytes(std::span<const uint8_t> blob,
                                   const VersionSink& on_version = {});

  // The value of the first property `name` of the node at the absolute
  // `path`; empty when there is no such property or `path` has no '/'.
  // nullopt when the node does not exist.
  static std::optional<std::vector<uint8_t>> get_prop(DTB& dtb, std::string_view path,
                                                      std::string_view name);

  // Sets property `name` of the node at absolute `path`, replacing the
  // value of the first property of that name, else adding the property
  // (its name, with a NUL, appended to `strings`). A missing node is added
  // when its parent exists; otherwise nothing changes.
  // `name` is passed with its terminating NUL, the form it takes in the
  // strings block; it is compared without it.
  static void set_prop(DTB& dtb, std::string_view path, std::string_view name,
                       std::span<const uint8_t> value);

  // A complete blob: header (offsets and sizes computed afresh), the one
  // reservation entry (plus a terminating entry unless it is all zero),
  // structure block, strings block; no padding.
  static std::vector<uint8_t> to_bytes(const DTB& dtb);
};

}  // namespace tarvex

#endif  // TARVEX_CLI_DTB_H_
