// The whole content of a configuration file as values: which format it is
// (from its signature), every fixed-part field, and every table split into
// its entries. Built with the shared field reader the daemon and the CLI
// use; the printers and the checker read only this view.
#ifndef TARVEX_TOOLS_CONFIG_CONFIG_VIEW_H_
#define TARVEX_TOOLS_CONFIG_CONFIG_VIEW_H_

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "daemon/src/lib/config_fields.h"

namespace tarvex::configtool {

enum class ConfigKind { System, Domain };

struct DomainView {
  config::DomainFields fields;
  std::vector<uint8_t> cpu_set;  // table 1
  std::vector<config::MemoryRegion> regions;  // table 2
  // Tables 3, 4, 5, PCI devices, 7, 8 (config::TableIndex), entry by entry.
  std::array<std::vector<std::vector<uint8_t>>, config::kTableCount> tables;
};

struct ConfigView {
  ConfigKind kind;
  uint64_t file_size = 0;
  std::optional<config::SystemFields> system;  // System only
  DomainView domain;                           // the domain, or the root domain
  std::vector<uint8_t> trailing;               // bytes after the last table
};

// Why a file has no view: not a configuration, or its parts do not fit.
struct ViewError {
  std::string text;
};

// The kind whose signature the file starts with; nullopt for neither.
std::optional<ConfigKind> detect_kind(std::span<const uint8_t> file);

// The view of `file`. Refused: an unknown signature, a file shorter than
// its fixed part, or tables that run past its end (counts are taken in 64
// bits). Reads nothing outside `file`.
std::variant<ConfigView, ViewError> read_view(std::span<const uint8_t> file);

// How many CPUs, memory regions and table entries the view of `file` would
// hold, found without building it (a printer spends a line or a JSON value
// on each); refused as read_view refuses.
std::variant<uint64_t, ViewError> item_count(std::span<const uint8_t> file);

// Byte offset of the descriptor of `view.domain` inside the file.
uint64_t descriptor_offset(const ConfigView& view);

}  // namespace tarvex::configtool

#endif  // TARVEX_TOOLS_CONFIG_CONFIG_VIEW_H_
