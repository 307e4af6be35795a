// ZelvarReader.dll loaded and unloaded as plug-in hosts, scripting languages
// and test runners do it: thousands of times in one process, a software-card
// reader opened, reset and closed in every cycle. Whatever a load allocates
// must be given back at unload, or a long-lived host runs out of it: the
// process's handle count and the lowest free TLS slot are the same after the
// cycles as before them, and every cycle works, to the last. A host finds the
// DLL either by its full path or by its bare name through the DLL search path
// (the program's own directory first); both must give the same module.
#include <windows.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>

#include "zelvar_reader.h"

namespace {

constexpr int kCycles = 5000;

using CtOpenFn = std::int32_t(__stdcall*)(const char*);
using HandleFn = std::int32_t(__stdcall*)(std::int32_t);
using IccResetFn = std::int32_t(__stdcall*)(std::int32_t, std::uint8_t*, std::uint8_t*);

template <typename Fn>
Fn Entry(HMODULE dll, const char* name) {
  return reinterpret_cast<Fn>(reinterpret_cast<std::uintptr_t>(GetProcAddress(dll, name)));
}

std::string ModulePath(HMODULE module) {
  char path[MAX_PATH] = {};
  const DWORD n = GetModuleFileNameA(module, path, MAX_PATH);
  return std::string(path, n);
}

// The DLL beside this program, by full path.
std::string DllPath() {
  const std::string self = ModulePath(nullptr);
  return self.substr(0, self.find_last_of("\\/") + 1) + "ZelvarReader.dll";
}

bool SamePath(const std::string& a, const std::string& b) {
  return a.size() == b.size() && _stricmp(a.c_str(), b.c_str()) == 0;
}

// The process's open handles, counted one by one: GetProcessHandleCount
// answers 0 under Wine. Handle values are multiples of 4 from 4 and new ones
// take the lowest free value, so a leak shows within the first 16383.
DWORD HandleCount() {
  DWORD count = 0;
  for (std::uintptr_t value = 4; value < 65536; value += 4) {
    DWORD flags = 0;
    if (GetHandleInformation(reinterpret_cast<HANDLE>(value), &flags)) ++count;
  }
  return count;
}

// The lowest TLS slot free at the moment.
DWORD LowestFreeTlsSlot() {
  const DWORD slot = TlsAlloc();
  EXPECT_NE(slot, TLS_OUT_OF_INDEXES);
  TlsFree(slot);
  return slot;
}

// The card file the cycles open: card 1 of the software card ("PALIMOR1",
// handle 101), the 2-byte big-endian length of its answer to reset, the answer,
// and padding to the one valid size. It is written into a fresh current
// directory, where the reader looks for it.
constexpr std::uint8_t kAnswerToReset[] = {0x3B, 0x02, 0x14, 0x50};
constexpr std::size_t kCardFileSize = 10656;

class LoadCycles : public ::testing::Test {
 protected:
  void SetUp() override {
    // The host keeps SETUPAPI, which the DLL imports, loaded, as most hosts
    // do; each cycle then costs about a millisecond under Wine, not four. The
    // DLL itself still goes in and out in every cycle.
    setupApi_ = LoadLibraryA("setupapi.dll");
    ASSERT_NE(setupApi_, nullptr);
    char temp[MAX_PATH] = {};
    ASSERT_NE(GetTempPathA(MAX_PATH, temp), 0u);
    ASSERT_NE(GetCurrentDirectoryA(MAX_PATH, previous_), 0u);
    dir_ = std::string(temp) + "zelvar-cycles-" + std::to_string(GetCurrentProcessId());
    CreateDirectoryA(dir_.c_str(), nullptr);
    ASSERT_TRUE(SetCurrentDirectoryA(dir_.c_str()));
    std::string card(kCardFileSize, '\0');
    card[1] = static_cast<char>(sizeof kAnswerToReset);
    std::memcpy(&card[2], kAnswerToReset, sizeof kAnswerToReset);
    std::FILE* f = std::fopen("Quendaris1", "wb");
    ASSERT_NE(f, nullptr);
    ASSERT_EQ(std::fwrite(card.data(), 1, card.size(), f), card.size());
    std::fclose(f);
  }
  void TearDown() override {
    DeleteFileA("Quendaris1");
    SetCurrentDirectoryA(previous_);
    RemoveDirectoryA(dir_.c_str());
    if (setupApi_ != nullptr) FreeLibrary(setupApi_);
  }

  // One cycle: load the DLL by `name`, open the card reader, reset the card,
  // close, unload. Answers what went wrong, or an empty string.
  static std::string Cycle(const std::string& name) {
    HMODULE dll = LoadLibraryA(name.c_str());
    if (dll == nullptr) return "LoadLibraryA failed with error " + std::to_string(GetLastError());
    std::string fault;
    const auto open = Entry<CtOpenFn>(dll, "CT_open");
    const auto close = Entry<HandleFn>(dll, "CT_close");
    const auto iccReset = Entry<IccResetFn>(dll, "ICC_reset");
    std::uint8_t resp[32] = {};
    std::uint8_t respLen = sizeof resp;
    if (!SamePath(ModulePath(dll), DllPath())) {
      fault = "loaded " + ModulePath(dll);
    } else if (open == nullptr || close == nullptr || iccReset == nullptr) {
      fault = "an export is missing";
    } else if (open("PALIMOR1") != 101) {
      fault = "CT_open did not answer 101";
    } else if (iccReset(101, &respLen, resp) != ZR_SW_SUCCESS || respLen != sizeof kAnswerToReset ||
               std::memcmp(resp, kAnswerToReset, sizeof kAnswerToReset) != 0) {
      fault = "ICC_reset did not give the answer to reset";
    } else if (close(101) != ZR_OK || close(101) != ZR_CLOSE_FAILED) {
      fault = "CT_close did not close exactly once";
    }
    if (!FreeLibrary(dll)) return "FreeLibrary failed with error " + std::to_string(GetLastError());
    // Gone from the process, so the next load starts it afresh.
    if (fault.empty() && GetModuleHandleA(DllPath().c_str()) != nullptr) fault = "still loaded";
    return fault;
  }

  // `cycles` cycles by `name`: each must work, and they must leave the
  // handle count and the lowest free TLS slot as they found them.
  static void RunCycles(const std::string& name, int cycles) {
    // What the first loads leave for good (Wine's own caches) is not the DLL's.
    for (int i = 0; i < 3; ++i) ASSERT_EQ(Cycle(name), "") << "warm-up cycle " << i;

    // Both gauges move when something is left behind.
    const DWORD handles = HandleCount();
    const HANDLE event = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    ASSERT_NE(event, nullptr);
    EXPECT_EQ(HandleCount(), handles + 1);
    CloseHandle(event);
    const DWORD slot = LowestFreeTlsSlot();
    const DWORD held = TlsAlloc();
    EXPECT_NE(LowestFreeTlsSlot(), slot);
    TlsFree(held);

    for (int i = 0; i < cycles; ++i) {
      const std::string fault = Cycle(name);
      ASSERT_EQ(fault, "") << "cycle " << i << " of " << cycles << " by " << name;
    }
    EXPECT_EQ(HandleCount(), handles) << "handles left behind by " << cycles << " cycles";
    EXPECT_EQ(LowestFreeTlsSlot(), slot) << "TLS slots left behind by " << cycles << " cycles";
  }

  HMODULE setupApi_ = nullptr;
  char previous_[MAX_PATH] = {};
  std::string dir_;
};

TEST_F(LoadCycles, FiveThousandByFullPathGiveBackEverythingAndAllWork) {
  RunCycles(DllPath(), kCycles);
}

// The bare name, found through the search path, loads the same file and
// behaves the same, cycle after cycle.
TEST_F(LoadCycles, ByBareNameTheSameAsByFullPath) { RunCycles("ZelvarReader.dll", 500); }

// Loaded both ways at once, the two names give one module: one reader
// registry, and a reference counted across both.
TEST(HostPaths, BothNamesGiveOneModule) {
  HMODULE byPath = LoadLibraryA(DllPath().c_str());
  ASSERT_NE(byPath, nullptr);
  HMODULE byName = LoadLibraryA("ZelvarReader.dll");
  ASSERT_NE(byName, nullptr);
  EXPECT_EQ(byName, byPath);
  EXPECT_TRUE(SamePath(ModulePath(byName), DllPath())) << ModulePath(byName);

  // A reader opened through one name is the reader closed through the other.
  const auto open = Entry<CtOpenFn>(byPath, "CT_open");
  const auto close = Entry<HandleFn>(byName, "CT_close");
  ASSERT_NE(open, nullptr);
  ASSERT_NE(close, nullptr);
  ASSERT_EQ(open("PALIMOR2"), 102);  // opens without a card file
  EXPECT_TRUE(FreeLibrary(byPath));
  ASSERT_EQ(GetModuleHandleA(DllPath().c_str()), byName) << "unloaded while still referenced";
  EXPECT_EQ(close(102), ZR_OK);
  EXPECT_EQ(close(102), ZR_CLOSE_FAILED);
  EXPECT_TRUE(FreeLibrary(byName));
  EXPECT_EQ(GetModuleHandleA(DllPath().c_str()), nullptr);
}

}  // namespace
