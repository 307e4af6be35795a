// The reader exports as an application calls them, on the simulated platform
// with no device present.
#include <gtest/gtest.h>

#include <array>
#include <cstring>

#include "platform/sim/sim_platform.h"
#include "zelvar_reader.h"

namespace {

// Calls the exported reader functions with handles that name no reader, devices that are absent
// and arguments that are missing. Each test gets its own simulated platform with nothing attached.
// Outputs are preloaded with marker values, so a refused call is checked for its result code and
// for writing nothing.
class ExportsTest : public testing::Test {
 protected:
  // Must stay declared before installed_, which is built from it: members are destroyed in reverse
  // order, so the platform outlives its installation.
  zelvar::sim::SimPlatform sim_;
  zelvar::sim::ScopedPlatform installed_{sim_};
};

TEST_F(ExportsTest, HandlesThatNameNoReader) {
  // 101 is the handle a software card gets when opened, but no test here opens one.
  for (ReaderHandle handle : {0, 1, 101, -1}) {
    std::array<uint8_t, 8> resp;
    resp.fill(0x5A);
    uint8_t len = 8;
    const uint8_t cmd[5] = {0x00, 0xA4, 0x00, 0x00, 0x00};
    EXPECT_EQ(CT_close(handle), ZR_CLOSE_FAILED);
    EXPECT_EQ(CT_reset(handle), ZR_SW_MISSING_ARGUMENT);
    EXPECT_EQ(ICC_reset(handle, &len, resp.data()), ZR_SW_MISSING_ARGUMENT);
    EXPECT_EQ(ICC_tsi_api(handle, 5, cmd, &len, resp.data()), ZR_SW_MISSING_ARGUMENT);
    // A failed exchange on an open device-backed reader sets the length to 0 and clears the
    // buffer; a refused handle leaves both alone.
    EXPECT_EQ(len, 8);
    for (uint8_t b : resp) EXPECT_EQ(b, 0x5A);
  }
}

TEST_F(ExportsTest, OpensWithoutADeviceAnswerNoHandle) {
  EXPECT_EQ(CT_open(nullptr), 0);
  EXPECT_EQ(CT_open(""), 0);
  EXPECT_EQ(CT_open("COM1"), 0);
  EXPECT_EQ(CT_open("QHV1"), 0);
  EXPECT_EQ(CT_open("KR4501"), 0);
  EXPECT_EQ(CT_OpenByPath("QHV", nullptr), 0);
  EXPECT_EQ(CT_OpenByPath("", "1"), 0);
}

TEST_F(ExportsTest, QueryArgumentsAndUnsupportedQueries) {
  int32_t status = 1234;
  int32_t count = 1234;
  uint32_t bufLen = 300;
  EXPECT_EQ(GetReaderStatus(nullptr, &status), ZR_E_ARGUMENT);
  EXPECT_EQ(GetReaderStatus("", &status), ZR_E_ARGUMENT);
  EXPECT_EQ(GetReaderStatus("COM1", nullptr), ZR_E_ARGUMENT);
  EXPECT_EQ(status, 1234);
  EXPECT_EQ(EnumReaders(nullptr, &count), ZR_E_ARGUMENT);
  EXPECT_EQ(EnumReaders("", &count), ZR_E_ARGUMENT);
  EXPECT_EQ(EnumReaders("COM1", nullptr), ZR_E_ARGUMENT);
  EXPECT_EQ(CT_EnumDeviceByType(nullptr, nullptr, &bufLen, &count), ZR_E_LIST_ARGUMENT);
  EXPECT_EQ(CT_EnumDeviceByType("", nullptr, &bufLen, &count), ZR_E_LIST_ARGUMENT);
  EXPECT_EQ(CT_EnumDeviceByType("COM1", nullptr, nullptr, &count), ZR_E_LIST_ARGUMENT);
  EXPECT_EQ(CT_EnumDeviceByType("COM1", nullptr, &bufLen, nullptr), ZR_E_LIST_ARGUMENT);

  // Variants that cannot count or list answer 0xFFFF and write nothing; those
  // that cannot tell presence answer status 500.
  for (const char* typeName : {"COM1", "QHV1"}) {
    EXPECT_EQ(EnumReaders(typeName, &count), ZR_NO_ANSWER);
    EXPECT_EQ(count, 1234);
    char buf[4] = {'a', 'b', 'c', 'd'};
    EXPECT_EQ(CT_EnumDeviceByType(typeName, buf, &bufLen, &count), ZR_NO_ANSWER);
    // A null buffer is accepted as an argument: the call gets as far as the reader type's own
    // answer.
    EXPECT_EQ(CT_EnumDeviceByType(typeName, nullptr, &bufLen, &count), ZR_NO_ANSWER);
    EXPECT_EQ(std::memcmp(buf, "abcd", 4), 0);
    EXPECT_EQ(bufLen, 300u);
    EXPECT_EQ(GetReaderStatus(typeName, &status), ZR_OK);
    EXPECT_EQ(status, ZR_STATUS_UNKNOWN);
    // Restores the marker, since the query above did write; otherwise the QHV1 pass could succeed
    // on the value left by COM1.
    status = 1234;
  }
}

}  // namespace
