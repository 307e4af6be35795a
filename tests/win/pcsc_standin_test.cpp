// ZelvarReader.dll's PC/SC reader against the stand-in winscard.dll
// (pcsc_standin/winscard.cpp) under Wine: the DLL finds winscard.dll at run
// time only while a PC/SC reader needs it and frees it again, calls its
// __stdcall ANSI entry points with the Windows types of this build (32 or 64
// bit), and runs the reader's logic on what they answer. The program sits in a
// folder of its own with the stand-in beside it (found first, as the
// program's folder is searched first; Wine is told to prefer it with
// WINEDLLOVERRIDES=winscard=n), and loads the shipped DLL from the folder
// above. This proves the loading, the calling conventions and the logic, not
// a PC/SC stack.
#include <windows.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "zelvar_reader.h"

namespace {

using Bytes = std::vector<std::uint8_t>;

using CtOpenFn = std::int32_t(__stdcall*)(const char*);
using CtOpenByPathFn = std::int32_t(__stdcall*)(const char*, const char*);
using HandleFn = std::int32_t(__stdcall*)(std::int32_t);
using IccResetFn = std::int32_t(__stdcall*)(std::int32_t, std::uint8_t*, std::uint8_t*);
using IccTsiApiFn = std::int32_t(__stdcall*)(std::int32_t, std::uint32_t, const std::uint8_t*,
                                             std::uint8_t*, std::uint8_t*);
using NameIntFn = std::int32_t(__stdcall*)(const char*, std::int32_t*);
using EnumPathsFn = std::int32_t(__stdcall*)(const char*, char*, std::uint32_t*, std::int32_t*);

const Bytes kAtr = {0x3B, 0x8C, 0x80, 0x01, 0x5A, 0x45, 0x4C, 0x56,
                    0x41, 0x52, 0x5A, 0x57, 0x49, 0x4E, 0x45, 0x14};
const Bytes kSelect = {0x00, 0xA4, 0x04, 0x00, 0x02, 0x3F, 0x00};
const Bytes kFci = {0x6F, 0x0A, 0x84, 0x08, 0xA0, 0x00, 0x00, 0x00, 0x03, 0x00, 0x00, 0x01};

// The result has no trailing separator, so SetUp can cut at the last separator once more to reach
// the parent: C:\t\sub\test.exe gives C:\t\sub here and C:\t there.
std::string ProgramDirectory() {
  char path[MAX_PATH] = {};
  const DWORD n = GetModuleFileNameA(nullptr, path, MAX_PATH);
  std::string dir(path, n);
  const std::size_t slash = dir.find_last_of("\\/");
  return slash == std::string::npos ? std::string(".") : dir.substr(0, slash);
}

// Loads the DLL afresh for each test and holds every test to one rule: winscard.dll is not loaded
// before the body runs, nor after it. A test must therefore close each handle it opened before it
// ends.
class PcscStandInTest : public ::testing::Test {
 protected:
  void SetUp() override {
    SetEnvironmentVariableA("ZELVAR_STANDIN_PCSC", nullptr);
    const std::string dir = ProgramDirectory();
    dll_ = LoadLibraryA((dir.substr(0, dir.find_last_of("\\/")) + "\\ZelvarReader.dll").c_str());
    ASSERT_NE(dll_, nullptr) << "ZelvarReader.dll is not in the folder above the program";
    open_ = Find<CtOpenFn>("CT_open");
    openByPath_ = Find<CtOpenByPathFn>("CT_OpenByPath");
    close_ = Find<HandleFn>("CT_close");
    reset_ = Find<HandleFn>("CT_reset");
    iccReset_ = Find<IccResetFn>("ICC_reset");
    transmit_ = Find<IccTsiApiFn>("ICC_tsi_api");
    status_ = Find<NameIntFn>("GetReaderStatus");
    enumReaders_ = Find<NameIntFn>("EnumReaders");
    enumPaths_ = Find<EnumPathsFn>("CT_EnumDeviceByType");
    ASSERT_FALSE(WinscardLoaded()) << "winscard.dll is loaded before any PC/SC reader is used";
  }
  void TearDown() override {
    // Checked before FreeLibrary, so it shows that closing the readers released winscard.dll, not
    // the unloading of the DLL.
    EXPECT_FALSE(WinscardLoaded()) << "winscard.dll was left loaded";
    SetEnvironmentVariableA("ZELVAR_STANDIN_PCSC", nullptr);
    if (dll_ != nullptr) FreeLibrary(dll_);
  }
  template <typename Fn>
  Fn Find(const char* name) {
    return reinterpret_cast<Fn>(reinterpret_cast<void*>(GetProcAddress(dll_, name)));
  }
  // GetModuleHandleA takes no reference on the module, so asking cannot itself keep winscard.dll
  // loaded.
  static bool WinscardLoaded() { return GetModuleHandleA("winscard.dll") != nullptr; }
  // Returns the status word and replaces the contents of data with the answer bytes, so nothing
  // from an earlier command remains. The length goes in as the buffer's capacity, 255 being the
  // most its one byte can hold, and comes back as the bytes received.
  std::int32_t Send(std::int32_t h, const Bytes& cmd, Bytes* data) {
    std::uint8_t resp[255] = {};
    std::uint8_t len = sizeof resp;
    const std::int32_t r = transmit_(h, static_cast<std::uint32_t>(cmd.size()), cmd.data(), &len, resp);
    data->assign(resp, resp + len);
    return r;
  }

  HMODULE dll_ = nullptr;
  CtOpenFn open_ = nullptr;
  CtOpenByPathFn openByPath_ = nullptr;
  HandleFn close_ = nullptr;
  HandleFn reset_ = nullptr;
  IccResetFn iccReset_ = nullptr;
  IccTsiApiFn transmit_ = nullptr;
  NameIntFn status_ = nullptr;
  NameIntFn enumReaders_ = nullptr;
  EnumPathsFn enumPaths_ = nullptr;
};

TEST_F(PcscStandInTest, ASessionOnTheStandInsCard) {
  std::int32_t count = -7;
  EXPECT_EQ(enumReaders_("PCSC", &count), ZR_OK);
  EXPECT_EQ(count, 2);
  char buf[520];
  // Filling with a nonzero byte makes a missing terminator show up in the string comparisons
  // below.
  std::memset(buf, 0x5A, sizeof buf);
  std::uint32_t bufLen = sizeof buf;
  EXPECT_EQ(enumPaths_("PCSC", buf, &bufLen, &count), ZR_OK);
  EXPECT_STREQ(buf, "Stand-in Reader A 0");
  // The first name has 19 characters and its NUL, so the second starts at offset 20.
  EXPECT_STREQ(buf + 20, "Stand-in Reader B 1");
  // PCSC3 lies past the two listed readers, yet the query succeeds and reports it like the empty
  // PCSC2.
  for (const auto& [name, expected] : {std::make_pair("PCSC1", ZR_STATUS_PRESENT),
                                       std::make_pair("PCSC2", ZR_STATUS_ABSENT),
                                       std::make_pair("PCSC3", ZR_STATUS_ABSENT)}) {
    std::int32_t status = -7;
    EXPECT_EQ(status_(name, &status), ZR_OK) << name;
    EXPECT_EQ(status, expected) << name;
  }
  // Listing and status queries must release winscard.dll themselves, as no handle is open yet.
  EXPECT_FALSE(WinscardLoaded());

  const std::int32_t h = open_("PCSC1");
  ASSERT_NE(h, 0);
  // The stand-in beside this program serves it, not the system's winscard.dll.
  const HMODULE winscard = GetModuleHandleA("winscard.dll");
  ASSERT_NE(winscard, nullptr);
  char path[MAX_PATH] = {};
  GetModuleFileNameA(winscard, path, MAX_PATH);
  // Compared without regard to case, as Windows paths are.
  EXPECT_EQ(lstrcmpiA(std::string(path).substr(0, std::string(path).find_last_of("\\/")).c_str(),
                      ProgramDirectory().c_str()),
            0)
      << path;
  EXPECT_EQ(open_("PCSC1"), 0);  // held exclusively

  std::uint8_t atr[64] = {};
  std::uint8_t atrLen = sizeof atr;
  EXPECT_EQ(iccReset_(h, &atrLen, atr), 0x9000);
  EXPECT_EQ(Bytes(atr, atr + atrLen), kAtr);
  EXPECT_EQ(reset_(h), 0x9000);
  Bytes data;
  EXPECT_EQ(Send(h, kSelect, &data), 0x9000);  // 61 0C, then GET RESPONSE
  EXPECT_EQ(data, kFci);
  EXPECT_EQ(Send(h, {0x00, 0xB0, 0x00, 0x00, 0x04}, &data), 0x6D00);
  EXPECT_TRUE(data.empty());
  EXPECT_EQ(close_(h), 0);
  EXPECT_FALSE(WinscardLoaded());

  EXPECT_EQ(open_("PCSC2"), 0);  // no card
  // Opening reader A again also shows that the close above gave up the exclusive connection, which
  // would otherwise be refused as a sharing violation.
  const std::int32_t byName = openByPath_("PCSC", "Stand-in Reader A 0");
  ASSERT_NE(byName, 0);
  EXPECT_EQ(close_(byName), 0);
}

TEST_F(PcscStandInTest, NoServiceAndNoReaders) {
  SetEnvironmentVariableA("ZELVAR_STANDIN_PCSC", "noservice");
  EXPECT_EQ(open_("PCSC1"), 0);
  std::int32_t status = -7;
  EXPECT_EQ(status_("PCSC1", &status), ZR_OK);
  EXPECT_EQ(status, ZR_STATUS_UNKNOWN);
  std::int32_t count = -7;
  EXPECT_EQ(enumReaders_("PCSC", &count), ZR_E_DISCOVERY);
  EXPECT_FALSE(WinscardLoaded());

  // An empty reader list is a successful result with count 0 and status absent, unlike the missing
  // service above, which gives a discovery error and status unknown.
  SetEnvironmentVariableA("ZELVAR_STANDIN_PCSC", "noreaders");
  EXPECT_EQ(enumReaders_("PCSC", &count), ZR_OK);
  EXPECT_EQ(count, 0);
  EXPECT_EQ(status_("PCSC1", &status), ZR_OK);
  EXPECT_EQ(status, ZR_STATUS_ABSENT);
  EXPECT_EQ(open_("PCSC1"), 0);
}

TEST_F(PcscStandInTest, APulledCardFailsTheCommand) {
  SetEnvironmentVariableA("ZELVAR_STANDIN_PCSC", "removed");
  const std::int32_t h = open_("PCSC1");
  ASSERT_NE(h, 0);
  Bytes data;
  EXPECT_EQ(Send(h, {0x00, 0xB0, 0x00, 0x00, 0x04}, &data), 0x6D00);  // then the card goes
  // SELECT would succeed with the card in place, so this failure can only come from the removal.
  EXPECT_EQ(Send(h, kSelect, &data), ZR_NO_ANSWER);
  EXPECT_TRUE(data.empty());
  EXPECT_EQ(close_(h), 0);
}

// Repeats open and close to catch a reference to winscard.dll left behind by any cycle; the
// assertions stop at the first one that fails.
TEST_F(PcscStandInTest, EveryCloseGivesWinscardBack) {
  for (int cycle = 0; cycle < 200; ++cycle) {
    const std::int32_t h = open_("PCSC1");
    ASSERT_NE(h, 0) << "cycle " << cycle;
    ASSERT_TRUE(WinscardLoaded());
    ASSERT_EQ(close_(h), 0) << "cycle " << cycle;
    ASSERT_FALSE(WinscardLoaded()) << "cycle " << cycle;
  }
}

}  // namespace
