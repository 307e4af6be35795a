// HID device discovery through the exports: counting, presence, listing, the
// index digit of the type name, the list size rule, and the failures of the
// library load and of the SetupAPI walk.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "support/device_queries.h"
#include "support/hid_world.h"
#include "zelvar_reader.h"

namespace zelvar::test {
namespace {

using sim::SimHidWorld;

std::int32_t Count(const char* typeName, std::int32_t* count) {
  *count = -7;
  return EnumReaders(typeName, count);
}

class HidDiscoveryTest : public HidWorldTest {};

// Every model counts, reports and lists exactly its own devices, in discovery
// order: other vendors, other products and paths with capital VID_/PID_ never
// match, and KR450M and MZR see the same devices.
TEST_F(HidDiscoveryTest, EachModelSeesOnlyItsOwnDevices) {
  const std::string kr1 = AddDevice(kPidKr450, 1).Path();
  AddDevice(kPidTx830, 2);
  AddDevice(kPidKr450, 3, 0x1234);                     // another vendor
  world_.AddDevice(kVendor, kPidKr450, 4, /*capitals=*/true);  // VID_1A56&PID_EE01
  const std::string m1 = AddDevice(kPidKr450M, 5).Path();
  const std::string kr2 = AddDevice(kPidKr450, 6).Path();
  const std::string tx = world_.Device(1).Path();
  const std::string dv = AddDevice(kPidDorvanik, 7).Path();
  AddDevice(0xEE03, 8);  // a product of the vendor that no model serves

  struct Case {
    const char* typeName;
    std::vector<std::string> paths;
  };
  const Case cases[] = {
      {"KR4501", {kr1, kr2}}, {"KR450M", {m1}},  {"MZR1", {m1}},
      {"TX8301", {tx}},       {"DORVANIK1", {dv}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.typeName);
    std::int32_t count = 0;
    EXPECT_EQ(Count(c.typeName, &count), 0);
    EXPECT_EQ(count, static_cast<std::int32_t>(c.paths.size()));
    std::int32_t result = -1;
    EXPECT_EQ(Listed(c.typeName, &result), c.paths);
    EXPECT_EQ(result, 0);
    EXPECT_EQ(Status(c.typeName), ZR_STATUS_PRESENT);
  }
}

// With none of a model's devices present (an empty world, or only devices
// of others): count 0, status 200, list 0 with the size and the buffer
// untouched even when the buffer is null, and no open.
TEST_F(HidDiscoveryTest, NoDeviceOfTheModel) {
  for (bool othersPresent : {false, true}) {
    SCOPED_TRACE(othersPresent ? "others present" : "empty world");
    if (othersPresent) {
      AddDevice(kPidTx830, 1);
      AddDevice(kPidKr450, 2, 0x0B0B);
    }
    std::int32_t count = 0;
    EXPECT_EQ(Count("KR4501", &count), 0);
    EXPECT_EQ(count, 0);
    EXPECT_EQ(Status("KR4501"), ZR_STATUS_ABSENT);
    for (bool nullBuffer : {false, true}) {
      char buf[8];
      std::memset(buf, 0x5A, sizeof buf);
      std::uint32_t size = 3;
      count = -7;
      EXPECT_EQ(CT_EnumDeviceByType("KR4501", nullBuffer ? nullptr : buf, &size, &count), 0);
      EXPECT_EQ(count, 0);
      EXPECT_EQ(size, 3u);
      for (char b : buf) EXPECT_EQ(b, 0x5A);
    }
    EXPECT_EQ(CT_open("KR4501"), 0);
  }
  EXPECT_EQ(platform_.CountCalls("CreateFileA"), 0u);
}

// Only the last character of the type name counts: a digit d from 1 to 9
// picks the d-th device, anything else the first.
TEST_F(HidDiscoveryTest, LastCharacterPicksTheDevice) {
  const std::string a = AddDevice(kPidKr450, 1).Path();
  const std::string m1 = AddDevice(kPidKr450M, 2).Path();
  const std::string b = AddDevice(kPidKr450, 3).Path();
  const std::string m2 = AddDevice(kPidKr450M, 4).Path();

  struct Case {
    const char* typeName;
    std::string picked;  // empty: no present device at that index
  };
  const Case cases[] = {
      {"KR450", a},   {"KR4500", a},  {"KR4501", a},  {"KR4502", b},   {"KR4503", ""},
      {"KR45012", b}, {"KR45010", a}, {"KR4509", ""}, {"KR450M", m1},  {"KR450M2", m2},
      {"MZR", m1},    {"MZR2", m2},   {"MZR3", ""},   {"KR450x", a},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.typeName);
    EXPECT_EQ(Status(c.typeName), c.picked.empty() ? ZR_STATUS_ABSENT : ZR_STATUS_PRESENT);
    const std::size_t opensBefore = world_.Opens().size();
    const ReaderHandle handle = CT_open(c.typeName);
    if (c.picked.empty()) {
      EXPECT_EQ(handle, 0);
      EXPECT_EQ(world_.Opens().size(), opensBefore);
      continue;
    }
    ASSERT_NE(handle, 0);
    ASSERT_EQ(world_.Opens().size(), opensBefore + 1);
    EXPECT_EQ(world_.Opens().back().path, c.picked);
    EXPECT_EQ(CT_close(handle), 0);
  }
}

// The list asks for 260 bytes a path, or what the paths really take when
// they are longer; it fills the buffer back to back and touches nothing after
// the last terminator nor the size.
TEST_F(HidDiscoveryTest, ListSizeRuleAndLayout) {
  struct Case {
    const char* name;
    std::vector<std::size_t> lengths;
    bool nullBuffer;
    std::uint32_t size;
    std::int32_t result;
    std::uint32_t sizeAfter;
  };
  const Case cases[] = {
      {"519 of 520", {40, 50}, false, 519, ZR_SW_BUFFER_TOO_SMALL, 520},
      {"exactly 520", {40, 50}, false, 520, 0, 520},
      {"more than enough", {40, 50}, false, 4000, 0, 4000},
      {"null buffer, large size", {40, 50}, true, 100000, ZR_SW_BUFFER_TOO_SMALL, 520},
      {"size 0", {40}, false, 0, ZR_SW_BUFFER_TOO_SMALL, 260},
      {"259 for one", {40}, false, 259, ZR_SW_BUFFER_TOO_SMALL, 260},
      {"path of 259 fits in 260", {259}, false, 260, 0, 260},
      {"path of 260 needs 261", {260}, false, 260, ZR_SW_BUFFER_TOO_SMALL, 261},
      {"path of 260 in 261", {260}, false, 261, 0, 261},
      {"long paths need their real size", {600, 40, 300}, false, 780, ZR_SW_BUFFER_TOO_SMALL,
       943},
      {"long paths in their real size", {600, 40, 300}, false, 943, 0, 943},
  };
  const std::string match = "vid_1a56&pid_ee01";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    sim::SimHidWorld& world = FreshWorld();
    std::vector<std::string> paths;
    for (std::size_t i = 0; i < c.lengths.size(); ++i) {
      paths.push_back(PathOfLength(match + "#" + std::to_string(i), c.lengths[i]));
      world.AddDevice(paths.back());
      world.AddDevice(kVendor, kPidTx830, static_cast<std::uint32_t>(i));  // not listed
    }
    std::vector<char> buf(5000, '\x5A');
    std::uint32_t size = c.size;
    std::int32_t count = -7;
    EXPECT_EQ(CT_EnumDeviceByType("KR4501", c.nullBuffer ? nullptr : buf.data(), &size, &count),
              c.result);
    EXPECT_EQ(count, static_cast<std::int32_t>(paths.size()));
    EXPECT_EQ(size, c.sizeAfter);
    std::string expected;
    if (c.result == 0) {
      for (const std::string& p : paths) expected += p + '\0';
    }
    EXPECT_EQ(std::string(buf.data(), expected.size()), expected);
    for (std::size_t i = expected.size(); i < buf.size(); ++i) {
      ASSERT_EQ(buf[i], '\x5A') << "byte " << i << " was written";
    }
    EXPECT_EQ(world.OpenSets(), 0u);
  }
}

// The two paths of 40 and 50 characters land in bytes 0-40 and 41-91.
TEST_F(HidDiscoveryTest, ListLayoutOfFortyAndFifty) {
  const std::string p40 = PathOfLength("vid_1a56&pid_ee01", 40);
  const std::string p50 = PathOfLength("vid_1a56&pid_ee01", 50);
  world_.AddDevice(p40);
  world_.AddDevice(p50);
  char buf[600];
  std::memset(buf, 0x33, sizeof buf);
  std::uint32_t size = 520;
  std::int32_t count = 0;
  ASSERT_EQ(CT_EnumDeviceByType("KR450", buf, &size, &count), 0);
  EXPECT_EQ(count, 2);
  EXPECT_EQ(size, 520u);
  EXPECT_EQ(std::memcmp(buf, p40.c_str(), 41), 0);
  EXPECT_EQ(buf[40], '\0');
  EXPECT_EQ(std::memcmp(buf + 41, p50.c_str(), 51), 0);
  EXPECT_EQ(buf[91], '\0');
  EXPECT_EQ(buf[92], 0x33);
}

// Paths of 1000 characters or more do not fit the lookup buffer of Open and
// of the status query: the status is "cannot tell" and nothing is opened.
// The walk and the list take paths of any length.
TEST_F(HidDiscoveryTest, PathsTooLongForTheLookupBuffer) {
  struct Case {
    std::size_t length;
    std::int32_t status;
    bool opens;
  };
  const Case cases[] = {{999, ZR_STATUS_PRESENT, true},
                        {1000, ZR_STATUS_UNKNOWN, false},
                        {20000, ZR_STATUS_UNKNOWN, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.length);
    sim::SimHidWorld& world = FreshWorld();
    const std::string path = PathOfLength("vid_1a56&pid_ee01", c.length);
    world.AddDevice(path);
    EXPECT_EQ(Status("KR4501"), c.status);
    const ReaderHandle handle = CT_open("KR4501");
    EXPECT_EQ(handle != 0, c.opens);
    if (handle != 0) {
      EXPECT_EQ(CT_close(handle), 0);
    }
    std::int32_t result = -1;
    EXPECT_EQ(Listed("KR4501", &result), std::vector<std::string>{path});
    EXPECT_EQ(result, 0);
    EXPECT_EQ(world.OpenSets(), 0u);
    EXPECT_EQ(world.OutstandingPreparsedData(), 0u);
  }
}

// The walk, step by step, with the argument values the system expects.
TEST_F(HidDiscoveryTest, WalkCallsInOrder) {
  const std::string path = AddDevice(kPidKr450, 1).Path();
  AddDevice(kPidTx830, 2);
  std::int32_t count = 0;
  ASSERT_EQ(Count("KR4501", &count), 0);
  ASSERT_EQ(count, 1);
  const std::string need = std::to_string(4 + path.size() + 1);
  const std::string need2 = std::to_string(4 + world_.Device(1).Path().size() + 1);
  const std::vector<std::string> expected = {
      "LoadLibraryA Hid.dll",
      "GetProcAddress HidD_GetHidGuid",
      "GetProcAddress HidD_GetAttributes",
      "GetProcAddress HidD_GetPreparsedData",
      "GetProcAddress HidP_GetCaps",
      "GetProcAddress HidD_FreePreparsedData",
      "HidD_GetHidGuid",
      "SetupDiGetClassDevsA 18",
      "SetupDiEnumDeviceInterfaces 0",
      "SetupDiGetDeviceInterfaceDetailA 0",
      "SetupDiGetDeviceInterfaceDetailA " + need,
      "SetupDiEnumDeviceInterfaces 1",
      "SetupDiGetDeviceInterfaceDetailA 0",
      "SetupDiGetDeviceInterfaceDetailA " + need2,
      "SetupDiEnumDeviceInterfaces 2",
      "SetupDiDestroyDeviceInfoList",
  };
  EXPECT_EQ(platform_.Calls(), expected);
  // Each request walks afresh in a new reader object, loading the library
  // for itself.
  ASSERT_EQ(Count("KR4501", &count), 0);
  EXPECT_EQ(platform_.CountCalls("LoadLibraryA"), 2u);
  EXPECT_EQ(platform_.CountCalls("SetupDiGetClassDevsA"), 2u);
}

// The end of the list is told by a failing enumeration whose last error is
// ERROR_NO_MORE_ITEMS; a stale ERROR_NO_MORE_ITEMS that an earlier call left
// behind does not end a walk whose enumeration succeeds.
TEST_F(HidDiscoveryTest, StaleNoMoreItemsDoesNotEndTheWalk) {
  for (std::uint32_t i = 1; i <= 3; ++i) AddDevice(kPidKr450, i);
  world_.SizeQueryErrorAt(0, 259);
  std::int32_t count = 0;
  EXPECT_EQ(Count("KR4501", &count), 0);
  EXPECT_EQ(count, 3);
}

// Failures of the library load (10, 20 inside) and of the walk all come out
// as 60 from counting and listing, status 500 from the status query and 0
// from the open; the path open needs only the library.
TEST_F(HidDiscoveryTest, LibraryAndWalkFailures) {
  struct Case {
    const char* name;
    std::function<void(SimHidWorld&)> fault;
    bool libraryFails;
  };
  const auto missing = [](const char* entry) {
    return [entry](SimHidWorld& w) { w.RemoveEntryPoint(entry); };
  };
  const std::vector<Case> cases = {
      {"no Hid.dll", [](SimHidWorld& w) { w.SetLibraryPresent(false); }, true},
      {"no HidD_GetHidGuid", missing("HidD_GetHidGuid"), true},
      {"no HidD_GetAttributes", missing("HidD_GetAttributes"), true},
      {"no HidD_GetPreparsedData", missing("HidD_GetPreparsedData"), true},
      {"no HidP_GetCaps", missing("HidP_GetCaps"), true},
      {"no HidD_FreePreparsedData", missing("HidD_FreePreparsedData"), true},
      {"class devices fail", [](SimHidWorld& w) { w.FailClassDevs(); }, false},
      {"enumeration fails at 0", [](SimHidWorld& w) { w.FailEnumAt(0, sim::kErrorInvalidData); },
       false},
      {"enumeration fails at 2",
       [](SimHidWorld& w) { w.FailEnumAt(2, sim::kErrorInvalidUserBuffer); }, false},
      {"detail fails at 0", [](SimHidWorld& w) { w.FailDetailAt(0); }, false},
      {"detail fails at 1", [](SimHidWorld& w) { w.FailDetailAt(1); }, false},
      {"detail block too large to allocate",
       [](SimHidWorld& w) { w.ReportDetailSizeAt(1, 0x7FFFFFF0u); }, false},
      {"detail size reported too small", [](SimHidWorld& w) { w.ReportDetailSizeAt(0, 3); },
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SimHidWorld& world = FreshWorld();
    const std::string path = world.AddDevice(kVendor, kPidKr450, 1).Path();
    world.AddDevice(kVendor, kPidKr450, 2);
    c.fault(world);

    std::int32_t count = -7;
    EXPECT_EQ(EnumReaders("KR4501", &count), ZR_E_DISCOVERY);
    EXPECT_EQ(count, -7);
    EXPECT_EQ(Status("KR4501"), ZR_STATUS_UNKNOWN);
    char buf[1000];
    std::memset(buf, 0x5A, sizeof buf);
    std::uint32_t size = sizeof buf;
    count = -7;
    EXPECT_EQ(CT_EnumDeviceByType("KR4501", buf, &size, &count), ZR_E_DISCOVERY);
    EXPECT_EQ(count, -7);
    EXPECT_EQ(size, sizeof buf);
    for (char b : buf) ASSERT_EQ(b, 0x5A);
    EXPECT_EQ(CT_open("KR4501"), 0);
    EXPECT_EQ(platform_.CountCalls("CreateFileA"), 0u);

    const ReaderHandle byPath = CT_OpenByPath("KR450", path.c_str());
    EXPECT_EQ(byPath != 0, !c.libraryFails);
    if (byPath != 0) {
      EXPECT_EQ(CT_close(byPath), 0);
    }
    if (c.libraryFails) {
      EXPECT_EQ(world.LibraryReferences(), 0) << "a failed load must release the library";
      EXPECT_EQ(platform_.CountCalls("SetupDiGetClassDevsA"), 0u);
    }
    EXPECT_EQ(world.OpenSets(), 0u);
    EXPECT_EQ(world.WrongEntryCalls(), 0u);
    platform_.ClearCalls();
  }
}

}  // namespace
}  // namespace zelvar::test
