// The serial-port reader on the simulated serial world: opening and
// configuring the port, and the polled exchange, timed on the virtual clock
// (each poll that finds the queue empty moves the clock by the port's step).
#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "platform/sim/sim_platform.h"
#include "platform/sim/sim_serial.h"
#include "support/blocks.h"
#include "transports/serial/serial_reader.h"
#include "zelvar_reader.h"

namespace zelvar::test {
namespace {

using sim::SerialChunk;
using sim::SimSerialPort;

const Bytes kSelect = {0x00, 0xA4, 0x04, 0x00, 0x02, 0x3F, 0x00};

Bytes Sequence(std::size_t n, std::uint8_t first = 0x01) {
  Bytes bytes(n);
  for (std::size_t i = 0; i < n; ++i) bytes[i] = static_cast<std::uint8_t>(first + i);
  return bytes;
}

Bytes Concat(Bytes a, const Bytes& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// A simulated world of its own with the port COM1, the active platform while
// it lives: one case of a table.
struct PortWorld {
  PortWorld() : world(os), port(world.AddPort("COM1")), scoped(os) { os.Attach(&world); }
  sim::SimPlatform os;
  sim::SimSerialWorld world;
  SimSerialPort& port;
  sim::ScopedPlatform scoped;
};

class SerialTest : public ::testing::Test {
 protected:
  SerialTest()
      : world_(platform_), com1_(world_.AddPort("COM1")), com3_(world_.AddPort("COM3")),
        scoped_(platform_) {
    platform_.Attach(&world_);
  }

  void TearDown() override {
    EXPECT_FALSE(com1_.PollLimitReached()) << "the exchange never ended by itself";
    EXPECT_EQ(com1_.ReadsBeyondQueue(), 0u) << "a read asked for bytes not yet queued";
  }

  // A SerialReader opened on COM1, for the calls the exports never make.
  void OpenDirect() { ASSERT_NE(reader_.Open("COM1"), 0); }
  void CloseDirect() { EXPECT_EQ(reader_.Close(), 0); }

  // The exchange of kSelect on the direct reader, the card answering `answer`
  // (data and status word) and the port sending `trailing` after it.
  std::int32_t ExchangeSelect(std::uint8_t* resp, std::uint32_t* respLen) {
    return reader_.Exchange(kSelect.data(), static_cast<std::uint32_t>(kSelect.size()), resp,
                            respLen, kDadCard);
  }

  sim::SimPlatform platform_;
  sim::SimSerialWorld world_;
  SimSerialPort& com1_;
  SimSerialPort& com3_;
  sim::ScopedPlatform scoped_;
  SerialReader reader_;
};

// ---- Opening ---------------------------------------------------------------------

TEST_F(SerialTest, OpenAppliesTheLineSettingsToTheCurrentOnes) {
  const ReaderHandle handle = CT_open("COM1");
  ASSERT_NE(handle, 0);
  ASSERT_EQ(world_.Opens().size(), 1u);
  const sim::OpenRecord& open = world_.Opens()[0];
  EXPECT_EQ(open.path, "COM1");
  EXPECT_EQ(open.access, platform::kGenericRead | platform::kGenericWrite);
  EXPECT_EQ(open.shareMode, 0u);
  EXPECT_EQ(open.creation, platform::kOpenExisting);
  EXPECT_EQ(open.flags, platform::kFileAttributeNormal);

  const std::vector<std::string> expected = {
      "CreateFileA COM1 3221225472 0 3 128", "GetCommState " + std::to_string(handle),
      "BuildCommDCBA baud=9600 parity=N data=8 stop=1", "SetCommState " + std::to_string(handle)};
  EXPECT_EQ(platform_.Calls(), expected);
  const platform::CommState& state = com1_.State();
  EXPECT_EQ(com1_.SetCommStateCalls(), 1u);
  EXPECT_EQ(state.baudRate, 9600u);
  EXPECT_EQ(state.parity, platform::kNoParity);
  EXPECT_EQ(state.byteSize, 8u);
  EXPECT_EQ(state.stopBits, platform::kOneStopBit);
  EXPECT_EQ(state.xonLimit, 2048u) << "the port's other settings are kept as they were";
  EXPECT_EQ(state.xoffLimit, 512u);
  EXPECT_EQ(state.xonChar, 0x11);
  EXPECT_EQ(state.xoffChar, 0x13);

  EXPECT_EQ(CT_close(handle), 0);
  EXPECT_EQ(platform_.OpenHandleCount(), 0u);
}

// Every failure after CreateFileA closes the handle again; none keeps a reader.
TEST_F(SerialTest, OpenFailuresLeaveNothingOpen) {
  world_.AddFile("notes.txt");
  struct Case {
    const char* what;
    const char* name;
    void (*fault)(SimSerialPort&, sim::SimPlatform&);
    std::size_t closes;  // CloseHandle calls the failed open makes
  };
  const Case cases[] = {
      {"no such port", "NOSUCHPORT", [](SimSerialPort&, sim::SimPlatform&) {}, 0},
      {"port refuses the open", "COM1",
       [](SimSerialPort& p, sim::SimPlatform&) { p.FailOpen(); }, 0},
      {"an ordinary file", "notes.txt", [](SimSerialPort&, sim::SimPlatform&) {}, 1},
      {"GetCommState fails", "COM1",
       [](SimSerialPort& p, sim::SimPlatform&) { p.FailGetCommState(); }, 1},
      {"BuildCommDCBA fails", "COM1",
       [](SimSerialPort&, sim::SimPlatform& os) { os.FailBuildCommDCBA(true); }, 1},
      {"SetCommState fails", "COM1",
       [](SimSerialPort& p, sim::SimPlatform&) { p.FailSetCommState(); }, 1},
      {"the system hands out handle 0", "COM1",
       [](SimSerialPort&, sim::SimPlatform& os) { os.SetNextHandle(0); }, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    PortWorld fresh;
    sim::SimPlatform& os = fresh.os;
    SimSerialPort& port = fresh.port;
    fresh.world.AddFile("notes.txt");
    c.fault(port, os);
    EXPECT_EQ(CT_open(c.name), 0);
    EXPECT_EQ(os.CountCalls("CloseHandle"), c.closes);
    EXPECT_EQ(os.OpenHandleCount(), 0u);
    EXPECT_EQ(port.SetCommStateCalls(), 0u);
  }
  EXPECT_EQ(reader_.Open(nullptr), 0);
  EXPECT_EQ(platform_.CountCalls("CreateFileA"), 0u);
}

TEST_F(SerialTest, APortInUseDoesNotOpenAgain) {
  const ReaderHandle first = CT_open("COM1");
  ASSERT_NE(first, 0);
  EXPECT_EQ(CT_open("COM1"), 0);
  EXPECT_EQ(CT_OpenByPath("COM7", "COM1"), 0);
  EXPECT_EQ(CT_reset(first), ZR_SW_SUCCESS) << "the first reader keeps working";
  EXPECT_EQ(CT_close(first), 0);
  const ReaderHandle again = CT_open("COM1");
  EXPECT_NE(again, 0) << "a closed port opens again";
  EXPECT_EQ(CT_close(again), 0);
}

TEST_F(SerialTest, OpenByPathOpensThePathNotTheTypeName) {
  const ReaderHandle handle = CT_OpenByPath("COM1", "COM3");
  ASSERT_NE(handle, 0);
  EXPECT_EQ(com3_.OpenHandles(), 1u);
  EXPECT_EQ(com1_.OpenHandles(), 0u);
  EXPECT_EQ(CT_reset(handle), ZR_SW_SUCCESS);
  EXPECT_EQ(com3_.Written(), Block(kDadReader, {0x10, 0x00}));
  EXPECT_EQ(CT_close(handle), 0);
}

TEST_F(SerialTest, CloseThatTheSystemRefusesKeepsTheReader) {
  const ReaderHandle handle = CT_open("COM1");
  ASSERT_NE(handle, 0);
  platform_.FailCloseHandle(true);
  EXPECT_EQ(CT_close(handle), ZR_CLOSE_FAILED);
  platform_.FailCloseHandle(false);
  EXPECT_EQ(CT_reset(handle), ZR_SW_SUCCESS);
  EXPECT_EQ(CT_close(handle), 0);
  EXPECT_EQ(CT_close(handle), ZR_CLOSE_FAILED);
}

TEST_F(SerialTest, QueriesAnswerTheReaderDefaults) {
  std::int32_t count = 77;
  std::int32_t status = 0;
  std::uint32_t size = 1000;
  std::array<char, 1000> paths{};
  EXPECT_EQ(EnumReaders("COM1", &count), ZR_NO_ANSWER);
  EXPECT_EQ(count, 77);
  EXPECT_EQ(GetReaderStatus("COM1", &status), ZR_OK);
  EXPECT_EQ(status, ZR_STATUS_UNKNOWN);
  EXPECT_EQ(CT_EnumDeviceByType("COM1", paths.data(), &size, &count), ZR_NO_ANSWER);
  EXPECT_EQ(platform_.CountCalls("CreateFileA"), 0u);
}

// ---- Commands through the exports ----------------------------------------------

TEST_F(SerialTest, CommandsResetsAndGetResponseThroughTheExports) {
  com1_.Model().SetAnswerToReset({0x3B, 0x8F, 0x80, 0x01});
  const Bytes data = Sequence(20, 0x40);
  com1_.Model().AddCardCommandWithGetResponse(kSelect, data, 0x9000);
  const ReaderHandle handle = CT_open("COM1");
  ASSERT_NE(handle, 0);

  EXPECT_EQ(CT_reset(handle), ZR_SW_SUCCESS);
  std::array<std::uint8_t, 64> resp{};
  std::uint8_t len = 64;
  EXPECT_EQ(ICC_reset(handle, &len, resp.data()), ZR_SW_SUCCESS);
  EXPECT_EQ(Bytes(resp.begin(), resp.begin() + len), (Bytes{0x3B, 0x8F, 0x80, 0x01}));

  len = 64;
  EXPECT_EQ(ICC_tsi_api(handle, static_cast<std::uint32_t>(kSelect.size()), kSelect.data(), &len,
                        resp.data()),
            ZR_SW_SUCCESS);
  EXPECT_EQ(Bytes(resp.begin(), resp.begin() + len), data);

  const Bytes expected =
      Concat(Concat(Concat(Block(kDadReader, {0x10, 0x00}), Block(kDadReader, {0x20, 0x00})),
                    Block(kDadCard, kSelect)),
             Block(kDadCard, {0x00, 0xC0, 0x00, 0x00, 20}));
  EXPECT_EQ(com1_.Written(), expected);
  EXPECT_EQ(com1_.QueuedBytes(), 0u);
  EXPECT_EQ(CT_close(handle), 0);
}

// The serial exchange replaces the pause of the other readers with its polling.
TEST_F(SerialTest, NoPauseAfterTheSlowCommands) {
  const Bytes slow = {0x80, 0xD4, 0x01, 0x00, 0x08, 1, 2, 3, 4, 5, 6, 7, 8};
  com1_.Model().AddCardCommand(slow, Bytes{0x90, 0x00});
  const ReaderHandle handle = CT_open("COM1");
  ASSERT_NE(handle, 0);
  std::array<std::uint8_t, 8> resp{};
  std::uint8_t len = 8;
  EXPECT_EQ(ICC_tsi_api(handle, static_cast<std::uint32_t>(slow.size()), slow.data(), &len,
                        resp.data()),
            ZR_SW_SUCCESS);
  EXPECT_EQ(platform_.CountCalls("Sleep"), 0u);
  EXPECT_EQ(platform_.Now(), 0u);
  EXPECT_EQ(CT_close(handle), 0);
}

// ---- The polled exchange ----------------------------------------------------------

// Each poll reads exactly what the queue holds, and the pieces make the block;
// the clock is looked at only when a poll finds nothing.
TEST_F(SerialTest, AnAnswerSpreadOverPollsIsReadPieceByPiece) {
  const Bytes answer = Concat(Sequence(10), {0x90, 0x00});  // LEN 12
  com1_.Model().AddCardCommand(kSelect, answer);
  com1_.SetArrival({{0, 1}, {5, 4}, {9, 1}, {30, 0}}).SetPollStep(1);
  OpenDirect();
  platform_.ClearCalls();
  const std::size_t ticksBefore = platform_.TickReads();
  std::array<std::uint8_t, 64> resp{};
  std::uint32_t respLen = 64;
  EXPECT_EQ(ExchangeSelect(resp.data(), &respLen), 1);
  EXPECT_EQ(respLen, 12u);
  EXPECT_EQ(Bytes(resp.begin(), resp.begin() + 12), answer);
  std::vector<std::string> reads;
  for (const std::string& call : platform_.Calls()) {
    if (call.rfind("ReadFile", 0) == 0) reads.push_back(call.substr(call.rfind(' ') + 1));
  }
  EXPECT_EQ(reads, (std::vector<std::string>{"1", "4", "1", "7"}));
  EXPECT_EQ(platform_.Now(), 30u) << "the block was complete on the poll at 30 ms";
  EXPECT_EQ(platform_.TickReads() - ticksBefore, 1 + com1_.Polls() - reads.size())
      << "the clock is read at the write and on the polls that find the queue empty, no others";
  CloseDirect();
}

// The block is complete at LEN + 1 bytes; a total above 256 fails whatever LEN
// says; bytes that come in the same poll after the block are delivered.
TEST_F(SerialTest, BlockLengthsAndTheRunningTotal) {
  struct Case {
    const char* what;
    std::size_t answerLength;  // LEN
    Bytes trailing;
    std::vector<SerialChunk> arrival;
    std::int32_t result;
    std::uint32_t respLen;
  };
  const Case cases[] = {
      {"LEN 0", 0, {}, {}, 1, 0},
      {"LEN 0 and two more bytes in the same poll", 0, {0xA1, 0xA2}, {}, 1, 2},
      {"LEN 2 and one more byte in a later poll", 2, {0xA1}, {{0, 3}, {5, 0}}, 1, 2},
      {"LEN 255: 256 in all", 255, {}, {}, 1, 255},
      {"LEN 255 in two polls", 255, {}, {{0, 100}, {3, 0}}, 1, 255},
      {"LEN 255 and one more: 257", 255, {0xA1}, {}, 0, 0},
      {"LEN 255, the second poll lifting the total to 257", 255, {0xA1}, {{0, 200}, {3, 0}}, 0, 0},
      {"LEN 16 with 257 bytes in one poll", 16, Bytes(240, 0xA1), {}, 0, 0},
      {"LEN 16 with 256 bytes in one poll", 16, Bytes(239, 0xA1), {}, 1, 255},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    PortWorld fresh;
    SimSerialPort& port = fresh.port;
    const Bytes answer = Sequence(c.answerLength, 0x10);
    port.Model().AddCardCommand(kSelect, answer);
    port.SetTrailingBytes(c.trailing).SetArrival(c.arrival).SetPollStep(1);
    SerialReader reader;
    ASSERT_NE(reader.Open("COM1"), 0);
    std::array<std::uint8_t, 300> resp;
    resp.fill(0x5A);
    std::uint32_t respLen = 300;
    EXPECT_EQ(reader.Exchange(kSelect.data(), static_cast<std::uint32_t>(kSelect.size()),
                              resp.data(), &respLen, kDadCard),
              c.result);
    EXPECT_EQ(respLen, c.respLen);
    if (c.result == 1) {
      const Bytes delivered = Concat(answer, c.trailing);
      const auto n = static_cast<std::ptrdiff_t>(c.respLen);
      EXPECT_EQ(Bytes(resp.begin(), resp.begin() + n), Bytes(delivered.begin(), delivered.begin() + n));
    }
    EXPECT_EQ(resp[c.respLen], 0x5A) << "nothing is written after the data";
    EXPECT_FALSE(port.PollLimitReached());
    EXPECT_EQ(reader.Close(), 0);
  }
}

// The deadline: the queue found empty more than 1000 ms after the write ends
// the exchange; exactly 1000 ms still waits; bytes that arrive do not extend
// it; the tick count may wrap meanwhile.
TEST_F(SerialTest, TheDeadlineOnTheVirtualClock) {
  constexpr std::uint32_t kNearWrap = 0xFFFFFF00u;  // wraps 256 ms later
  struct Case {
    const char* what;
    std::uint32_t start;
    std::uint32_t step;
    bool silent;
    std::vector<SerialChunk> arrival;
    std::int32_t result;
    std::uint32_t elapsed;  // virtual ms from the write to the end
  };
  const Case cases[] = {
      {"no answer", 5000, 1, true, {}, 0, 1001},
      {"no answer, coarse steps", 5000, 300, true, {}, 0, 1200},
      {"answer at 999 ms", 5000, 1, false, {{999, 0}}, 1, 999},
      {"answer at exactly 1000 ms", 5000, 1, false, {{1000, 0}}, 1, 1000},
      {"answer found at exactly 1000 ms after one long step", 5000, 1000, false, {{1000, 0}}, 1,
       1000},
      {"answer at 1001 ms", 5000, 1, false, {{1001, 0}}, 0, 1001},
      {"a trickle that outlasts the deadline", 5000, 1, false, {{0, 1}, {400, 1}, {800, 1}, {1100, 0}},
       0, 1001},
      {"answer after the tick count wrapped", kNearWrap, 1, false, {{900, 0}}, 1, 900},
      {"no answer across the wrap", kNearWrap, 1, true, {}, 0, 1001},
      {"start at the last tick before the wrap", 0xFFFFFFFFu, 1, true, {}, 0, 1001},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    PortWorld fresh;
    sim::SimPlatform& os = fresh.os;
    SimSerialPort& port = fresh.port;
    port.Model().AddCardCommand(kSelect, Bytes{0xD1, 0x90, 0x00});
    port.SetSilent(c.silent).SetArrival(c.arrival).SetPollStep(c.step);
    SerialReader reader;
    ASSERT_NE(reader.Open("COM1"), 0);
    os.SetNow(c.start);
    std::array<std::uint8_t, 16> resp{};
    std::uint32_t respLen = 16;
    EXPECT_EQ(reader.Exchange(kSelect.data(), static_cast<std::uint32_t>(kSelect.size()),
                              resp.data(), &respLen, kDadCard),
              c.result);
    EXPECT_EQ(respLen, c.result == 1 ? 3u : 0u);
    EXPECT_EQ(os.Now() - c.start, c.elapsed);
    EXPECT_FALSE(port.PollLimitReached());
    EXPECT_EQ(reader.Close(), 0);
  }
}

// Through the exports a timed-out exchange is no answer: 0xFFFF, length 0.
TEST_F(SerialTest, ASilentReaderThroughTheExports) {
  com1_.SetSilent(true).SetPollStep(1);
  const ReaderHandle handle = CT_open("COM1");
  ASSERT_NE(handle, 0);
  std::array<std::uint8_t, 8> resp;
  resp.fill(0x5A);
  std::uint8_t len = 8;
  const std::uint32_t start = platform_.Now();
  EXPECT_EQ(ICC_tsi_api(handle, static_cast<std::uint32_t>(kSelect.size()), kSelect.data(), &len,
                        resp.data()),
            ZR_NO_ANSWER);
  EXPECT_EQ(len, 0);
  for (std::uint8_t b : resp) EXPECT_EQ(b, 0x00) << "cleared over the declared capacity";
  EXPECT_EQ(platform_.Now() - start, 1001u);
  EXPECT_EQ(CT_reset(handle), ZR_NO_ANSWER);
  EXPECT_EQ(com1_.Model().Received().size(), 2u);
  EXPECT_EQ(CT_close(handle), 0);
}

// A line error or a failed poll ends the exchange at once, even with the whole
// answer waiting.
TEST_F(SerialTest, LineErrorsAndFailedPolls) {
  struct Case {
    const char* what;
    std::uint32_t poll;
    std::uint32_t mask;  // 0: the poll itself fails
  };
  const Case cases[] = {
      {"overrun", 1, platform::kCeOverrun},   {"parity", 1, platform::kCeRxParity},
      {"framing", 1, platform::kCeFrame},     {"break", 1, platform::kCeBreak},
      {"input overflow", 1, platform::kCeRxOver},
      {"framing in the middle of the answer", 3, platform::kCeFrame},
      {"ClearCommError fails", 1, 0},         {"ClearCommError fails later", 3, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    PortWorld fresh;
    SimSerialPort& port = fresh.port;
    port.Model().AddCardCommand(kSelect, Bytes{0xD1, 0xD2, 0x90, 0x00});
    port.SetArrival({{0, 1}, {1, 1}, {2, 1}, {3, 0}}).SetPollStep(1);
    if (c.mask != 0) {
      port.LineErrorAt(c.poll, c.mask);
    } else {
      port.FailPollAt(c.poll);
    }
    // With the error on the first poll the whole answer is already waiting.
    if (c.poll == 1) port.SetArrival({});
    const ReaderHandle handle = CT_open("COM1");
    ASSERT_NE(handle, 0);
    std::array<std::uint8_t, 8> resp{};
    std::uint8_t len = 8;
    EXPECT_EQ(ICC_tsi_api(handle, static_cast<std::uint32_t>(kSelect.size()), kSelect.data(),
                          &len, resp.data()),
              ZR_NO_ANSWER);
    EXPECT_EQ(len, 0);
    EXPECT_EQ(port.Polls(), c.poll) << "no poll after the error";
    EXPECT_EQ(CT_close(handle), 0);
  }
}

// Nothing is purged: bytes of an answer that came too late are the start of
// the next one.
TEST_F(SerialTest, LeftoverBytesStartTheNextAnswer) {
  com1_.Model().AddCardCommand(kSelect, Bytes{0x6A, 0x82});
  com1_.SetArrival({{1500, 0}}).SetPollStep(1);
  const ReaderHandle handle = CT_open("COM1");
  ASSERT_NE(handle, 0);
  std::array<std::uint8_t, 8> resp{};
  std::uint8_t len = 8;
  EXPECT_EQ(ICC_tsi_api(handle, static_cast<std::uint32_t>(kSelect.size()), kSelect.data(), &len,
                        resp.data()),
            ZR_NO_ANSWER);
  platform_.Advance(1000);  // the late answer has arrived by now
  com1_.SetArrival({{5, 0}});
  EXPECT_EQ(CT_reset(handle), 0x6A82) << "the reset reads the select's late answer";
  EXPECT_EQ(com1_.QueuedBytes() + com1_.ScheduledBytes(), 3u)
      << "the reset's own answer is still to be read";
  EXPECT_EQ(CT_close(handle), 0);
}

// ---- The exchange's own refusals and failures, for a direct caller --------------

TEST_F(SerialTest, ArgumentsAreRefusedBeforeAnythingIsSent) {
  OpenDirect();
  std::array<std::uint8_t, 8> resp{};
  std::uint32_t respLen = 8;
  std::uint32_t zero = 0;
  const std::uint8_t* cmd = kSelect.data();
  EXPECT_EQ(reader_.Exchange(nullptr, 7, resp.data(), &respLen, kDadCard), ZR_SW_MISSING_ARGUMENT);
  EXPECT_EQ(reader_.Exchange(cmd, 0, resp.data(), &respLen, kDadCard), ZR_SW_MISSING_ARGUMENT);
  EXPECT_EQ(reader_.Exchange(cmd, 7, nullptr, &respLen, kDadCard), ZR_SW_MISSING_ARGUMENT);
  EXPECT_EQ(reader_.Exchange(cmd, 7, resp.data(), nullptr, kDadCard), ZR_SW_MISSING_ARGUMENT);
  EXPECT_EQ(reader_.Exchange(cmd, 7, resp.data(), &zero, kDadCard), ZR_SW_MISSING_ARGUMENT);
  EXPECT_EQ(respLen, 8u);
  EXPECT_TRUE(com1_.Written().empty());
  EXPECT_EQ(com1_.Polls(), 0u);
  CloseDirect();
}

TEST_F(SerialTest, DataLongerThanTheCapacityAreNotCopied) {
  com1_.Model().AddCardCommand(kSelect, Concat(Sequence(8), {0x90, 0x00}));  // LEN 10
  OpenDirect();
  std::array<std::uint8_t, 16> resp;
  resp.fill(0x5A);
  std::uint32_t respLen = 9;
  EXPECT_EQ(ExchangeSelect(resp.data(), &respLen), ZR_SW_MISSING_ARGUMENT);
  EXPECT_EQ(respLen, 9u);
  for (std::uint8_t b : resp) EXPECT_EQ(b, 0x5A);
  respLen = 10;
  EXPECT_EQ(ExchangeSelect(resp.data(), &respLen), 1);
  EXPECT_EQ(respLen, 10u);
  EXPECT_EQ(resp[10], 0x5A);
  CloseDirect();
}

TEST_F(SerialTest, WriteAndReadFailures) {
  struct Case {
    const char* what;
    void (*fault)(SimSerialPort&);
    std::size_t polls;
  };
  const Case cases[] = {
      {"the write fails", [](SimSerialPort& p) { p.FailWriteAt(1); }, 0},
      {"the write takes one byte less", [](SimSerialPort& p) { p.ShortWriteAt(1); }, 0},
      {"the read fails", [](SimSerialPort& p) { p.FailReadAt(1); }, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    PortWorld fresh;
    SimSerialPort& port = fresh.port;
    port.Model().AddCardCommand(kSelect, Bytes{0x90, 0x00});
    c.fault(port);
    SerialReader reader;
    ASSERT_NE(reader.Open("COM1"), 0);
    std::array<std::uint8_t, 8> resp{};
    std::uint32_t respLen = 8;
    EXPECT_EQ(reader.Exchange(kSelect.data(), static_cast<std::uint32_t>(kSelect.size()),
                              resp.data(), &respLen, kDadCard),
              0);
    EXPECT_EQ(respLen, 0u);
    EXPECT_EQ(port.Polls(), c.polls);
    EXPECT_EQ(reader.Close(), 0);
  }
}

// A read that brings fewer bytes than the queue reported counts what it
// brought; the rest comes with the next poll, and the data are whole.
TEST_F(SerialTest, AShortReadCountsWhatItBrought) {
  const Bytes answer = Concat(Sequence(5), {0x90, 0x00});
  com1_.Model().AddCardCommand(kSelect, answer);
  com1_.ShortReadAt(1);
  OpenDirect();
  std::array<std::uint8_t, 16> resp{};
  std::uint32_t respLen = 16;
  EXPECT_EQ(ExchangeSelect(resp.data(), &respLen), 1);
  EXPECT_EQ(respLen, 7u);
  EXPECT_EQ(Bytes(resp.begin(), resp.begin() + 7), answer);
  EXPECT_EQ(com1_.Reads(), 2u);
  CloseDirect();
}

// A read that claims more bytes than it was asked for fails the exchange: its
// count cannot be believed, and taking it would hand on bytes never placed.
TEST_F(SerialTest, AReadClaimingMoreThanAskedFails) {
  struct Overclaiming : SerialReader {
    std::int32_t ReadRaw(std::uint8_t* buf, std::uint32_t* len) override {
      const std::int32_t r = SerialReader::ReadRaw(buf, len);
      ++*len;
      return r;
    }
  } reader;
  com1_.Model().AddCardCommand(kSelect, Bytes{0xD1, 0x90, 0x00});
  ASSERT_NE(reader.Open("COM1"), 0);
  std::array<std::uint8_t, 16> resp;
  resp.fill(0x5A);
  std::uint32_t respLen = 16;
  EXPECT_EQ(reader.Exchange(kSelect.data(), static_cast<std::uint32_t>(kSelect.size()),
                            resp.data(), &respLen, kDadCard),
            0);
  EXPECT_EQ(respLen, 0u);
  for (std::uint8_t b : resp) EXPECT_EQ(b, 0x5A);
  EXPECT_EQ(com1_.Reads(), 1u);
  EXPECT_EQ(reader.Close(), 0);
}

// Reads that bring nothing while the queue reports bytes are polls that found
// nothing: the deadline still ends the exchange.
TEST_F(SerialTest, ReadsThatBringNothingStillMeetTheDeadline) {
  com1_.Model().AddCardCommand(kSelect, Concat(Sequence(5), {0x90, 0x00}));
  com1_.SetArrival({{0, 3}, {1, 0}}).SetPollStep(1).StallReadsFrom(2, 1);
  OpenDirect();
  std::array<std::uint8_t, 16> resp{};
  std::uint32_t respLen = 16;
  const std::uint32_t start = platform_.Now();
  EXPECT_EQ(ExchangeSelect(resp.data(), &respLen), 0);
  EXPECT_EQ(respLen, 0u);
  EXPECT_EQ(platform_.Now() - start, 1001u);
  CloseDirect();
}

TEST_F(SerialTest, RawTransfersRefuseMissingArguments) {
  OpenDirect();
  std::uint8_t byte = 0x11;
  std::uint32_t count = 0;
  std::uint32_t one = 1;
  EXPECT_EQ(reader_.WriteRaw(nullptr, 1), 0);
  EXPECT_EQ(reader_.WriteRaw(&byte, 0), 0);
  EXPECT_EQ(reader_.ReadRaw(nullptr, &one), 0);
  EXPECT_EQ(reader_.ReadRaw(&byte, nullptr), 0);
  EXPECT_EQ(reader_.ReadRaw(&byte, &count), 0);
  EXPECT_EQ(platform_.CountCalls("WriteFile") + platform_.CountCalls("ReadFile"), 0u);

  com1_.Deliver({0x42}, 0);
  std::array<std::uint8_t, 4> buf{};
  std::uint32_t asked = 1;
  EXPECT_EQ(reader_.ReadRaw(buf.data(), &asked), 1);
  EXPECT_EQ(asked, 1u);
  EXPECT_EQ(buf[0], 0x42);
  CloseDirect();
}

}  // namespace
}  // namespace zelvar::test
