/*
 * Lays out the status tables as plain text, padding each column with spaces to a width counted in
 * UTF-8 characters. The domain table escapes its texts through escape_controls before padding, so
 * the width counts the escaped form. The stats report pads counter names on the right and values
 * on the left.
 */
#include "cli/src/status_table.h"

#include <cstdint>
#include <string_view>

#include "daemon/src/common_dir/text_escape.h"

namespace tarvex {
namespace {

struct Column {
  std::string_view header;
  std::size_t width;
};
constexpr Column kDomainColumns[] = {
    {"ID", 8}, {"Name", 24}, {"State", 18}, {"Assigned CPUs", 24}, {"Failed CPUs", 24},
};

constexpr std::size_t kCounterNameWidth = 30;
constexpr std::size_t kCounterValueWidth = 10;
constexpr std::size_t kCounterHeaderWidth = 37;  // "SUM" then ends where the values do
constexpr std::size_t kSumHeaderWidth = 10;

// Characters of a UTF-8 text: every byte but the continuation bytes.
std::size_t char_count(std::string_view text) {
  std::size_t n = 0;
  // A byte counts unless its top two bits are 10, which marks a continuation byte. For example,
  // "ä" (C3 A4) counts once.
  for (const char c : text) n += (static_cast<unsigned char>(c) & 0xC0) != 0x80;
  return n;
}

std::string padding(std::string_view text, std::size_t width) {
  const std::size_t chars = char_count(text);
  // A text at or over the width gets no padding at all, which is how an overlong text pushes the
  // rest of its row to the right.
  return std::string(chars < width ? width - chars : 0, ' ');
}

void append_left(std::string& out, std::string_view text, std::size_t width) {
  out += text;
  out += padding(text, width);
}

void append_right(std::string& out, std::string_view text, std::size_t width) {
  out += padding(text, width);
  out += text;
}

}  // namespace

std::string domain_table_header() {
  std::string row;
  for (const Column& c : kDomainColumns) append_left(row, c.header, c.width);
  return row + "\n";
}

std::string domain_table_row(const DomainInfo& info) {
  const std::string_view texts[] = {info.id, info.name, info.state, info.cpus_assigned_list,
                                    info.cpus_failed_list};
  std::string row;
  for (std::size_t i = 0; i < std::size(kDomainColumns); ++i) {
    append_left(row, escape_controls(texts[i]), kDomainColumns[i].width);
  }
  return row + "\n";
}

std::string stats_report(const std::string& domain_name, const DomainStatInfo& stats) {
  std::string out = "Statistics for " + escape_controls(domain_name) + " domain\n";
  append_left(out, "COUNTER (ALL CPUs)", kCounterHeaderWidth);
  append_left(out, "SUM", kSumHeaderWidth);
  out += "\n";
  for (const CounterField& c : kExitCounters) {
    append_left(out, c.name, kCounterNameWidth);
    // Values are right-aligned to 10 columns, so values of up to ten digits end in the same
    // column.
    append_right(out, std::to_string(stats.*c.value), kCounterValueWidth);
    out += "\n";
  }
  return out;
}

}  // namespace tarvex
