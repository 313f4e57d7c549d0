// The records the driver reads by address, its request numbers and the
// firmware header, against the driver interface as published. The numbers
// on the right are typed in from its tables, so a field moved, swapped or
// resized fails here by name, not only where the simulated driver happens
// to read it.
#include "daemon/src/module_dir/records.h"

#include <gtest/gtest.h>

#include <cstddef>
#include <string>

#include "daemon/src/module_dir/firmware.h"
#include "daemon/src/module_dir/tarvex.h"
#include "tests/support/layout_pins.h"

namespace tarvex {
namespace {

using test::expect_layout_pins;

// Expands to two arguments, a "Record.field" label made by stringizing and joining literals, and
// the field's offsetof, so each pin row reads label, actual value, expected value;
// FIELD(DomainIdInfo, zero) gives "DomainIdInfo.zero", 4.
#define FIELD(record, field) #record "." #field, offsetof(record, field)

// Repeats the static_asserts of records.h so that each mismatch is reported under its own label.
// The two array lengths are pinned as well because they set the offsets that follow them: cpu_set
// at 40 is 8 + 32, and memory_region_count at 552 is 40 + 512.
TEST(RecordsTest, DomainRecordMatchesTheDriverInterface) {
  expect_layout_pins({
      {"DomainRecord size", sizeof(DomainRecord), 576},
      {FIELD(DomainRecord, id), 0},
      {FIELD(DomainRecord, zero), 4},
      {FIELD(DomainRecord, name), 8},
      {"name length", kRecordNameLen, 32},
      {FIELD(DomainRecord, cpu_set), 40},
      {"cpu_set length", kCpuSetBytes, 512},
      {FIELD(DomainRecord, memory_region_count), 552},
      {FIELD(DomainRecord, pci_device_count), 556},
      {FIELD(DomainRecord, memory_regions), 560},
      {FIELD(DomainRecord, pci_devices), 568},
  });
}

// The zero fields are pinned like the others. For example, config_len at 16 and zero at 20 are
// what keep root_cpu_set on an 8-byte boundary at 24.
TEST(RecordsTest, ArgumentRecordsMatchTheDriverInterface) {
  expect_layout_pins({
      {"DomainIdInfo size", sizeof(DomainIdInfo), 8},
      {FIELD(DomainIdInfo, id), 0},
      {FIELD(DomainIdInfo, zero), 4},
      {"DomainCreateInfo size", sizeof(DomainCreateInfo), 32},
      {FIELD(DomainCreateInfo, record), 0},
      {FIELD(DomainCreateInfo, config), 8},
      {FIELD(DomainCreateInfo, config_len), 16},
      {FIELD(DomainCreateInfo, zero), 20},
      {FIELD(DomainCreateInfo, root_cpu_set), 24},
      {"DomainLoadInfo size", sizeof(DomainLoadInfo), 16},
      {FIELD(DomainLoadInfo, record), 0},
      {FIELD(DomainLoadInfo, image), 8},
      {"ImageDesc size", sizeof(ImageDesc), 32},
      {FIELD(ImageDesc, source), 0},
      {FIELD(ImageDesc, size), 8},
      {FIELD(ImageDesc, target), 16},
      {FIELD(ImageDesc, zero), 24},
      {"DomainDestroyInfo size", sizeof(DomainDestroyInfo), 16},
      {FIELD(DomainDestroyInfo, record), 0},
      {FIELD(DomainDestroyInfo, root_cpu_set), 8},
      {"EnableInfo size", sizeof(EnableInfo), 16},
      {FIELD(EnableInfo, config), 0},
      {FIELD(EnableInfo, root), 8},
  });
}

#undef FIELD

TEST(RecordsTest, RequestNumbersAndNamesMatchTheDriverInterface) {
  // Holds a reference to the request object itself, so the check reads the name and number the
  // daemon actually uses rather than a copy of them.
  struct Case {
    const DriverRequest& request;
    const char* name;
    unsigned long number;
  };
  // Each row pairs a request with the name and number typed in from the driver's tables. A wrong
  // number on one request fails only that row.
  const Case cases[] = {
      {kEnableRequest, "tarvex_enable_ioctl", 0x40106B00},
      {kDisableRequest, "tarvex_disable_ioctl", 0x00006B01},
      {kMemMapRequest, "tarvex_mem_map_ioctl", 0x40086B02},
      {kMemUnmapRequest, "tarvex_mem_unmap_ioctl", 0x00006B03},
      {kCreateRequest, "tarvex_domain_create_info_ioctl", 0x40206B04},
      {kLoadRequest, "tarvex_domain_load_info_ioctl", 0x40106B05},
      {kStartRequest, "tarvex_domain_start_info_ioctl", 0x40086B06},
      {kDestroyRequest, "tarvex_domain_destroy_info_ioctl", 0x40106B07},
      {kReadCpuInfoRequest, "tarvex_domain_read_cpu_info_ioctl", 0x80086B08},
      {kPciAddRequest, "tarvex_pci_add_ioctl", 0x40106B09},
      {kPciRemoveRequest, "tarvex_pci_remove_ioctl", 0x40086B0A},
      {kGetInfoRequest, "tarvex_domain_get_info_ioctl", 0x40086B11},
  };
  // The name and the number are checked separately. The number's failure carries the expected
  // name, so a failing row can be told apart from its neighbours.
  for (const Case& c : cases) {
    EXPECT_EQ(std::string(c.request.name), c.name);
    EXPECT_EQ(c.request.number, c.number) << c.name;
  }
}

// The firmware header is pinned through its offset constants, not through a struct layout. A
// changed offset or a changed header length therefore shows up by label.
TEST(RecordsTest, FirmwareHeaderMatchesTheImageFormat) {
  expect_layout_pins({
      {"signature length", kFirmwareSignatureLen, 8},
      {"base_size offset", kFirmwareBaseSizeOffset, 8},
      {"per_cpu_size offset", kFirmwarePerCpuSizeOffset, 16},
      {"cpu_count offset", kFirmwareCpuCountOffset, 48},
      {"header size", kFirmwareHeaderSize, 52},
  });
  // The expected signature is 8 bytes, the same as the signature length pinned above.
  EXPECT_EQ(std::string(kFirmwareSignature), "QLTARVEX");
}

}  // namespace
}  // namespace tarvex
