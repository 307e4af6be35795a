// The Win32 backend against the real system (under Wine in the test stage):
// each seam operation reaches its Windows call with the arguments and records
// converted both ways.
#include <windows.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>

#include "platform/platform.h"

namespace zelvar::platform {
namespace {

// {4D1E55B2-F16F-11CF-88CB-001111000030}, the HID interface class.
constexpr Guid kHidClass = {0x4D1E55B2u, 0xF16Fu, 0x11CFu, {0x88, 0xCB, 0x00, 0x11, 0x11, 0x00, 0x00, 0x30}};

// Each test gets a temporary file of its own. Setup and cleanup use Windows calls directly and not
// sys_, so a broken backend operation shows up in the test that checks it and not in the fixture.
class Win32PlatformTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char dir[MAX_PATH] = {};
    ASSERT_NE(GetTempPathA(MAX_PATH, dir), 0u);
    char file[MAX_PATH] = {};
    // With 0 as its number argument GetTempFileNameA picks a unique name and also creates the
    // empty file, which is why the tests can open path_ with kOpenExisting. A fatal failure here
    // keeps the test body from running.
    ASSERT_NE(GetTempFileNameA(dir, "zlv", 0, file), 0u);
    path_ = file;
  }
  void TearDown() override { DeleteFileA(path_.c_str()); }

  // Opened in binary mode, so offsets in the file equal offsets in content. A failed ASSERT leaves
  // just this helper, not the calling test.
  void WriteFileContent(const std::string& content) {
    std::FILE* f = std::fopen(path_.c_str(), "wb");
    ASSERT_NE(f, nullptr);
    ASSERT_EQ(std::fwrite(content.data(), 1, content.size(), f), content.size());
    std::fclose(f);
  }

  Platform& sys_ = Native();
  std::string path_;
};

TEST_F(Win32PlatformTest, FileHandlesReadWriteAndClose) {
  const Handle h = sys_.CreateFileA(path_.c_str(), kGenericRead | kGenericWrite, kFileShareRead,
                                    kOpenExisting, kFileAttributeNormal);
  ASSERT_NE(h, kInvalidHandle);
  EXPECT_NE(h, 0);
  std::uint32_t written = 0;
  ASSERT_TRUE(sys_.WriteFile(h, "\x01\x02\x03\x04\x05", 5, &written));
  EXPECT_EQ(written, 5u);
  // The file pointer is moved by Windows itself, not through sys_, which also shows that the
  // backend's handle value is a real Windows handle. Position 1 of 5 bytes leaves 4 to read.
  ASSERT_EQ(SetFilePointer(reinterpret_cast<HANDLE>(static_cast<INT_PTR>(h)), 1, nullptr, FILE_BEGIN), 1u);
  std::uint8_t buffer[8] = {};
  // Starts at 99 so that the count must really be written. The read asks for 8 bytes with 4 left,
  // and a short read is still a success.
  std::uint32_t read = 99;
  ASSERT_TRUE(sys_.ReadFile(h, buffer, sizeof buffer, &read));
  EXPECT_EQ(read, 4u);
  EXPECT_EQ(std::memcmp(buffer, "\x02\x03\x04\x05", 4), 0);
  // A read without a count argument still works (the backend supplies one).
  EXPECT_TRUE(sys_.ReadFile(h, buffer, 1, nullptr));
  EXPECT_TRUE(sys_.CloseHandle(h));
  // The second close has to fail, and the last error is read straight after it, because a later
  // Windows call could replace it.
  EXPECT_FALSE(sys_.CloseHandle(h));
  EXPECT_EQ(sys_.GetLastError(), static_cast<std::uint32_t>(ERROR_INVALID_HANDLE));
}

TEST_F(Win32PlatformTest, FailedOpenGivesInvalidHandleAndLastError) {
  const std::string missing = path_ + ".missing";
  EXPECT_EQ(sys_.CreateFileA(missing.c_str(), kGenericRead, 0, kOpenExisting, 0), kInvalidHandle);
  EXPECT_EQ(sys_.GetLastError(), static_cast<std::uint32_t>(ERROR_FILE_NOT_FOUND));
  // No token driver is installed: its device object does not exist.
  EXPECT_EQ(sys_.CreateFileA("\\\\.\\TevraUsbToken0", kGenericRead | kGenericWrite, kFileShareRead,
                             kOpenExisting, 0),
            kInvalidHandle);
}

TEST_F(Win32PlatformTest, BuildCommDcbFillsTheLineSettings) {
  CommState state;
  std::memset(&state, 0, sizeof state);
  state.length = sizeof state;
  // In Win32, no parity and one stop bit are both 0, so a zeroed record would pass the checks
  // below even if nothing were converted back. Starting at 2 makes the call prove that it wrote
  // them.
  state.parity = 2;
  state.stopBits = 2;
  ASSERT_TRUE(sys_.BuildCommDCBA("baud=9600 parity=N data=8 stop=1", &state));
  // The length must still be that of the platform's own record after the conversion back, not the
  // size of the Windows structure.
  EXPECT_EQ(state.length, sizeof state);
  EXPECT_EQ(state.baudRate, 9600u);
  EXPECT_EQ(state.byteSize, 8u);
  EXPECT_EQ(state.parity, kNoParity);
  EXPECT_EQ(state.stopBits, kOneStopBit);
  EXPECT_FALSE(sys_.BuildCommDCBA("baud=fast", &state));
}

TEST_F(Win32PlatformTest, SerialAndIoControlCallsFailOnAPlainFile) {
  const Handle h = sys_.CreateFileA(path_.c_str(), kGenericRead | kGenericWrite, 0, kOpenExisting,
                                    kFileAttributeNormal);
  ASSERT_NE(h, kInvalidHandle);
  CommState state;
  std::memset(&state, 0, sizeof state);
  state.length = sizeof state;
  EXPECT_FALSE(sys_.GetCommState(h, &state));
  std::uint8_t in[4] = {};
  std::uint8_t out[8] = {};
  std::uint32_t returned = 77;
  EXPECT_FALSE(sys_.DeviceIoControl(h, 0x222018u, in, sizeof in, out, sizeof out, &returned));
  EXPECT_TRUE(sys_.CloseHandle(h));
}

TEST_F(Win32PlatformTest, HidLibraryLoadsWithItsFiveEntryPoints) {
  const Module hid = sys_.LoadLibraryA("Hid.dll");
  ASSERT_NE(hid, 0u);
  for (const char* name : {"HidD_GetHidGuid", "HidD_GetAttributes", "HidD_GetPreparsedData",
                           "HidP_GetCaps", "HidD_FreePreparsedData"}) {
    EXPECT_NE(sys_.GetProcAddress(hid, name), 0u) << name;
  }
  EXPECT_EQ(sys_.GetProcAddress(hid, "HidD_NoSuchEntry"), 0u);
  Guid guid;
  std::memset(&guid, 0, sizeof guid);
  // The backend calls through the address passed as its first argument. The record was zeroed
  // before, so a match of all its bytes can come only from the call.
  sys_.HidD_GetHidGuid(sys_.GetProcAddress(hid, "HidD_GetHidGuid"), &guid);
  EXPECT_EQ(std::memcmp(&guid, &kHidClass, sizeof guid), 0);
  // The preparsed data of a plain file does not exist.
  const Handle h = sys_.CreateFileA(path_.c_str(), kGenericRead, kFileShareRead, kOpenExisting, 0);
  ASSERT_NE(h, kInvalidHandle);
  PreparsedData data = 0;
  EXPECT_FALSE(sys_.HidD_GetPreparsedData(sys_.GetProcAddress(hid, "HidD_GetPreparsedData"), h, &data));
  EXPECT_TRUE(sys_.CloseHandle(h));
  // A missing entry point is refused, not called.
  EXPECT_FALSE(sys_.HidD_FreePreparsedData(0, 0));
  HidCaps caps{};
  EXPECT_NE(sys_.HidP_GetCaps(0, 0, &caps), kHidpStatusSuccess);
  // The library is freed last, since entry point addresses taken from it are no longer valid once
  // it is unloaded.
  EXPECT_TRUE(sys_.FreeLibrary(hid));
  EXPECT_EQ(sys_.LoadLibraryA("NoSuchLibrary.dll"), 0u);
}

TEST_F(Win32PlatformTest, SetupApiWalksThePresentHidInterfaces) {
  const DevInfoSet set = sys_.SetupDiGetClassDevsA(&kHidClass, kDigcfPresent | kDigcfDeviceInterface);
  ASSERT_NE(set, kInvalidDevInfoSet);
  // Walk until the system reports the end; every interface it names has a
  // path (this prefix normally has none).
  std::uint32_t index = 0;
  for (;; ++index) {
    DeviceInterfaceData data;
    std::memset(&data, 0, sizeof data);
    // SetupAPI checks the size field before it fills the record, so it is set anew in each round
    // after the memset.
    data.size = sizeof data;
    if (!sys_.SetupDiEnumDeviceInterfaces(set, &kHidClass, index, &data)) break;
    std::uint32_t required = 0;
    // The first call has no buffer and is meant to fail; its purpose is the byte count it leaves
    // in required.
    EXPECT_FALSE(sys_.SetupDiGetDeviceInterfaceDetailA(set, &data, nullptr, 0, &required));
    ASSERT_GT(required, kDeviceInterfaceDetailSize);
    std::string block(required, '\0');
    auto* detail = reinterpret_cast<DeviceInterfaceDetail*>(&block[0]);
    // This is the size of the fixed record, not of the allocated block, whose length goes in as a
    // separate argument.
    detail->size = kDeviceInterfaceDetailSize;
    EXPECT_TRUE(sys_.SetupDiGetDeviceInterfaceDetailA(set, &data, detail, required, &required));
    EXPECT_GT(std::strlen(detail->devicePath), 0u);
    ASSERT_LT(index, 1000u);
  }
  // Tells the normal end of the list from a failed enumeration. It has to come before the set is
  // destroyed, which may change the last error.
  EXPECT_EQ(sys_.GetLastError(), kErrorNoMoreItems);
  EXPECT_TRUE(sys_.SetupDiDestroyDeviceInfoList(set));
}

TEST_F(Win32PlatformTest, BufferedFilesAndExistence) {
  WriteFileContent("0123456789");
  EXPECT_TRUE(sys_.FileExists(path_.c_str()));
  EXPECT_FALSE(sys_.FileExists((path_ + ".missing").c_str()));
  EXPECT_FALSE(sys_.FileExists(nullptr));
  File* f = sys_.FileOpenForReading(path_.c_str());
  ASSERT_NE(f, nullptr);
  ASSERT_TRUE(sys_.FileSeek(f, 0, SeekOrigin::kEnd));
  EXPECT_EQ(sys_.FileTell(f), 10);
  ASSERT_TRUE(sys_.FileSeek(f, 3, SeekOrigin::kBegin));
  char buffer[4] = {};
  EXPECT_EQ(sys_.FileRead(f, buffer, sizeof buffer), 4u);
  EXPECT_EQ(std::memcmp(buffer, "3456", 4), 0);
  // The read from 3 took 4 bytes and stopped at 7; 2 further is 9, so of the 4 bytes asked for
  // next just the last one, '9', is left.
  ASSERT_TRUE(sys_.FileSeek(f, 2, SeekOrigin::kCurrent));
  EXPECT_EQ(sys_.FileRead(f, buffer, sizeof buffer), 1u);
  EXPECT_EQ(buffer[0], '9');
  sys_.FileClose(f);
  EXPECT_EQ(sys_.FileOpenForReading((path_ + ".missing").c_str()), nullptr);
  // What a failed open leaves is refused by every file operation.
  EXPECT_FALSE(sys_.FileSeek(nullptr, 0, SeekOrigin::kBegin));
  EXPECT_EQ(sys_.FileTell(nullptr), -1);
  EXPECT_EQ(sys_.FileRead(nullptr, buffer, sizeof buffer), 0u);
  sys_.FileClose(nullptr);
}

}  // namespace
}  // namespace zelvar::platform
