/*
 * Tests the blob reader, writer, lookups and patching on blobs compiled by dtc and on
 * hand-assembled blobs with shapes dtc does not write. The helpers emit big-endian words and
 * NUL-padded names and properties in the same 4-byte layout the writer uses, and assemble() wraps
 * hand-made blocks in a header with exact offsets and sizes. Checks go through dtc and fdtget
 * where a written blob must read back, and through byte-for-byte comparison where nothing was
 * patched.
 */
#include "cli/src/dtb.h"

#include <gtest/gtest.h>

#include <string>

#include "tests/support/dt_tools.h"
#include "tests/support/layout_pins.h"
#include "tests/support/process.h"

namespace tarvex {
namespace {

using test::Bytes;

// Tests index its root children by position: 0 is /chosen, 1 is /memory, 2 is /memory@80000000.
Bytes guest_blob() { return test::dtc_compile_file(test::source_path("cli/src/testdata/guest.dts")); }

void put32(Bytes& b, uint32_t v) {
  for (int s = 24; s >= 0; s -= 8) b.push_back(static_cast<uint8_t>(v >> s));
}

// Padding counts from the start of b, so every hand-made structure starts its own buffer.
void put_name(Bytes& b, const std::string& name) {
  b.insert(b.end(), name.begin(), name.end());
  b.push_back(0);
  while (b.size() % 4) b.push_back(0);
}

// len is written apart from the value so a test can announce more bytes than it supplies.
void put_prop(Bytes& b, uint32_t len, uint32_t name_off, const Bytes& value) {
  put32(b, FDT_PROP);
  put32(b, len);
  put32(b, name_off);
  b.insert(b.end(), value.begin(), value.end());
  while (b.size() % 4) b.push_back(0);
}

uint32_t word(const Bytes& blob, int index) {
  const std::size_t o = 4 * static_cast<std::size_t>(index);
  return (uint32_t{blob[o]} << 24) | (uint32_t{blob[o + 1]} << 16) | (uint32_t{blob[o + 2]} << 8) |
         blob[o + 3];
}

void set_word(Bytes& blob, std::size_t offset, uint32_t v) {
  for (int i = 0; i < 4; ++i) blob[offset + i] = static_cast<uint8_t>(v >> (24 - 8 * i));
}

// A blob assembled from hand-made blocks, for shapes dtc never writes.
Bytes assemble(const Bytes& structure, const std::string& strings, Bytes rsv = Bytes(16, 0)) {
  Bytes blob;
  const uint32_t off_struct = 40 + static_cast<uint32_t>(rsv.size());
  const uint32_t off_strings = off_struct + static_cast<uint32_t>(structure.size());
  for (uint32_t w : {FDT_MAGIC, off_strings + static_cast<uint32_t>(strings.size()), off_struct,
                     off_strings, 40u, 17u, 16u, 0u, static_cast<uint32_t>(strings.size()),
                     static_cast<uint32_t>(structure.size())})
    put32(blob, w);
  blob.insert(blob.end(), rsv.begin(), rsv.end());
  blob.insert(blob.end(), structure.begin(), structure.end());
  blob.insert(blob.end(), strings.begin(), strings.end());
  return blob;
}

// Root with one property "a" (value 1 byte) and one child "n".
Bytes simple_structure() {
  Bytes s;
  put32(s, FDT_BEGIN_NODE);
  put_name(s, "");
  // This property's name-offset word sits at byte 16 of the structure, which a later test
  // overwrites.
  put_prop(s, 1, 0, {7});
  put32(s, FDT_BEGIN_NODE);
  put_name(s, "n");
  put32(s, FDT_END_NODE);
  put32(s, FDT_END_NODE);
  put32(s, FDT_END);
  return s;
}
// Offset 0 names "a"; offset 2 is the end of the block.
const std::string kSimpleStrings("a\0", 2);

DtbResult<DTB> parse(const Bytes& blob) {
  // An exact-size copy, so that a read past the end is caught by ASan.
  const Bytes exact(blob.begin(), blob.end());
  return DTB::from_bytes(exact);
}

// The blob format's numbers, typed in from the devicetree format: the
// hand-built blobs below take their tokens from the code's constants.
TEST(DtbFormat, ConstantsMatchTheBlobFormat) {
  test::expect_layout_pins({
      {"magic", FDT_MAGIC, 0xd00dfeed},
      {"FDT_BEGIN_NODE", FDT_BEGIN_NODE, 1},
      {"FDT_END_NODE", FDT_END_NODE, 2},
      {"FDT_PROP", FDT_PROP, 3},
      {"FDT_NOP", FDT_NOP, 4},
      {"FDT_END", FDT_END, 9},
      {"header size", kDtbHeaderSize, 40},
      // Header words in file order, 4 bytes each.
      {"magic word", kHdrMagic, 0},
      {"totalsize word", kHdrTotalSize, 1},
      {"off_dt_struct word", kHdrOffDtStruct, 2},
      {"off_dt_strings word", kHdrOffDtStrings, 3},
      {"off_mem_rsvmap word", kHdrOffMemRsvmap, 4},
      {"version word", kHdrVersion, 5},
      {"last_comp_version word", kHdrLastCompVersion, 6},
      {"boot_cpuid_phys word", kHdrBootCpuidPhys, 7},
      {"size_dt_strings word", kHdrSizeDtStrings, 8},
      {"size_dt_struct word", kHdrSizeDtStruct, 9},
      {"header words", kHdrWordCount, 10},
  });
}

// dtc's layout for this file matches the writer's (one reservation entry, no padding), so an
// unchanged tree must come back as the very same bytes.
TEST(DtbRead, UnpatchedDtcBlobIsWrittenBackByteForByte) {
  const Bytes in = guest_blob();
  uint32_t seen = 0;
  auto dtb = DTB::from_bytes(in, [&](uint32_t v) { seen = v; });
  ASSERT_TRUE(dtb.ok()) << dtb.error().detail;
  EXPECT_EQ(seen, 17u);
  EXPECT_EQ(DTB::to_bytes(dtb.value()), in);

  const DTBNode& root = dtb.value().root;
  ASSERT_EQ(root.children.size(), 4u);
  EXPECT_EQ(root.children[2].name, "memory@80000000");
  const DTBProperty& flag = root.children[3].props[2];
  EXPECT_EQ(flag.name, "empty-flag");
  EXPECT_TRUE(flag.value.empty());
}

TEST(DtbRead, VersionRule) {
  struct Case { uint32_t version, last_comp; bool accepted; };
  // A blob is accepted when version is at least 17 and last_comp_version at most 17; the sink sees
  // the version even for a refused blob.
  for (const Case& c : {Case{17, 16, true}, Case{17, 17, true}, Case{20, 16, true},
                        Case{16, 16, false}, Case{17, 18, false}, Case{1, 1, false}}) {
    Bytes blob = guest_blob();
    set_word(blob, 4 * kHdrVersion, c.version);
    set_word(blob, 4 * kHdrLastCompVersion, c.last_comp);
    uint32_t seen = 0;
    auto dtb = DTB::from_bytes(blob, [&](uint32_t v) { seen = v; });
    EXPECT_EQ(seen, c.version);
    EXPECT_EQ(dtb.ok(), c.accepted) << c.version << "/" << c.last_comp;
    if (!c.accepted) {
      EXPECT_EQ(dtb.error().kind, DtbError::Kind::UnsupportedVersion);
      EXPECT_EQ(dtb.error().version, c.version);
    }
  }
}

// A wrong magic and a totalsize of 3 still parse, because neither word is read for checking.
TEST(DtbRead, MagicAndTotalSizeAreNotChecked) {
  Bytes blob = guest_blob();
  set_word(blob, 0, 0x12345678);
  set_word(blob, 4, 3);
  EXPECT_TRUE(parse(blob).ok());
}

TEST(DtbRead, MalformedBlobsAreRefusedWithoutReadingOutside) {
  const Bytes good = assemble(simple_structure(), kSimpleStrings);
  ASSERT_TRUE(parse(good).ok());
  const uint32_t off_struct = word(good, kHdrOffDtStruct);

  struct Case { const char* what; Bytes blob; };
  std::vector<Case> cases;
  auto with_word = [&](int index, uint32_t v) {
    Bytes b = good;
    set_word(b, 4 * static_cast<std::size_t>(index), v);
    return b;
  };
  auto with_structure = [&](const Bytes& s, const std::string& strings = kSimpleStrings) {
    return assemble(s, strings);
  };
  cases.push_back({"shorter than the header", Bytes(good.begin(), good.begin() + 39)});
  // The 16-byte entry would start 8 bytes before the end and run past it.
  cases.push_back({"reservation block past the end",
                   with_word(kHdrOffMemRsvmap, static_cast<uint32_t>(good.size() - 8))});
  cases.push_back({"strings block past the end", with_word(kHdrSizeDtStrings, 1000)});
  // 0xFFFFFFFF plus the strings size wraps in 32 bits, so the check must be done in 64.
  cases.push_back({"strings offset wraps", with_word(kHdrOffDtStrings, 0xFFFFFFFF)});
  cases.push_back({"structure block past the end", with_word(kHdrSizeDtStruct, 10000)});
  cases.push_back({"size_dt_struct below 4", with_word(kHdrSizeDtStruct, 3)});
  // off_struct / 4 is the index of the structure's first word, so the root's FDT_BEGIN_NODE
  // becomes FDT_PROP.
  cases.push_back({"structure not starting with a node", with_word(off_struct / 4, FDT_PROP)});
  {
    Bytes s;
    put32(s, FDT_BEGIN_NODE);
    s.insert(s.end(), {'a', 'b', 'c', 'd'});
    cases.push_back({"node name without NUL", with_structure(s)});
  }
  {
    Bytes s;
    put32(s, FDT_BEGIN_NODE);
    put_name(s, "");
    put32(s, FDT_PROP);
    // The length word is there but the name-offset word is missing, so the 12-byte header runs
    // past the end.
    put32(s, 4);
    cases.push_back({"property header past the end", with_structure(s)});
  }
  {
    Bytes s;
    put32(s, FDT_BEGIN_NODE);
    put_name(s, "");
    // A length of 0xFFFFFFF0 with only 4 bytes of value.
    put_prop(s, 0xFFFFFFF0, 0, {1, 2, 3, 4});
    put32(s, FDT_END_NODE);
    cases.push_back({"property value past the end", with_structure(s)});
  }
  {
    Bytes s;
    put32(s, FDT_BEGIN_NODE);
    put_name(s, "");
    put32(s, FDT_BEGIN_NODE);
    put_name(s, "child");
    put32(s, FDT_END_NODE);
    // The root is never closed, so the walk reaches the end inside it.
    cases.push_back({"structure ends before the root's end", with_structure(s)});
  }
  // Inside a node, FDT_NOP and FDT_END are refused like token 0 and token 7.
  for (uint32_t token : {4u, 9u, 0u, 7u}) {  // FDT_NOP, FDT_END, no token, an unused one
    Bytes s;
    put32(s, FDT_BEGIN_NODE);
    put_name(s, "");
    put_prop(s, 1, 0, {1});
    put32(s, token);
    put_prop(s, 1, 0, {2});
    put32(s, FDT_END_NODE);
    put32(s, FDT_END);
    cases.push_back({"stray token between properties", with_structure(s)});
  }
  {
    Bytes s;
    put32(s, FDT_BEGIN_NODE);
    put_name(s, "");
    put_prop(s, 1, 3, {1});
    put32(s, FDT_END_NODE);
    cases.push_back({"name offset beyond the strings", with_structure(s)});
    // Offset 3 lands on the second byte of the two-byte character that starts at offset 2.
    cases.push_back({"name offset inside a character",
                     with_structure(s, std::string("xy\xC3\xA9\0", 5))});
    cases.push_back({"strings not UTF-8", with_structure(s, std::string("ab\xFF\0", 4))});
    // The strings block is an encoded surrogate, which first_invalid_utf8 rejects.
    cases.push_back({"strings with a surrogate", with_structure(s, std::string("\xED\xA0\x80\0", 4))});
  }
  {
    Bytes s;
    // 514 nested nodes: with the root at depth 0, the deepest is at 513, one past kDtbMaxDepth.
    for (int i = 0; i <= kDtbMaxDepth + 1; ++i) {
      put32(s, FDT_BEGIN_NODE);
      put_name(s, "");
    }
    cases.push_back({"nodes nested too deeply", with_structure(s)});
  }

  for (const Case& c : cases) {
    auto dtb = parse(c.blob);
    ASSERT_FALSE(dtb.ok()) << c.what;
    EXPECT_EQ(dtb.error().kind, DtbError::Kind::Invalid) << c.what;
  }
}

TEST(DtbRead, NameOffsetAtTheEndOfStringsGivesAnEmptyName) {
  Bytes s;
  put32(s, FDT_BEGIN_NODE);
  put_name(s, "");
  // Offset 2 equals the size of kSimpleStrings, the end of the block.
  put_prop(s, 0, 2, {});
  put32(s, FDT_END_NODE);
  auto dtb = parse(assemble(s, kSimpleStrings));
  ASSERT_TRUE(dtb.ok());
  EXPECT_EQ(dtb.value().root.props.at(0).name, "");
}

// Node names are not checked as UTF-8, unlike the strings block.
TEST(DtbRead, NodeNamesWithHighBytesAreKeptByteForByte) {
  Bytes s;
  put32(s, FDT_BEGIN_NODE);
  put_name(s, "");
  put32(s, FDT_BEGIN_NODE);
  put_name(s, "n\xE9\xFF");  // 3 bytes: one padding byte after the NUL
  put_prop(s, 1, 0, {9});
  put32(s, FDT_END_NODE);
  put32(s, FDT_END_NODE);
  put32(s, FDT_END);
  const Bytes blob = assemble(s, kSimpleStrings);
  auto dtb = parse(blob);
  ASSERT_TRUE(dtb.ok()) << dtb.error().detail;
  EXPECT_EQ(dtb.value().root.children.at(0).name, "n\xE9\xFF");
  EXPECT_EQ(dtb.value().root.children.at(0).props.at(0).value, Bytes{9});
  EXPECT_EQ(DTB::to_bytes(dtb.value()), blob);
}

TEST(DtbWrite, NamesAndValuesArePaddedToFourBytes) {
  struct Case { std::string node_name; std::size_t value_len; std::size_t name_pad, value_pad; };
  // The name padding counts the NUL: "abcd" takes a NUL and 3 zeros, "abcde" a NUL and 2, "" a NUL
  // and 3, "abc" only its NUL.
  for (const Case& c : {Case{"abcd", 5, 4, 3}, Case{"abcde", 0, 3, 0}, Case{"", 4, 4, 0},
                        Case{"abc", 1, 1, 3}}) {
    // Name offset 6 points at nothing; it is only checked to be written unchanged.
    DTBNode node{c.node_name, {DTBProperty{"p", Bytes(c.value_len, 0xAA), 6}}, {}};
    const Bytes got = DTBNode::get(node);
    Bytes want;
    put32(want, FDT_BEGIN_NODE);
    want.insert(want.end(), c.node_name.begin(), c.node_name.end());
    want.insert(want.end(), c.name_pad, 0);
    put32(want, FDT_PROP);
    put32(want, static_cast<uint32_t>(c.value_len));
    put32(want, 6);
    want.insert(want.end(), c.value_len, 0xAA);
    want.insert(want.end(), c.value_pad, 0);
    put32(want, FDT_END_NODE);
    EXPECT_EQ(got, want) << "name '" << c.node_name << "', value " << c.value_len;
  }
}

TEST(DtbWrite, ReservationBlockKeepsTheFirstEntryAndTerminatesIt) {
  struct Case { const char* reserve; Bytes block; };
  Bytes first_only;
  for (uint32_t w : {0u, 0x1000u, 0u, 0x2000u, 0u, 0u, 0u, 0u}) put32(first_only, w);
  Bytes size_zero;
  for (uint32_t w : {0u, 0x1000u, 0u, 0u, 0u, 0u, 0u, 0u}) put32(size_zero, w);
  // No entry gives one zero entry; three entries keep only the first plus a terminator; an entry
  // with size 0 and a nonzero address still gets a terminator.
  for (const Case& c : {Case{"", Bytes(16, 0)},
                        Case{"/memreserve/ 0x1000 0x2000;\n/memreserve/ 0x8000 0x10;\n"
                             "/memreserve/ 0x9000 0x20;\n", first_only},
                        Case{"/memreserve/ 0x1000 0;\n", size_zero}}) {
    const Bytes in = test::dtc_compile(std::string("/dts-v1/;\n") + c.reserve + "/ { a = <1>; };\n");
    auto dtb = parse(in);
    ASSERT_TRUE(dtb.ok());
    const Bytes out = DTB::to_bytes(dtb.value());
    EXPECT_EQ(word(out, kHdrOffMemRsvmap), 40u);
    EXPECT_EQ(Bytes(out.begin() + 40, out.begin() + word(out, kHdrOffDtStruct)), c.block)
        << c.reserve;
    // dtc must decode the written blob and fdtget must read "a" back, so the block ends where
    // readers expect it to.
    const auto decoded = test::dtc_decode(out);
    EXPECT_TRUE(decoded.ok) << decoded.text;
    EXPECT_EQ(test::fdtget(out, "/", "a"), "1");
  }
}

TEST(DtbLookup, PathsMatchWholeNamesAndFollowOnlyTheFirstOfAName) {
  DTBNode b{"b", {}, {}};
  DTBNode root{"", {}, {DTBNode{"memory@0", {}, {}}, DTBNode{"a", {}, {}},
                        DTBNode{"a", {}, {b}}}};
  EXPECT_EQ(DTBNode::find(root, ""), &root);
  // "memory" does not match "memory@0": unit addresses are part of the name.
  EXPECT_EQ(DTBNode::find(root, "memory"), nullptr);
  EXPECT_EQ(DTBNode::find(root, "memory@0"), &root.children[0]);
  EXPECT_EQ(DTBNode::find(root, "a"), &root.children[1]);
  // Only the first "a" is followed, and it has no child "b".
  EXPECT_EQ(DTBNode::find(root, "a/b"), nullptr);
  EXPECT_EQ(DTBNode::find(root.children[2], "b"), &root.children[2].children[0]);
}

TEST(DtbLookup, GetProp) {
  auto dtb = parse(guest_blob());
  ASSERT_TRUE(dtb.ok());
  DTB& t = dtb.value();
  EXPECT_EQ(DTB::get_prop(t, "/", "#address-cells"), (Bytes{0, 0, 0, 2}));
  EXPECT_EQ(DTB::get_prop(t, "/memory@80000000", "reg")->size(), 16u);
  EXPECT_EQ(DTB::get_prop(t, "/uart@9000000", "empty-flag"), Bytes{});
  EXPECT_EQ(DTB::get_prop(t, "/chosen", "no-such-prop"), Bytes{});
  // A name passed with its NUL matches nothing.
  EXPECT_EQ(DTB::get_prop(t, "/", std::string_view("#address-cells\0", 15)), Bytes{});
  EXPECT_EQ(DTB::get_prop(t, "chosen", "bootargs"), Bytes{});     // no slash: no lookup
  EXPECT_EQ(DTB::get_prop(t, "/nowhere", "reg"), std::nullopt);
}

std::span<const uint8_t> text_bytes(std::string_view s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

TEST(DtbPatch, SetPropReplacesAnExistingValue) {
  auto dtb = parse(guest_blob());
  ASSERT_TRUE(dtb.ok());
  const std::string strings_before = dtb.value().strings;
  DTB::set_prop(dtb.value(), "/chosen", std::string_view("bootargs\0", 9),
                text_bytes(std::string_view("console=ttyAMA0\0", 16)));
  // Replacing a value leaves the strings block alone.
  EXPECT_EQ(dtb.value().strings, strings_before);
  const DTBNode& chosen = dtb.value().root.children[0];
  ASSERT_EQ(chosen.props.size(), 2u);
  const Bytes out = DTB::to_bytes(dtb.value());
  EXPECT_EQ(test::fdtget(out, "/chosen", "bootargs", "s"), "console=ttyAMA0");
}

TEST(DtbPatch, SetPropAppendsANewPropertyAndItsName) {
  auto dtb = parse(guest_blob());
  ASSERT_TRUE(dtb.ok());
  const std::size_t strings_len = dtb.value().strings.size();
  DTB::set_prop(dtb.value(), "/memory", std::string_view("linux,x\0", 8),
                Bytes{0, 0, 0, 0, 0, 0, 0x10, 0});
  // The new name and its NUL go to the old end of the block, and the property's offset points
  // there.
  EXPECT_EQ(dtb.value().strings.substr(strings_len), std::string("linux,x\0", 8));
  const DTBProperty& added = dtb.value().root.children[1].props.back();
  EXPECT_EQ(added.name, "linux,x");
  EXPECT_EQ(added.name_offset, strings_len);
  const Bytes out = DTB::to_bytes(dtb.value());
  // The 8-byte value reads back as the two cells 0 and 0x1000.
  EXPECT_EQ(test::fdtget(out, "/memory", "linux,x"), "0 1000");
}

TEST(DtbPatch, SetPropAddsAMissingTopLevelNodeAsTheLastChild) {
  const Bytes in = test::dtc_compile("/dts-v1/;\n/ { #address-cells = <1>; n { }; };\n");
  auto dtb = parse(in);
  ASSERT_TRUE(dtb.ok());
  DTB::set_prop(dtb.value(), "/chosen", std::string_view("bootargs\0", 9),
                text_bytes(std::string_view("quiet\0", 6)));
  const DTBNode& root = dtb.value().root;
  ASSERT_EQ(root.children.size(), 2u);
  // The new node comes after the existing child "n".
  EXPECT_EQ(root.children[1].name, "chosen");
  EXPECT_EQ(root.children[1].props.size(), 1u);
  EXPECT_TRUE(root.children[1].children.empty());
  const Bytes out = DTB::to_bytes(dtb.value());
  EXPECT_TRUE(test::dtc_decode(out).ok);
  EXPECT_EQ(test::fdtget(out, "/chosen", "bootargs", "s"), "quiet");
}

TEST(DtbPatch, SetPropWithoutAPlaceToPutItChangesNothing) {
  const Bytes in = guest_blob();
  auto dtb = parse(in);
  ASSERT_TRUE(dtb.ok());
  // These paths give no node and no parent to add to, or no '/', so even the strings block stays
  // as it was.
  for (const char* path : {"/a/b", "chosen", "/memory@80000000/x/y"})
    DTB::set_prop(dtb.value(), path, std::string_view("p\0", 2), Bytes{1});
  EXPECT_EQ(DTB::to_bytes(dtb.value()), in);
}

// Found by fuzzing: a strings block whose last name has no NUL (the name
// runs to the end of the block). Appending a new name straight after it
// made the old name run on into the new one in the written blob.
TEST(DtbPatch, SetPropKeepsAnUnterminatedLastNameIntact) {
  const std::string strings = "model";  // no NUL at the end
  auto dtb = parse(assemble(simple_structure(), strings));
  ASSERT_TRUE(dtb.ok());
  ASSERT_EQ(dtb.value().root.props[0].name, "model");
  DTB::set_prop(dtb.value(), "/n", std::string_view("reg\0", 4), Bytes{1, 2, 3, 4});

  auto back = parse(DTB::to_bytes(dtb.value()));
  ASSERT_TRUE(back.ok());
  EXPECT_EQ(back.value().root.props[0].name, "model");
  ASSERT_EQ(back.value().root.children[0].props.size(), 1u);
  EXPECT_EQ(back.value().root.children[0].props[0].name, "reg");
  // A NUL was added after "model" before "reg" was appended.
  EXPECT_EQ(back.value().strings, std::string("model\0reg\0", 10));
}

// Found by fuzzing: a property whose name offset is the end of the strings
// block has an empty name; the first name appended there took its place.
TEST(DtbPatch, SetPropKeepsAnEmptyNameAtTheEndOfStrings) {
  Bytes structure = simple_structure();
  set_word(structure, 16, 2);  // the root's property: name offset 2, the end of "a\0"
  auto dtb = parse(assemble(structure, kSimpleStrings));
  ASSERT_TRUE(dtb.ok());
  ASSERT_EQ(dtb.value().root.props[0].name, "");
  DTB::set_prop(dtb.value(), "/n", std::string_view("reg\0", 4), Bytes{1, 2, 3, 4});

  auto back = parse(DTB::to_bytes(dtb.value()));
  ASSERT_TRUE(back.ok());
  EXPECT_EQ(back.value().root.props[0].name, "");
  EXPECT_EQ(back.value().root.children[0].props.at(0).name, "reg");
  // A NUL at offset 2 keeps the old empty name empty, and "reg" starts at offset 3.
  EXPECT_EQ(back.value().strings, std::string("a\0\0reg\0", 7));
}

}  // namespace
}  // namespace tarvex
