// The device tree reader and writer over real blobs nobody here wrote: every
// .dtb of Debian's arm64 kernel package and QEMU's arm64 "virt" tree, from
// the cache that scripts/fetch-corpus fills. Each blob is
//   - read and written back unpatched: its strings block must come back
//     byte for byte, its structure block too except where the input carried
//     non-zero padding, and the reservation block as its first entry plus a
//     terminator; when any block differs, dtc must decode both to one tree;
//   - patched exactly as "start --type linux" patches it (ARM64::setup with
//     a stand-in kernel and ramdisk), and the result must be accepted by dtc,
//     with fdtget and dtc reading back the patched values.
// The blobs are dealt round-robin into shards, one test each, so that CTest
// runs them side by side and no single entry is the suite's long pole.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <set>

#include "cli/src/arm64.h"
#include "cli/src/dtb.h"
#include "daemon/src/lib/exit_request.h"
#include "daemon/src/lib/output.h"
#include "tests/support/dt_tools.h"
#include "tests/support/process.h"
#include "tests/support/samples.h"
#include "tests/support/temp_dir.h"

namespace tarvex::test {
namespace {

namespace fs = std::filesystem;

constexpr char kDefaultCorpus[] = "/var/cache/tarvex-corpus";
constexpr uint64_t kRegionStart = 0x80000000;
constexpr uint64_t kRegionSize = 0x10000000;
constexpr uint64_t kRamdiskLen = 1000;
constexpr char kCmd[] = "console=ttyS0 tarvex.corpus=1";
constexpr std::size_t kShards = 8;

// Refusals a corpus blob may end with ("reader: ..." or "setup: ...", the
// line DTB::from_bytes or ARM64::setup gave). Every blob of today's corpus
// is read and patched, so the list is empty; a blob that has to be refused
// is added here with its reason, never waved through unseen.
const std::set<std::string> kAcceptedRefusals = {};

std::string corpus_dir() {
  const char* dir = std::getenv("TARVEX_CORPUS_DIR");
  return dir && *dir ? dir : kDefaultCorpus;
}

std::vector<std::string> corpus_files(const std::string& dir) {
  std::vector<std::string> files;
  if (fs::is_directory(dir + "/dtbs"))
    for (const auto& e : fs::recursive_directory_iterator(dir + "/dtbs"))
      if (e.is_regular_file() && e.path().extension() == ".dtb") files.push_back(e.path());
  std::sort(files.begin(), files.end());
  for (const char* qemu : {"qemu-virt.dtb", "qemu-virt-raw.dtb"})
    if (fs::exists(dir + "/" + qemu)) files.push_back(dir + "/" + qemu);
  return files;
}

uint32_t be32(const Bytes& b, std::size_t off) {
  return (uint32_t{b[off]} << 24) | (uint32_t{b[off + 1]} << 16) | (uint32_t{b[off + 2]} << 8) |
         b[off + 3];
}

Bytes block(const Bytes& blob, int off_word, int size_word) {
  const std::size_t off = be32(blob, 4 * off_word), len = be32(blob, 4 * size_word);
  return Bytes(blob.begin() + off, blob.begin() + off + len);
}

// Equal, or different only where the input holds a non-zero byte that the
// writer put out as zero (padding it does not copy).
bool equal_but_padding(const Bytes& in, const Bytes& out, bool* exact) {
  *exact = in == out;
  if (in.size() != out.size()) return false;
  for (std::size_t i = 0; i < in.size(); ++i)
    if (in[i] != out[i] && !(out[i] == 0 && in[i] != 0)) return false;
  return true;
}

std::string without_memreserve(const std::string& dts) {
  std::string out;
  std::size_t pos = 0;
  while (pos < dts.size()) {
    std::size_t end = dts.find('\n', pos);
    end = end == std::string::npos ? dts.size() : end + 1;
    if (dts.compare(pos, 12, "/memreserve/") != 0) out.append(dts, pos, end - pos);
    pos = end;
  }
  return out;
}

// A root-level node of a decoded tree, as dtc prints it.
std::string top_node_text(const std::string& dts, const std::string& node) {
  const std::size_t start = dts.find("\n\t" + node + " {\n");
  if (start == std::string::npos) return "<no " + node + " node>";
  const std::size_t end = dts.find("\n\t};\n", start);
  return dts.substr(start + 1, end - start);
}

// dtc's notation of a cell list.
std::string dtc_cells(const std::vector<uint32_t>& cells) {
  std::string text = "<";
  for (std::size_t i = 0; i < cells.size(); ++i) {
    char cell[16];
    std::snprintf(cell, sizeof cell, "%s0x%02x", i ? " " : "", cells[i]);
    text += cell;
  }
  return text + ">";
}

std::vector<uint32_t> cells_of(uint64_t value, bool wide) {
  if (wide) return {static_cast<uint32_t>(value >> 32), static_cast<uint32_t>(value)};
  return {static_cast<uint32_t>(value)};
}

// fdtget -t x notation of the same.
std::string fdtget_cells(uint64_t value, bool wide) {
  char text[40];
  if (wide) {
    std::snprintf(text, sizeof text, "%x %x", static_cast<uint32_t>(value >> 32),
                  static_cast<uint32_t>(value));
  } else {
    std::snprintf(text, sizeof text, "%x", static_cast<uint32_t>(value));
  }
  return text;
}

class DtbCorpus : public testing::TestWithParam<std::size_t> {
 protected:
  void SetUp() override {
    const std::vector<std::string> all = corpus_files(corpus_dir());
    if (all.empty())
      GTEST_SKIP() << "no device tree corpus in " << corpus_dir() << " (run scripts/fetch-corpus)";
    for (std::size_t i = GetParam(); i < all.size(); i += kShards) files_.push_back(all[i]);
    if (files_.empty())
      GTEST_SKIP() << "the corpus' " << all.size() << " blobs leave shard " << GetParam() << " empty";
    Bytes kernel(4096, 0);  // text_offset 0
    write_bytes(tmp_ + "/Image", kernel);
    write_bytes(tmp_ + "/initrd", Bytes(kRamdiskLen, 0x5A));
    config_.memory_regions = {{0x900000000, kRegionStart, kRegionSize, 0x0F}};
  }

  // ARM64::setup on `path`; the patched blob, or the line setup ended with.
  std::optional<Bytes> patch(const std::string& path, ARM64& arm, std::string* refusal) {
    OutputCapture swallowed;
    try {
      arm.setup(LinuxArgs{tmp_ + "/Image", path, tmp_ + "/initrd", kCmd}, config_);
    } catch (const ExitRequest& e) {
      *refusal = e.text;
      return std::nullopt;
    }
    return Bytes(arm.dtb().begin(), arm.dtb().end());
  }

  void check_unpatched(const std::string& name, const Bytes& in, const DTB& dtb) {
    const Bytes out = DTB::to_bytes(dtb);
    bool exact_struct = false, exact_strings = false;
    EXPECT_TRUE(equal_but_padding(block(in, kHdrOffDtStruct, kHdrSizeDtStruct),
                                  block(out, kHdrOffDtStruct, kHdrSizeDtStruct), &exact_struct))
        << name;
    EXPECT_TRUE(equal_but_padding(block(in, kHdrOffDtStrings, kHdrSizeDtStrings),
                                  block(out, kHdrOffDtStrings, kHdrSizeDtStrings), &exact_strings))
        << name;
    EXPECT_TRUE(exact_strings) << name;
    const std::size_t rsv = be32(in, 4 * kHdrOffMemRsvmap);
    Bytes want_rsv(in.begin() + rsv, in.begin() + rsv + 16);
    if (want_rsv != Bytes(16, 0)) want_rsv.insert(want_rsv.end(), 16, 0);
    EXPECT_EQ(Bytes(out.begin() + 40, out.begin() + be32(out, 4 * kHdrOffDtStruct)), want_rsv)
        << name;
    bool more_entries = want_rsv.size() == 32 && Bytes(in.begin() + rsv + 16, in.begin() + rsv + 32) != Bytes(16, 0);
    if (!exact_struct) ++nonzero_padding_;
    if (!exact_struct || more_entries) {
      const DtcDecode a = dtc_decode(in), b = dtc_decode(out);
      ASSERT_TRUE(b.ok) << name << ": " << b.text;
      if (a.ok) {
        EXPECT_EQ(without_memreserve(a.text), without_memreserve(b.text)) << name;
      }
    }
  }

  // fdtget reads the cell sizes and the ramdisk range; the memory node is
  // read from dtc's decoding, because libfdt's path lookup would take a
  // "memory@..." node that precedes the "memory" node the patch added.
  void check_patched(const std::string& name, const Bytes& out, const ARM64& arm) {
    const std::vector<std::string> got =
        fdtget_all(out, {{"/", "#address-cells"}, {"/", "#size-cells"},
                         {"/chosen", "linux,initrd-start"}, {"/chosen", "linux,initrd-end"}});
    ASSERT_EQ(got.size(), 4u) << name << ": " << got.front();
    const bool wide_addr = got[0] == "2", wide_size = got[1] == "2";
    EXPECT_EQ(got[2], fdtget_cells(arm.ramdisk_address(), wide_addr)) << name;
    EXPECT_EQ(got[3], fdtget_cells(arm.ramdisk_address() + kRamdiskLen, wide_addr)) << name;

    const DtcDecode decoded = dtc_decode(out);
    ASSERT_TRUE(decoded.ok) << name << ": " << decoded.text;
    std::vector<uint32_t> reg = cells_of(kRegionStart, wide_addr);
    for (uint32_t c : cells_of(kRegionSize, wide_size)) reg.push_back(c);
    const std::string memory = top_node_text(decoded.text, "memory");
    EXPECT_NE(memory.find("\t\tdevice_type = \"memory\";\n"), std::string::npos) << name << memory;
    EXPECT_NE(memory.find("\t\treg = " + dtc_cells(reg) + ";\n"), std::string::npos)
        << name << memory;
    const std::string chosen = top_node_text(decoded.text, "chosen");
    EXPECT_NE(chosen.find("\t\tbootargs = \"" + std::string(kCmd) + "\";\n"), std::string::npos)
        << name << chosen;
  }

  std::vector<std::string> files_;
  TempDir temp_{"tvx-corpus"};
  const std::string tmp_ = temp_.path();
  DomainConfig config_{};
  int nonzero_padding_ = 0;
};

TEST_P(DtbCorpus, EveryBlobRoundTripsAndPatches) {
  std::map<std::string, std::vector<std::string>> refusals;  // reason -> blobs
  int read = 0;
  for (const std::string& path : files_) {
    const std::string name = fs::relative(path, corpus_dir());
    const Bytes in = read_bytes(path);
    auto dtb = DTB::from_bytes(in);
    if (!dtb.ok()) {
      refusals["reader: " + dtb.error().detail].push_back(name);
      continue;
    }
    ++read;
    check_unpatched(name, in, dtb.value());
    ARM64 arm;
    std::string refusal;
    const auto patched = patch(path, arm, &refusal);
    if (!patched) {
      refusals["setup: " + refusal.substr(0, refusal.find('\n'))].push_back(name);
      continue;
    }
    check_patched(name, *patched, arm);
    if (HasFatalFailure()) return;
  }
  std::string summary = std::to_string(files_.size()) + " blobs, " + std::to_string(read) +
                        " read, " + std::to_string(nonzero_padding_) + " with non-zero padding";
  for (const auto& [reason, blobs] : refusals) {
    summary += "; refused " + std::to_string(blobs.size()) + " (" + reason + ")";
    EXPECT_TRUE(kAcceptedRefusals.contains(reason))
        << blobs.size() << " blob(s) refused, first " << blobs.front() << ": " << reason;
  }
  std::printf("corpus shard %zu: %s\n", GetParam(), summary.c_str());
  RecordProperty("corpus", summary);
  EXPECT_GT(read, 0);
}

INSTANTIATE_TEST_SUITE_P(Shard, DtbCorpus, testing::Range<std::size_t>(0, kShards));

}  // namespace
}  // namespace tarvex::test
