/*
 * Maps an ioctl command to the driver model's handler by scanning a fixed table of name, full
 * command and handler. find_request compares only the bits under TARVEX_REQ_TYPE_NR_MASK and
 * leaves the direction and size check to its caller; it refuses any command with bits set above
 * the low 32.
 */
#include "devsim/src/requests.h"

#include "wire/tarvex_wire.h"

namespace tarvex::devsim {
namespace {

constexpr RequestInfo kRequests[] = {
    {"tarvex_enable_ioctl", TARVEX_REQ_ENABLE, handle_enable},
    {"tarvex_disable_ioctl", TARVEX_REQ_DISABLE, handle_disable},
    {"tarvex_mem_map_ioctl", TARVEX_REQ_MEM_MAP, handle_mem_map},
    {"tarvex_mem_unmap_ioctl", TARVEX_REQ_MEM_UNMAP, handle_mem_unmap},
    {"tarvex_domain_create_info_ioctl", TARVEX_REQ_CREATE, handle_create},
    {"tarvex_domain_load_info_ioctl", TARVEX_REQ_LOAD, handle_load},
    {"tarvex_domain_start_info_ioctl", TARVEX_REQ_START, handle_start},
    {"tarvex_domain_destroy_info_ioctl", TARVEX_REQ_DESTROY, handle_destroy},
    {"tarvex_domain_read_cpu_info_ioctl", TARVEX_REQ_READ_CPU_INFO, handle_read_cpu_info},
    {"tarvex_pci_add_ioctl", TARVEX_REQ_PCI_ADD, handle_pci_add},
    {"tarvex_pci_remove_ioctl", TARVEX_REQ_PCI_REMOVE, handle_pci_remove},
    {"tarvex_domain_get_info_ioctl", TARVEX_REQ_GET_INFO, handle_get_info},
    {"tarvex_debug_ioctl", TARVEX_REQ_DEBUG, handle_debug},
};

}  // namespace

const RequestInfo* find_request(unsigned long cmd) {
  for (const RequestInfo& info : kRequests)
    if ((cmd & TARVEX_REQ_TYPE_NR_MASK) == (info.cmd & TARVEX_REQ_TYPE_NR_MASK) &&
        (cmd >> 32) == 0)
      return &info;
  return nullptr;
}

}  // namespace tarvex::devsim
