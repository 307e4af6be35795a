// The POSIX backend's HID devices used from several threads at once: walks,
// counts, lists, presence queries, opens and closes in parallel, over a sysfs
// tree of the test's making whose /dev/hidrawN nodes are plain files (no
// report traffic is needed for these). The backend's shared state (the open
// devices, the walk's sets, the preparsed data) is what is at stake; the
// ThreadSanitizer build runs this too.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "linux/fake_hidraw.h"
#include "platform/platform.h"
#include "platform/posix/posix_platform.h"
#include "support/device_queries.h"
#include "support/temp_dir.h"
#include "zelvar_reader.h"

namespace zelvar::test {
namespace {

namespace fs = std::filesystem;

constexpr std::uint16_t kVendor = 0x1A56;
constexpr std::uint16_t kPidKr450 = 0xEE01;
constexpr unsigned kDevices = 6;

TEST(HidrawThreads, WalksOpensAndClosesInParallel) {
  TempDirectory temp;
  const fs::path sys = temp.Path() / "sys";
  const fs::path dev = temp.Path() / "dev";
  fs::create_directories(sys);
  fs::create_directories(dev);
  std::vector<std::string> paths;
  for (unsigned node = 0; node < kDevices; ++node) {
    AddToSysfs(sys, SysfsHidraw{node, kVendor, kPidKr450, VendorDescriptor(8, 8)});
    std::ofstream(dev / ("hidraw" + std::to_string(node)));
    paths.push_back(dev.string() + "/hidraw" + std::to_string(node) + "#vid_1a56&pid_ee01");
  }
  const std::unique_ptr<platform::Platform> backend =
      platform::MakePosixPlatform(sys.string(), dev.string());
  platform::Install(backend.get());
  const std::size_t descriptors = OpenDescriptors();

  // Thread i opens device i + 1 by type name again and again; between the
  // opens it walks, counts, lists and asks for presence.
  std::vector<std::string> failures(kDevices);
  std::vector<std::thread> threads;
  for (unsigned i = 0; i < kDevices; ++i) {
    threads.emplace_back([&, i] {
      std::string& failure = failures[i];
      const std::string name = "KR450" + std::to_string(i + 1);
      for (int round = 0; round < 40 && failure.empty(); ++round) {
        const ReaderHandle handle = CT_open(name.c_str());
        if (handle == 0) failure = name + ": did not open";
        std::int32_t result = -1;
        if (failure.empty() && Listed("KR450", &result) != paths) failure = "listed paths";
        if (failure.empty() && Status(name.c_str()) != ZR_STATUS_PRESENT) failure = "status";
        std::int32_t count = -1;
        if (failure.empty() && (EnumReaders("KR450", &count) != 0 || count != kDevices)) {
          failure = "count " + std::to_string(count);
        }
        if (handle != 0 && CT_close(handle) != 0 && failure.empty()) failure = "CT_close";
      }
    });
  }
  for (std::thread& t : threads) t.join();
  for (const std::string& f : failures) EXPECT_EQ(f, "");
  EXPECT_EQ(OpenDescriptors(), descriptors) << "a descriptor was left open";
  platform::Install(nullptr);
}

}  // namespace
}  // namespace zelvar::test
