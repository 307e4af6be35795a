// The library on its POSIX backend against zelvar-virtual-reader over a real
// pty: the serial reader opens the pty by its path (a type name that matches
// no key) and runs whole sessions through the exports.
#include <signal.h>

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "support/serial_session.h"
#include "tty/virtual_reader_process.h"
#include "zelvar_reader.h"

namespace zelvar::test {
namespace {

using serial_session::Bytes;

const serial_session::Exports kExports{CT_open, CT_close, CT_reset, ICC_reset, ICC_tsi_api};

std::string ControlBytesTable() {
  return std::string(ZELVAR_TEST_SOURCE_DIR) + "/data/control_bytes.table";
}

struct Pacing {
  const char* name;
  std::vector<std::string> options;
};

class PacedCardSession : public ::testing::TestWithParam<Pacing> {};

// The answers come whole, in pieces of a few bytes, and one byte at a time;
// each piece is a poll of its own, and the session is the same.
TEST_P(PacedCardSession, RunsResetsSelectWithGetResponseAndReads) {
  VirtualReaderProcess reader(GetParam().options);
  const std::string& port = reader.FirstLine();
  ASSERT_FALSE(port.empty()) << reader.Errors();
  serial_session::RunCardSession(kExports, port.c_str());
  EXPECT_EQ(reader.Stop(SIGTERM), 0);
}

INSTANTIATE_TEST_SUITE_P(
    Pacings, PacedCardSession,
    ::testing::Values(Pacing{"Whole", {}},
                      Pacing{"ChunksOfThree", {"--chunk", "3", "--delay-ms", "30"}},
                      Pacing{"ByteByByte", {"--chunk", "1", "--delay-ms", "2"}}),
    [](const ::testing::TestParamInfo<Pacing>& param) { return std::string(param.param.name); });

// The library puts the port in raw mode without XON/XOFF: control bytes pass
// both ways unchanged.
TEST(SerialEndToEnd, ControlBytesPassUnchanged) {
  VirtualReaderProcess reader({"--table", ControlBytesTable()});
  const std::string& port = reader.FirstLine();
  ASSERT_FALSE(port.empty()) << reader.Errors();
  serial_session::RunControlBytes(kExports, port.c_str());
}

TEST(SerialEndToEnd, SilentReaderEndsInNoAnswerAfterTheDeadline) {
  VirtualReaderProcess reader({"--silent"});
  const std::string& port = reader.FirstLine();
  ASSERT_FALSE(port.empty()) << reader.Errors();
  serial_session::RunSilentSession(kExports, port.c_str());
}

// Bytes keep arriving, one every 120 ms, but the deadline counts from the
// write: the 19-byte answer cannot be complete within it.
TEST(SerialEndToEnd, TrickleOutlastingTheDeadlineFails) {
  VirtualReaderProcess reader({"--chunk", "1", "--delay-ms", "120"});
  const std::string& port = reader.FirstLine();
  ASSERT_FALSE(port.empty()) << reader.Errors();
  const ReaderHandle handle = CT_open(port.c_str());
  ASSERT_NE(handle, 0);
  const auto start = std::chrono::steady_clock::now();
  const serial_session::Answer answer =
      serial_session::Send(kExports, handle, serial_session::kReadBinary);
  EXPECT_EQ(answer.sw, 0xFFFF);
  EXPECT_TRUE(answer.data.empty());
  EXPECT_GE(serial_session::SecondsSince(start), 1.0);
  EXPECT_EQ(CT_close(handle), 0);
}

// A port is held exclusively while open (also for a process running as
// root), through either open export, and free again once closed.
TEST(SerialEndToEnd, SecondOpenIsRefusedUntilClosed) {
  VirtualReaderProcess reader({});
  const std::string& port = reader.FirstLine();
  ASSERT_FALSE(port.empty()) << reader.Errors();
  const ReaderHandle first = CT_open(port.c_str());
  ASSERT_NE(first, 0);
  EXPECT_EQ(CT_open(port.c_str()), 0);
  EXPECT_EQ(CT_OpenByPath("COM1", port.c_str()), 0);
  EXPECT_EQ(CT_reset(first), 0x9000) << "the refused opens left the first one working";
  EXPECT_EQ(CT_close(first), 0);

  const ReaderHandle again = CT_OpenByPath("COM1", port.c_str());
  ASSERT_NE(again, 0);
  EXPECT_EQ(CT_reset(again), 0x9000);
  EXPECT_EQ(CT_close(again), 0);
}

// The reader goes away while the port is open: commands fail with no answer,
// and the port still closes.
TEST(SerialEndToEnd, ReaderGoneFailsCommandsAndStillCloses) {
  VirtualReaderProcess reader({});
  const std::string& port = reader.FirstLine();
  ASSERT_FALSE(port.empty()) << reader.Errors();
  const ReaderHandle handle = CT_open(port.c_str());
  ASSERT_NE(handle, 0);
  ASSERT_EQ(reader.Stop(SIGTERM), 0);
  const serial_session::Answer answer =
      serial_session::Send(kExports, handle, serial_session::kReadBinary);
  EXPECT_EQ(answer.sw, 0xFFFF);
  EXPECT_TRUE(answer.data.empty());
  EXPECT_EQ(CT_close(handle), 0);
}

}  // namespace
}  // namespace zelvar::test
