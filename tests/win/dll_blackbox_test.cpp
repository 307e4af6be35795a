// ZelvarReader.dll as an application meets it: loaded with LoadLibraryA, the
// exports found by their plain names with GetProcAddress and called through
// __stdcall function pointers. Every call runs inside a probe that compares the
// stack pointer before and after it, so an export whose calling convention is
// not the declared one (a callee that leaves its arguments on the stack, or
// pops too many) fails the test. Under Wine the HID reader meets Wine's own HID
// library and SetupAPI, the token reader meets a system without its driver,
// and the software card reads real files.
#include <windows.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <type_traits>
#include <vector>

#include "zelvar_reader.h"

namespace {

// ---- Calling through the exports, with the stack pointer checked -----------

#if defined(__i386__)
#define ZR_READ_STACK_POINTER(v) __asm__ volatile("movl %%esp, %0" : "=r"(v) : : "memory")
#elif defined(__x86_64__)
#define ZR_READ_STACK_POINTER(v) __asm__ volatile("movq %%rsp, %0" : "=r"(v) : : "memory")
#else
#error "the stack probe knows x86 and x86-64 only"
#endif

// The stack pointer's change across the last probed call (0 when the callee
// kept the convention).
std::intptr_t g_stackShift = 0;

// Calls fn(args...) and records how far the stack pointer moved across the call.
// Kept out of line, with a frame pointer, so the probe function itself stays
// sound when a callee leaves the stack displaced.
template <typename Fn, typename... Args>
__attribute__((noinline)) auto Probe(Fn fn, Args... args) -> decltype(fn(args...)) {
  std::uintptr_t before = 0;
  std::uintptr_t after = 0;
  if constexpr (std::is_void_v<decltype(fn(args...))>) {
    ZR_READ_STACK_POINTER(before);
    fn(args...);
    ZR_READ_STACK_POINTER(after);
    g_stackShift = static_cast<std::intptr_t>(after - before);
  } else {
    ZR_READ_STACK_POINTER(before);
    auto result = fn(args...);
    ZR_READ_STACK_POINTER(after);
    g_stackShift = static_cast<std::intptr_t>(after - before);
    return result;
  }
}

// The exports' types, with the Windows API calling convention spelled out.
using CtOpenFn = std::int32_t(__stdcall*)(const char*);
using CtOpenByPathFn = std::int32_t(__stdcall*)(const char*, const char*);
using HandleFn = std::int32_t(__stdcall*)(std::int32_t);
using IccResetFn = std::int32_t(__stdcall*)(std::int32_t, std::uint8_t*, std::uint8_t*);
using IccTsiApiFn = std::int32_t(__stdcall*)(std::int32_t, std::uint32_t, const std::uint8_t*,
                                             std::uint8_t*, std::uint8_t*);
using NameIntFn = std::int32_t(__stdcall*)(const char*, std::int32_t*);
using EnumPathsFn = std::int32_t(__stdcall*)(const char*, char*, std::uint32_t*, std::int32_t*);
using DesFn = void(__stdcall*)(std::uint8_t*, const std::uint8_t*, const std::uint8_t*);

// The directory of this program, where ZelvarReader.dll sits beside it.
std::string ProgramDirectory() {
  char path[MAX_PATH] = {};
  const DWORD n = GetModuleFileNameA(nullptr, path, MAX_PATH);
  std::string dir(path, n);
  const std::size_t slash = dir.find_last_of("\\/");
  return slash == std::string::npos ? std::string(".") : dir.substr(0, slash);
}

std::string DllPath() { return ProgramDirectory() + "\\ZelvarReader.dll"; }

template <typename Fn>
Fn Entry(HMODULE dll, const char* name) {
  return reinterpret_cast<Fn>(reinterpret_cast<std::uintptr_t>(GetProcAddress(dll, name)));
}

// The loaded DLL and its eleven exports; each call goes through the probe and
// fails the running test if the stack pointer moved.
class Dll {
 public:
  Dll() : module_(LoadLibraryA(DllPath().c_str())) {
    if (module_ == nullptr) return;
    open_ = Entry<CtOpenFn>(module_, "CT_open");
    openByPath_ = Entry<CtOpenByPathFn>(module_, "CT_OpenByPath");
    close_ = Entry<HandleFn>(module_, "CT_close");
    reset_ = Entry<HandleFn>(module_, "CT_reset");
    iccReset_ = Entry<IccResetFn>(module_, "ICC_reset");
    tsiApi_ = Entry<IccTsiApiFn>(module_, "ICC_tsi_api");
    status_ = Entry<NameIntFn>(module_, "GetReaderStatus");
    enum_ = Entry<NameIntFn>(module_, "EnumReaders");
    paths_ = Entry<EnumPathsFn>(module_, "CT_EnumDeviceByType");
    encrypt_ = Entry<DesFn>(module_, "DesEncrypt");
    decrypt_ = Entry<DesFn>(module_, "DesDecrypt");
  }
  ~Dll() { Unload(); }
  Dll(const Dll&) = delete;
  Dll& operator=(const Dll&) = delete;

  HMODULE Module() const { return module_; }
  // Drops this reference to the DLL; the exports must not be called afterwards.
  void Unload() {
    if (module_ != nullptr) FreeLibrary(module_);
    module_ = nullptr;
  }
  bool Complete() const {
    return open_ && openByPath_ && close_ && reset_ && iccReset_ && tsiApi_ && status_ && enum_ &&
           paths_ && encrypt_ && decrypt_;
  }

  std::int32_t CT_open(const char* name) { return Checked("CT_open", Probe(open_, name)); }
  std::int32_t CT_OpenByPath(const char* name, const char* path) {
    return Checked("CT_OpenByPath", Probe(openByPath_, name, path));
  }
  std::int32_t CT_close(std::int32_t h) { return Checked("CT_close", Probe(close_, h)); }
  std::int32_t CT_reset(std::int32_t h) { return Checked("CT_reset", Probe(reset_, h)); }
  std::int32_t ICC_reset(std::int32_t h, std::uint8_t* len, std::uint8_t* resp) {
    return Checked("ICC_reset", Probe(iccReset_, h, len, resp));
  }
  std::int32_t ICC_tsi_api(std::int32_t h, std::uint32_t len, const std::uint8_t* cmd,
                           std::uint8_t* respLen, std::uint8_t* resp) {
    return Checked("ICC_tsi_api", Probe(tsiApi_, h, len, cmd, respLen, resp));
  }
  std::int32_t GetReaderStatus(const char* name, std::int32_t* status) {
    return Checked("GetReaderStatus", Probe(status_, name, status));
  }
  std::int32_t EnumReaders(const char* name, std::int32_t* count) {
    return Checked("EnumReaders", Probe(enum_, name, count));
  }
  std::int32_t CT_EnumDeviceByType(const char* name, char* buf, std::uint32_t* len,
                                   std::int32_t* count) {
    return Checked("CT_EnumDeviceByType", Probe(paths_, name, buf, len, count));
  }
  void DesEncrypt(std::uint8_t* out, const std::uint8_t* in, const std::uint8_t* key) {
    Probe(encrypt_, out, in, key);
    Checked("DesEncrypt", 0);
  }
  void DesDecrypt(std::uint8_t* out, const std::uint8_t* in, const std::uint8_t* key) {
    Probe(decrypt_, out, in, key);
    Checked("DesDecrypt", 0);
  }

 private:
  static std::int32_t Checked(const char* name, std::int32_t result) {
    EXPECT_EQ(g_stackShift, 0) << name << " moved the stack pointer";
    return result;
  }

  HMODULE module_;
  CtOpenFn open_ = nullptr;
  CtOpenByPathFn openByPath_ = nullptr;
  HandleFn close_ = nullptr;
  HandleFn reset_ = nullptr;
  IccResetFn iccReset_ = nullptr;
  IccTsiApiFn tsiApi_ = nullptr;
  NameIntFn status_ = nullptr;
  NameIntFn enum_ = nullptr;
  EnumPathsFn paths_ = nullptr;
  DesFn encrypt_ = nullptr;
  DesFn decrypt_ = nullptr;
};

class DllTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(dll_.Complete()) << "cannot load " << DllPath(); }
  Dll dll_;
};

// ---- The DLL itself -----------------------------------------------------------

constexpr const char* kExportNames[] = {
    "CT_open",     "CT_OpenByPath",   "CT_close",    "CT_reset",
    "ICC_reset",   "ICC_tsi_api",     "GetReaderStatus", "EnumReaders",
    "CT_EnumDeviceByType", "DesEncrypt", "DesDecrypt"};

TEST_F(DllTest, ExportsAreFoundByPlainNamesOnly) {
  for (const char* name : kExportNames) {
    EXPECT_NE(GetProcAddress(dll_.Module(), name), nullptr) << name;
    // Neither the decorated nor the underscored form of the stdcall name.
    EXPECT_EQ(GetProcAddress(dll_.Module(), (std::string("_") + name).c_str()), nullptr) << name;
  }
  for (const char* decorated : {"CT_open@4", "_CT_open@4", "ICC_tsi_api@20", "DesEncrypt@12"}) {
    EXPECT_EQ(GetProcAddress(dll_.Module(), decorated), nullptr) << decorated;
  }
}

#if defined(__i386__)
// A callee with the C convention leaves its 8 bytes of arguments on the stack,
// so calling it through a __stdcall pointer must show up in the probe.
extern "C" __attribute__((cdecl, noinline)) std::int32_t LeavesItsArguments(std::int32_t a,
                                                                            std::int32_t b) {
  return a + b;
}

TEST(StackProbe, SeesACalleeOfTheWrongConvention) {
  // Read through a volatile, so the compiler cannot see which function it calls.
  volatile std::uintptr_t address = reinterpret_cast<std::uintptr_t>(&LeavesItsArguments);
  const auto asStdcall = reinterpret_cast<std::int32_t(__stdcall*)(std::int32_t, std::int32_t)>(
      static_cast<std::uintptr_t>(address));
  EXPECT_EQ(Probe(asStdcall, 40, 2), 42);
  EXPECT_EQ(g_stackShift, -8);
}
#endif

TEST(DllResources, CarriesVersionInformation) {
  const std::string path = DllPath();
  DWORD ignored = 0;
  const DWORD size = GetFileVersionInfoSizeA(path.c_str(), &ignored);
  ASSERT_GT(size, 0u);
  std::vector<char> info(size);
  ASSERT_TRUE(GetFileVersionInfoA(path.c_str(), 0, size, info.data()));
  VS_FIXEDFILEINFO* fixed = nullptr;
  UINT fixedSize = 0;
  ASSERT_TRUE(VerQueryValueA(info.data(), "\\", reinterpret_cast<void**>(&fixed), &fixedSize));
  ASSERT_NE(fixed, nullptr);
  EXPECT_EQ(fixed->dwSignature, 0xFEEF04BDu);
  EXPECT_EQ(fixed->dwFileVersionMS, 0x00010000u);  // 1.0
  EXPECT_EQ(fixed->dwFileType, static_cast<DWORD>(VFT_DLL));
  char* name = nullptr;
  UINT nameSize = 0;
  ASSERT_TRUE(VerQueryValueA(info.data(), "\\StringFileInfo\\040904B0\\OriginalFilename",
                             reinterpret_cast<void**>(&name), &nameSize));
  EXPECT_STREQ(name, "ZelvarReader.dll");
}

// ---- Registry codes -----------------------------------------------------------

TEST_F(DllTest, UnknownHandlesAnswerTheirCodesAndTouchNothing) {
  for (std::int32_t handle : {0, 1, -1, 4711, 0x7FFFFFFF}) {
    SCOPED_TRACE(handle);
    EXPECT_EQ(dll_.CT_close(handle), ZR_CLOSE_FAILED);
    EXPECT_EQ(dll_.CT_reset(handle), ZR_SW_MISSING_ARGUMENT);
    std::uint8_t respLen = 16;
    std::uint8_t resp[16];
    std::memset(resp, 0xA5, sizeof resp);
    EXPECT_EQ(dll_.ICC_reset(handle, &respLen, resp), ZR_SW_MISSING_ARGUMENT);
    EXPECT_EQ(respLen, 16u);
    const std::uint8_t cmd[5] = {0x00, 0xA4, 0x04, 0x00, 0x00};
    EXPECT_EQ(dll_.ICC_tsi_api(handle, sizeof cmd, cmd, &respLen, resp), ZR_SW_MISSING_ARGUMENT);
    EXPECT_EQ(respLen, 16u);
    for (std::uint8_t b : resp) EXPECT_EQ(b, 0xA5);
  }
}

TEST_F(DllTest, MissingArgumentsAnswerTenOrFifty) {
  std::int32_t value = -5;
  std::uint32_t size = 1000;
  char buf[16] = {};
  EXPECT_EQ(dll_.GetReaderStatus(nullptr, &value), ZR_E_ARGUMENT);
  EXPECT_EQ(dll_.GetReaderStatus("KR4501", nullptr), ZR_E_ARGUMENT);
  EXPECT_EQ(dll_.GetReaderStatus("", &value), ZR_E_ARGUMENT);
  EXPECT_EQ(dll_.EnumReaders(nullptr, &value), ZR_E_ARGUMENT);
  EXPECT_EQ(dll_.EnumReaders("KR4501", nullptr), ZR_E_ARGUMENT);
  EXPECT_EQ(dll_.EnumReaders("", &value), ZR_E_ARGUMENT);
  EXPECT_EQ(value, -5);
  EXPECT_EQ(dll_.CT_EnumDeviceByType(nullptr, buf, &size, &value), ZR_E_LIST_ARGUMENT);
  EXPECT_EQ(dll_.CT_EnumDeviceByType("KR4501", buf, nullptr, &value), ZR_E_LIST_ARGUMENT);
  EXPECT_EQ(dll_.CT_EnumDeviceByType("KR4501", buf, &size, nullptr), ZR_E_LIST_ARGUMENT);
  EXPECT_EQ(dll_.CT_EnumDeviceByType("", buf, &size, &value), ZR_E_LIST_ARGUMENT);
  EXPECT_EQ(value, -5);
  EXPECT_EQ(size, 1000u);
  EXPECT_EQ(dll_.CT_open(nullptr), 0);
  EXPECT_EQ(dll_.CT_open(""), 0);
  EXPECT_EQ(dll_.CT_OpenByPath(nullptr, "1"), 0);
  EXPECT_EQ(dll_.CT_OpenByPath("PALIMOR", nullptr), 0);
}

// ---- HID readers with Wine's HID library and SetupAPI -------------------------

TEST_F(DllTest, HidModelsFindNoDevice) {
  for (const char* name : {"KR4501", "KR450M", "MZR1", "TX8302", "DORVANIK1"}) {
    SCOPED_TRACE(name);
    std::int32_t count = -1;
    EXPECT_EQ(dll_.EnumReaders(name, &count), ZR_OK);
    EXPECT_EQ(count, 0);
    std::int32_t status = -1;
    EXPECT_EQ(dll_.GetReaderStatus(name, &status), ZR_OK);
    EXPECT_EQ(status, ZR_STATUS_ABSENT);
    char buf[8];
    std::memset(buf, 'x', sizeof buf);
    std::uint32_t size = sizeof buf;
    count = -1;
    EXPECT_EQ(dll_.CT_EnumDeviceByType(name, buf, &size, &count), ZR_OK);
    EXPECT_EQ(count, 0);
    EXPECT_EQ(size, sizeof buf);
    EXPECT_EQ(buf[0], 'x');
    EXPECT_EQ(dll_.CT_open(name), 0);
  }
  // A device path that names no present device does not open either.
  EXPECT_EQ(dll_.CT_OpenByPath("KR4501", "\\\\?\\hid#vid_1a56&pid_ee01#0#{4d1e55b2-f16f-11cf-88cb-001111000030}"), 0);
}

TEST_F(DllTest, AFileThatIsNoHidDeviceDoesNotOpenAndIsClosedAgain) {
  char dir[MAX_PATH] = {};
  ASSERT_NE(GetTempPathA(MAX_PATH, dir), 0u);
  char file[MAX_PATH] = {};
  ASSERT_NE(GetTempFileNameA(dir, "zlv", 0, file), 0u);
  // The file opens, but Wine's HID library finds no preparsed data for it.
  EXPECT_EQ(dll_.CT_OpenByPath("KR4501", file), 0);
  // A handle left open (it shares no delete access) would keep the file.
  EXPECT_TRUE(DeleteFileA(file)) << GetLastError();
}

// ---- The token driver, not installed -----------------------------------------

TEST_F(DllTest, TokenDriverAbsent) {
  EXPECT_EQ(dll_.CT_open("QHV1"), 0);
  EXPECT_EQ(dll_.CT_open("QHV2"), 0);
  EXPECT_EQ(dll_.CT_OpenByPath("QHV1", "3"), 0);
  std::int32_t value = -1;
  EXPECT_EQ(dll_.EnumReaders("QHV1", &value), ZR_NO_ANSWER);
  EXPECT_EQ(value, -1);
  EXPECT_EQ(dll_.GetReaderStatus("QHV1", &value), ZR_OK);
  EXPECT_EQ(value, ZR_STATUS_UNKNOWN);
}

// Wine's own winscard.dll has no service behind it (its context calls are
// stubs): PC/SC is unavailable, which the PC/SC reader says at once, and the
// DLL gives winscard.dll back after each use.
TEST_F(DllTest, PcscUnavailableOnWinesOwnWinscard) {
  ASSERT_EQ(GetModuleHandleA("winscard.dll"), nullptr);
  EXPECT_EQ(dll_.CT_open("PCSC1"), 0);
  EXPECT_EQ(dll_.CT_OpenByPath("PCSC", "Any Reader 0"), 0);
  std::int32_t value = -1;
  EXPECT_EQ(dll_.GetReaderStatus("PCSC1", &value), ZR_OK);
  EXPECT_EQ(value, ZR_STATUS_UNKNOWN);
  value = -1;
  EXPECT_EQ(dll_.EnumReaders("PCSC", &value), ZR_E_DISCOVERY);
  EXPECT_EQ(value, -1);
  EXPECT_EQ(GetModuleHandleA("winscard.dll"), nullptr);
}

// ---- The software card, with real files --------------------------------------

constexpr std::size_t kCardFileSize = 10656;

// A card file: a 2-byte big-endian length, the answer to reset, padding.
std::string CardFile(std::size_t atrLength, std::size_t fileSize = kCardFileSize) {
  std::string data(fileSize, '\0');
  if (fileSize >= 2) {
    data[0] = static_cast<char>(atrLength >> 8);
    data[1] = static_cast<char>(atrLength & 0xFF);
  }
  for (std::size_t i = 0; i < atrLength && 2 + i < fileSize; ++i) {
    data[2 + i] = static_cast<char>(0x3B + i);
  }
  return data;
}

// Runs each test in a fresh, empty current directory, where the card files go.
class SoftCardTest : public DllTest {
 protected:
  void SetUp() override {
    DllTest::SetUp();
    char temp[MAX_PATH] = {};
    ASSERT_NE(GetTempPathA(MAX_PATH, temp), 0u);
    ASSERT_NE(GetCurrentDirectoryA(MAX_PATH, previous_), 0u);
    dir_ = std::string(temp) + "zelvar-card-" + std::to_string(GetCurrentProcessId());
    CreateDirectoryA(dir_.c_str(), nullptr);
    ASSERT_TRUE(SetCurrentDirectoryA(dir_.c_str()));
  }
  void TearDown() override {
    for (const std::string& name : written_) DeleteFileA(name.c_str());
    SetCurrentDirectoryA(previous_);
    RemoveDirectoryA(dir_.c_str());
  }
  // The presence status that GetReaderStatus reports for `name`.
  std::int32_t StatusOf(const char* name) {
    std::int32_t status = -1;
    EXPECT_EQ(dll_.GetReaderStatus(name, &status), ZR_OK) << name;
    return status;
  }
  void Write(const std::string& name, const std::string& content) {
    std::FILE* f = std::fopen(name.c_str(), "wb");
    ASSERT_NE(f, nullptr);
    ASSERT_EQ(std::fwrite(content.data(), 1, content.size(), f), content.size());
    std::fclose(f);
    written_.push_back(name);
  }

  char previous_[MAX_PATH] = {};
  std::string dir_;
  std::vector<std::string> written_;
};

TEST_F(SoftCardTest, CardFileOpensResetsAndCloses) {
  Write("Quendaris1", CardFile(4));
  EXPECT_EQ(StatusOf("PALIMOR1"), ZR_STATUS_PRESENT);
  const std::int32_t h = dll_.CT_open("PALIMOR1");
  ASSERT_EQ(h, 101);
  std::uint8_t respLen = 32;
  std::uint8_t resp[32] = {};
  EXPECT_EQ(dll_.ICC_reset(h, &respLen, resp), ZR_SW_SUCCESS);
  ASSERT_EQ(respLen, 4u);
  const std::uint8_t atr[4] = {0x3B, 0x3C, 0x3D, 0x3E};
  EXPECT_EQ(std::memcmp(resp, atr, 4), 0);
  EXPECT_EQ(dll_.CT_reset(h), ZR_SW_SUCCESS);
  // No commands: nothing is touched.
  const std::uint8_t cmd[4] = {0x00, 0x84, 0x00, 0x00};
  std::uint8_t before[32];
  std::memcpy(before, resp, sizeof resp);
  EXPECT_EQ(dll_.ICC_tsi_api(h, sizeof cmd, cmd, &respLen, resp), ZR_NO_ANSWER);
  EXPECT_EQ(respLen, 4u);
  EXPECT_EQ(std::memcmp(before, resp, sizeof resp), 0);
  std::int32_t count = -1;
  EXPECT_EQ(dll_.EnumReaders("PALIMOR1", &count), ZR_NO_ANSWER);
  EXPECT_EQ(count, -1);
  EXPECT_EQ(dll_.CT_close(h), ZR_OK);
  EXPECT_EQ(dll_.CT_close(h), ZR_CLOSE_FAILED);
}

TEST_F(SoftCardTest, MissingCardFileOpensWithoutCard) {
  EXPECT_EQ(StatusOf("PALIMOR2"), ZR_STATUS_ABSENT);
  const std::int32_t h = dll_.CT_open("PALIMOR2");
  ASSERT_EQ(h, 102);
  std::uint8_t respLen = 32;
  std::uint8_t resp[32] = {};
  EXPECT_EQ(dll_.ICC_reset(h, &respLen, resp), ZR_SW_NO_CARD_FILE);
  EXPECT_EQ(respLen, 32u);
  EXPECT_EQ(dll_.CT_close(h), ZR_OK);
  // The key alone is too short a name to open.
  EXPECT_EQ(dll_.CT_open("PALIMOR"), 0);
}

TEST_F(SoftCardTest, InvalidCardFilesDoNotOpen) {
  struct Case {
    const char* what;
    std::string content;
  };
  const Case cases[] = {
      {"one byte short", CardFile(4, kCardFileSize - 1)},
      {"one byte long", CardFile(4, kCardFileSize + 1)},
      {"empty answer to reset", CardFile(0)},
      {"answer to reset of 101 bytes", CardFile(101)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Write("Quendaris3", c.content);
    EXPECT_EQ(dll_.CT_open("PALIMOR3"), 0);
    EXPECT_EQ(StatusOf("PALIMOR3"), ZR_STATUS_PRESENT);  // presence asks nothing of the content
  }
}

TEST_F(SoftCardTest, AnswerToResetMustFitTheCallersBuffer) {
  Write("Quendaris7", CardFile(100));
  const std::int32_t h = dll_.CT_OpenByPath("PALIMOR", "7");
  ASSERT_EQ(h, 107);
  std::uint8_t resp[100];
  std::memset(resp, 0xEE, sizeof resp);
  std::uint8_t respLen = 99;
  EXPECT_EQ(dll_.ICC_reset(h, &respLen, resp), ZR_SW_NO_ANSWER_TO_RESET);
  EXPECT_EQ(respLen, 99u);
  EXPECT_EQ(resp[0], 0xEE);
  respLen = 100;
  EXPECT_EQ(dll_.ICC_reset(h, &respLen, resp), ZR_SW_SUCCESS);
  EXPECT_EQ(respLen, 100u);
  EXPECT_EQ(resp[0], 0x3B);
  EXPECT_EQ(resp[99], static_cast<std::uint8_t>(0x3B + 99));
  // The file is read afresh on every reset: once removed, no answer comes.
  ASSERT_TRUE(DeleteFileA("Quendaris7"));
  respLen = 100;
  EXPECT_EQ(dll_.ICC_reset(h, &respLen, resp), ZR_SW_NO_ANSWER_TO_RESET);
  EXPECT_EQ(dll_.CT_close(h), ZR_OK);
}

TEST_F(SoftCardTest, SameCardOpenedTwiceSharesItsHandle) {
  Write("Quendaris5", CardFile(2));
  const std::int32_t first = dll_.CT_open("PALIMOR5");
  const std::int32_t second = dll_.CT_open("PALIMOR5");
  EXPECT_EQ(first, 105);
  EXPECT_EQ(second, 105);
  EXPECT_EQ(dll_.CT_close(105), ZR_OK);
  EXPECT_EQ(dll_.CT_reset(105), ZR_SW_SUCCESS);  // the later reader answers now
  EXPECT_EQ(dll_.CT_close(105), ZR_OK);
  EXPECT_EQ(dll_.CT_close(105), ZR_CLOSE_FAILED);
}

TEST_F(SoftCardTest, UnloadingTheDllForgetsItsOpenReaders) {
  Write("Quendaris4", CardFile(3));
  ASSERT_EQ(dll_.CT_open("PALIMOR4"), 104);
  ASSERT_EQ(dll_.CT_open("PALIMOR6"), 106);
  dll_.Unload();
  ASSERT_EQ(GetModuleHandleA(DllPath().c_str()), nullptr);
  // Loaded again, the library starts with an empty registry.
  Dll again;
  ASSERT_TRUE(again.Complete());
  EXPECT_EQ(again.CT_close(104), ZR_CLOSE_FAILED);
  EXPECT_EQ(again.CT_close(106), ZR_CLOSE_FAILED);
}

// ---- DES ----------------------------------------------------------------------

struct DesVector {
  std::uint8_t key[8];
  std::uint8_t plain[8];
  std::uint8_t cipher[8];
};

// The FIPS 46-3 examples and known answers of NIST SP 800-17.
constexpr DesVector kDesVectors[] = {
    {{0x01, 0x23, 0x45, 0x67, 0x89, 0xAB, 0xCD, 0xEF},
     {0x4E, 0x6F, 0x77, 0x20, 0x69, 0x73, 0x20, 0x74},
     {0x3F, 0xA4, 0x0E, 0x8A, 0x98, 0x4D, 0x48, 0x15}},
    {{0x13, 0x34, 0x57, 0x79, 0x9B, 0xBC, 0xDF, 0xF1},
     {0x01, 0x23, 0x45, 0x67, 0x89, 0xAB, 0xCD, 0xEF},
     {0x85, 0xE8, 0x13, 0x54, 0x0F, 0x0A, 0xB4, 0x05}},
    {{0x01, 0x01, 0x01, 0x01, 0x01, 0x01, 0x01, 0x01},
     {0x80, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00},
     {0x95, 0xF8, 0xA5, 0xE5, 0xDD, 0x31, 0xD9, 0x00}},
    {{0x80, 0x01, 0x01, 0x01, 0x01, 0x01, 0x01, 0x01},
     {0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00},
     {0x95, 0xA8, 0xD7, 0x28, 0x13, 0xDA, 0xA9, 0x4D}},
    {{0x7C, 0xA1, 0x10, 0x45, 0x4A, 0x1A, 0x6E, 0x57},
     {0x01, 0xA1, 0xD6, 0xD0, 0x39, 0x77, 0x67, 0x42},
     {0x69, 0x0F, 0x5B, 0x0D, 0x9A, 0x26, 0x93, 0x9B}},
};

TEST_F(DllTest, DesKnownAnswersBothWays) {
  for (const DesVector& v : kDesVectors) {
    std::uint8_t out[8] = {};
    dll_.DesEncrypt(out, v.plain, v.key);
    EXPECT_EQ(std::memcmp(out, v.cipher, 8), 0);
    std::uint8_t back[8] = {};
    dll_.DesDecrypt(back, v.cipher, v.key);
    EXPECT_EQ(std::memcmp(back, v.plain, 8), 0);
  }
}

TEST_F(DllTest, DesInPlaceAndParityBitsIgnored) {
  const DesVector& v = kDesVectors[0];
  std::uint8_t block[8];
  std::memcpy(block, v.plain, 8);
  dll_.DesEncrypt(block, block, v.key);
  EXPECT_EQ(std::memcmp(block, v.cipher, 8), 0);
  // The same key with every parity bit flipped.
  std::uint8_t key[8];
  for (int i = 0; i < 8; ++i) key[i] = static_cast<std::uint8_t>(v.key[i] ^ 0x01);
  dll_.DesDecrypt(key, v.cipher, key);  // output over the key, computed under the old key
  EXPECT_EQ(std::memcmp(key, v.plain, 8), 0);
}

}  // namespace
