// Opening and closing HID devices through the exports: the open modes by
// type name and by path, share modes as the system enforces them, failures of
// the open and of reading the capabilities (every failed open closes what it
// opened), and a refused close.
#include <gtest/gtest.h>

#include <string>

#include "support/hid_world.h"
#include "zelvar_reader.h"

namespace zelvar::test {
namespace {

using sim::HidOpenRecord;
using sim::SimHidDevice;

class HidOpenTest : public HidWorldTest {};

constexpr std::uint32_t kReadWrite = 0xC0000000u;

// Open by type name shares the device for reading only (1), open by path for
// reading and writing (3); both ask read and write access of an existing
// device with synchronous I/O, and the handle is the reader's handle.
TEST_F(HidOpenTest, OpenModes) {
  const std::string path = AddDevice(kPidKr450, 1).Path();
  struct Case {
    const char* name;
    bool byPath;
    std::uint32_t shareMode;
  };
  const Case cases[] = {{"by type name", false, 1u}, {"by path", true, 3u}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const ReaderHandle handle = c.byPath ? CT_OpenByPath("KR450", path.c_str()) : CT_open("KR4501");
    ASSERT_NE(handle, 0);
    const HidOpenRecord& open = world_.Opens().back();
    EXPECT_EQ(open.path, path);
    EXPECT_EQ(open.access, kReadWrite);
    EXPECT_EQ(open.shareMode, c.shareMode);
    EXPECT_EQ(open.creation, 3u);
    EXPECT_EQ(open.flags, 0u);
    EXPECT_TRUE(open.opened);
    EXPECT_EQ(world_.Device(0).OpenHandles(), 1u);
    // The handle names the reader: a command reaches this device.
    EXPECT_EQ(CT_reset(handle), ZR_SW_SUCCESS);
    EXPECT_EQ(world_.Device(0).OutputReports().size(), 1u);
    world_.Device(0).ClearTraffic();
    EXPECT_EQ(CT_close(handle), 0);
    EXPECT_EQ(world_.Device(0).OpenHandles(), 0u);
    EXPECT_EQ(CT_close(handle), ZR_CLOSE_FAILED) << "the reader is gone after its close";
  }
}

// A device opened by type name refuses every later open that asks write
// access until it is closed; two opens by path share it.
TEST_F(HidOpenTest, ShareModesAsTheSystemEnforcesThem) {
  const std::string path = AddDevice(kPidKr450, 1).Path();
  struct Case {
    bool firstByPath;
    bool secondByPath;
    bool secondOpens;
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
    if (!c.secondOpens) {
      EXPECT_EQ(world_.Opens().back().error, sim::kErrorSharingViolation);
    }
    if (second != 0) {
      EXPECT_EQ(CT_close(second), 0);
    }
    EXPECT_EQ(CT_close(first), 0);
    // Once closed, the device opens again.
    const ReaderHandle again = open(c.secondByPath);
    ASSERT_NE(again, 0);
    EXPECT_EQ(CT_close(again), 0);
  }
}

// Every way an open fails: 0, the reader is not registered, and whatever was
// opened is closed again; preparsed data that were handed out are freed.
TEST_F(HidOpenTest, FailedOpensCloseWhatTheyOpened) {
  struct Case {
    const char* name;
    void (*fault)(SimHidDevice&);
    bool handleOpened;
    bool capsAsked;
  };
  const Case cases[] = {
      {"open refused", [](SimHidDevice& d) { d.FailOpen(); }, false, false},
      {"GetPreparsedData fails", [](SimHidDevice& d) { d.FailGetPreparsedData(); }, true, false},
      {"GetCaps fails", [](SimHidDevice& d) { d.FailGetCaps(); }, true, true},
      {"FreePreparsedData fails", [](SimHidDevice& d) { d.FailFreePreparsedData(); }, true, true},
  };
  for (const Case& c : cases) {
    for (bool byPath : {false, true}) {
      SCOPED_TRACE(std::string(c.name) + (byPath ? " (by path)" : " (by name)"));
      sim::SimHidWorld& world = FreshWorld();
      platform_.ClearCalls();
      SimHidDevice& device = world.AddDevice(kVendor, kPidKr450, 1);
      c.fault(device);
      const ReaderHandle handle =
          byPath ? CT_OpenByPath("KR450", device.Path().c_str()) : CT_open("KR4501");
      EXPECT_EQ(handle, 0);
      EXPECT_EQ(platform_.CountCalls("CreateFileA"), 1u);
      EXPECT_EQ(platform_.CountCalls("CloseHandle"), c.handleOpened ? 1u : 0u);
      EXPECT_EQ(platform_.CountCalls("HidP_GetCaps"), c.capsAsked ? 1u : 0u);
      EXPECT_EQ(platform_.CountCalls("HidD_FreePreparsedData"), c.capsAsked ? 1u : 0u);
      EXPECT_EQ(device.OpenHandles(), 0u);
      EXPECT_EQ(platform_.OpenHandleCount(), 0u);
      EXPECT_EQ(world.OutstandingPreparsedData(), 0u);
      EXPECT_EQ(CT_close(handle), ZR_CLOSE_FAILED) << "nothing was registered";
    }
  }
}

// A handle of 0 from the system would name no reader: the open fails and the
// handle is closed again.
TEST_F(HidOpenTest, AHandleOfZeroIsAFailedOpen) {
  for (bool byPath : {false, true}) {
    SCOPED_TRACE(byPath ? "by path" : "by name");
    sim::SimHidWorld& world = FreshWorld();
    SimHidDevice& device = world.AddDevice(kVendor, kPidKr450, 1);
    platform_.ClearCalls();
    platform_.SetNextHandle(0);
    EXPECT_EQ(byPath ? CT_OpenByPath("KR450", device.Path().c_str()) : CT_open("KR4501"), 0);
    EXPECT_EQ(platform_.CountCalls("CloseHandle"), 1u);
    EXPECT_EQ(device.OpenHandles(), 0u);
    EXPECT_EQ(platform_.OpenHandleCount(), 0u);
  }
}

// The path open walks no devices and checks no IDs: any HID device that
// opens and yields its capabilities is accepted, also one no model lists.
// A null path, or one that names no device, opens nothing.
TEST_F(HidOpenTest, OpenByPathTakesAnyHidDevice) {
  const std::string other = AddDevice(0x4444, 2, 0x0C0C).Path();
  const ReaderHandle handle = CT_OpenByPath("TX830", other.c_str());
  ASSERT_NE(handle, 0);
  EXPECT_EQ(platform_.CountCalls("SetupDiGetClassDevsA"), 0u);
  EXPECT_EQ(CT_close(handle), 0);

  EXPECT_EQ(CT_OpenByPath("KR450", nullptr), 0);
  EXPECT_EQ(CT_OpenByPath("KR450", "\\\\?\\hid#vid_1a56&pid_ee01#nothing-here"), 0);
  EXPECT_EQ(platform_.GetLastError(), sim::kErrorFileNotFound);
}

// A close the system refuses answers -1 and keeps the reader registered under
// its handle, so a later close tries again.
TEST_F(HidOpenTest, RefusedCloseKeepsTheReader) {
  AddDevice(kPidKr450, 1);
  const ReaderHandle handle = CT_open("KR4501");
  ASSERT_NE(handle, 0);
  platform_.FailCloseHandle(true);
  EXPECT_EQ(CT_close(handle), ZR_CLOSE_FAILED);
  EXPECT_EQ(CT_reset(handle), ZR_SW_SUCCESS) << "the reader is still registered";
  platform_.FailCloseHandle(false);
  EXPECT_EQ(CT_close(handle), 0);
  EXPECT_EQ(world_.Device(0).OpenHandles(), 0u);
}

}  // namespace
}  // namespace zelvar::test
