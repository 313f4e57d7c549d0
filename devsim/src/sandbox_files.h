// The driver model's files in the sandbox besides its state: the device
// file that backs the hypervisor memory, the per-domain guest memory images
// and the published sysfs tree.
#ifndef TARVEX_DEVSIM_SANDBOX_FILES_H_
#define TARVEX_DEVSIM_SANDBOX_FILES_H_

#include <cstdint>
#include <string>
#include <vector>

#include "devsim/src/model_state.h"

namespace tarvex::devsim {

// $TARVEX_SIM_ROOT + relative. REQUIRES: a sandbox is active.
std::string in_sandbox(const std::string& relative);

// The device file's size becomes the hypervisor memory size.
bool resize_device(std::uint64_t size);
// Bytes [offset, offset+len) of the device file; false when it is shorter.
bool read_device(std::uint64_t offset, std::size_t len, std::vector<std::uint8_t>& out);

// One sparse image per region: devsim/guest/<id>/<guest_start>.img.
bool create_guest_images(std::uint32_t id, const std::vector<MemoryRegion>& regions);
bool write_guest_image(std::uint32_t id, const MemoryRegion& region, std::uint64_t offset,
                       const std::uint8_t* data, std::size_t len);
void remove_guest_images(std::uint32_t id);

// Rewrites sys/devices/tarvex/domains/ to show `state`: one directory per
// domain, and none for a domain the model does not have.
void publish_sysfs(const ModelState& state);

}  // namespace tarvex::devsim

#endif  // TARVEX_DEVSIM_SANDBOX_FILES_H_
