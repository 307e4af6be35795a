// The udev rule shipped for the HID readers (packaging/linux/), run by udev
// itself: `udevadm test` on each hidraw device of a sysfs tree of the test's
// making, in a private mount namespace where that tree is /sys and the rule
// is the only one udev reads (nothing of the machine's /sys, /dev, /run or
// rules is touched). Every reader product of the model table must get its
// node granted; a foreign device behind a hub of the readers' vendor, another
// product of that vendor, the boot keyboard and mouse interfaces of a
// reader's product, and devices with a reader's IDs on another bus
// (Bluetooth, I2C) or made through uhid (whatever bus it claims) must not.
// Needs root, unshare and udevadm (Debian's udev package); skips itself and
// says why where one of them is missing.
#include <grp.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "linux/fake_hidraw.h"
#include "support/process.h"
#include "support/temp_dir.h"
#include "transports/hid/hid_reader.h"

namespace zelvar::test {
namespace {

namespace fs = std::filesystem;

// Sets up the namespace's mounts, then runs `udevadm test` on each device
// path given after the tree's folder, each run led by a line
// "@@@ zelvar-udev-test PATH".
const char* const kScript = R"sh(set -eu
root=$1
shift
udevadm=$(command -v udevadm || echo /sbin/udevadm)
for rules in /lib/udev/rules.d /usr/lib/udev/rules.d /usr/local/lib/udev/rules.d; do
  [ -d "$rules" ] && mount --bind "$root/empty" "$rules"
done
mount --bind "$root/rules" /etc/udev/rules.d
mount --bind "$root/sys" /sys
mount -t tmpfs zelvar-run /run
mount -t tmpfs zelvar-dev /dev
echo namespace-ready
for device in "$@"; do
  echo "@@@ zelvar-udev-test $device"
  SYSTEMD_DEVICE_VERIFY_SYSFS=0 "$udevadm" test --action=add "$device" 2>&1 || echo "udevadm failed"
done
)sh";

// The program's path on PATH (or in the system folders), or "".
std::string Which(const std::string& program) {
  const char* path = std::getenv("PATH");
  std::string dirs = std::string(path != nullptr ? path : "") + ":/usr/sbin:/sbin:/usr/bin:/bin";
  std::size_t at = 0;
  while (at <= dirs.size()) {
    std::size_t end = dirs.find(':', at);
    if (end == std::string::npos) end = dirs.size();
    const std::string candidate = dirs.substr(at, end - at) + "/" + program;
    if (end > at && ::access(candidate.c_str(), X_OK) == 0) return candidate;
    at = end + 1;
  }
  return "";
}

// What udev did to one device: the lines of its run.
struct Outcome {
  bool processed = false;  // udev read the device and ran the rules on it
  bool mode = false;       // MODE 0660
  bool group = false;      // a GROUP assignment
  bool uaccess = false;    // tagged uaccess
};

std::vector<Outcome> Outcomes(const std::string& output, const std::vector<std::string>& devices) {
  std::vector<Outcome> outcomes(devices.size());
  for (std::size_t i = 0; i < devices.size(); ++i) {
    const std::string head = "@@@ zelvar-udev-test " + devices[i] + "\n";
    const std::size_t start = output.find(head);
    if (start == std::string::npos) continue;
    const std::size_t end = output.find("\n@@@ zelvar-udev-test ", start + head.size());
    const std::string run = output.substr(start, end == std::string::npos ? end : end - start);
    Outcome& o = outcomes[i];
    o.processed = run.find("\nDEVPATH=" + devices[i] + "\n") != std::string::npos;
    o.mode = run.find(" MODE 0660\n") != std::string::npos;
    o.group = run.find(" GROUP ") != std::string::npos;
    o.uaccess = run.find("\nTAGS=") != std::string::npos &&
                run.find(":uaccess:") != std::string::npos;
  }
  return outcomes;
}

TEST(UdevRuleTest, GrantsTheReadersNodesAndNothingElse) {
  if (::geteuid() != 0) GTEST_SKIP() << "a private mount namespace needs root";
  const std::string timeout = Which("timeout");
  const std::string unshare = Which("unshare");
  if (timeout.empty() || unshare.empty()) GTEST_SKIP() << "timeout or unshare is not installed";
  if (Which("udevadm").empty()) GTEST_SKIP() << "udevadm is not installed (Debian's udev package)";

  TempDirectory temp;
  const fs::path sys = temp.Path() / "sys";
  fs::create_directories(temp.Path() / "empty");
  fs::create_directories(temp.Path() / "rules");
  fs::copy_file(ZELVAR_UDEV_RULE_FILE, temp.Path() / "rules" / "70-zelvar-hid.rules");

  struct Case {
    std::string what;
    SysfsHidraw device;
    bool granted;
  };
  std::vector<Case> cases;
  unsigned node = 0;
  std::size_t count = 0;
  const HidModel* models = HidModels(&count);
  for (std::size_t i = 0; i < count; ++i) {
    cases.push_back({std::string("a reader: ") + models[i].typeKey,
                     {node++, models[i].vendorId, models[i].productId, VendorDescriptor(8, 8)},
                     true});
  }
  const std::uint16_t vendor = models[0].vendorId;
  const std::uint16_t product = models[0].productId;
  SysfsHidraw behindHub{node++, 0x046D, 0xC31C, BootKeyboardDescriptor()};
  behindHub.hubVendorId = vendor;
  cases.push_back({"another vendor's device behind a hub of the readers' vendor", behindHub, false});
  cases.push_back(
      {"another product of the readers' vendor", {node++, vendor, 0x0001, VendorDescriptor(8, 8)},
       false});
  SysfsHidraw keyboard{node++, vendor, product, BootKeyboardDescriptor()};
  keyboard.interfaceSubClass = "01";
  keyboard.interfaceProtocol = "01";
  cases.push_back({"the boot keyboard interface of a reader's product", keyboard, false});
  SysfsHidraw mouse = keyboard;
  mouse.node = node++;
  mouse.interfaceProtocol = "02";
  cases.push_back({"the boot mouse interface of a reader's product", mouse, false});
  const struct {
    const char* what;
    std::uint16_t bus;
    bool uhid;
  } otherBuses[] = {{"a reader's IDs on Bluetooth", 0x0005, false},
                    {"a reader's IDs on I2C", 0x0018, false},
                    {"a uhid device claiming USB with a reader's IDs", 0x0003, true},
                    {"a uhid device claiming Bluetooth with a reader's IDs", 0x0005, true}};
  for (const auto& other : otherBuses) {
    SysfsHidraw device{node++, vendor, product, VendorDescriptor(8, 8)};
    device.bus = other.bus;
    device.uhid = other.uhid;
    cases.push_back({other.what, device, false});
  }

  std::vector<std::string> argv = {timeout,   "120",     unshare, "--mount",
                                   "--propagation", "private", "/bin/sh", "-c",
                                   kScript,   "zelvar-udev-test", temp.Path().string()};
  std::vector<std::string> devices;
  for (const Case& c : cases) {
    devices.push_back(AddToSysfs(sys, c.device));
    argv.push_back(devices.back());
  }
  const ProcessResult result = RunProcess(argv);
  if (result.out.find("namespace-ready\n") == std::string::npos) {
    GTEST_SKIP() << "no private mount namespace with the test's /sys here: " << result.out
                 << result.err;
  }
  ASSERT_EQ(result.exitCode, 0) << result.out << result.err;

  const bool plugdev = ::getgrnam("plugdev") != nullptr;
  const std::vector<Outcome> outcomes = Outcomes(result.out, devices);
  for (std::size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].what + " (" + devices[i] + ")");
    const Outcome& o = outcomes[i];
    ASSERT_TRUE(o.processed) << result.out;
    EXPECT_EQ(o.mode, cases[i].granted);
    EXPECT_EQ(o.uaccess, cases[i].granted);
    // Without a group plugdev udev ignores the GROUP assignment.
    if (plugdev || !cases[i].granted) {
      EXPECT_EQ(o.group, cases[i].granted);
    }
  }
}

}  // namespace
}  // namespace zelvar::test
