// Text layout of the status commands: the domain table of "display" and the
// counter table of "stats". Columns are padded with spaces to a width counted
// in characters; a longer text is written whole and pushes the rest of its
// row to the right.
#ifndef TARVEX_CLI_STATUS_TABLE_H_
#define TARVEX_CLI_STATUS_TABLE_H_

#include <cstdint>
#include <string>
#include <string_view>

#include "cli/src/sysfs.h"

namespace tarvex {

// The header row of the domain table, newline included.
std::string domain_table_header();

// One row of the domain table, newline included. Every column, the last
// one too, is padded to its width. Control characters and bytes that are
// not UTF-8 in the texts are shown escaped (escape_controls), so that a
// name from outside can neither drive the terminal nor fake a row.
std::string domain_table_row(const DomainInfo& info);

// The whole "stats" report: the title naming the domain (escaped like the
// table's texts), the header and one row per counter, each line ending in a
// newline.
std::string stats_report(const std::string& domain_name, const DomainStatInfo& stats);


}  // namespace tarvex

#endif  // TARVEX_CLI_STATUS_TABLE_H_
