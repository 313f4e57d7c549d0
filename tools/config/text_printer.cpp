// Fields are printed one per line as "label  value", labels padded to one
// column; tables follow as indented entries. Numbers the hypervisor reads
// as addresses or bit masks are in fixed-width hex, sizes also in binary
// units, CPU bitmaps as lists. Fields no program interprets are printed
// too, as hex, so that two files that differ show a difference.
#include "tools/config/text_printer.h"

#include <algorithm>
#include <cstdio>

#include "cli/src/arm64_layout.h"
#include "daemon/src/lib/config_layout.h"
#include "tools/config/readable.h"

namespace tarvex::configtool {
namespace {

namespace cfg = config;

// The minimum width of a padded label: values start in column 24, or one space after any longer
// label.
constexpr int kLabelWidth = 24;
// Names indexed like d.tables and cfg::kTableEntrySizes, in the order the tables are printed.
constexpr std::array<const char*, cfg::kTableCount> kTableNames = {
    "table 3", "table 4", "table 5", "PCI devices", "table 7", "table 8"};

// Accumulates output lines that all carry the same indent, so the domain report can reuse field()
// one level deeper.
class Lines {
 public:
  explicit Lines(std::string indent = "") : indent_(std::move(indent)) {}
  void field(const std::string& label, const std::string& value) {
    std::string padded = label;
    // Pads to 24 characters but keeps at least one space, so "signature" (9 characters) gets 15
    // spaces and a 30-character label gets one.
    padded.resize(std::max<std::size_t>(kLabelWidth, label.size() + 1), ' ');
    text_ += indent_ + padded + value + "\n";
  }
  void line(const std::string& text) { text_ += indent_ + text + "\n"; }
  // Moves the text out and leaves this object's text moved-from, so call it once, after the last
  // line.
  std::string take() { return std::move(text_); }

 private:
  std::string indent_;
  std::string text_;
};

std::string quoted_bytes(std::span<const uint8_t> bytes) {
  std::string out = "\"";
  for (uint8_t b : bytes) {
    // Printable ASCII passes through, but a quote or backslash is escaped like any other byte so
    // that the data cannot end or break the quoted text.
    if (b >= 0x20 && b < 0x7F && b != '"' && b != '\\') {
      out += static_cast<char>(b);
    } else {
      char esc[8];
      // Escapes use two lowercase hex digits, as the test's \xc3 shows; the eight-byte buffer
      // holds the four characters and the terminator.
      std::snprintf(esc, sizeof esc, "\\x%02x", b);
      out += esc;
    }
  }
  return out + "\"";
}

std::string all_zero_or_hex(std::span<const uint8_t> bytes) {
  // An empty span also counts as all zero and prints "all zero (0 bytes)".
  if (std::all_of(bytes.begin(), bytes.end(), [](uint8_t b) { return b == 0; }))
    return "all zero (" + std::to_string(bytes.size()) + " bytes)";
  return hex_bytes(bytes);
}

std::string region_line(std::size_t i, const cfg::MemoryRegion& r) {
  // region_usable decides the Linux note; flags print in at least four hex digits.
  const bool usable = arm64::region_usable(r);
  return "#" + std::to_string(i) + "  guest " + hex(r.guest_start) + "  size " + hex(r.size) + " (" +
         human_size(r.size) + ")  host " + hex(r.host_start) + "  flags " + hex(r.flags, 4) +
         (usable ? " (usable for Linux)" : "");
}

std::string domain_report(const DomainView& d, const std::string& indent) {
  const cfg::DomainFields& f = d.fields;
  Lines out(indent);
  out.field("signature", quoted_bytes(f.signature));
  out.field("reserved (offset 6)", hex(f.reserved_u16, 4));
  out.field("name", quoted_name(f.name));
  out.field("id", std::to_string(f.id));
  out.field("flags", hex(f.flags, 8));
  const std::vector<uint32_t> cpus = cpu_numbers(d.cpu_set);
  // The decoded list is printed beside the stored cpu_set_size; an empty or all-zero bitmap prints
  // "none".
  out.field("CPUs", (cpus.empty() ? std::string("none") : cpu_list(cpus)) + " (cpu_set_size " +
                        std::to_string(f.cpu_set_size) + ")");
  out.field("loader address", hex(f.loader_address));
  out.field("reserved (offset 80)", hex(f.reserved_u32, 8));
  out.field("reserved (offset 92)", all_zero_or_hex(f.tail));
  out.field("memory regions", std::to_string(d.regions.size()));
  for (std::size_t i = 0; i < d.regions.size(); ++i) out.line("  " + region_line(i, d.regions[i]));
  for (std::size_t t = 0; t < cfg::kTableCount; ++t) {
    // Each table shows its entry count and fixed entry size, then every entry as raw hex, indented
    // two spaces beyond the labels.
    out.field(kTableNames[t], std::to_string(d.tables[t].size()) + " of " +
                                  std::to_string(cfg::kTableEntrySizes[t]) + " bytes");
    for (std::size_t i = 0; i < d.tables[t].size(); ++i)
      out.line("  #" + std::to_string(i) + "  " + hex_bytes(d.tables[t][i]));
  }
  return out.take();
}

}  // namespace

std::string quoted_name(std::span<const uint8_t> field) {
  const auto nul = std::find(field.begin(), field.end(), uint8_t{0});
  // nul minus begin is the length of the name, which is the whole field when no NUL is found.
  std::string out = quoted_bytes(field.first(static_cast<std::size_t>(nul - field.begin())));
  if (nul == field.end()) out += " (no NUL)";
  return out;
}

std::string text_report(const ConfigView& view, const std::string& path) {
  // view.system is dereferenced only for a system file; a domain file prints just its descriptor,
  // with no indent.
  const bool system = view.kind == ConfigKind::System;
  Lines out;
  out.line(std::string(system ? "system" : "domain") + " configuration " + path + " (" +
           std::to_string(view.file_size) + " bytes)");
  if (system) {
    const cfg::SystemFields& s = *view.system;
    out.field("signature", quoted_bytes(s.signature));
    out.field("revision", std::to_string(s.revision));
    out.field("reserved (offset 8)", all_zero_or_hex(s.bytes_8));
    out.field("hypervisor memory", hex(s.hypervisor_memory_size) + " (" +
                                       human_size(s.hypervisor_memory_size) + ")");
    out.field("reserved (offset 36)", all_zero_or_hex(s.bytes_36));
    out.line("root domain (descriptor at byte " + std::to_string(cfg::kRootDomainOffset) +
             ", tables from byte " + std::to_string(cfg::kSystemFixedSize) + ")");
  }
  // Under a system header the root domain is indented two spaces, which pushes its region and
  // table lines to four.
  std::string text = out.take() + domain_report(view.domain, system ? "  " : "");
  if (!view.trailing.empty()) {
    Lines tail;
    // A fresh Lines with no indent keeps the trailing-bytes line at column 0, even after an
    // indented root domain.
    tail.field("trailing bytes", std::to_string(view.trailing.size()) + " after the last table");
    text += tail.take();
  }
  return text;
}

}  // namespace tarvex::configtool
