// The HID readers on Linux: the real POSIX backend over a sysfs tree of the
// test's making, with /dev/hidrawN nodes that are plain files (for what needs
// no report traffic: the walk, the HID library, opening, share modes) or
// served by FUSE (report framing and whole sessions through the exports). The
// FUSE tests skip themselves, with the reason, where no FUSE can be mounted.
// A served node's read waits for a report as hidraw's does, so every session
// on served nodes runs under a time limit that fails the test instead of
// hanging it.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <filesystem>
#include <fstream>
#include <map>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "linux/fake_hidraw.h"
#include "platform/platform.h"
#include "platform/posix/posix_platform.h"
#include "support/blocks.h"
#include "support/device_queries.h"
#include "support/temp_dir.h"
#include "zelvar_reader.h"

namespace zelvar::test {
namespace {

namespace fs = std::filesystem;

constexpr std::uint16_t kVendor = 0x1A56;
constexpr std::uint16_t kPidKr450 = 0xEE01;
constexpr std::uint16_t kPidKr450M = 0xEE02;
constexpr std::uint16_t kPidTx830 = 0xDD04;
constexpr std::uint32_t kReadWrite = platform::kGenericRead | platform::kGenericWrite;
constexpr std::size_t kMaxDescriptor = 4096;

bool IsOpenDescriptor(int fd) { return ::fcntl(fd, F_GETFD) != -1; }

// The vendor descriptor of 8-byte reports grown to `length` bytes with empty
// Usage items after the collection's own usage (which they do not change).
Bytes VendorDescriptorOfLength(std::size_t length) {
  Bytes d = VendorDescriptor(8, 8);
  d.insert(d.begin() + 5, length - d.size(), 0x08);
  return d;
}

// A boot mouse's collection: three buttons, padding, X and Y.
const Bytes kMouse = {0x05, 0x01, 0x09, 0x02, 0xA1, 0x01, 0x09, 0x01, 0xA1, 0x00, 0x05, 0x09,
                      0x19, 0x01, 0x29, 0x03, 0x15, 0x00, 0x25, 0x01, 0x95, 0x03, 0x75, 0x01,
                      0x81, 0x02, 0x95, 0x01, 0x75, 0x05, 0x81, 0x01, 0x05, 0x01, 0x09, 0x30,
                      0x09, 0x31, 0x15, 0x81, 0x25, 0x7F, 0x75, 0x08, 0x95, 0x02, 0x81, 0x06,
                      0xC0, 0xC0};

// A top-level collection of byte reports: input and output reports as (report
// ID, length with the ID byte), under `usage` (the page and usage items).
Bytes Collection(const std::vector<std::pair<std::uint8_t, std::uint16_t>>& inputs,
                 const std::vector<std::pair<std::uint8_t, std::uint16_t>>& outputs,
                 Bytes usage = {0x06, 0x00, 0xFF, 0x09, 0x01}) {
  Bytes d = std::move(usage);
  d.insert(d.end(), {0xA1, 0x01, 0x15, 0x00, 0x26, 0xFF, 0x00, 0x75, 0x08});
  const auto items = [&](const std::vector<std::pair<std::uint8_t, std::uint16_t>>& reports,
                         std::uint8_t main) {
    for (const auto& [id, length] : reports) {
      const unsigned count = length - 1u;
      d.insert(d.end(), {0x85, id, 0x96, static_cast<std::uint8_t>(count & 0xFFu),
                         static_cast<std::uint8_t>(count >> 8), 0x09, 0x01, main, 0x02});
    }
  };
  items(inputs, 0x81);
  items(outputs, 0x91);
  d.push_back(0xC0);
  return d;
}
Bytes Join(std::initializer_list<Bytes> parts) {
  Bytes all;
  for (const Bytes& part : parts) all.insert(all.end(), part.begin(), part.end());
  return all;
}
const Bytes kKeypadUsage = {0x05, 0x01, 0x09, 0x07};

std::int32_t Count(const char* typeName) {
  std::int32_t count = -7;
  EXPECT_EQ(EnumReaders(typeName, &count), 0) << typeName;
  return count;
}

// One command to the card: its status word, and the answer's data in *data.
std::int32_t ToCard(ReaderHandle handle, const Bytes& command, Bytes* data) {
  std::uint8_t resp[255];
  std::uint8_t respLen = sizeof resp;
  const std::int32_t sw = ICC_tsi_api(handle, static_cast<std::uint32_t>(command.size()),
                                      command.data(), &respLen, resp);
  data->assign(resp, resp + respLen);
  return sw;
}

class HidrawTest : public ::testing::Test {
 protected:
  HidrawTest() : sys_(temp_.Path() / "sys"), dev_(temp_.Path() / "dev") {
    fs::create_directories(sys_);
    fs::create_directories(dev_);
    backend_ = platform::MakePosixPlatform(sys_.string(), dev_.string());
    platform::Install(backend_.get());
    descriptors_ = OpenDescriptors();
  }
  ~HidrawTest() override { platform::Install(nullptr); }

  void TearDown() override {
    EXPECT_EQ(OpenDescriptors(), descriptors_) << "a descriptor was left open";
    folder_.Unmount();
  }

  platform::Platform& Backend() { return *backend_; }

  // A device in the sysfs tree with a plain file as its node (enough for all
  // but report traffic).
  void AddDevice(unsigned node, std::uint16_t vendorId, std::uint16_t productId,
                 Bytes descriptor = VendorDescriptor(8, 8), std::string bcdDevice = "0100") {
    AddToSysfs(sys_, SysfsHidraw{node, vendorId, productId, std::move(descriptor), bcdDevice});
    std::ofstream(dev_ / ("hidraw" + std::to_string(node)));
  }
  // A device in the sysfs tree whose node FUSE serves once Mount is called;
  // its descriptor is the vendor one of these lengths unless given.
  FakeHidrawNode& AddServedDevice(unsigned node, std::uint16_t vendorId, std::uint16_t productId,
                                  std::uint16_t inputLength = 8, std::uint16_t outputLength = 8,
                                  std::uint8_t reportId = 0, Bytes descriptor = {},
                                  FakeHidrawNode::Kind kind = FakeHidrawNode::Kind::kReader) {
    if (descriptor.empty()) descriptor = VendorDescriptor(inputLength, outputLength, reportId);
    AddToSysfs(sys_, SysfsHidraw{node, vendorId, productId, std::move(descriptor)});
    nodes_.emplace_back(inputLength, outputLength, reportId, kind);
    served_["hidraw" + std::to_string(node)] = &nodes_.back();
    return nodes_.back();
  }
  // A boot keyboard's node: 8-byte reports in, LED states out, never answered.
  FakeHidrawNode& AddServedKeyboard(unsigned node, std::uint16_t vendorId,
                                    std::uint16_t productId) {
    return AddServedDevice(node, vendorId, productId, 9, 2, 0, BootKeyboardDescriptor(),
                           FakeHidrawNode::Kind::kKeyboard);
  }

  // Runs `session` on a thread of its own. When it has not ended within the
  // time limit the test fails and every served device is unplugged, which
  // fails the read it waits in, so the session ends and the suite goes on.
  void WithinTimeLimit(const std::function<void()>& session) {
    constexpr std::chrono::seconds kLimit(10);
    std::mutex mutex;
    std::condition_variable ended;
    bool done = false;
    std::thread worker([&] {
      session();
      std::lock_guard<std::mutex> lock(mutex);
      done = true;
      ended.notify_all();
    });
    {
      std::unique_lock<std::mutex> lock(mutex);
      if (!ended.wait_for(lock, kLimit, [&] { return done; })) {
        ADD_FAILURE() << "the session did not end within " << kLimit.count()
                      << " s: a read waits for a report that never comes";
        for (FakeHidrawNode& node : nodes_) node.Unplug();
      }
    }
    worker.join();
  }
  // Serves the nodes of AddServedDevice under the dev folder; false when
  // FUSE cannot be mounted here (Reason() says why).
  bool Mount() {
    if (!folder_.Mount(dev_, served_)) return false;
    descriptors_ = OpenDescriptors();
    return true;
  }
  const std::string& Reason() const { return folder_.Reason(); }

  std::string Dev(const std::string& tail) const { return dev_.string() + "/" + tail; }

  TempDirectory temp_;
  const fs::path sys_;
  const fs::path dev_;
  std::unique_ptr<platform::Platform> backend_;
  std::deque<FakeHidrawNode> nodes_;  // outlive the mount
  std::map<std::string, FakeHidrawNode*> served_;
  FakeDevFolder folder_;
  std::size_t descriptors_ = 0;
};

// ---- The walk ----------------------------------------------------------------------

// Each model sees its own devices in the order of the node numbers (hidraw2
// before hidraw10), each path carrying the IDs; other vendors' devices,
// folders that are no hidraw node and nodes without an identity are passed
// over.
TEST_F(HidrawTest, WalkListsEachModelsDevicesInNodeOrder) {
  AddDevice(10, kVendor, kPidKr450);
  AddDevice(2, kVendor, kPidKr450);
  AddDevice(3, 0x046D, kPidKr450);  // another vendor, same product ID
  AddDevice(4, kVendor, kPidKr450M);
  AddDevice(7, kVendor, kPidTx830);
  fs::create_directories(sys_ / "class" / "hidraw" / "hidraw01" / "device");
  fs::create_directories(sys_ / "class" / "hidraw" / "hidraw5" / "device");  // no uevent
  std::ofstream(sys_ / "class" / "hidraw" / "hidraw5" / "device" / "uevent") << "DRIVER=x\n";
  fs::create_directories(sys_ / "class" / "hidraw" / "input3");

  std::int32_t result = -1;
  EXPECT_EQ(Listed("KR450", &result),
            (std::vector<std::string>{Dev("hidraw2#vid_1a56&pid_ee01"),
                                      Dev("hidraw10#vid_1a56&pid_ee01")}));
  EXPECT_EQ(result, 0);
  for (const char* name : {"KR450M", "MZR"}) {
    EXPECT_EQ(Listed(name, &result), std::vector<std::string>{Dev("hidraw4#vid_1a56&pid_ee02")});
  }
  EXPECT_EQ(Count("KR450"), 2);
  EXPECT_EQ(Count("TX830"), 1);
  EXPECT_EQ(Count("DORVANIK"), 0);
  EXPECT_EQ(Status("KR4502"), ZR_STATUS_PRESENT);
  EXPECT_EQ(Status("KR4503"), ZR_STATUS_ABSENT);
  EXPECT_EQ(Status("DORVANIK"), ZR_STATUS_ABSENT);
}

// A machine without a hidraw folder (a server, a container) has no HID
// device present; that is no failed discovery.
TEST_F(HidrawTest, NoHidrawFolderMeansNoDevices) {
  for (const fs::path& root : {sys_, temp_.Path() / "no-sys-at-all"}) {
    SCOPED_TRACE(root.string());
    std::unique_ptr<platform::Platform> backend =
        platform::MakePosixPlatform(root.string(), dev_.string());
    platform::Install(backend.get());
    EXPECT_EQ(Count("KR450"), 0);
    EXPECT_EQ(Status("KR4501"), ZR_STATUS_ABSENT);
    EXPECT_EQ(CT_open("KR4501"), 0);
    char buf[300];
    std::uint32_t size = sizeof buf;
    std::int32_t count = -7;
    EXPECT_EQ(CT_EnumDeviceByType("TX830", buf, &size, &count), 0);
    EXPECT_EQ(count, 0);
    platform::Install(backend_.get());
  }
}

// A hidraw folder that is there but cannot be listed is a failed discovery,
// told apart from a machine without HID devices.
TEST_F(HidrawTest, AHidrawFolderThatCannotBeListedFailsDiscovery) {
  fs::create_directories(sys_ / "class");
  std::ofstream(sys_ / "class" / "hidraw") << "not a folder";
  std::int32_t count = -7;
  EXPECT_EQ(EnumReaders("KR450", &count), ZR_E_DISCOVERY);
  EXPECT_EQ(count, -7);
  EXPECT_EQ(Status("KR4501"), ZR_STATUS_UNKNOWN);
  std::int32_t result = -1;
  EXPECT_TRUE(Listed("TX830", &result).empty());
  EXPECT_EQ(result, ZR_E_DISCOVERY);
  EXPECT_EQ(CT_open("KR4501"), 0);
}

// The HID library on Linux: "Hid.dll" (in any case) loads with its five
// entry points, each called only through its own address.
TEST_F(HidrawTest, TheHidLibraryIsServedByTheBackend) {
  platform::Platform& os = Backend();
  const platform::Module module = os.LoadLibraryA("Hid.dll");
  ASSERT_NE(module, 0u);
  EXPECT_EQ(os.LoadLibraryA("HID.DLL"), module);
  EXPECT_EQ(os.LoadLibraryA("hid.so"), 0u);
  EXPECT_EQ(os.LoadLibraryA(nullptr), 0u);
  std::vector<platform::ProcAddress> entries;
  for (const char* name : {"HidD_GetHidGuid", "HidD_GetAttributes", "HidD_GetPreparsedData",
                           "HidP_GetCaps", "HidD_FreePreparsedData"}) {
    entries.push_back(os.GetProcAddress(module, name));
    EXPECT_NE(entries.back(), 0u) << name;
  }
  for (std::size_t i = 0; i < entries.size(); ++i) {
    for (std::size_t j = i + 1; j < entries.size(); ++j) EXPECT_NE(entries[i], entries[j]);
  }
  EXPECT_EQ(os.GetProcAddress(module, "HidD_GetFeature"), 0u);
  EXPECT_EQ(os.GetProcAddress(module + 1, "HidP_GetCaps"), 0u);

  platform::Guid guid{};
  os.HidD_GetHidGuid(entries[0], &guid);
  const platform::Guid hid = {
      0x4D1E55B2u, 0xF16Fu, 0x11CFu, {0x88, 0xCB, 0x00, 0x11, 0x11, 0x00, 0x00, 0x30}};
  EXPECT_EQ(std::memcmp(&guid, &hid, sizeof guid), 0);
  platform::Guid untouched{};
  os.HidD_GetHidGuid(entries[1], &untouched);  // another entry's address
  EXPECT_EQ(untouched.data1, 0u);
  platform::HidCaps caps{};
  EXPECT_EQ(os.HidP_GetCaps(entries[2], 0, &caps), platform::kHidpStatusInvalidPreparsedData);
  EXPECT_TRUE(os.FreeLibrary(module));
  EXPECT_FALSE(os.FreeLibrary(module + 1));
}

// The walk at the seam: the SetupAPI calls' answers as the reader relies on
// them, and refusals of what the system refuses.
TEST_F(HidrawTest, WalkAtTheSeam) {
  AddDevice(0, kVendor, kPidKr450);
  platform::Platform& os = Backend();
  const platform::Guid hid = {
      0x4D1E55B2u, 0xF16Fu, 0x11CFu, {0x88, 0xCB, 0x00, 0x11, 0x11, 0x00, 0x00, 0x30}};
  platform::Guid other = hid;
  other.data1 ^= 1u;
  EXPECT_EQ(os.SetupDiGetClassDevsA(&other, 0x12), platform::kInvalidDevInfoSet);
  const platform::DevInfoSet set = os.SetupDiGetClassDevsA(&hid, 0x12);
  ASSERT_NE(set, platform::kInvalidDevInfoSet);

  platform::DeviceInterfaceData data{};
  data.size = sizeof data - 1;
  EXPECT_FALSE(os.SetupDiEnumDeviceInterfaces(set, &hid, 0, &data));
  EXPECT_NE(os.GetLastError(), platform::kErrorNoMoreItems);
  data.size = sizeof data;
  ASSERT_TRUE(os.SetupDiEnumDeviceInterfaces(set, &hid, 0, &data));
  platform::DeviceInterfaceData past{};
  past.size = sizeof past;
  EXPECT_FALSE(os.SetupDiEnumDeviceInterfaces(set, &hid, 1, &past));
  EXPECT_EQ(os.GetLastError(), platform::kErrorNoMoreItems);

  const std::string path = Dev("hidraw0#vid_1a56&pid_ee01");
  std::uint32_t required = 0;
  EXPECT_FALSE(os.SetupDiGetDeviceInterfaceDetailA(set, &data, nullptr, 0, &required));
  EXPECT_EQ(required, platform::kDeviceInterfaceDetailPathOffset + path.size() + 1);
  std::vector<std::uint8_t> block(required + 8, 0x7F);
  auto* detail = reinterpret_cast<platform::DeviceInterfaceDetail*>(block.data());
  detail->size = platform::kDeviceInterfaceDetailSize;
  EXPECT_FALSE(os.SetupDiGetDeviceInterfaceDetailA(set, &data, detail, required - 1, nullptr));
  EXPECT_EQ(block[platform::kDeviceInterfaceDetailPathOffset], 0x7F) << "nothing written";
  detail->size = 1;
  EXPECT_FALSE(os.SetupDiGetDeviceInterfaceDetailA(set, &data, detail, required, nullptr));
  detail->size = platform::kDeviceInterfaceDetailSize;
  ASSERT_TRUE(os.SetupDiGetDeviceInterfaceDetailA(set, &data, detail, required, nullptr));
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(block.data()) +
                        platform::kDeviceInterfaceDetailPathOffset),
            path);
  EXPECT_EQ(block[required], 0x7F) << "a byte written past the path";

  EXPECT_TRUE(os.SetupDiDestroyDeviceInfoList(set));
  EXPECT_FALSE(os.SetupDiDestroyDeviceInfoList(set));
  EXPECT_FALSE(os.SetupDiEnumDeviceInterfaces(set, &hid, 0, &data));
}

// ---- Opening -------------------------------------------------------------------------

// An open device yields the lengths of its descriptor and its identity; its
// preparsed data are handed out and taken back once.
TEST_F(HidrawTest, OpenDeviceGivesCapabilitiesAndAttributes) {
  AddDevice(0, kVendor, kPidKr450, VendorDescriptor(8, 64));
  AddDevice(1, kVendor, kPidTx830, VendorDescriptor(8, 8), /*bcdDevice=*/"");
  platform::Platform& os = Backend();
  const platform::Module module = os.LoadLibraryA("Hid.dll");
  const platform::ProcAddress attributes = os.GetProcAddress(module, "HidD_GetAttributes");
  const platform::ProcAddress preparsed = os.GetProcAddress(module, "HidD_GetPreparsedData");
  const platform::ProcAddress getCaps = os.GetProcAddress(module, "HidP_GetCaps");
  const platform::ProcAddress release = os.GetProcAddress(module, "HidD_FreePreparsedData");

  struct Case {
    std::string path;
    std::uint16_t productId, version, input, output;
  };
  const Case cases[] = {{Dev("hidraw0#vid_1a56&pid_ee01"), kPidKr450, 0x0100, 8, 64},
                        {Dev("hidraw1"), kPidTx830, 0, 8, 8}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    const platform::Handle handle =
        os.CreateFileA(c.path.c_str(), kReadWrite, 3, platform::kOpenExisting, 0);
    ASSERT_NE(handle, platform::kInvalidHandle);
    platform::HidAttributes ids{};
    ASSERT_TRUE(os.HidD_GetAttributes(attributes, handle, &ids));
    EXPECT_EQ(ids.vendorId, kVendor);
    EXPECT_EQ(ids.productId, c.productId);
    EXPECT_EQ(ids.versionNumber, c.version);
    platform::PreparsedData data = 0;
    ASSERT_TRUE(os.HidD_GetPreparsedData(preparsed, handle, &data));
    platform::HidCaps caps{};
    ASSERT_EQ(os.HidP_GetCaps(getCaps, data, &caps), platform::kHidpStatusSuccess);
    EXPECT_EQ(caps.inputReportByteLength, c.input);
    EXPECT_EQ(caps.outputReportByteLength, c.output);
    EXPECT_EQ(caps.usagePage, 0xFF00);
    EXPECT_TRUE(os.HidD_FreePreparsedData(release, data));
    EXPECT_FALSE(os.HidD_FreePreparsedData(release, data));
    EXPECT_EQ(os.HidP_GetCaps(getCaps, data, &caps), platform::kHidpStatusInvalidPreparsedData);
    EXPECT_TRUE(os.CloseHandle(handle));
    EXPECT_FALSE(os.HidD_GetPreparsedData(preparsed, handle, &data)) << "a closed handle";
  }
}

// Open by type name shares the device for reading only, open by path for
// reading and writing: a second open that either one's share mode refuses
// fails at once, and the device opens again once the first is closed.
TEST_F(HidrawTest, ShareModesAsLocks) {
  AddDevice(0, kVendor, kPidKr450);
  const std::string path = Dev("hidraw0#vid_1a56&pid_ee01");
  struct Case {
    bool firstByPath, secondByPath, secondOpens;
  };
  const Case cases[] = {
      {false, false, false}, {false, true, false}, {true, false, false}, {true, true, true}};
  const auto open = [&](bool byPath) {
    return byPath ? CT_OpenByPath("KR450", path.c_str()) : CT_open("KR4501");
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.firstByPath ? "path" : "name") + " then " +
                 (c.secondByPath ? "path" : "name"));
    const ReaderHandle first = open(c.firstByPath);
    ASSERT_NE(first, 0);
    const ReaderHandle second = open(c.secondByPath);
    EXPECT_EQ(second != 0, c.secondOpens);
    if (second != 0) {
      EXPECT_EQ(CT_close(second), 0);
    }
    EXPECT_EQ(CT_close(first), 0);
    EXPECT_FALSE(IsOpenDescriptor(first));
    const ReaderHandle again = open(c.secondByPath);
    EXPECT_NE(again, 0) << "the device opens again after the close";
    EXPECT_EQ(CT_close(again), 0);
  }
}

// Opens that must fail, each leaving no descriptor open behind it.
TEST_F(HidrawTest, OpensThatFail) {
  AddDevice(0, kVendor, kPidKr450, Bytes{0x06, 0x00, 0xFF, 0xA1, 0x01, 0x95});  // truncated
  AddDevice(1, kVendor, kPidKr450, VendorDescriptor(8, 8));
  fs::remove(sys_ / "class" / "hidraw" / "hidraw1" / "device" / "report_descriptor");
  AddDevice(2, kVendor, kPidTx830);
  AddDevice(3, kVendor, kPidTx830);
  fs::remove(dev_ / "hidraw3");
  AddDevice(4, kVendor, kPidTx830);
  Bytes withMouse = VendorDescriptor(8, 8);
  withMouse.insert(withMouse.end(), kMouse.begin(), kMouse.end());
  AddDevice(5, kVendor, kPidTx830, withMouse);
  AddDevice(6, kVendor, kPidTx830, VendorDescriptorOfLength(kMaxDescriptor + 1));
  AddDevice(7, kVendor, kPidTx830, VendorDescriptorOfLength(kMaxDescriptor));
  // Node 4 goes to another device after the listing.
  std::int32_t result = -1;
  const std::vector<std::string> listed = Listed("TX830", &result);
  ASSERT_EQ(listed.size(), 6u);
  AddDevice(4, kVendor, kPidKr450);

  const struct {
    const char* why;
    std::string path;
  } cases[] = {
      {"a descriptor that does not parse", Dev("hidraw0#vid_1a56&pid_ee01")},
      {"no descriptor", Dev("hidraw1#vid_1a56&pid_ee01")},
      {"IDs other than the node's", Dev("hidraw2#vid_1a56&pid_ee01")},
      {"IDs in capitals", Dev("hidraw2#VID_1A56&PID_DD04")},
      {"a node that is gone", listed[1]},
      {"a node now of another device", listed[2]},
      {"a node number with a leading zero", Dev("hidraw02")},
      {"unnumbered reports in two top-level collections (a mouse beside the reader)", listed[3]},
      {"a descriptor longer than the kernel's 4096 bytes", listed[4]},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    EXPECT_EQ(CT_OpenByPath("TX830", c.path.c_str()), 0) << c.path;
  }
  EXPECT_EQ(CT_open("KR4501"), 0) << "the first KR450 has no usable descriptor";
  // What stays listed still opens, by its listed path and by its bare node;
  // so does a descriptor of the kernel's largest size.
  EXPECT_EQ(Count("TX830"), 5) << "the refused nodes still count";
  for (const std::string& path : {listed[0], Dev("hidraw2"), listed[5]}) {
    const ReaderHandle handle = CT_OpenByPath("TX830", path.c_str());
    EXPECT_NE(handle, 0) << path;
    EXPECT_EQ(CT_close(handle), 0);
  }
}

// ---- Reports through FUSE-served nodes ------------------------------------------------------

// The tests whose nodes FUSE serves from a thread of this program (told
// apart by name: valgrind, which runs one thread at a time, cannot run them).
using HidrawServedTest = HidrawTest;

// A read hands back one whole input report of the capabilities' length led by
// its report ID: hidraw's own ID byte on a numbered device, a 0 put in front
// on an unnumbered one, zeros after a short report, a longer one cut. A
// buffer that cannot take the whole report is refused and the report stays
// queued; a read with nothing to read waits for the next report. Writes reach
// the node as they are but for a 00 in front of a numbered device's report.
TEST_F(HidrawServedTest, ReportFramingAtTheSeam) {
  FakeHidrawNode& plain = AddServedDevice(0, kVendor, kPidKr450, 8, 8);
  FakeHidrawNode& numbered = AddServedDevice(1, kVendor, kPidKr450, 16, 16, 0x05);
  if (!Mount()) GTEST_SKIP() << Reason();
  platform::Platform& os = Backend();
  const platform::Handle a =
      os.CreateFileA(Dev("hidraw0").c_str(), kReadWrite, 3, platform::kOpenExisting, 0);
  const platform::Handle b =
      os.CreateFileA(Dev("hidraw1").c_str(), kReadWrite, 3, platform::kOpenExisting, 0);
  ASSERT_NE(a, platform::kInvalidHandle);
  ASSERT_NE(b, platform::kInvalidHandle);

  struct Case {
    const char* what;
    FakeHidrawNode* node;
    platform::Handle handle;
    Bytes queued;  // as hidraw hands it out
    Bytes want;    // as ReadFile hands it on
  };
  const Case cases[] = {
      {"unnumbered, whole", &plain, a, {1, 2, 3, 4, 5, 6, 7}, {0, 1, 2, 3, 4, 5, 6, 7}},
      {"unnumbered, short", &plain, a, {0xAA, 0xBB}, {0, 0xAA, 0xBB, 0, 0, 0, 0, 0}},
      {"unnumbered, too long", &plain, a, {1, 2, 3, 4, 5, 6, 7, 8, 9}, {0, 1, 2, 3, 4, 5, 6, 7}},
      {"numbered, short", &numbered, b, {0x05, 0x11, 0x22},
       {0x05, 0x11, 0x22, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    c.node->QueueInputReport(c.queued);
    Bytes buffer(c.want.size() + 4, 0x7F);
    std::uint32_t read = 0;
    ASSERT_TRUE(os.ReadFile(c.handle, buffer.data(), static_cast<std::uint32_t>(buffer.size()), &read));
    EXPECT_EQ(read, c.want.size());
    EXPECT_EQ(Bytes(buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(c.want.size())),
              c.want);
    EXPECT_EQ(buffer[c.want.size()], 0x7F) << "a byte past the report";
  }

  plain.QueueInputReport({1, 2, 3});
  std::uint8_t small[7];
  std::uint32_t read = 99;
  EXPECT_FALSE(os.ReadFile(a, small, sizeof small, &read));
  EXPECT_EQ(plain.PendingInputReports(), 1u);
  std::uint8_t report[8];
  EXPECT_TRUE(os.ReadFile(a, report, sizeof report, &read));
  EXPECT_EQ(plain.ReadsThatWaited(), 0u);

  // With nothing queued a read waits until the device sends a report.
  std::memset(report, 0x7F, sizeof report);
  WithinTimeLimit([&] {
    std::atomic<bool> returned{false};
    std::thread device([&] {
      while (plain.ReadsWaiting() == 0 && !returned) std::this_thread::yield();
      plain.QueueInputReport({0x42});
    });
    EXPECT_TRUE(os.ReadFile(a, report, sizeof report, &read));
    returned = true;
    device.join();
  });
  EXPECT_EQ(Bytes(report, report + sizeof report), (Bytes{0, 0x42, 0, 0, 0, 0, 0, 0}));
  EXPECT_EQ(plain.ReadsThatWaited(), 1u);

  // Writes led by the report ID go out as they are; one led by 00 to the
  // numbered device goes out under its output report ID. Written to the node
  // as it is, that report would be taken whole (hidraw drops the 00) and the
  // device would see 09 for its report ID.
  const Bytes out = {0x05, 9, 8, 7, 6, 5, 4, 3, 2, 1, 0, 1, 2, 3, 4, 5};
  Bytes unnumbered = out;
  unnumbered[0] = 0x00;
  std::uint32_t written = 0;
  EXPECT_TRUE(os.WriteFile(b, out.data(), static_cast<std::uint32_t>(out.size()), &written));
  EXPECT_EQ(written, out.size());
  written = 0;
  EXPECT_TRUE(
      os.WriteFile(b, unnumbered.data(), static_cast<std::uint32_t>(unnumbered.size()), &written));
  EXPECT_EQ(written, out.size());
  EXPECT_EQ(numbered.OutputReports(), (std::vector<Bytes>{out, out}));
  EXPECT_FALSE(os.WriteFile(b, unnumbered.data(), 15, &written)) << "not the output report's length";
  const std::size_t answers = numbered.PendingInputReports();
  EXPECT_EQ(::write(b, unnumbered.data(), unnumbered.size()), 16) << "hidraw takes it whole";
  EXPECT_EQ(numbered.PendingInputReports(), answers) << "and the device answers nothing";

  EXPECT_TRUE(os.CloseHandle(a));
  EXPECT_TRUE(os.CloseHandle(b));
}

// Whole sessions through the exports for two models, each answered by its
// own simulated reader: listing, presence, open by type name and by listed
// path, the card's reset, a command whose data come by GET RESPONSE, close.
// A device of another vendor with the same product ID is never touched.
TEST_F(HidrawServedTest, SessionsOfTwoModels) {
  FakeHidrawNode& kr450 = AddServedDevice(0, kVendor, kPidKr450);
  FakeHidrawNode& stranger = AddServedDevice(1, 0x04D8, kPidKr450);
  FakeHidrawNode& tx830 = AddServedDevice(2, kVendor, kPidTx830);
  if (!Mount()) GTEST_SKIP() << Reason();

  std::int32_t result = -1;
  EXPECT_EQ(Listed("KR450", &result), std::vector<std::string>{Dev("hidraw0#vid_1a56&pid_ee01")});
  const std::vector<std::string> txPaths = Listed("TX830", &result);
  ASSERT_EQ(txPaths, std::vector<std::string>{Dev("hidraw2#vid_1a56&pid_dd04")});
  EXPECT_EQ(Count("KR450"), 1);
  EXPECT_EQ(Status("KR4501"), ZR_STATUS_PRESENT);
  EXPECT_EQ(Status("TX8302"), ZR_STATUS_ABSENT);

  const Bytes select = {0x00, 0xA4, 0x04, 0x00, 0x02, 0x3F, 0x00};
  Bytes data(20);
  for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<std::uint8_t>(0x30 + i);
  const struct {
    const char* model;
    FakeHidrawNode* node;
    bool byPath;
    Bytes atr;
  } cases[] = {{"KR450 by type name", &kr450, false, {0x3B, 0x8F, 0x80, 0x01}},
               {"TX830 by listed path", &tx830, true, {0x3B, 0x02, 0x14, 0x50, 0x11, 0x22}}};
  for (const auto& c : cases) WithinTimeLimit([&] {
    SCOPED_TRACE(c.model);
    c.node->Model().SetAnswerToReset(c.atr);
    c.node->Model().AddCardCommandWithGetResponse(select, data, 0x9000);
    const ReaderHandle handle =
        c.byPath ? CT_OpenByPath("TX830", txPaths[0].c_str()) : CT_open("KR4501");
    ASSERT_NE(handle, 0);

    std::uint8_t resp[255];
    std::uint8_t respLen = sizeof resp;
    EXPECT_EQ(ICC_reset(handle, &respLen, resp), ZR_SW_SUCCESS);
    EXPECT_EQ(Bytes(resp, resp + respLen), c.atr);
    Bytes answer;
    EXPECT_EQ(ToCard(handle, select, &answer), ZR_SW_SUCCESS);
    EXPECT_EQ(answer, data);

    EXPECT_EQ(c.node->Model().Received(),
              (std::vector<Bytes>{Block(1, {0x20, 0x00}), Block(2, select),
                                  Block(2, {0x00, 0xC0, 0x00, 0x00, 20})}));
    // The first output report of the select: ID 0, the block, zero padding.
    const std::vector<Bytes> outputs = c.node->OutputReports();
    ASSERT_EQ(outputs.size(), 5u);  // 1 for the reset, 2 for the select, 2 for GET RESPONSE
    EXPECT_EQ(outputs[1], (Bytes{0x00, 0x02, 0x00, 0x07, 0x00, 0xA4, 0x04, 0x00}));
    EXPECT_EQ(outputs[2], (Bytes{0x00, 0x02, 0x3F, 0x00, 0x00, 0x00, 0x00, 0x00}));
    EXPECT_EQ(c.node->PendingInputReports(), 0u) << "a report of the answer was left unread";
    EXPECT_EQ(c.node->ReadsThatWaited(), 0u) << "a read before the answer was there";
    EXPECT_EQ(CT_close(handle), 0);
    EXPECT_FALSE(IsOpenDescriptor(handle));
  });
  EXPECT_TRUE(stranger.OutputReports().empty());
}

// Devices with other report sizes carry the same answers, whether their last
// report comes padded by the device or cut short (the backend pads it).
TEST_F(HidrawServedTest, DevicesWithOtherReportSizes) {
  const struct {
    const char* what;
    std::uint16_t input, output;
    bool shortReports;
  } cases[] = {{"64-byte reports", 64, 64, false},
               {"64-byte reports, sent short", 64, 64, true},
               {"8-byte reports, sent short", 8, 8, true},
               {"33 in, 17 out", 33, 17, false}};
  unsigned node = 0;
  std::vector<FakeHidrawNode*> devices;
  for (const auto& c : cases) {
    devices.push_back(&AddServedDevice(node++, kVendor, kPidKr450M, c.input, c.output));
    devices.back()->SendShortReports(c.shortReports);
  }
  if (!Mount()) GTEST_SKIP() << Reason();

  const Bytes command = {0x80, 0xCA, 0x9F, 0x7F, 0x00};
  Bytes data(200);
  for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<std::uint8_t>(i * 7 + 1);
  for (std::size_t i = 0; i < std::size(cases); ++i) WithinTimeLimit([&] {
    SCOPED_TRACE(cases[i].what);
    FakeHidrawNode& device = *devices[i];
    device.Model().AddCardCommandWithGetResponse(command, data, 0x9000);
    const std::string name = "KR450M" + std::to_string(i + 1);
    const ReaderHandle handle = CT_open(name.c_str());
    ASSERT_NE(handle, 0);
    Bytes answer;
    EXPECT_EQ(ToCard(handle, command, &answer), ZR_SW_SUCCESS);
    EXPECT_EQ(answer, data);
    for (const Bytes& report : device.OutputReports()) {
      EXPECT_EQ(report.size(), cases[i].output);
    }
    EXPECT_EQ(device.PendingInputReports(), 0u);
    EXPECT_EQ(device.ReadsThatWaited(), 0u);
    EXPECT_EQ(CT_close(handle), 0);
  });
}

// A device that numbers its reports, with one output report: the blocks go
// out under its report ID and a whole session works through the exports.
// Devices whose blocks have no one report to go in (several output reports,
// or none) fail the exchange at once with nothing sent.
TEST_F(HidrawServedTest, DevicesThatNumberTheirReports) {
  FakeHidrawNode& one = AddServedDevice(0, kVendor, kPidKr450, 8, 8, 0x05);
  Bytes twoOutputs = VendorDescriptor(8, 8, 0x05);
  twoOutputs.insert(twoOutputs.end() - 1, {0x85, 0x06, 0x95, 0x07, 0x09, 0x01, 0x91, 0x02});
  FakeHidrawNode& two = AddServedDevice(1, kVendor, kPidKr450, 8, 8, 0x05, twoOutputs);
  FakeHidrawNode& none = AddServedDevice(2, kVendor, kPidKr450, 8, 0, 0x05);
  if (!Mount()) GTEST_SKIP() << Reason();

  const Bytes atr = {0x3B, 0x8F, 0x80, 0x01, 0x80};
  const Bytes select = {0x00, 0xA4, 0x04, 0x00, 0x02, 0x3F, 0x00};
  Bytes data(20);
  for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<std::uint8_t>(0x60 + i);
  one.Model().SetAnswerToReset(atr);
  one.Model().AddCardCommandWithGetResponse(select, data, 0x9000);
  WithinTimeLimit([&] {
    const ReaderHandle handle = CT_open("KR4501");
    ASSERT_NE(handle, 0);
    std::uint8_t resp[255];
    std::uint8_t respLen = sizeof resp;
    EXPECT_EQ(ICC_reset(handle, &respLen, resp), ZR_SW_SUCCESS);
    EXPECT_EQ(Bytes(resp, resp + respLen), atr);
    Bytes answer;
    EXPECT_EQ(ToCard(handle, select, &answer), ZR_SW_SUCCESS);
    EXPECT_EQ(answer, data);
    EXPECT_EQ(CT_close(handle), 0);
  });
  EXPECT_EQ(one.Model().Received(),
            (std::vector<Bytes>{Block(1, {0x20, 0x00}), Block(2, select),
                                Block(2, {0x00, 0xC0, 0x00, 0x00, 20})}));
  const std::vector<Bytes> outputs = one.OutputReports();
  ASSERT_EQ(outputs.size(), 5u);
  EXPECT_EQ(outputs[0], (Bytes{0x05, 0x01, 0x00, 0x02, 0x20, 0x00, 0x00, 0x00}));
  for (const Bytes& report : outputs) EXPECT_EQ(report[0], 0x05);
  EXPECT_EQ(one.PendingInputReports(), 0u);

  for (int index : {2, 3}) {
    SCOPED_TRACE(index == 2 ? "two output reports" : "no output report");
    const std::string name = "KR450" + std::to_string(index);
    WithinTimeLimit([&] {
      const ReaderHandle handle = CT_open(name.c_str());
      ASSERT_NE(handle, 0);
      std::uint8_t resp[255];
      std::uint8_t respLen = sizeof resp;
      EXPECT_EQ(ICC_reset(handle, &respLen, resp), ZR_NO_ANSWER);
      EXPECT_EQ(CT_close(handle), 0);
    });
  }
  EXPECT_TRUE(two.OutputReports().empty());
  EXPECT_TRUE(none.OutputReports().empty());
}

// A composite device: a boot keyboard and the reader, two nodes of the same
// vendor and product. Both are listed and counted, so the indices are those
// Windows gives; the keyboard refuses the open (never a block sent to it)
// and the reader at index 2 works.
TEST_F(HidrawServedTest, CompositeDeviceWithAKeyboard) {
  FakeHidrawNode& keyboard = AddServedKeyboard(0, kVendor, kPidKr450);
  FakeHidrawNode& reader = AddServedDevice(1, kVendor, kPidKr450);
  if (!Mount()) GTEST_SKIP() << Reason();

  std::int32_t result = -1;
  const std::vector<std::string> paths = Listed("KR450", &result);
  ASSERT_EQ(paths.size(), 2u);
  EXPECT_EQ(Status("KR4501"), ZR_STATUS_PRESENT);
  EXPECT_EQ(CT_open("KR4501"), 0);
  EXPECT_EQ(CT_OpenByPath("KR450", paths[0].c_str()), 0);

  const Bytes command = {0x00, 0xB0, 0x00, 0x00, 0x04};
  reader.Model().AddCardCommand(command, {0x01, 0x02, 0x03, 0x04, 0x90, 0x00});
  WithinTimeLimit([&] {
    const ReaderHandle handle = CT_open("KR4502");
    ASSERT_NE(handle, 0);
    Bytes answer;
    EXPECT_EQ(ToCard(handle, command, &answer), ZR_SW_SUCCESS);
    EXPECT_EQ(answer, (Bytes{0x01, 0x02, 0x03, 0x04}));
    EXPECT_EQ(CT_close(handle), 0);
  });
  EXPECT_TRUE(keyboard.OutputReports().empty()) << "a block went to the keyboard";
}

// The node that the walk listed changes hands while it is being opened: the
// identity and the descriptor are those of the open node, so the open is
// refused (the old device's path never opens the new device).
TEST_F(HidrawServedTest, ANodeThatChangesHandsDuringTheOpen) {
  FakeHidrawNode& node = AddServedDevice(0, kVendor, kPidKr450);
  if (!Mount()) GTEST_SKIP() << Reason();
  std::int32_t result = -1;
  const std::vector<std::string> listed = Listed("KR450", &result);
  ASSERT_EQ(listed.size(), 1u);

  const struct {
    const char* what;
    SysfsHidraw next;
  } cases[] = {
      {"another product", {0, kVendor, kPidTx830, VendorDescriptor(8, 8)}},
      {"a keyboard of the same IDs", {0, kVendor, kPidKr450, BootKeyboardDescriptor()}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    AddToSysfs(sys_, SysfsHidraw{0, kVendor, kPidKr450, VendorDescriptor(8, 8)});
    node.OnOpen([&] { AddToSysfs(sys_, c.next); });
    EXPECT_EQ(CT_OpenByPath("KR450", listed[0].c_str()), 0);
    AddToSysfs(sys_, SysfsHidraw{0, kVendor, kPidKr450, VendorDescriptor(8, 8)});
    EXPECT_EQ(CT_open("KR4501"), 0);
  }
  node.OnOpen(nullptr);
  AddToSysfs(sys_, SysfsHidraw{0, kVendor, kPidKr450, VendorDescriptor(8, 8)});
  const ReaderHandle handle = CT_open("KR4501");
  EXPECT_NE(handle, 0) << "the node opens once it stays put";
  EXPECT_EQ(CT_close(handle), 0);
  EXPECT_TRUE(node.OutputReports().empty());
}

// A node the user may not open (no udev rule grants it): the walk still
// lists and counts it and reports it present, and the open fails with 0.
TEST_F(HidrawServedTest, ANodeTheUserMayNotOpen) {
  FakeHidrawNode& node = AddServedDevice(0, kVendor, kPidTx830);
  node.RefuseOpens(EACCES);
  if (!Mount()) GTEST_SKIP() << Reason();
  std::int32_t result = -1;
  const std::vector<std::string> listed = Listed("TX830", &result);
  EXPECT_EQ(listed, std::vector<std::string>{Dev("hidraw0#vid_1a56&pid_dd04")});
  EXPECT_EQ(Count("TX830"), 1);
  EXPECT_EQ(Status("TX8301"), ZR_STATUS_PRESENT);
  EXPECT_EQ(CT_open("TX8301"), 0);
  EXPECT_EQ(CT_OpenByPath("TX830", listed.empty() ? "" : listed[0].c_str()), 0);
}

// ---- Collections and reports of several lengths ---------------------------------------

// Windows lists one interface per top-level collection, numbered Col01, Col02
// in descriptor order, so a model's count and indices must come out the same
// here: two nodes of two collections each and a plain reader make five
// entries, the plain reader KR4505. The reader collections work through
// their entries; a key press of the keypad beside one of them never becomes
// its answer, and no block goes to the keypad.
TEST_F(HidrawServedTest, OneEntryPerTopLevelCollection) {
  const Bytes readerAndKeypad =
      Join({Collection({{1, 8}}, {{1, 8}}), Collection({{2, 4}}, {}, kKeypadUsage)});
  const Bytes bulkAndReader =
      Join({Collection({{3, 64}}, {}), Collection({{1, 8}}, {{1, 8}})});
  FakeHidrawNode& first = AddServedDevice(0, kVendor, kPidKr450, 8, 8, 1, readerAndKeypad);
  FakeHidrawNode& second = AddServedDevice(1, kVendor, kPidKr450, 8, 8, 1, bulkAndReader);
  FakeHidrawNode& plain = AddServedDevice(2, kVendor, kPidKr450);
  if (!Mount()) GTEST_SKIP() << Reason();

  std::int32_t result = -1;
  const std::vector<std::string> paths = Listed("KR450", &result);
  EXPECT_EQ(paths, (std::vector<std::string>{
                       Dev("hidraw0#vid_1a56&pid_ee01&col01"), Dev("hidraw0#vid_1a56&pid_ee01&col02"),
                       Dev("hidraw1#vid_1a56&pid_ee01&col01"), Dev("hidraw1#vid_1a56&pid_ee01&col02"),
                       Dev("hidraw2#vid_1a56&pid_ee01")}));
  EXPECT_EQ(Count("KR450"), 5);
  EXPECT_EQ(Status("KR4505"), ZR_STATUS_PRESENT);
  EXPECT_EQ(Status("KR4506"), ZR_STATUS_ABSENT);
  EXPECT_EQ(CT_open("KR4502"), 0) << "the keypad";

  const Bytes command = {0x00, 0xB0, 0x00, 0x00, 0x04};
  const Bytes reply = {0x01, 0x02, 0x03, 0x04, 0x90, 0x00};
  const struct {
    const char* what;
    FakeHidrawNode* node;
    std::string typeName;  // CT_open, or CT_OpenByPath of the path
    std::string path;
  } cases[] = {{"first collection of a node, with a key press queued", &first, "KR4501", ""},
               {"second collection of a node, by its path", &second, "KR450", paths[3]},
               {"a node of one collection", &plain, "KR4505", ""}};
  for (const auto& c : cases) WithinTimeLimit([&] {
    SCOPED_TRACE(c.what);
    c.node->Model().AddCardCommand(command, reply);
    const ReaderHandle handle = c.path.empty() ? CT_open(c.typeName.c_str())
                                               : CT_OpenByPath(c.typeName.c_str(), c.path.c_str());
    ASSERT_NE(handle, 0);
    // Reports of the node's other collection: a key press, a bulk report.
    if (c.node == &first) c.node->QueueInputReport({0x02, 0x1E, 0x00, 0x00});
    if (c.node == &second) c.node->QueueInputReport(Bytes(64, 0x03));
    for (int round = 0; round < 2; ++round) {
      Bytes answer;
      EXPECT_EQ(ToCard(handle, command, &answer), ZR_SW_SUCCESS);
      EXPECT_EQ(answer, (Bytes{0x01, 0x02, 0x03, 0x04}));
    }
    EXPECT_EQ(c.node->PendingInputReports(), 0u);
    for (const Bytes& report : c.node->OutputReports()) {
      EXPECT_EQ(report.size(), 8u);
      if (c.node != &plain) {
        EXPECT_EQ(report[0], 0x01) << "not the reader's output report";
      }
    }
    EXPECT_EQ(CT_close(handle), 0);
  });
}

// A numbered device whose input reports have several lengths, in one
// collection or spread over two: every answer is exact, whichever report the
// device answers in, and nothing is left for the next command. Taken at the
// longest report's length, an 8-byte report's padding would be read as the
// answer and the rest of it left queued for the next command.
TEST_F(HidrawServedTest, InputReportsOfSeveralLengths) {
  const Bytes oneCollection = Collection({{1, 8}, {2, 64}}, {{1, 8}});
  const Bytes twoCollections = Join({Collection({{1, 8}}, {{1, 8}}), Collection({{2, 64}}, {})});
  const struct {
    const char* what;
    Bytes descriptor;
    std::uint8_t answerId;
    std::uint16_t answerLength;
    const char* typeName;
  } cases[] = {
      {"one collection, answers in the 8-byte report", oneCollection, 1, 8, "KR4501"},
      {"one collection, answers in the 64-byte report", oneCollection, 2, 64, "KR4502"},
      {"the 64-byte report in a second collection", twoCollections, 1, 8, "KR4503"},
  };
  std::vector<FakeHidrawNode*> devices;
  unsigned node = 0;
  for (const auto& c : cases) {
    devices.push_back(&AddServedDevice(node++, kVendor, kPidKr450, 8, 8, 1, c.descriptor));
    devices.back()->SetAnswerReport(c.answerId, c.answerLength);
  }
  if (!Mount()) GTEST_SKIP() << Reason();

  const Bytes select = {0x00, 0xA4, 0x04, 0x00, 0x02, 0x3F, 0x00};
  Bytes data(18);
  for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<std::uint8_t>(0x30 + i);
  for (std::size_t i = 0; i < std::size(cases); ++i) WithinTimeLimit([&] {
    SCOPED_TRACE(cases[i].what);
    FakeHidrawNode& device = *devices[i];
    Bytes reply = data;
    reply.insert(reply.end(), {0x90, 0x00});
    device.Model().AddCardCommand(select, reply);
    const ReaderHandle handle = CT_open(cases[i].typeName);
    ASSERT_NE(handle, 0);
    for (int round = 0; round < 3; ++round) {
      Bytes answer;
      EXPECT_EQ(ToCard(handle, select, &answer), ZR_SW_SUCCESS) << round;
      EXPECT_EQ(answer, data) << round;
      EXPECT_EQ(device.PendingInputReports(), 0u) << "a report of the answer was left unread";
    }
    EXPECT_EQ(CT_close(handle), 0);
  });
}

// The collections Windows keeps for itself open for neither reading nor
// writing, whether alone on their node or beside a reader; a collection
// whose 4-byte usage names page 0 is no keyboard.
TEST_F(HidrawTest, CollectionsWindowsKeepsAreRefused) {
  const struct {
    const char* what;
    Bytes descriptor;
    const char* path;  // below the dev folder
    bool opens;
  } cases[] = {
      {"keyboard", BootKeyboardDescriptor(), "hidraw0#vid_1a56&pid_ee01", false},
      {"mouse", kMouse, "hidraw1#vid_1a56&pid_ee01", false},
      {"keypad", Collection({{1, 4}}, {}, kKeypadUsage), "hidraw2#vid_1a56&pid_ee01", false},
      {"pointer", Collection({{1, 4}}, {}, {0x05, 0x01, 0x09, 0x01}), "hidraw3#vid_1a56&pid_ee01",
       false},
      {"4-byte usage 6 of page 0", Collection({{1, 8}}, {{1, 8}}, {0x05, 0x01, 0x0B, 0x06, 0, 0, 0}),
       "hidraw4#vid_1a56&pid_ee01", true},
      {"a keypad beside a reader: the keypad",
       Join({Collection({{1, 8}}, {{1, 8}}), Collection({{2, 4}}, {}, kKeypadUsage)}),
       "hidraw5#vid_1a56&pid_ee01&col02", false},
      {"a keypad beside a reader: the reader",
       Join({Collection({{1, 8}}, {{1, 8}}), Collection({{2, 4}}, {}, kKeypadUsage)}),
       "hidraw6#vid_1a56&pid_ee01&col01", true},
      {"a keypad beside a reader: the bare node is its first collection",
       Join({Collection({{1, 8}}, {{1, 8}}), Collection({{2, 4}}, {}, kKeypadUsage)}),
       "hidraw6", true},
  };
  unsigned node = 0;
  for (const auto& c : cases) {
    if (std::string(c.path) != "hidraw6") AddDevice(node++, kVendor, kPidKr450, c.descriptor);
  }
  platform::Platform& os = Backend();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const platform::Handle handle =
        os.CreateFileA(Dev(c.path).c_str(), kReadWrite, 3, platform::kOpenExisting, 0);
    if (c.opens) {
      EXPECT_NE(handle, platform::kInvalidHandle);
      if (handle != platform::kInvalidHandle) {
        EXPECT_TRUE(os.CloseHandle(handle));
      }
    } else {
      EXPECT_EQ(handle, platform::kInvalidHandle);
      EXPECT_EQ(os.GetLastError(), static_cast<std::uint32_t>(EACCES));
    }
  }
  // Listed and counted all the same, as Windows lists them.
  EXPECT_EQ(Count("KR450"), 9);
}

// A path that names a collection the node does not have (any more) is a
// node that changed hands.
TEST_F(HidrawTest, CollectionPartOfAPathMustFitTheNode) {
  AddDevice(0, kVendor, kPidKr450, Join({Collection({{1, 8}}, {{1, 8}}), Collection({{2, 8}}, {})}));
  AddDevice(1, kVendor, kPidKr450);
  platform::Platform& os = Backend();
  for (const char* path : {"hidraw0#vid_1a56&pid_ee01&col03", "hidraw1#vid_1a56&pid_ee01&col01"}) {
    SCOPED_TRACE(path);
    EXPECT_EQ(os.CreateFileA(Dev(path).c_str(), kReadWrite, 3, platform::kOpenExisting, 0),
              platform::kInvalidHandle);
    EXPECT_EQ(os.GetLastError(), static_cast<std::uint32_t>(ENODEV));
  }
  for (const char* path : {"hidraw0#vid_1a56&pid_ee01&col00", "hidraw0#vid_1a56&pid_ee01&col1",
                           "hidraw0#vid_1a56&pid_ee01&COL01", "hidraw0#vid_1a56&pid_ee01&col01x"}) {
    SCOPED_TRACE(path);
    EXPECT_EQ(os.CreateFileA(Dev(path).c_str(), kReadWrite, 3, platform::kOpenExisting, 0),
              platform::kInvalidHandle);
    EXPECT_EQ(os.GetLastError(), static_cast<std::uint32_t>(ENOENT));
  }
}

// In a container handed another device's node under hidrawN's name, sysfs
// still tells of hidrawN: the open compares the device number of the node it
// opened with the one sysfs gives, and refuses another one. Here the node
// is a character device 1:5 put where hidraw0 should be.
TEST_F(HidrawTest, ACharacterDeviceOfAnotherNumberIsRefused) {
  AddDevice(0, kVendor, kPidKr450);
  fs::remove(dev_ / "hidraw0");
  std::error_code error;
  fs::create_symlink("/dev/zero", dev_ / "hidraw0", error);
  struct stat zero {};
  if (error || ::stat("/dev/zero", &zero) != 0 || !S_ISCHR(zero.st_mode)) {
    GTEST_SKIP() << "no character device /dev/zero to plant";
  }
  platform::Platform& os = Backend();
  std::int32_t result = -1;
  const std::vector<std::string> listed = Listed("KR450", &result);
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(os.CreateFileA(listed[0].c_str(), kReadWrite, 3, platform::kOpenExisting, 0),
            platform::kInvalidHandle);
  EXPECT_EQ(os.GetLastError(), static_cast<std::uint32_t>(ENODEV));
  EXPECT_EQ(CT_open("KR4501"), 0);

  // The same node opens where sysfs gives its number.
  const fs::path devFile = sys_ / "class" / "hidraw" / "hidraw0" / "dev";
  std::ofstream(devFile, std::ios::trunc) << major(zero.st_rdev) << ":" << minor(zero.st_rdev)
                                          << "\n";
  const platform::Handle handle =
      os.CreateFileA(listed[0].c_str(), kReadWrite, 3, platform::kOpenExisting, 0);
  EXPECT_NE(handle, platform::kInvalidHandle);
  if (handle != platform::kInvalidHandle) {
    EXPECT_TRUE(os.CloseHandle(handle));
  }
  // Without a readable number there is nothing to hold the node to.
  fs::remove(devFile);
  EXPECT_EQ(os.CreateFileA(listed[0].c_str(), kReadWrite, 3, platform::kOpenExisting, 0),
            platform::kInvalidHandle);
}

}  // namespace
}  // namespace zelvar::test
