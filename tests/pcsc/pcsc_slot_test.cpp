// The driver's per-reader state on the simulated platform, whose virtual
// clock also drives the driver's hold-off: a serial reader that stops
// answering is reported without a card and left alone, longer with each
// failure, then tried again, and comes back when it answers again; a slow
// card operation is an error of that command only.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <vector>

#include "device_name.h"
#include "platform/sim/sim_platform.h"
#include "platform/sim/sim_serial.h"
#include "slot.h"

namespace zelvar::pcsc {
namespace {

sim::SimPlatform* g_platform = nullptr;

// The driver's clock on the platform's virtual one.
Clock::time_point VirtualNow() {
  return Clock::time_point(std::chrono::milliseconds(g_platform->Now()));
}

class SlotTest : public ::testing::Test {
 protected:
  SlotTest() : world_(platform_), port_(world_.AddPort("COM7")), scoped_(platform_) {
    platform_.Attach(&world_);
    platform_.SetNow(100000);
    port_.SetPollStep(1);
    g_platform = &platform_;
  }
  ~SlotTest() override { g_platform = nullptr; }

  std::size_t Writes() const { return platform_.CountCalls("WriteFile"); }

  sim::SimPlatform platform_;
  sim::SimSerialWorld world_;
  sim::SimSerialPort& port_;
  sim::ScopedPlatform scoped_;
};

TEST_F(SlotTest, SilentReaderIsHeldOffForOneSecond) {
  port_.SetSilent(true);
  Slot slot(ParseDeviceName("zelvar:COM7"), "/sys", VirtualNow);
  slot.Open();
  // No answer to reset known: the check asks the card, and the reader stays
  // silent for the library's whole second.
  EXPECT_EQ(slot.Presence(), IFD_ICC_NOT_PRESENT);
  const std::size_t writes = Writes();
  EXPECT_GT(writes, 0u);

  platform_.Advance(999);
  EXPECT_EQ(slot.Presence(), IFD_ICC_NOT_PRESENT);
  EXPECT_EQ(Writes(), writes) << "the reader was tried again within the hold-off";

  // Once the second has passed it is opened and asked again; now it answers.
  port_.SetSilent(false);
  platform_.Advance(1);
  EXPECT_EQ(slot.Presence(), IFD_ICC_PRESENT);
  EXPECT_GT(Writes(), writes);
  PDWORD none = nullptr;
  DWORD length = MAX_ATR_SIZE;
  UCHAR atr[MAX_ATR_SIZE];
  EXPECT_EQ(slot.Atr(&length, atr), IFD_SUCCESS);
  EXPECT_GT(length, 0u);
  EXPECT_EQ(slot.Atr(none, atr), IFD_COMMUNICATION_ERROR);
}

// READ BINARY of 16 bytes, and what the simulated reader's card answers.
const std::vector<UCHAR> kReadBinary = {0x00, 0xB0, 0x00, 0x00, 0x10};

struct Sent {
  RESPONSECODE result;
  std::vector<UCHAR> answer;
};

Sent Send(Slot& slot, const std::vector<UCHAR>& command) {
  UCHAR answer[300];
  DWORD length = sizeof answer;
  const RESPONSECODE result =
      slot.Transmit(command.data(), static_cast<DWORD>(command.size()), answer, &length);
  return {result, std::vector<UCHAR>(answer, answer + length)};
}

// How many resets of the card (20 00 to the reader) went out on the line.
std::size_t CardResets(const sim::SimSerialPort& port) {
  const std::vector<std::uint8_t> reset = {0x01, 0x00, 0x02, 0x20, 0x00};
  const auto& written = port.Written();
  std::size_t count = 0;
  for (auto at = std::search(written.begin(), written.end(), reset.begin(), reset.end());
       at != written.end(); at = std::search(at + 1, written.end(), reset.begin(), reset.end())) {
    ++count;
  }
  return count;
}

class CardUp : public SlotTest {
 protected:
  void SetUp() override {
    slot_.Open();
    UCHAR atr[MAX_ATR_SIZE];
    DWORD atrLength = MAX_ATR_SIZE;
    ASSERT_EQ(slot_.Power(IFD_POWER_UP, atr, &atrLength), IFD_SUCCESS);
    ASSERT_EQ(slot_.Presence(), IFD_ICC_PRESENT);
    good_ = Send(slot_, kReadBinary);
    ASSERT_EQ(good_.result, IFD_SUCCESS);
    resets_ = CardResets(port_);
  }

  Slot slot_{ParseDeviceName("COM7"), "/sys", VirtualNow};
  Sent good_;
  std::size_t resets_ = 0;
};

// A card operation that takes longer than the library waits (1.5 s) fails on
// its own; the card stays present, is not reset (a verified PIN survives),
// and later commands get their own answers.
TEST_F(CardUp, SlowCommandLeavesTheCardInserted) {
  port_.SetArrival({{1500, 0}});
  EXPECT_EQ(Send(slot_, kReadBinary).result, IFD_COMMUNICATION_ERROR);
  port_.SetArrival({});
  const std::size_t writes = Writes();
  EXPECT_EQ(slot_.Presence(), IFD_ICC_PRESENT);
  EXPECT_EQ(Writes(), writes) << "the presence check went to the reader";
  DWORD length = MAX_ATR_SIZE;
  UCHAR atr[MAX_ATR_SIZE];
  EXPECT_EQ(slot_.Atr(&length, atr), IFD_SUCCESS);

  // The late answer is read away before the next command goes out, which
  // may still fail (its own answer late too) but never takes the late one.
  // Within the misses allowed the reader is back, and nothing it answers is
  // another command's answer.
  Sent next{};
  for (int i = 0; i < kMissesBeforeRemoval - 1; ++i) {
    next = Send(slot_, kReadBinary);
    if (next.result == IFD_SUCCESS) break;
    EXPECT_EQ(next.result, IFD_COMMUNICATION_ERROR);
  }
  EXPECT_EQ(next.result, IFD_SUCCESS);
  EXPECT_EQ(next.answer, good_.answer);
  EXPECT_EQ(slot_.Presence(), IFD_ICC_PRESENT);
  EXPECT_EQ(CardResets(port_), resets_);
  EXPECT_FALSE(slot_.WaitForEvent(std::chrono::milliseconds(0)));
}

// Misses in a row: the card is removed at the last one allowed (that command
// answers "no card"), the event is raised, and the reader is left alone for
// a second. An answer between misses starts the count afresh.
TEST_F(CardUp, ReaderThatKeepsFailingLosesItsCard) {
  port_.SetSilent(true);
  for (int i = 0; i < kMissesBeforeRemoval - 1; ++i) {
    EXPECT_EQ(Send(slot_, kReadBinary).result, IFD_COMMUNICATION_ERROR) << i;
  }
  port_.SetSilent(false);
  EXPECT_EQ(Send(slot_, kReadBinary).answer, good_.answer);
  port_.SetSilent(true);
  for (int i = 0; i < kMissesBeforeRemoval - 1; ++i) {
    EXPECT_EQ(Send(slot_, kReadBinary).result, IFD_COMMUNICATION_ERROR) << i;
    EXPECT_EQ(slot_.Presence(), IFD_ICC_PRESENT);
  }
  EXPECT_FALSE(slot_.WaitForEvent(std::chrono::milliseconds(0)));

  const Sent last = Send(slot_, kReadBinary);
  EXPECT_EQ(last.result, IFD_ICC_NOT_PRESENT);
  EXPECT_TRUE(last.answer.empty());
  // Raised once: it ends the wait at once (an hour would fail the test run),
  // and the next wait finds nothing.
  EXPECT_TRUE(slot_.WaitForEvent(std::chrono::hours(1)));
  EXPECT_FALSE(slot_.WaitForEvent(std::chrono::milliseconds(0)));
  EXPECT_EQ(slot_.Presence(), IFD_ICC_NOT_PRESENT);
  DWORD length = MAX_ATR_SIZE;
  UCHAR atr[MAX_ATR_SIZE];
  EXPECT_EQ(slot_.Atr(&length, atr), IFD_ICC_NOT_PRESENT);
  EXPECT_EQ(length, 0u);
  EXPECT_FALSE(slot_.CardKnown());
  EXPECT_EQ(Send(slot_, kReadBinary).result, IFD_ICC_NOT_PRESENT);

  port_.SetSilent(false);
  platform_.Advance(999);
  const std::size_t writes = Writes();
  EXPECT_EQ(slot_.Presence(), IFD_ICC_NOT_PRESENT);
  EXPECT_EQ(Writes(), writes);
  platform_.Advance(1);
  EXPECT_EQ(slot_.Presence(), IFD_ICC_PRESENT);
  EXPECT_EQ(CardResets(port_), resets_ + 1);
  EXPECT_EQ(Send(slot_, kReadBinary).answer, good_.answer);
}

// A reader that cannot be opened is tried after 1 s, then 2 s, 4 s ... and
// every 30 s at most; once it answers, the next failure is held off 1 s again.
TEST_F(SlotTest, AReaderThatKeepsFailingIsTriedLessAndLessOften) {
  port_.FailOpen();
  Slot slot(ParseDeviceName("COM7"), "/sys", VirtualNow);
  const auto opens = [this] { return platform_.CountCalls("CreateFileA"); };
  EXPECT_EQ(slot.Presence(), IFD_ICC_NOT_PRESENT);
  std::size_t tried = opens();
  EXPECT_GT(tried, 0u);
  for (std::uint32_t wait : {1000u, 2000u, 4000u, 8000u, 16000u, 30000u, 30000u}) {
    platform_.Advance(wait - 1);
    EXPECT_EQ(slot.Presence(), IFD_ICC_NOT_PRESENT);
    EXPECT_EQ(opens(), tried) << "tried again within " << wait << " ms";
    platform_.Advance(1);
    EXPECT_EQ(slot.Presence(), IFD_ICC_NOT_PRESENT);
    EXPECT_GT(opens(), tried) << "not tried after " << wait << " ms";
    tried = opens();
  }

  port_.FailOpen(0);
  platform_.Advance(30000);
  EXPECT_EQ(slot.Presence(), IFD_ICC_PRESENT);
  port_.SetSilent(true);
  const std::vector<UCHAR> command = kReadBinary;
  for (int i = 0; i < kMissesBeforeRemoval; ++i) Send(slot, command);
  EXPECT_EQ(slot.Presence(), IFD_ICC_NOT_PRESENT);
  port_.SetSilent(false);
  tried = opens();
  platform_.Advance(1000);
  EXPECT_EQ(slot.Presence(), IFD_ICC_PRESENT);
  EXPECT_GT(opens(), tried);
}

}  // namespace
}  // namespace zelvar::pcsc
