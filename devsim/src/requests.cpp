#include "devsim/src/requests.h"

namespace tarvex::devsim {
namespace {

constexpr unsigned long kTypeMask = 0xFF00;
constexpr unsigned long kNumberMask = 0xFF;

constexpr RequestInfo kRequests[] = {
    {"tarvex_enable_ioctl", 0x40106B00, handle_enable},
    {"tarvex_disable_ioctl", 0x00006B01, handle_disable},
    {"tarvex_mem_map_ioctl", 0x40086B02, handle_mem_map},
    {"tarvex_mem_unmap_ioctl", 0x00006B03, handle_mem_unmap},
    {"tarvex_domain_create_info_ioctl", 0x40206B04, handle_create},
    {"tarvex_domain_load_info_ioctl", 0x40106B05, handle_load},
    {"tarvex_domain_start_info_ioctl", 0x40086B06, handle_start},
    {"tarvex_domain_destroy_info_ioctl", 0x40106B07, handle_destroy},
    {"tarvex_domain_read_cpu_info_ioctl", 0x80086B08, handle_read_cpu_info},
    {"tarvex_pci_add_ioctl", 0x40106B09, handle_pci_add},
    {"tarvex_pci_remove_ioctl", 0x40086B0A, handle_pci_remove},
    {"tarvex_domain_get_info_ioctl", 0x40086B11, handle_get_info},
    {"tarvex_debug_ioctl", 0x40046B12, handle_debug},
};

}  // namespace

const RequestInfo* find_request(unsigned long cmd) {
  for (const RequestInfo& info : kRequests)
    if ((cmd & (kTypeMask | kNumberMask)) == (info.cmd & (kTypeMask | kNumberMask)) &&
        (cmd >> 32) == 0)
      return &info;
  return nullptr;
}

}  // namespace tarvex::devsim
