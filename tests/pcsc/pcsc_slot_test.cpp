// The driver's per-reader state on the simulated platform, whose virtual
// clock also drives the driver's hold-off: a serial reader that stops
// answering is reported without a card and left alone for one second, then
// tried again, and comes back when it answers again.
#include <gtest/gtest.h>

#include <chrono>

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

TEST_F(SlotTest, FailedCommandIsACardRemoval) {
  Slot slot(ParseDeviceName("COM7"), "/sys", VirtualNow);
  slot.Open();
  UCHAR atr[MAX_ATR_SIZE];
  DWORD atrLength = MAX_ATR_SIZE;
  ASSERT_EQ(slot.Power(IFD_POWER_UP, atr, &atrLength), IFD_SUCCESS);
  ASSERT_EQ(slot.Presence(), IFD_ICC_PRESENT);

  port_.SetSilent(true);
  const UCHAR command[] = {0x00, 0xB0, 0x00, 0x00, 0x10};
  UCHAR answer[300];
  DWORD answerLength = sizeof answer;
  EXPECT_EQ(slot.Transmit(command, sizeof command, answer, &answerLength),
            IFD_COMMUNICATION_ERROR);
  EXPECT_EQ(answerLength, 0u);
  // The card is gone for pcscd (and its answer to reset with it) ...
  EXPECT_EQ(slot.Presence(), IFD_ICC_NOT_PRESENT);
  DWORD length = MAX_ATR_SIZE;
  EXPECT_EQ(slot.Atr(&length, atr), IFD_ICC_NOT_PRESENT);
  EXPECT_EQ(length, 0u);
  // ... and not reopened within the hold-off, even when the reader answers.
  port_.SetSilent(false);
  platform_.Advance(500);
  const std::size_t writes = Writes();
  EXPECT_EQ(slot.Presence(), IFD_ICC_NOT_PRESENT);
  EXPECT_EQ(Writes(), writes);
  EXPECT_EQ(slot.Transmit(command, sizeof command, answer, &answerLength),
            IFD_COMMUNICATION_ERROR);
  platform_.Advance(500);
  EXPECT_EQ(slot.Presence(), IFD_ICC_PRESENT);
  answerLength = sizeof answer;
  EXPECT_EQ(slot.Transmit(command, sizeof command, answer, &answerLength), IFD_SUCCESS);
}

}  // namespace
}  // namespace zelvar::pcsc
