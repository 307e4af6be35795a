// The serial-port reader on the simulated serial world: opening and
// configuring the port, and the polled exchange, timed on the virtual clock
// (each poll that finds the queue empty moves the clock by the port's step).
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <functional>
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

// One exchange of cmd to the card on a direct reader.
std::int32_t ExchangeWith(SerialReader& reader, const Bytes& cmd, std::uint8_t* resp,
                          std::uint32_t* respLen) {
  return reader.Exchange(cmd.data(), static_cast<std::uint32_t>(cmd.size()), resp, respLen,
                         kDadCard);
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

// A PortWorld whose port a direct reader has open; at the end the exchanges
// must have ended by themselves, read no byte that was not queued, and the
// port must close.
struct OpenedPort : PortWorld {
  OpenedPort() {
    EXPECT_NE(reader.Open("COM1"), 0);
  }
  ~OpenedPort() {
    EXPECT_FALSE(port.PollLimitReached());
    EXPECT_EQ(port.ReadsBeyondQueue(), 0u);
    EXPECT_EQ(reader.Close(), 0);
  }
  SerialReader reader;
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

  // The exchange of kSelect on the direct reader.
  std::int32_t ExchangeSelect(std::uint8_t* resp, std::uint32_t* respLen) {
    return ExchangeWith(reader_, kSelect, resp, respLen);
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

// How the port's waits behave: blocking as poll(2) on POSIX (the clock moves
// to the next arrival or the end of the wait), or back to back as on
// Windows, each empty poll then moving the clock by 1 ms.
enum class Waiting { kBlocking, kBackToBack };

void SetWaiting(SimSerialPort& port, Waiting waiting) {
  const bool backToBack = waiting == Waiting::kBackToBack;
  port.SetBackToBack(backToBack).SetPollStep(backToBack ? 1 : 0);
}

const char* Name(Waiting waiting) {
  return waiting == Waiting::kBlocking ? "blocking waits" : "back-to-back polls";
}

// Each poll reads exactly what the queue holds, and the pieces make the block;
// between pieces the exchange sleeps until the next one arrives, so a piece is
// taken the moment it comes and an empty queue costs one poll and one wait.
TEST_F(SerialTest, AnAnswerSpreadOverPollsIsReadPieceByPiece) {
  const Bytes answer = Concat(Sequence(10), {0x90, 0x00});  // LEN 12
  com1_.Model().AddCardCommand(kSelect, answer);
  com1_.SetArrival({{0, 1}, {5, 4}, {9, 1}, {30, 0}});
  OpenDirect();
  platform_.ClearCalls();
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
  EXPECT_EQ(com1_.LastWriteTime(), 0u) << "one poll before the write found the line in order";
  EXPECT_EQ(platform_.Now(), 30u) << "the block was complete the moment its last piece came";
  EXPECT_EQ(com1_.Polls(), 1u + 4 + 3) << "the one before the write, one a piece, one a gap";
  EXPECT_EQ(com1_.Waits(), 3u);
  CloseDirect();
}

// The block is exactly LEN + 1 bytes: more in the same poll are dropped, more
// in a later poll are read away before the next command, so the next command
// gets its own answer whatever came before it. A block too short for a status
// word (LEN 0 or 1) is no answer. A total above 256 fails whatever LEN says,
// and the next command works again.
TEST_F(SerialTest, BlockLengthsAndTheRunningTotal) {
  const Bytes kNext = {0x00, 0xB0, 0x00, 0x00, 0x04};
  const Bytes kNextAnswer = {0xB1, 0xB2, 0xB3, 0xB4, 0x90, 0x00};
  struct Case {
    const char* what;
    std::size_t answerLength;  // LEN
    Bytes trailing;
    std::vector<SerialChunk> arrival;
    std::int32_t result;
  };
  const Case cases[] = {
      {"LEN 0", 0, {}, {}, 0},
      {"LEN 1", 1, {}, {}, 0},
      {"LEN 0 and two more bytes in the same poll", 0, {0xA1, 0xA2}, {}, 0},
      {"LEN 1 and a whole block in the same poll", 1, {0x02, 0x90, 0x00}, {}, 0},
      {"LEN 2", 2, {}, {}, 1},
      {"LEN 2 and one more byte in a later poll", 2, {0xA1}, {{0, 3}, {5, 0}}, 1},
      {"LEN 2 and a whole stale block in the same poll", 2, {0x02, 0x90, 0x00}, {}, 1},
      {"LEN 255: 256 in all", 255, {}, {}, 1},
      {"LEN 255 in two polls", 255, {}, {{0, 100}, {3, 0}}, 1},
      {"LEN 255 and one more: 257", 255, {0xA1}, {}, 0},
      {"LEN 255, the second poll lifting the total to 257", 255, {0xA1}, {{0, 200}, {3, 0}}, 0},
      {"LEN 16 with 257 bytes in one poll", 16, Bytes(240, 0xA1), {}, 0},
      {"LEN 16 with 256 bytes in one poll", 16, Bytes(239, 0xA1), {}, 1},
      {"LEN 16 and 600 bytes more in one poll", 16, Bytes(600, 0xA1), {}, 0},
      {"LEN 16 and 600 bytes more, 1 ms later", 16, Bytes(600, 0xA1), {{0, 17}, {1, 0}}, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    OpenedPort fresh;
    SimSerialPort& port = fresh.port;
    SerialReader& reader = fresh.reader;
    const Bytes answer = Sequence(c.answerLength, 0x10);
    port.Model().AddCardCommand(kSelect, answer);
    port.Model().AddCardCommand(kNext, kNextAnswer);
    port.SetTrailingBytes(c.trailing).SetArrival(c.arrival);
    std::array<std::uint8_t, 300> resp;
    resp.fill(0x5A);
    std::uint32_t respLen = 300;
    EXPECT_EQ(ExchangeWith(reader, kSelect, resp.data(), &respLen), c.result);
    const std::uint32_t delivered = c.result == 1 ? static_cast<std::uint32_t>(answer.size()) : 0;
    EXPECT_EQ(respLen, delivered);
    EXPECT_EQ(Bytes(resp.begin(), resp.begin() + delivered), c.result == 1 ? answer : Bytes());
    EXPECT_EQ(resp[delivered], 0x5A) << "nothing is written after the data";

    // The next command, sent once everything has come, gets its own answer.
    fresh.os.Advance(100);
    port.SetTrailingBytes({}).SetArrival({});
    resp.fill(0x5A);
    respLen = 300;
    EXPECT_EQ(ExchangeWith(reader, kNext, resp.data(), &respLen), 1);
    EXPECT_EQ(Bytes(resp.begin(), resp.begin() + respLen), kNextAnswer);
    EXPECT_EQ(port.QueuedBytes() + port.ScheduledBytes(), 0u);
  }
}

// The deadline: the queue found empty more than 1000 ms after the write ends
// the exchange; exactly 1000 ms still waits; bytes that arrive do not extend
// it; the tick count may wrap meanwhile. Blocking waits and back-to-back polls
// end at the same moments; a silent second costs a blocking wait two polls.
TEST_F(SerialTest, TheDeadlineOnTheVirtualClock) {
  constexpr std::uint32_t kNearWrap = 0xFFFFFF00u;  // wraps 256 ms later
  struct Case {
    const char* what;
    std::uint32_t start;
    bool silent;
    std::vector<SerialChunk> arrival;
    std::int32_t result;
    std::uint32_t elapsed;  // virtual ms from the write to the end
  };
  const Case cases[] = {
      {"no answer", 5000, true, {}, 0, 1001},
      {"answer at 999 ms", 5000, false, {{999, 0}}, 1, 999},
      {"answer at exactly 1000 ms", 5000, false, {{1000, 0}}, 1, 1000},
      {"answer at 1002 ms", 5000, false, {{1002, 0}}, 0, 1001},
      {"a trickle that outlasts the deadline", 5000, false,
       {{0, 1}, {400, 1}, {800, 1}, {1100, 0}}, 0, 1001},
      {"answer after the tick count wrapped", kNearWrap, false, {{900, 0}}, 1, 900},
      {"no answer across the wrap", kNearWrap, true, {}, 0, 1001},
      {"start at the last tick before the wrap", 0xFFFFFFFFu, true, {}, 0, 1001},
  };
  for (Waiting waiting : {Waiting::kBlocking, Waiting::kBackToBack}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.what) + ", " + Name(waiting));
      PortWorld fresh;
      sim::SimPlatform& os = fresh.os;
      SimSerialPort& port = fresh.port;
      port.Model().AddCardCommand(kSelect, Bytes{0xD1, 0x90, 0x00});
      port.SetSilent(c.silent).SetArrival(c.arrival);
      SetWaiting(port, waiting);
      SerialReader reader;
      ASSERT_NE(reader.Open("COM1"), 0);
      os.SetNow(c.start);
      std::array<std::uint8_t, 16> resp{};
      std::uint32_t respLen = 16;
      EXPECT_EQ(ExchangeWith(reader, kSelect, resp.data(), &respLen), c.result);
      EXPECT_EQ(respLen, c.result == 1 ? 3u : 0u);
      EXPECT_EQ(port.LastWriteTime() - c.start, waiting == Waiting::kBackToBack ? 1u : 0u)
          << "one poll before the write";
      EXPECT_EQ(os.Now() - port.LastWriteTime(), c.elapsed);
      if (waiting == Waiting::kBlocking && c.silent) {
        EXPECT_EQ(port.Polls(), 1u + 2) << "a silent second is one wait, not a spin";
      }
      EXPECT_FALSE(port.PollLimitReached());
      EXPECT_EQ(reader.Close(), 0);
    }
  }
  // An answer that arrives at 1001 ms, the moment a blocking wait ends, is
  // found by the poll that follows: the queue was never found empty past the
  // deadline. Polling back to back finds it empty at 1001 first.
  for (Waiting waiting : {Waiting::kBlocking, Waiting::kBackToBack}) {
    SCOPED_TRACE(Name(waiting));
    PortWorld fresh;
    fresh.port.Model().AddCardCommand(kSelect, Bytes{0xD1, 0x90, 0x00});
    SetWaiting(fresh.port, waiting);
    SerialReader reader;
    ASSERT_NE(reader.Open("COM1"), 0);
    fresh.port.SetArrival({{waiting == Waiting::kBackToBack ? 1002u : 1001u, 0}});
    std::array<std::uint8_t, 16> resp{};
    std::uint32_t respLen = 16;
    EXPECT_EQ(ExchangeWith(reader, kSelect, resp.data(), &respLen),
              waiting == Waiting::kBlocking ? 1 : 0);
    EXPECT_EQ(reader.Close(), 0);
  }
}

// Through the exports a timed-out exchange is no answer: 0xFFFF, length 0.
TEST_F(SerialTest, ASilentReaderThroughTheExports) {
  com1_.SetSilent(true);
  const ReaderHandle handle = CT_open("COM1");
  ASSERT_NE(handle, 0);
  std::array<std::uint8_t, 8> resp;
  resp.fill(0x5A);
  std::uint8_t len = 8;
  EXPECT_EQ(ICC_tsi_api(handle, static_cast<std::uint32_t>(kSelect.size()), kSelect.data(), &len,
                        resp.data()),
            ZR_NO_ANSWER);
  EXPECT_EQ(len, 0);
  for (std::uint8_t b : resp) EXPECT_EQ(b, 0x00) << "cleared over the declared capacity";
  EXPECT_EQ(platform_.Now() - com1_.LastWriteTime(), 1001u);
  // The next command first waits for the answer the first one may still
  // get, until the line has been quiet for the whole bound since its write.
  const std::uint32_t firstWrite = com1_.LastWriteTime();
  EXPECT_EQ(CT_reset(handle), ZR_NO_ANSWER);
  EXPECT_EQ(com1_.LastWriteTime() - firstWrite, kSerialLateLimitMs);
  EXPECT_EQ(com1_.Model().Received().size(), 2u);
  EXPECT_LE(com1_.Polls(), 8u) << "every wait sleeps: a few polls for 5 s";
  EXPECT_EQ(CT_close(handle), 0);
}

// A line error or a failed poll ends the exchange at once, even with the whole
// answer waiting.
TEST_F(SerialTest, LineErrorsAndFailedPolls) {
  struct Case {
    const char* what;
    std::uint32_t poll;  // counted from the write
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
    // The first poll is the one that settles the line before the write.
    if (c.mask != 0) {
      port.LineErrorAt(c.poll + 1, c.mask);
    } else {
      port.FailPollAt(c.poll + 1);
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
    EXPECT_EQ(port.Polls(), c.poll + 1) << "no poll after the error";
    EXPECT_EQ(CT_close(handle), 0);
  }
}

const Bytes kCommandB = {0x00, 0xB0, 0x00, 0x00, 0x01};

// ---- Hostile lines: an answer is its own command's, or there is none ----------------

// A reader on COM1 whose commands each have an answer of their own: command i
// is 00 B0 00 i 01 and its answer C0+i 90 00 (or, through GET RESPONSE, 61 02
// and then C0+i D0+i 90 00).
Bytes Command(int i) { return {0x00, 0xB0, 0x00, static_cast<std::uint8_t>(i), 0x01}; }
Bytes OwnData(int i, bool getResponse) {
  const auto b = static_cast<std::uint8_t>(0xC0 + i);
  return getResponse ? Bytes{b, static_cast<std::uint8_t>(0xD0 + i)} : Bytes{b};
}

struct Tally {
  std::vector<int> failed;  // the commands that got no answer
  int own = 0;
  int wrong = 0;            // answers that were not the command's own
  std::uint32_t longestMs = 0;
};

// Sends commands 0 to count - 1 through the exports, pauseMs of virtual time
// apart; before(i) runs before command i goes out.
Tally RunSession(PortWorld& w, int count, std::uint32_t pauseMs, bool getResponse,
                 const std::function<void(int)>& before = nullptr) {
  for (int i = 0; i < count; ++i) {
    if (getResponse) {
      w.port.Model().AddCardCommandWithGetResponse(Command(i), OwnData(i, true), 0x9000);
    } else {
      w.port.Model().AddCardCommand(Command(i), Concat(OwnData(i, false), {0x90, 0x00}));
    }
  }
  Tally tally;
  const ReaderHandle handle = CT_open("COM1");
  EXPECT_NE(handle, 0);
  for (int i = 0; i < count; ++i) {
    if (before) before(i);
    const Bytes command = Command(i);
    std::array<std::uint8_t, 64> resp{};
    std::uint8_t len = 64;
    const std::uint32_t start = w.os.Now();
    const std::int32_t sw = ICC_tsi_api(handle, static_cast<std::uint32_t>(command.size()),
                                        command.data(), &len, resp.data());
    tally.longestMs = std::max(tally.longestMs, w.os.Now() - start);
    if (sw == ZR_NO_ANSWER && len == 0) {
      tally.failed.push_back(i);
    } else if (sw == ZR_SW_SUCCESS && Bytes(resp.begin(), resp.begin() + len) == OwnData(i, getResponse)) {
      ++tally.own;
    } else {
      ++tally.wrong;
      ADD_FAILURE() << "command " << i << " got sw " << std::hex << sw << " with " << int(len)
                    << " bytes";
    }
    w.os.Advance(pauseMs);
  }
  EXPECT_EQ(CT_close(handle), 0);
  EXPECT_FALSE(w.port.PollLimitReached());
  EXPECT_EQ(w.port.ReadsBeyondQueue(), 0u);
  return tally;
}

// The longest an exchange may take, from the call to the return, when an
// answer is owed: reading it away, settling, the deadline, a few polls.
constexpr std::uint32_t kLongestExchange =
    kSerialLateLimitMs + kSerialSettleLimitMs + kSerialDeadlineMs + 2;

// A reader that sends one byte a moment after each block (an echo, a trailing
// CR, noise): the byte never becomes the length of the next answer, also
// behind the library's own GET RESPONSE and on a tick of coarse steps, and
// every command still gets its answer.
TEST_F(SerialTest, AStrayByteAfterEachBlock) {
  struct Case {
    const char* what;
    std::uint8_t stray;
    std::uint32_t afterMs;  // after the block's last byte
    std::uint32_t pauseMs;  // between the application's calls
    bool getResponse;
    std::uint32_t tickStep;
  };
  const Case cases[] = {
      {"03 at +1 ms, back to back", 0x03, 1, 0, false, 1},
      {"07 at +1 ms, back to back", 0x07, 1, 0, false, 1},
      {"00 at +1 ms, back to back", 0x00, 1, 0, false, 1},
      {"07 at +5 ms, back to back", 0x07, 5, 0, false, 1},
      {"07 at +1 ms, 3 ms pauses", 0x07, 1, 3, false, 1},
      {"07 at +1 ms, 20 ms pauses", 0x07, 1, 20, false, 1},
      {"07 at +1 ms, 100 ms pauses", 0x07, 1, 100, false, 1},
      {"05 at +1 ms, behind GET RESPONSE", 0x05, 1, 0, true, 1},
      {"05 at +1 ms, behind GET RESPONSE, 100 ms pauses", 0x05, 1, 100, true, 1},
      {"07 at +1 ms, a tick of 16 ms steps", 0x07, 1, 0, false, 16},
      {"05 at +1 ms, a tick of 16 ms steps, behind GET RESPONSE", 0x05, 1, 0, true, 16},
  };
  for (Waiting waiting : {Waiting::kBlocking, Waiting::kBackToBack}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.what) + ", " + Name(waiting));
      PortWorld w;
      SetWaiting(w.port, waiting);
      w.os.SetTickStep(c.tickStep);
      w.port.SetTrailingBytes({c.stray}, c.afterMs);
      const Tally tally = RunSession(w, 8, c.pauseMs, c.getResponse);
      EXPECT_EQ(tally.wrong, 0);
      EXPECT_EQ(tally.own, 8) << "each stray byte is read away before the next write";
    }
  }
}

// A reader that sends a block too short to carry a status word (LEN 0, or
// LEN 1) ahead of some answers: that command fails, its real answer is read
// away when it comes, and no other command gets it.
TEST_F(SerialTest, BlocksTooShortForAnAnswer) {
  struct Case {
    const char* what;
    Bytes shortBlock;
    std::uint32_t answerAfterMs;  // the real answer, after the write
  };
  const Case cases[] = {
      {"LEN 0, the answer 200 ms later", {0x00}, 200},
      {"LEN 1, the answer 200 ms later", {0x01, 0x6F}, 200},
      {"LEN 0, the answer in the same poll", {0x00}, 2},
      {"LEN 1, the answer 1.5 s later", {0x01, 0x90}, 1500},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    PortWorld w;
    const Tally tally = RunSession(w, 8, 100, false, [&](int i) {
      const bool shortFirst = i == 2 || i == 4 || i == 6;
      if (shortFirst) w.port.Deliver(c.shortBlock, w.os.Now() + 2);
      w.port.SetArrival(shortFirst ? std::vector<SerialChunk>{{c.answerAfterMs, 0}}
                                   : std::vector<SerialChunk>{});
    });
    EXPECT_EQ(tally.wrong, 0);
    EXPECT_EQ(tally.failed, (std::vector<int>{2, 4, 6}));
    EXPECT_LE(tally.longestMs, kLongestExchange);
  }
}

// The reader's own commands are answered with a status word too (10 00 with
// 90 00, 20 00 with the answer to reset and 90 00): a block too short for one
// fails CT_reset, and the real answer that follows it never reaches ICC_reset.
TEST_F(SerialTest, ReaderCommandsTooShortForAnAnswer) {
  const Bytes atr = {0x3B, 0x8F, 0x80, 0x01};
  com1_.Model().SetAnswerToReset(atr);
  const ReaderHandle handle = CT_open("COM1");
  ASSERT_NE(handle, 0);
  com1_.Deliver({0x00}, platform_.Now() + 2);
  com1_.SetArrival({{200, 0}});
  EXPECT_EQ(CT_reset(handle), ZR_NO_ANSWER);
  com1_.SetArrival({});
  std::array<std::uint8_t, 32> resp{};
  std::uint8_t len = 32;
  EXPECT_EQ(ICC_reset(handle, &len, resp.data()), ZR_SW_SUCCESS);
  EXPECT_EQ(Bytes(resp.begin(), resp.begin() + len), atr) << "not the reset's late 90 00";
  com1_.Model().SetResetReaderAnswer({0x90});  // LEN 1, and nothing more
  EXPECT_EQ(CT_reset(handle), ZR_NO_ANSWER);
  com1_.Model().SetResetReaderAnswer({0x90, 0x00});
  EXPECT_EQ(CT_reset(handle), ZR_SW_SUCCESS);
  EXPECT_EQ(CT_close(handle), 0);
}

// Late readers: answers after the deadline, once, twice in a row or always;
// answers trickling with gaps longer than the quiet window after a failure.
// A late answer is read away before the next command goes out, by its own
// length: no command ever gets another's answer.
TEST_F(SerialTest, LateAnswersNeverReachAnotherCommand) {
  using Schedule = std::vector<SerialChunk>;
  const Schedule kInTime = {};
  const Schedule kTrickle60 = {{0, 1}, {60, 1}, {120, 1}, {180, 0}};
  const Schedule kLateTrickle60 = {{1010, 1}, {1070, 1}, {1130, 1}, {1190, 0}};
  struct Case {
    const char* what;
    std::function<Schedule(int)> arrival;  // of command i's answer
    std::function<bool(int)> silent;
    std::vector<int> failing;
  };
  const auto never = [](int) { return false; };
  const std::vector<int> all = {0, 1, 2, 3, 4, 5, 6, 7};
  const Case cases[] = {
      {"always late by 1.05 s", [](int) { return Schedule{{1050, 0}}; }, never, all},
      {"always late by 1.2 s", [](int) { return Schedule{{1200, 0}}; }, never, all},
      {"always late by 2 s", [](int) { return Schedule{{2000, 0}}; }, never, all},
      {"late by 1.5 s once", [](int i) { return i == 1 ? Schedule{{1500, 0}} : Schedule{}; },
       never, {1}},
      {"late by 2.9 s once", [](int i) { return i == 1 ? Schedule{{2900, 0}} : Schedule{}; },
       never, {1}},
      {"two late answers in a row",
       [](int i) { return i == 1 || i == 2 ? Schedule{{1500, 0}} : Schedule{}; }, never, {1, 2}},
      {"begun in time, the rest 1.5 s late",
       [](int i) { return i == 1 ? Schedule{{0, 2}, {1500, 0}} : Schedule{}; }, never, {1}},
      {"60 ms gaps after a late answer that trickles too",
       [&](int i) { return i == 1 ? kLateTrickle60 : kTrickle60; }, never, {1}},
      {"60 ms gaps, every answer late", [&](int) { return kLateTrickle60; }, never, all},
      {"never answered once", [&](int) { return kInTime; }, [](int i) { return i == 1; }, {1}},
  };
  for (Waiting waiting : {Waiting::kBlocking, Waiting::kBackToBack}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.what) + ", " + Name(waiting));
      PortWorld w;
      SetWaiting(w.port, waiting);
      const Tally tally = RunSession(w, 8, 0, false, [&](int i) {
        w.port.SetArrival(c.arrival(i)).SetSilent(c.silent(i));
      });
      EXPECT_EQ(tally.wrong, 0);
      EXPECT_EQ(tally.failed, c.failing);
      EXPECT_LE(tally.longestMs, kLongestExchange);
      EXPECT_EQ(w.port.Model().Received().size(), 8u) << "every command went out";
    }
  }
}

// Bringing the line to order before the write, exactly on the virtual clock:
// after bytes of no block the command goes out once a poll finds the queue
// empty 50 ms after the last of them was read; a line that is not quiet by
// 500 ms fails the exchange unsent.
TEST_F(SerialTest, BytesOfNoBlockBeforeTheWrite) {
  struct Arrival {
    std::uint32_t atMs;  // from the call
    std::size_t count;
  };
  std::vector<Arrival> everyTwentyMs;
  for (std::uint32_t at = 0; at <= 1000; at += 20) everyTwentyMs.push_back({at, 1});
  struct Case {
    const char* what;
    std::vector<Arrival> arrivals;
    bool lineError;  // on the first poll
    std::int32_t result;
    std::uint32_t writeAt;  // ms from the call; for an unsent command, when it fails
  };
  const Case cases[] = {
      {"nothing waiting", {}, false, 1, 0},
      {"bytes waiting", {{0, 5}}, false, 1, 50},
      {"600 bytes waiting", {{0, 600}}, false, 1, 50},
      {"a line error", {}, true, 1, 50},
      {"a trickle", {{0, 1}, {10, 1}, {30, 1}, {70, 1}}, false, 1, 120},
      {"a gap of 49 ms is not quiet", {{0, 1}, {49, 1}}, false, 1, 99},
      {"a byte every 20 ms: never quiet", everyTwentyMs, false, 0, 501},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    OpenedPort fresh;
    sim::SimPlatform& os = fresh.os;
    SimSerialPort& port = fresh.port;
    port.Model().AddCardCommand(kSelect, Bytes{0xA1, 0x90, 0x00});
    os.Advance(1000);
    const std::uint32_t start = os.Now();
    for (const Arrival& a : c.arrivals) port.Deliver(Bytes(a.count, 0xEE), start + a.atMs);
    if (c.lineError) port.LineErrorAt(static_cast<std::uint32_t>(port.Polls() + 1), platform::kCeFrame);
    std::array<std::uint8_t, 16> resp{};
    std::uint32_t respLen = 16;
    EXPECT_EQ(ExchangeWith(fresh.reader, kSelect, resp.data(), &respLen), c.result);
    if (c.result == 1) {
      EXPECT_EQ(port.LastWriteTime() - start, c.writeAt);
      EXPECT_EQ(Bytes(resp.begin(), resp.begin() + respLen), (Bytes{0xA1, 0x90, 0x00}));
    } else {
      EXPECT_TRUE(port.Model().Received().empty()) << "nothing was written";
      EXPECT_EQ(os.Now() - start, c.writeAt);
      EXPECT_EQ(respLen, 0u);
    }
  }
}

// The answer owed by a command that timed out, read away before the next
// write by its own length, exactly on the virtual clock; the next command
// follows at once, and its own answer comes at once.
TEST_F(SerialTest, AnOwedAnswerBeforeTheWrite) {
  struct Case {
    const char* what;
    std::vector<SerialChunk> owedArrival;  // ms from the first write
    Bytes after;                            // more bytes, at afterAt
    std::uint32_t afterAt;
    std::int32_t result;
    std::uint32_t endsAt;  // from the first write: the second write, or the failure
    bool lineError = false;  // on the first poll of the second exchange
  };
  const Case cases[] = {
      {"nothing comes", {}, {}, 0, 1, kSerialLateLimitMs},
      {"the answer at 1.5 s", {{1500, 0}}, {}, 0, 1, 1550},
      {"the answer at 1.5 s, a line error before it", {{1500, 0}}, {}, 0, 1, 1550, true},
      {"the answer trickling in 60 ms gaps", {{1100, 1}, {1160, 1}, {1220, 1}, {1280, 0}}, {}, 0,
       1, 1330},
      {"begun in time, the rest at 1.5 s", {{0, 2}, {1500, 0}}, {}, 0, 1, 1550},
      {"the answer, then a stray byte 30 ms later", {{1500, 0}}, {0x07}, 1530, 1, 1580},
      {"a block that never ends: fails unsent", {}, Bytes(40, 0xEE), 1100, 0,
       1001 + kSerialLateLimitMs},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    OpenedPort fresh;
    sim::SimPlatform& os = fresh.os;
    SimSerialPort& port = fresh.port;
    port.Model().AddCardCommand(kSelect, Bytes{0xA1, 0x90, 0x00});
    port.Model().AddCardCommand(kCommandB, Bytes{0xB1, 0x90, 0x00});
    port.SetSilent(c.owedArrival.empty()).SetArrival(c.owedArrival.empty() ? std::vector<SerialChunk>{{5000, 0}} : c.owedArrival);
    std::array<std::uint8_t, 16> resp{};
    std::uint32_t respLen = 16;
    EXPECT_EQ(ExchangeWith(fresh.reader, kSelect, resp.data(), &respLen), 0);
    const std::uint32_t firstWrite = port.LastWriteTime();
    // One byte every 100 ms from afterAt on.
    for (std::size_t k = 0; k < c.after.size(); ++k) {
      port.Deliver({c.after[k]}, firstWrite + c.afterAt + static_cast<std::uint32_t>(k) * 100);
    }
    port.SetSilent(false).SetArrival({});
    if (c.lineError) port.LineErrorAt(static_cast<std::uint32_t>(port.Polls() + 1), platform::kCeBreak);
    respLen = 16;
    EXPECT_EQ(ExchangeWith(fresh.reader, kCommandB, resp.data(), &respLen), c.result);
    if (c.result == 1) {
      EXPECT_EQ(port.LastWriteTime() - firstWrite, c.endsAt);
      EXPECT_EQ(Bytes(resp.begin(), resp.begin() + respLen), (Bytes{0xB1, 0x90, 0x00}));
    } else {
      EXPECT_EQ(port.Model().Received().size(), 1u) << "nothing was written";
      EXPECT_EQ(os.Now() - firstWrite, c.endsAt);
    }
    port.SetArrival({});
    os.Advance(10000);
  }
}

// The guard after a good block, exactly on the virtual clock: what it costs
// the next command (back to back, and after the application's own pauses),
// and a byte within it that leaves the line to settle first.
TEST_F(SerialTest, TheGuardAfterABlock) {
  struct Case {
    const char* what;
    std::uint32_t pauseMs;
    bool stray;
    std::uint32_t strayAfterMs;
    std::uint32_t tickStep;
    std::uint32_t writeAt;  // of the second command, from the end of the first block
  };
  const Case cases[] = {
      {"back to back", 0, false, 0, 1, kSerialGuardMs + 1},
      {"a pause of 3 ms", 3, false, 0, 1, kSerialGuardMs + 1},
      {"a pause of 6 ms: the tick moves once more", 6, false, 0, 1, 7},
      {"a pause of 41 ms costs nothing", 41, false, 0, 1, 41},
      {"a pause of 100 ms costs nothing", 100, false, 0, 1, 100},
      // The wait within the guard ends when the byte comes.
      {"back to back, a stray byte at +1 ms", 0, true, 1, 1, 1 + kSerialQuietMs},
      {"back to back, a stray byte at +5 ms", 0, true, 5, 1, 5 + kSerialQuietMs},
      {"a pause of 100 ms, a stray byte at +1 ms", 100, true, 1, 1, 100 + kSerialQuietMs},
      {"back to back on a tick of 16 ms steps", 0, false, 0, 16, 32},
      {"a pause of 48 ms on a tick of 16 ms steps", 48, false, 0, 16, 48},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    OpenedPort fresh;
    sim::SimPlatform& os = fresh.os;
    SimSerialPort& port = fresh.port;
    os.SetTickStep(c.tickStep);
    port.Model().AddCardCommand(kSelect, Bytes{0xA1, 0x90, 0x00});
    port.Model().AddCardCommand(kCommandB, Bytes{0xB1, 0x90, 0x00});
    if (c.stray) port.SetTrailingBytes({0x03}, c.strayAfterMs);
    std::array<std::uint8_t, 16> resp{};
    std::uint32_t respLen = 16;
    ASSERT_EQ(ExchangeWith(fresh.reader, kSelect, resp.data(), &respLen), 1);
    const std::uint32_t blockEnd = os.Now();
    port.SetTrailingBytes({});
    os.Advance(c.pauseMs);
    respLen = 16;
    EXPECT_EQ(ExchangeWith(fresh.reader, kCommandB, resp.data(), &respLen), 1);
    EXPECT_EQ(Bytes(resp.begin(), resp.begin() + respLen), (Bytes{0xB1, 0x90, 0x00}));
    EXPECT_EQ(port.LastWriteTime() - blockEnd, c.writeAt);
    EXPECT_EQ(port.QueuedBytes(), 0u);
  }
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
    std::size_t polls;  // the settling poll included
    bool sent;          // bytes of the block reached the port
  };
  const Case cases[] = {
      {"the write fails", [](SimSerialPort& p) { p.FailWriteAt(1); }, 1, false},
      {"the write takes one byte less", [](SimSerialPort& p) { p.ShortWriteAt(1); }, 1, true},
      {"the read fails", [](SimSerialPort& p) { p.FailReadAt(1); }, 2, true},
      {"the settling poll fails", [](SimSerialPort& p) { p.FailPollAt(1); }, 1, false},
      {"reading away a stale byte fails",
       [](SimSerialPort& p) {
         p.Deliver({0xEE}, 0);
         p.FailReadAt(1);
       },
       1, false},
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
    EXPECT_EQ(ExchangeWith(reader, kSelect, resp.data(), &respLen), 0);
    EXPECT_EQ(respLen, 0u);
    EXPECT_EQ(port.Polls(), c.polls);
    EXPECT_EQ(port.Written().empty(), !c.sent);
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
  EXPECT_EQ(ExchangeWith(reader, kSelect, resp.data(), &respLen), 0);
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
  EXPECT_EQ(ExchangeSelect(resp.data(), &respLen), 0);
  EXPECT_EQ(respLen, 0u);
  EXPECT_EQ(platform_.Now() - com1_.LastWriteTime(), 1001u);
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
