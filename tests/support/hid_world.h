// A test fixture with the simulated HID world installed as the platform, and
// the checks every HID test ends with: no device information set left, no
// preparsed data left, no handle left open, no entry point called through a
// wrong address.
#ifndef ZELVAR_TESTS_SUPPORT_HID_WORLD_H
#define ZELVAR_TESTS_SUPPORT_HID_WORLD_H

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "platform/sim/sim_hid.h"
#include "platform/sim/sim_platform.h"
#include "support/blocks.h"

namespace zelvar::test {

inline constexpr std::uint16_t kVendor = 0x1A56;
inline constexpr std::uint16_t kPidKr450 = 0xEE01;
inline constexpr std::uint16_t kPidKr450M = 0xEE02;  // also MZR
inline constexpr std::uint16_t kPidTx830 = 0xDD04;
inline constexpr std::uint16_t kPidDorvanik = 0xDD02;

class HidWorldTest : public ::testing::Test {
 protected:
  HidWorldTest() : scoped_(platform_) { platform_.AttachHid(&world_); }
  void TearDown() override;

  // A device of the vendor with the product ID, its interface path made from
  // the IDs and `instance`.
  sim::SimHidDevice& AddDevice(std::uint16_t productId, std::uint32_t instance,
                               std::uint16_t vendorId = kVendor) {
    return world_.AddDevice(vendorId, productId, instance);
  }
  // Attaches a new, empty world in place of the one before (for a table of
  // cases that each want their own); TearDown checks every world made.
  sim::SimHidWorld& FreshWorld();
  // The calls logged whose names are among `names`, in order.
  std::vector<std::string> CallsNamed(const std::vector<std::string>& names) const;

  sim::SimPlatform platform_;
  sim::SimHidWorld world_;
  sim::ScopedPlatform scoped_;
  std::vector<std::unique_ptr<sim::SimHidWorld>> fresh_;
};

// A path that holds `match` and is exactly `length` characters long.
std::string PathOfLength(const std::string& match, std::size_t length);

}  // namespace zelvar::test

#endif  // ZELVAR_TESTS_SUPPORT_HID_WORLD_H
