// Enable and Disable against the simulated driver: what lands in the
// hypervisor memory (read back from the sandbox's device file), the
// refusals in their order, and what each refusal leaves behind.
#include <gtest/gtest.h>

#include <algorithm>

#include "daemon/src/lib/config_layout.h"
#include "daemon/src/lib/le_bytes.h"
#include "tests/support/device_fixture.h"

namespace tarvex {
namespace {

using Requests = std::vector<std::string>;

// The file-length line Enable prints for the default 4096-byte image.
constexpr char kFirmwareLenLine[] = "/lib/firmware/tarvex.bin file len: Ok(4096)\n";
// 0x400000 bytes, 4 MiB.
constexpr uint64_t kMemSize = 0x400000;  // the samples' hypervisor memory size

class EnableTest : public DeviceTest {
 protected:
  // In the simulator the device file holds the hypervisor memory, so this reads back what Enable
  // placed.
  std::string device_bytes() { return test::read_text_file(sandbox_.path("dev/tarvex")); }
};

TEST_F(EnableTest, FillsHypervisorMemoryAndRegistersTheRoot) {
  TARVEX_NEEDS_DEVSIM("the hypervisor memory as the device file");
  test::FirmwareOptions fw;
  fw.total_size = 6000;
  const test::Bytes image = test::firmware_image(fw);
  install_firmware(image);
  test::Bytes config = test::system_config();
  // Leftovers of an earlier run, which the zero fill must clear.
  test::write_bytes(sandbox_.path("dev/tarvex"), test::Bytes(kMemSize, 0xEE));

  Answer a = call([&] { return tarvex_enable(config); });
  EXPECT_EQ(a.result, 0);
  EXPECT_EQ(a.out, "/lib/firmware/tarvex.bin file len: Ok(6000)\n");

  const std::string mem = device_bytes();
  ASSERT_EQ(mem.size(), kMemSize);
  // The configuration offset, worked out the same way Enable does: base size plus per-CPU size
  // times the online CPUs.
  const uint64_t n = fw.base_size + fw.per_cpu_size * online_cpus();
  test::Bytes expected(kMemSize, 0);
  std::copy(image.begin(), image.end(), expected.begin());
  // Enable stores the online CPU count into the image at byte 48 before copying it, so the
  // expected bytes carry it too.
  store_le<uint32_t>(expected, 48, static_cast<uint32_t>(online_cpus()));
  std::copy(config.begin(), config.end(), expected.begin() + n);
  EXPECT_TRUE(std::equal(expected.begin(), expected.end(),
                         reinterpret_cast<const uint8_t*>(mem.data())));

  ASSERT_EQ(registry().domains().size(), 1u);
  EXPECT_EQ(registry().domains().front(), registry().root_domain());
  EXPECT_EQ(registry().root_domain()->record.id, 0u);
  EXPECT_EQ(registry().root_domain()->record.cpu_set[0], 0xFF);
  EXPECT_EQ(registry().tarvex_mem_size(), kMemSize);
  // A successful Enable sends three requests and no unmap.
  EXPECT_EQ(sandbox_.journal_requests(),
            (Requests{"tarvex_mem_map_ioctl", "tarvex_enable_ioctl", "tarvex_pci_add_ioctl"}));
}

// With N at 0x1000 and a 0x3000-byte image, the configuration is copied over image bytes, while
// the image byte just past it survives, because the zero fill starts only at the image's end.
TEST_F(EnableTest, ConfigurationIsWrittenOverALongFirmwareImage) {
  TARVEX_NEEDS_DEVSIM("the hypervisor memory as the device file");
  test::FirmwareOptions fw;
  fw.per_cpu_size = 0;
  fw.base_size = 0x1000;
  fw.total_size = 0x3000;  // longer than N
  install_firmware(test::firmware_image(fw));
  test::Bytes config = test::system_config();

  ASSERT_EQ(call([&] { return tarvex_enable(config); }).result, 0);
  const std::string mem = device_bytes();
  EXPECT_EQ(mem.substr(0x1000, config.size()), std::string(config.begin(), config.end()));
  EXPECT_EQ(static_cast<uint8_t>(mem[0x1000 + config.size()]),
            test::firmware_image(fw)[0x1000 + config.size()]);
}

// Refusals of the configuration itself: answered before the device is opened.
TEST_F(EnableTest, RefusesBadConfigurationsWithoutTouchingTheDriver) {
  // Each case starts from a fresh sample configuration with one change.
  auto with = [](auto change) {
    test::Bytes config = test::system_config();
    change(config);
    return config;
  };
  const size_t full = test::system_config().size();
  // All these are refused with -22 before the device is opened. In the wrapping case the PCI count
  // 0x80000000 at root offset 396 is multiplied by 86-byte entries; the need is shown in 64 bits,
  // while in 32 bits 86 × 2^31 wraps to 0.
  struct Case {
    const char* what;
    test::Bytes body;
    std::string line;
  } cases[] = {
      {"signature", with([](test::Bytes& c) { c[5] = 'X'; }), "tarvex: Not a system configuration\n"},
      {"revision 12", with([](test::Bytes& c) { c[6] = 12; }),
       "tarvex: Configuration revision mismatch\n"},
      {"revision 14", with([](test::Bytes& c) { c[6] = 14; }),
       "tarvex: Configuration revision mismatch\n"},
      {"short fixed part", prefix(test::system_config(), 100),
       "tarvex: system configuration too short (100 bytes, its fixed part needs 528)\n"},
      {"empty body", {}, "tarvex: system configuration too short (0 bytes, its fixed part needs 528)\n"},
      {"tables cut short", with([](test::Bytes& c) { c.pop_back(); }),
       "tarvex: system configuration shorter than its tables (" + std::to_string(full - 1) +
           " bytes, they need " + std::to_string(full) + ")\n"},
      // 86 * 2^31 is 0 in 32 bits: the format's size S stays that of the body.
      {"count that wraps the 32-bit size",
       with([](test::Bytes& c) { store_le<uint32_t>(c, 396 + config::kPciDeviceCountOffset, 0x80000000); }),
       "tarvex: system configuration shorter than its tables (" + std::to_string(full) +
           " bytes, they need " + std::to_string(full + 86 * 0x80000000ull) + ")\n"},
  };
  for (Case& c : cases) {
    Answer a = call([&] { return tarvex_enable(c.body); });
    EXPECT_EQ(a.result, -22) << c.what;
    EXPECT_EQ(a.out, c.line) << c.what;
  }
  // No request journaled, no domain, no mapping.
  EXPECT_TRUE(sandbox_.journal_requests().empty());
  EXPECT_TRUE(registry().domains().empty());
  EXPECT_FALSE(registry().tarvex_mem());
}

// The firmware and space checks come after the memory mapping, silently.
TEST_F(EnableTest, FirmwareSignatureSizeAndSpaceChecks) {
  const uint64_t s = test::system_config().size();
  // With per-CPU size 0, N equals the base size whatever the CPU count.
  auto fw = [](auto change) {
    test::FirmwareOptions o;
    o.per_cpu_size = 0;  // N = base_size whatever the CPU count
    change(o);
    return o;
  };
  const std::string m = std::to_string(kMemSize);
  const std::string cpus = std::to_string(online_cpus());
  auto no_room = [&](uint64_t n) {
    return "tarvex: system configuration (" + std::to_string(s) +
           " bytes) does not fit the hypervisor memory behind offset " + std::to_string(n) + " (" + m +
           " bytes in all)\n";
  };
  // The boundaries: the image must be shorter than M, N below M, and S below M − N. With a base of
  // M − S, M − N is S and is refused; with M − S − 1 there is room for S + 1 and it passes. The
  // per-CPU case needs M × CPUs bytes, at least M.
  struct Case {
    const char* what;
    test::FirmwareOptions firmware;
    int32_t result;
    std::string reason;
  } cases[] = {
      {"signature", fw([](auto& o) { o.signature = "QLTARVEY"; }), -22,
       "tarvex: Not a hypervisor firmware image\n"},
      {"image of M bytes", fw([](auto& o) { o.total_size = kMemSize; }), -22,
       "tarvex: firmware image (" + m + " bytes) does not fit the hypervisor memory (" + m + " bytes)\n"},
      {"image of M-1 bytes", fw([](auto& o) { o.total_size = kMemSize - 1; }), 0, ""},
      {"N equal to M", fw([](auto& o) { o.base_size = kMemSize; }), -22,
       "tarvex: hypervisor needs " + m + " bytes for " + cpus + " CPUs, the hypervisor memory has " + m +
           "\n"},
      {"N of M-1 leaves no room", fw([](auto& o) { o.base_size = kMemSize - 1; }), -22,
       no_room(kMemSize - 1)},
      {"S equal to M-N", fw([&](auto& o) { o.base_size = kMemSize - s; }), -22, no_room(kMemSize - s)},
      {"S one less than M-N", fw([&](auto& o) { o.base_size = kMemSize - s - 1; }), 0, ""},
      {"per-CPU size counts", fw([](auto& o) { o.base_size = 0, o.per_cpu_size = kMemSize; }), -22,
       "tarvex: hypervisor needs " + std::to_string(kMemSize * online_cpus()) + " bytes for " + cpus +
           " CPUs, the hypervisor memory has " + m + "\n"},
  };
  for (const Case& c : cases) {
    // Each case runs on its own sandbox, given the case's image.
    with_fresh_driver(test::firmware_image(c.firmware), [&](const test::Sandbox& fresh) {
      Answer a = enable();
      EXPECT_EQ(a.result, c.result) << c.what;
      // The file-length line comes first every time; a refusal adds only its reason.
      EXPECT_EQ(a.out, "/lib/firmware/tarvex.bin file len: Ok(" +
                           std::to_string(c.firmware.total_size) + ")\n" + c.reason)
          << c.what;
      EXPECT_EQ(registry().domains().size(), c.result == 0 ? 1u : 0u) << c.what;
      if (c.result == 0) return;
      // Undone: the driver is no longer mapped and the next Enable goes through.
      EXPECT_EQ(fresh.journal_requests(), (Requests{"tarvex_mem_map_ioctl", "tarvex_mem_unmap_ioctl"}))
          << c.what;
      EXPECT_EQ(registry().root_domain(), nullptr) << c.what;
      EXPECT_TRUE(registry().hashmap().empty()) << c.what;
      // With the default image back, Enable goes through, so nothing of the refusal is left.
      install_firmware(fresh, test::firmware_image());
      EXPECT_EQ(enable().result, 0) << c.what;
    });
  }
}

// The system configuration's own hypervisor memory size too small for the
// firmware: refused after the memory-map request, and undone.
TEST_F(EnableTest, TooSmallHypervisorMemoryIsUndone) {
  // A 4096-byte hypervisor memory: the default 4096-byte image meets the size check's >= and is
  // refused.
  test::SystemOptions small;
  small.hypervisor_memory_size = 4096;
  Answer a = enable(small);
  EXPECT_EQ(a.result, -22);
  EXPECT_EQ(a.out, kFirmwareLenLine +
                       std::string("tarvex: firmware image (4096 bytes) does not fit the hypervisor "
                                   "memory (4096 bytes)\n"));
  // The model state begins unmapped and disabled: the undo reached the driver.
  EXPECT_EQ(sandbox_.model_state().rfind("mapped 0 0\nenabled 0\n", 0), 0u) << sandbox_.model_state();
  EXPECT_FALSE(registry().tarvex_mem());
  EXPECT_EQ(enable().result, 0);
  EXPECT_EQ(call(tarvex_disable).result, 0);
}

// 51 bytes is one short of the 52-byte header; this is refused before the signature is read.
TEST_F(EnableTest, ShortFirmwareIsRefusedWithAReason) {
  install_firmware(prefix(test::firmware_image(), 51));
  Answer a = enable();
  EXPECT_EQ(a.result, -22);
  EXPECT_EQ(a.out,
            "/lib/firmware/tarvex.bin file len: Ok(51)\n"
            "tarvex: firmware image too short (51 bytes, its header needs 52)\n");
}

// The missing firmware ends the daemon with status 1, but the undo sends the unmap first, as the
// journal shows; the missing device then ends it at the open, on the output stream.
TEST_F(EnableTest, MissingDeviceOrFirmwareEndsTheDaemon) {
  std::remove(sandbox_.path("lib/firmware/tarvex.bin").c_str());
  ExitRequest no_firmware = expect_exit([] {
    test::Bytes config = test::system_config();
    return tarvex_enable(config);
  });
  EXPECT_EQ(no_firmware.status, 1);
  EXPECT_EQ(no_firmware.text,
            "read file /lib/firmware/tarvex.bin fail No such file or directory (os error 2)\n");
  // The driver's mapping goes before the daemon does, so a restarted one can Enable.
  EXPECT_EQ(sandbox_.journal_requests(), (Requests{"tarvex_mem_map_ioctl", "tarvex_mem_unmap_ioctl"}));
  EXPECT_EQ(registry().root_domain(), nullptr);

  sandbox_.remove_device();
  ExitRequest no_device = expect_exit([] {
    test::Bytes config = test::system_config();
    return tarvex_enable(config);
  });
  EXPECT_EQ(no_device.status, 1);
  EXPECT_EQ(no_device.stream, ExitRequest::Stream::Out);
  EXPECT_EQ(no_device.text, "open /dev/tarvex fail, No such file or directory (os error 2)\n");
}

// All three answer -16. The mmap failure comes after the driver accepted the map request, so
// EnableSteps follows it with the unmap request, which is why the journal ends with one.
TEST_F(EnableTest, MemoryMapRefusalsAnswerMinus16) {
  struct Case {
    const char* faults;
    std::string line;
  } cases[] = {
      {"tarvex_mem_map_ioctl=EBUSY", "tarvex_mem_map_ioctl busy\n"},
      {"tarvex_mem_map_ioctl=EINVAL", "tarvex_mem_map_ioctl fail: EINVAL: Invalid argument\n"},
      {"mmap=ENOMEM", "map fail!!\n"},
  };
  for (const Case& c : cases) {
    sandbox_.set_faults(c.faults);
    Answer a = enable();
    EXPECT_EQ(a.result, -16) << c.faults;
    EXPECT_EQ(a.out, c.line) << c.faults;
    EXPECT_FALSE(registry().tarvex_mem()) << c.faults;
    EXPECT_TRUE(registry().domains().empty()) << c.faults;
    EXPECT_EQ(sandbox_.model_state().rfind("mapped 0 0\n", 0), 0u) << c.faults;
  }
  // The failed mapping was followed by the unmap request.
  EXPECT_EQ(sandbox_.journal_requests().back(), "tarvex_mem_unmap_ioctl");
  sandbox_.set_faults("");
  EXPECT_EQ(enable().result, 0);
}

// A second Enable is refused at its memory-map request and leaves the
// first one's mapping to the Disable that releases it.
TEST_F(EnableTest, RefusedSecondEnableKeepsTheFirstOnesMapping) {
  // A second Enable returns at the refused memory-map request before any EnableSteps exists, so
  // the first mapping is untouched: same address, same size, root still registered.
  ASSERT_EQ(enable().result, 0);
  const uint8_t* first = registry().tarvex_mem()->bytes().data();
  Answer again = enable();
  EXPECT_EQ(again.result, -16);
  EXPECT_EQ(again.out, "tarvex_mem_map_ioctl busy\n");
  ASSERT_TRUE(registry().tarvex_mem());
  EXPECT_EQ(registry().tarvex_mem()->bytes().data(), first);
  EXPECT_EQ(registry().tarvex_mem_size(), kMemSize);
  EXPECT_EQ(registry().domains().size(), 1u);
  ASSERT_NE(registry().root_domain(), nullptr);

  // Disable then releases that first mapping, leaving the driver unmapped and off.
  EXPECT_EQ(call(tarvex_disable).result, 0);
  EXPECT_FALSE(registry().tarvex_mem());
  EXPECT_EQ(sandbox_.model_state().rfind("mapped 0 0\nenabled 0\n", 0), 0u);
}

// "@1" refuses only the first enable request: each case is undone with an unmap, answers the
// positive errno, and the next Enable and Disable go through.
TEST_F(EnableTest, RefusedEnableRequestIsUndone) {
  struct Case {
    const char* faults;
    int32_t result;
    std::string line;
  } cases[] = {
      {"tarvex_enable_ioctl=EBUSY@1", 16, "tarvex_enable_ioctl busy\n"},
      {"tarvex_enable_ioctl=EINVAL@1", 22, "tarvex_enable_ioctl fail: EINVAL: Invalid argument\n"},
      {"tarvex_enable_ioctl=ENOMEM@1", 12, "tarvex_enable_ioctl fail: ENOMEM: Cannot allocate memory\n"},
  };
  for (const Case& c : cases) {
    with_fresh_driver(test::firmware_image(), [&](const test::Sandbox& fresh) {
      fresh.set_faults(c.faults);
      Answer a = enable();
      EXPECT_EQ(a.result, c.result) << c.faults;
      EXPECT_EQ(a.out, kFirmwareLenLine + c.line) << c.faults;
      EXPECT_TRUE(registry().domains().empty()) << c.faults;
      EXPECT_EQ(registry().root_domain(), nullptr) << c.faults;
      EXPECT_TRUE(registry().hashmap().empty()) << c.faults;
      EXPECT_FALSE(registry().tarvex_mem()) << c.faults;
      EXPECT_EQ(fresh.journal_requests(),
                (Requests{"tarvex_mem_map_ioctl", "tarvex_enable_ioctl", "tarvex_mem_unmap_ioctl"}))
          << c.faults;
      // Nothing is wedged: the next Enable and Disable go through.
      EXPECT_EQ(enable().result, 0) << c.faults;
      EXPECT_EQ(call(tarvex_disable).result, 0) << c.faults;
    });
  }
}

// The PCI-add request follows a successful enable request, so its refusal is only reported and
// Enable still answers 0.
TEST_F(EnableTest, RefusedPciAddStillSucceeds) {
  sandbox_.set_faults("tarvex_pci_add_ioctl=EBUSY");
  Answer a = enable();
  EXPECT_EQ(a.result, 0);
  EXPECT_EQ(a.out, kFirmwareLenLine + std::string("tarvex_pci_add_ioctl busy\n"));
  ASSERT_EQ(registry().domains().size(), 1u);

  tarvex_disable();
  sandbox_.set_faults("tarvex_pci_add_ioctl=ENODEV");
  a = enable();
  EXPECT_EQ(a.result, 0);
  EXPECT_EQ(a.out, kFirmwareLenLine + std::string("tarvex_pci_add_ioctl fail: ENODEV: No such device\n"));
}

// Six requests: Enable's three, then PCI-remove, disable and unmap. A second Disable has no root
// and no driver mapping left, so it sends PCI-remove with a null root, which the simulator refuses
// with EINVAL (22).
TEST_F(EnableTest, DisableTearsDownAndASecondDisableSendsANullRoot) {
  TARVEX_NEEDS_DEVSIM("the requests' decoded records");
  ASSERT_EQ(enable().result, 0);
  Answer a = call(tarvex_disable);
  EXPECT_EQ(a.result, 0);
  EXPECT_EQ(a.out, "");
  EXPECT_TRUE(registry().domains().empty());
  EXPECT_EQ(registry().root_domain(), nullptr);
  EXPECT_FALSE(registry().tarvex_mem());
  EXPECT_TRUE(registry().hashmap().empty());
  auto journal = sandbox_.journal();
  ASSERT_EQ(journal.size(), 6u);
  EXPECT_EQ(journal[3].request, "tarvex_pci_remove_ioctl");
  EXPECT_EQ(journal[4].request, "tarvex_disable_ioctl");
  EXPECT_EQ(journal[5].request, "tarvex_mem_unmap_ioctl");

  // Without a root the remove request carries a null address; the
  // driver's refusal is reported the usual way.
  a = call(tarvex_disable);
  journal = sandbox_.journal();
  ASSERT_GE(journal.size(), 7u);
  EXPECT_EQ(journal[6].request, "tarvex_pci_remove_ioctl");
  EXPECT_EQ(journal[6].fields.at("root"), "0x0");
  EXPECT_EQ(a.result, 22);
  EXPECT_EQ(a.out, "tarvex_pci_remove_ioctl fail: EINVAL: Invalid argument\n");
}

// A refused PCI-remove stops there; a refused disable request is followed by a PCI-add from the
// root's stored configuration, carrying its two devices. In both cases the root and the mapping
// stay.
TEST_F(EnableTest, DisableRefusalsKeepTheHypervisorOnWithItsPciDevices) {
  TARVEX_NEEDS_DEVSIM("the requests' decoded records");
  struct Case {
    const char* faults;
    int32_t result;
    std::string line;
    Requests requests;  // those of the refused Disable
  } cases[] = {
      {"tarvex_pci_remove_ioctl=EBUSY", 16, "tarvex_pci_remove_ioctl busy\n",
       {"tarvex_pci_remove_ioctl"}},
      {"tarvex_disable_ioctl=EINVAL", 22, "tarvex_disable_ioctl fail: EINVAL: Invalid argument\n",
       {"tarvex_pci_remove_ioctl", "tarvex_disable_ioctl", "tarvex_pci_add_ioctl"}},
  };
  test::SystemOptions with_pci;
  with_pci.root.pci_device_count = 2;
  ASSERT_EQ(enable(with_pci).result, 0);
  for (const Case& c : cases) {
    sandbox_.set_faults(c.faults);
    const std::size_t before = sandbox_.journal().size();
    Answer a = call(tarvex_disable);
    EXPECT_EQ(a.result, c.result);
    EXPECT_EQ(a.out, c.line);
    EXPECT_EQ(registry().domains().size(), 1u);
    EXPECT_TRUE(registry().tarvex_mem());
    const auto journal = sandbox_.journal();
    Requests sent;
    for (std::size_t i = before; i < journal.size(); ++i) sent.push_back(journal[i].request);
    EXPECT_EQ(sent, c.requests) << c.faults;
    // The hypervisor holds the root's two PCI devices again, read from
    // the configuration the Enable was given.
    EXPECT_NE(sandbox_.model_state().find("enabled 1\nroot_pci 1\n"), std::string::npos) << c.faults;
    // Only a refused PCI-remove is the last request with an errno; the restoring add has none.
    EXPECT_EQ(journal.back().errno_name, c.requests.size() == 1 ? "EBUSY" : "") << c.faults;
    if (c.requests.size() > 1) {
      EXPECT_EQ(journal.back().fields.at("pci_devices"), "2");
    }
  }
  sandbox_.set_faults("");
  EXPECT_EQ(call(tarvex_disable).result, 0);
}

// Disable with a guest left: the driver refuses the disable request after
// the PCI devices were taken, and the root gets them back.
TEST_F(EnableTest, DisableWithAGuestLeftHandsThePciDevicesBack) {
  // A guest left behind makes the driver refuse the disable request with EBUSY (16) after the
  // PCI-remove, and the add that follows hands the devices back.
  ASSERT_EQ(enable().result, 0);
  ASSERT_EQ(create("vm1", 0x02).result, 0);
  Answer a = call(tarvex_disable);
  EXPECT_EQ(a.result, 16);
  EXPECT_EQ(a.out, "tarvex_disable_ioctl busy\n");
  const Requests sent = sandbox_.journal_requests();
  ASSERT_GE(sent.size(), 3u);
  EXPECT_EQ(Requests(sent.end() - 3, sent.end()),
            (Requests{"tarvex_pci_remove_ioctl", "tarvex_disable_ioctl", "tarvex_pci_add_ioctl"}));
  EXPECT_NE(sandbox_.model_state().find("root_pci 1\n"), std::string::npos);
}

// A refused unmap request comes after the hypervisor is off: Disable
// answers it, and the next Disable asks for nothing but the unmap.
TEST_F(EnableTest, RefusedUnmapRequestIsAnsweredAndRetriedByTheNextDisable) {
  // "@1" refuses only the first unmap: Disable answers 16 after the hypervisor is off, drops the
  // root and its own mapping, and the driver stays mapped.
  ASSERT_EQ(enable().result, 0);
  sandbox_.set_faults("tarvex_mem_unmap_ioctl=EBUSY@1");
  Answer a = call(tarvex_disable);
  EXPECT_EQ(a.result, 16);
  EXPECT_EQ(a.out, "tarvex_mem_unmap_ioctl busy\n");
  EXPECT_TRUE(registry().domains().empty());
  EXPECT_FALSE(registry().tarvex_mem());
  EXPECT_EQ(sandbox_.model_state().rfind("mapped 1 ", 0), 0u);

  // Meanwhile an Enable finds the driver still mapped.
  EXPECT_EQ(enable().result, -16);
  const std::size_t before = sandbox_.journal().size();
  a = call(tarvex_disable);
  EXPECT_EQ(a.result, 0);
  EXPECT_EQ(a.out, "");
  // With a driver mapping left and no root, Disable sends only the unmap request.
  EXPECT_EQ(sandbox_.journal().size(), before + 1);
  EXPECT_EQ(sandbox_.journal_requests().back(), "tarvex_mem_unmap_ioctl");
  EXPECT_EQ(sandbox_.model_state().rfind("mapped 0 0\nenabled 0\n", 0), 0u);
  EXPECT_EQ(enable().result, 0);

  // With nothing left to unmap, Disable is as before: a null PCI-remove.
  ASSERT_EQ(call(tarvex_disable).result, 0);
  // With nothing left, Disable sends the null PCI-remove again and is refused with 22.
  a = call(tarvex_disable);
  EXPECT_EQ(a.result, 22);
  EXPECT_EQ(sandbox_.journal_requests().back(), "tarvex_pci_remove_ioctl");
}

}  // namespace
}  // namespace tarvex
