// The driver's parts that need no reader: DEVICENAME parsing, the mapping
// from a USB device that pcscd's hotplug names to its hidraw node (against a
// sysfs tree of plain files and links), and the bundle's Info.plist made at
// build time from the library's HID model table.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "device_name.h"
#include "pcsc/pcscd_harness.h"
#include "support/temp_dir.h"
#include "transports/hid/hid_reader.h"

namespace zelvar::pcsc {
namespace {

using Kind = DeviceName::Kind;

TEST(DeviceNameTest, Forms) {
  struct Case {
    const char* text;
    Kind kind;
    const char* name;
    const char* path;
    int bus;
    int device;
    int interface = -1;
  };
  const Case cases[] = {
      {"/dev/ttyUSB0", Kind::kName, "/dev/ttyUSB0", "", -1, -1},
      {"/dev/pts/5", Kind::kName, "/dev/pts/5", "", -1, -1},
      {"/dev/by-id/odd@name", Kind::kName, "/dev/by-id/odd@name", "", -1, -1},
      {"KR4501", Kind::kName, "KR4501", "", -1, -1},
      {"zelvar:KR4501", Kind::kName, "KR4501", "", -1, -1},
      {"zelvar:/dev/ttyUSB1", Kind::kName, "/dev/ttyUSB1", "", -1, -1},
      {"zelvar:KR450M@/dev/hidraw0#vid_1a56&pid_ee02", Kind::kPath, "KR450M",
       "/dev/hidraw0#vid_1a56&pid_ee02", -1, -1},
      {"QHV1", Kind::kName, "QHV1", "", -1, -1},
      {"KR450@/dev/hidraw3", Kind::kPath, "KR450", "/dev/hidraw3", -1, -1},
      {"usb:1a56/ee01:libudev:0:/dev/bus/usb/001/005", Kind::kUsb, "KR450", "", 1, 5, 0},
      {"usb:1A56/EE02:libusb-1.0:3:17:0", Kind::kUsb, "KR450M", "", 3, 17, 0},
      {"usb:1A56/EE02:libusb-1.0:3:17:2", Kind::kUsb, "KR450M", "", 3, 17, 2},
      {"usb:1A56/EE02:libusb-1.0:3:17", Kind::kUsb, "KR450M", "", 3, 17, -1},
      {"usb:1a56/dd04", Kind::kUsb, "TX830", "", -1, -1},
      {"usb:1a56/dd02:libudev:1:/dev/bus/usb/002/120", Kind::kUsb, "DORVANIK", "", 2, 120, 1},
      // Refused: nothing, the library's own PC/SC type, unknown or broken
      // USB names, a type without a path.
      {"", Kind::kInvalid, "", "", -1, -1},
      {"zelvar:", Kind::kInvalid, "", "", -1, -1},
      {"zelvar:PCSC1", Kind::kInvalid, "", "", -1, -1},
      {"PCSC1", Kind::kInvalid, "", "", -1, -1},
      {"PCSC@Some Reader 00 00", Kind::kInvalid, "", "", -1, -1},
      {"usb:1a56/ffff:libudev:0:/dev/bus/usb/001/005", Kind::kInvalid, "", "", -1, -1},
      {"usb:1a56/ee01:libudev:0:/dev/bus/usb/001", Kind::kInvalid, "", "", -1, -1},
      {"usb:1a56/ee01:libudev:0:/dev/bus/usb/001/005x", Kind::kInvalid, "", "", -1, -1},
      {"usb:1a56/ee01:serial", Kind::kInvalid, "", "", -1, -1},
      {"usb:1a5", Kind::kInvalid, "", "", -1, -1},
      {"KR450@", Kind::kInvalid, "", "", -1, -1},
  };
  for (const Case& c : cases) {
    const DeviceName name = ParseDeviceName(c.text);
    EXPECT_EQ(name.kind, c.kind) << c.text;
    if (c.kind == Kind::kInvalid) continue;
    EXPECT_EQ(name.name, c.name) << c.text;
    EXPECT_EQ(name.path, c.path) << c.text;
    EXPECT_EQ(name.busNumber, c.bus) << c.text;
    EXPECT_EQ(name.deviceNumber, c.device) << c.text;
    EXPECT_EQ(name.interfaceNumber, c.interface) << c.text;
  }
  EXPECT_EQ(ParseDeviceName(nullptr).kind, Kind::kInvalid);
}

// Every model of the library's table is found by its IDs; models that share
// their IDs (KR450M and MZR) give the first of them, which opens the same
// devices.
TEST(DeviceNameTest, ModelsByIdsFollowTheLibraryTable) {
  std::size_t count = 0;
  const HidModel* models = HidModels(&count);
  ASSERT_GT(count, 0u);
  for (std::size_t i = 0; i < count; ++i) {
    const char* key = HidModelForIds(models[i].vendorId, models[i].productId);
    ASSERT_NE(key, nullptr) << models[i].typeKey;
    const HidModel* found = FindHidModel(key);
    ASSERT_NE(found, nullptr);
    EXPECT_EQ(found->vendorId, models[i].vendorId);
    EXPECT_EQ(found->productId, models[i].productId);
  }
  EXPECT_EQ(HidModelForIds(0x1A56, 0x0000), nullptr);
}

// Report descriptors: a vendor reader of 7-byte reports, a keyboard, and a
// keypad (report 2) beside a reader (report 1) on one node.
const std::vector<unsigned char> kReader = {0x06, 0x00, 0xFF, 0x09, 0x01, 0xA1, 0x01, 0x15, 0x00,
                                            0x26, 0xFF, 0x00, 0x75, 0x08, 0x95, 0x07, 0x09, 0x01,
                                            0x81, 0x02, 0x95, 0x07, 0x09, 0x01, 0x91, 0x02, 0xC0};
const std::vector<unsigned char> kKeyboard = {0x05, 0x01, 0x09, 0x06, 0xA1, 0x01, 0x75,
                                              0x08, 0x95, 0x08, 0x81, 0x02, 0xC0};
const std::vector<unsigned char> kKeypadThenReader = {
    0x05, 0x01, 0x09, 0x07, 0xA1, 0x01, 0x85, 0x02, 0x75, 0x08, 0x95, 0x03, 0x81, 0x02, 0xC0,
    0x06, 0x00, 0xFF, 0x09, 0x01, 0xA1, 0x01, 0x85, 0x01, 0x75, 0x08, 0x95, 0x07, 0x81, 0x02,
    0x95, 0x07, 0x91, 0x02, 0xC0};

// sysfs as the kernel lays it out: /sys/class/hidraw/hidrawN links into the
// device tree, below the HID device (with its report descriptor), below the
// USB interface (bInterfaceNumber), below the USB device, which holds busnum
// and devnum.
class FakeSysfs : public ::testing::Test {
 protected:
  void AddDevice(const std::string& node, int bus, int device, int interface = 0,
                 const std::vector<unsigned char>& descriptor = kReader) {
    namespace fs = std::filesystem;
    const std::string port = std::to_string(bus) + "-" + std::to_string(device);
    const fs::path usb = root() / "devices/pci0000:00/0000:00:14.0" /
                         ("usb" + std::to_string(bus)) / port;
    const fs::path iface = usb / (port + ":1." + std::to_string(interface));
    const fs::path hid = iface / ("0003:1A56:EE01.00" + node.substr(6));
    const fs::path hidraw = hid / "hidraw" / node;
    fs::create_directories(hidraw);
    std::ofstream(usb / "busnum") << bus << "\n";
    std::ofstream(usb / "devnum") << device << "\n";
    char number[8];
    std::snprintf(number, sizeof number, "%02x\n", static_cast<unsigned>(interface));
    std::ofstream(iface / "bInterfaceNumber") << number;
    std::ofstream(hid / "report_descriptor", std::ios::binary)
        .write(reinterpret_cast<const char*>(descriptor.data()),
               static_cast<std::streamsize>(descriptor.size()));
    fs::create_directories(root() / "class/hidraw");
    fs::create_directory_symlink(hidraw, root() / "class/hidraw" / node);
  }
  std::filesystem::path root() const { return dir_.Path() / "sys"; }

  test::TempDirectory dir_;
};

TEST_F(FakeSysfs, UsbDeviceToItsHidrawNode) {
  AddDevice("hidraw3", 1, 5);
  AddDevice("hidraw4", 1, 6);
  AddDevice("hidraw9", 2, 5);
  const std::vector<std::string> paths = {
      "/dev/hidraw2#vid_1a56&pid_ee01",  // not in this sysfs: passed over
      "/dev/hidraw3#vid_1a56&pid_ee01", "/dev/hidraw4#vid_1a56&pid_ee01",
      "/dev/hidraw9#vid_1a56&pid_ee01"};
  const std::string sys = root().string();
  EXPECT_EQ(HidPathForUsbDevice(sys, paths, 1, 5), paths[1]);
  EXPECT_EQ(HidPathForUsbDevice(sys, paths, 1, 6), paths[2]);
  EXPECT_EQ(HidPathForUsbDevice(sys, paths, 2, 5), paths[3]);
  EXPECT_EQ(HidPathForUsbDevice(sys, paths, 3, 5), "");
  EXPECT_EQ(HidPathForUsbDevice(sys, {}, 1, 5), "");
  // A name without bus and address: the first device of the model.
  EXPECT_EQ(HidPathForUsbDevice(sys, paths, -1, -1), paths[0]);
}

// A composite reader whose keyboard interface comes first (interface 0,
// node hidraw3) and the reader second (interface 1, hidraw4), and a reader
// whose one node holds a keypad collection before the reader's: pcscd's
// interface number picks the node, and a collection the library refuses is
// never the answer, whichever comes first.
TEST_F(FakeSysfs, CompositeReaderWithItsKeyboardFirst) {
  AddDevice("hidraw3", 1, 7, 0, kKeyboard);
  AddDevice("hidraw4", 1, 7, 1, kReader);
  AddDevice("hidraw5", 1, 8, 0, kKeypadThenReader);
  const std::vector<std::string> paths = {
      "/dev/hidraw3#vid_1a56&pid_ee01", "/dev/hidraw4#vid_1a56&pid_ee01",
      "/dev/hidraw5#vid_1a56&pid_ee01&col01", "/dev/hidraw5#vid_1a56&pid_ee01&col02"};
  const std::string sys = root().string();
  const struct {
    int bus, device, interface;
    std::string want;
  } cases[] = {
      {1, 7, -1, paths[1]},  // the keyboard is passed over
      {1, 7, 1, paths[1]},   {1, 7, 0, ""},  // the keyboard's own interface has no reader
      {1, 7, 2, ""},         {1, 8, 0, paths[3]},
      {1, 8, -1, paths[3]},  {-1, -1, -1, paths[1]},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(HidPathForUsbDevice(sys, paths, c.bus, c.device, c.interface), c.want)
        << c.bus << "/" << c.device << " interface " << c.interface;
  }
}

// The values of the <array> after <key>name</key> in the plist text.
std::vector<std::string> ArrayOf(const std::string& plist, const std::string& key) {
  std::vector<std::string> values;
  std::size_t at = plist.find("<key>" + key + "</key>");
  if (at == std::string::npos) return values;
  const std::size_t end = plist.find("</array>", at);
  for (at = plist.find("<string>", at); at != std::string::npos && at < end;
       at = plist.find("<string>", at)) {
    at += 8;
    values.push_back(plist.substr(at, plist.find("</string>", at) - at));
  }
  return values;
}

TEST(BundleTest, InfoPlistListsEveryHidModel) {
  const std::filesystem::path bundle = test::PcscDriverBundlePath();
  std::ifstream in(bundle / "Contents/Info.plist");
  ASSERT_TRUE(in) << bundle;
  std::stringstream text;
  text << in.rdbuf();
  const std::string plist = text.str();

  const auto vendors = ArrayOf(plist, "ifdVendorID");
  const auto products = ArrayOf(plist, "ifdProductID");
  const auto names = ArrayOf(plist, "ifdFriendlyName");
  ASSERT_EQ(vendors.size(), products.size());
  ASSERT_EQ(vendors.size(), names.size());

  std::size_t count = 0;
  const HidModel* models = HidModels(&count);
  std::set<std::pair<unsigned, unsigned>> distinct;
  for (std::size_t i = 0; i < count; ++i) {
    distinct.insert({models[i].vendorId, models[i].productId});
    char vendor[8], product[8];
    std::snprintf(vendor, sizeof vendor, "0x%04X", models[i].vendorId);
    std::snprintf(product, sizeof product, "0x%04X", models[i].productId);
    bool listed = false;
    for (std::size_t j = 0; j < vendors.size(); ++j) {
      if (vendors[j] == vendor && products[j] == product) {
        listed = true;
        EXPECT_NE(names[j].find(models[i].typeKey), std::string::npos) << names[j];
      }
    }
    EXPECT_TRUE(listed) << models[i].typeKey;
  }
  // One entry a pair of IDs: pcscd takes the first entry that matches.
  EXPECT_EQ(vendors.size(), distinct.size());

  const std::string executable = "<key>CFBundleExecutable</key>\n\t<string>libifd-zelvar.so</string>";
  EXPECT_NE(plist.find(executable), std::string::npos);
  EXPECT_TRUE(std::filesystem::exists(bundle / "Contents/Linux/libifd-zelvar.so"));
}

}  // namespace
}  // namespace zelvar::pcsc
