// The Reader command protocol over a scripted in-memory transport.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstring>

#include "platform/platform.h"
#include "platform/sim/sim_platform.h"
#include "support/scripted_reader.h"

namespace zelvar {
namespace {

using test::Block;
using test::Bytes;
using test::ScriptedReader;

// This value differs from 0, which Transmit writes when it clears the declared capacity, so a
// cleared byte and an untouched byte can be told apart.
constexpr std::uint8_t kSentinel = 0xA5;

// A response buffer with sentinel bytes behind the declared capacity, so a
// write past the capacity shows.
struct Response {
  // len goes in as the capacity and comes back as the data length, so Data() shows an answer only
  // once a call has updated it. The buffer holds 300 bytes while a one-byte capacity ends at 255,
  // so at least 45 sentinel bytes lie behind even the largest capacity.
  explicit Response(std::uint8_t capacity) : len(capacity) { buf.fill(kSentinel); }
  std::array<std::uint8_t, 300> buf{};
  std::uint8_t len;
  Bytes Data() const { return Bytes(buf.begin(), buf.begin() + len); }
  // Pass the capacity to check the bytes behind it, or 0 to show that not even the clearing took
  // place.
  bool UntouchedFrom(std::size_t from) const {
    for (std::size_t i = from; i < buf.size(); ++i) {
      if (buf[i] != kSentinel) return false;
    }
    return true;
  }
};

// The length is cast to one byte, so a command given here must stay within 255 bytes. r.len is
// updated in place, so a Response used for a second call would offer the last data length as its
// capacity.
std::int32_t Send(Reader& reader, const Bytes& cmd, Response& r, std::uint8_t dad = kDadCard) {
  return reader.Transmit(static_cast<std::uint8_t>(cmd.size()), cmd.data(), &r.len, r.buf.data(),
                         dad);
}

// Four header bytes, the length 02 and the two data bytes 3F 00 make seven in all. Tests that pass
// a length of 5 use just the front part of it.
const Bytes kSelect = {0x00, 0xA4, 0x04, 0x00, 0x02, 0x3F, 0x00};

TEST(TransmitTest, SendsOneCommandBlockToTheGivenDestination) {
  // Running both destinations shows that the first byte of the block follows the argument and is
  // not fixed.
  for (std::uint8_t dad : {kDadReader, kDadCard}) {
    ScriptedReader reader;
    reader.Answer({0x90, 0x00});
    Response r(16);
    EXPECT_EQ(Send(reader, kSelect, r, dad), 0x9000);
    // ASSERT stops the test here when nothing was written, because the next line indexes the first
    // block.
    ASSERT_EQ(reader.Written().size(), 1u);
    EXPECT_EQ(reader.Written()[0], Block(dad, kSelect));
  }
}

TEST(TransmitTest, SplitsStatusWordFromData) {
  struct Case {
    Bytes answer;
    std::int32_t sw;
    Bytes data;
  } cases[] = {
      {{0x90, 0x00}, 0x9000, {}},
      {{0x6A, 0x82}, 0x6A82, {}},
      {{0x01, 0x02, 0x03, 0x90, 0x00}, 0x9000, {0x01, 0x02, 0x03}},
      {{0xFF, 0x62, 0x83}, 0x6283, {0xFF}},
      // Data with a 61 xx status word are the answer: no GET RESPONSE.
      {{0xAA, 0x61, 0x10}, 0x6110, {0xAA}},
  };
  // Each case gets its own reader and buffer, so no queued answer or cleared byte carries over to
  // the next one.
  for (const Case& c : cases) {
    ScriptedReader reader;
    reader.Answer(c.answer);
    Response r(16);
    // The last two bytes form the status word, high byte first, and what precedes them is data: 01
    // 02 03 90 00 gives 0x9000 and a length of 3.
    EXPECT_EQ(Send(reader, kSelect, r), c.sw);
    EXPECT_EQ(r.Data(), c.data);
    EXPECT_EQ(reader.Written().size(), 1u);
    // The rest of the declared capacity was cleared; nothing after it written.
    for (std::size_t i = r.len; i < 16; ++i) EXPECT_EQ(r.buf[i], 0) << i;
    EXPECT_TRUE(r.UntouchedFrom(16));
  }
}

// An answer needs at least the two bytes of a status word. Shorter ones end like a failed
// transfer: 0xFFFF, length 0 and a cleared buffer.
TEST(TransmitTest, NoUsableAnswerGives0xFFFFWithNoData) {
  struct Case {
    const char* what;
    bool failWrite;
    bool failRead;
    Bytes answer;
  } cases[] = {
      {"write fails", true, false, {0x90, 0x00}},
      {"read fails", false, true, {0x90, 0x00}},
      {"empty answer", false, false, {}},
      {"one byte", false, false, {0x90}},
  };
  for (const Case& c : cases) {
    ScriptedReader reader;
    if (c.failWrite) reader.FailWrites();
    if (c.failRead) reader.FailReads();
    // The answer is queued in the failing rows as well, so 0xFFFF there comes from the failed
    // transfer and not from an empty queue.
    reader.Answer(c.answer);
    Response r(8);
    EXPECT_EQ(Send(reader, kSelect, r), 0xFFFF) << c.what;
    EXPECT_EQ(r.len, 0) << c.what;
    for (std::size_t i = 0; i < 8; ++i) EXPECT_EQ(r.buf[i], 0) << c.what;
    EXPECT_TRUE(r.UntouchedFrom(8)) << c.what;
  }
}

// The refusals differ. A zero command length gives 0xFFFF and a missing output pointer gives
// 0x6201, but both return before the buffer is cleared or the length changed.
TEST(TransmitTest, MissingArgumentsTouchNothing) {
  ScriptedReader reader;
  reader.Answer({0x90, 0x00});
  Response r(8);
  EXPECT_EQ(reader.Transmit(0, kSelect.data(), &r.len, r.buf.data(), kDadCard), 0xFFFF);
  EXPECT_EQ(reader.Transmit(5, kSelect.data(), nullptr, r.buf.data(), kDadCard), 0x6201);
  EXPECT_EQ(reader.Transmit(5, kSelect.data(), &r.len, nullptr, kDadCard), 0x6201);
  EXPECT_EQ(r.len, 8);
  EXPECT_TRUE(r.UntouchedFrom(0));
  EXPECT_TRUE(reader.Written().empty());

  // A null command is refused by the exchange after the clearing.
  EXPECT_EQ(reader.Transmit(5, nullptr, &r.len, r.buf.data(), kDadCard), 0xFFFF);
  // The length is now 0, where the refusals above left it at 8. Exchange itself answers a null
  // command with 0x6201, and Transmit reports that as 0xFFFF.
  EXPECT_EQ(r.len, 0);
  EXPECT_TRUE(reader.Written().empty());
}

TEST(TransmitTest, GetResponseChainKeepsTheDestination) {
  for (std::uint8_t dad : {kDadReader, kDadCard}) {
    ScriptedReader reader;
    // Each bare 61 xx leads to one GET RESPONSE whose last byte repeats xx. Here 61 04 asks for 4
    // bytes, the reply 61 03 asks for 3, and the third answer brings those 3 with 90 00.
    reader.Answer({0x61, 0x04});
    reader.Answer({0x61, 0x03});
    reader.Answer({0x0A, 0x0B, 0x0C, 0x90, 0x00});
    Response r(16);
    EXPECT_EQ(Send(reader, kSelect, r, dad), 0x9000);
    EXPECT_EQ(r.Data(), (Bytes{0x0A, 0x0B, 0x0C}));
    const std::vector<Bytes> expected = {
        Block(dad, kSelect),
        Block(dad, {0x00, 0xC0, 0x00, 0x00, 0x04}),
        Block(dad, {0x00, 0xC0, 0x00, 0x00, 0x03}),
    };
    EXPECT_EQ(reader.Written(), expected);
  }
}

TEST(TransmitTest, GetResponseEndingInAnErrorReturnsIt) {
  ScriptedReader reader;
  // 61 20 announces 32 bytes, more than the capacity of 16, yet the follow-up is still sent. The
  // capacity is held against the data that arrive, not against the announced count.
  reader.Answer({0x61, 0x20});
  reader.Answer({0x6F, 0x00});
  Response r(16);
  EXPECT_EQ(Send(reader, kSelect, r), 0x6F00);
  EXPECT_EQ(r.len, 0);

  ScriptedReader failing;
  failing.Answer({0x61, 0x20});  // the follow-up finds no answer
  Response f(16);
  EXPECT_EQ(Send(failing, kSelect, f), 0xFFFF);
  EXPECT_EQ(f.len, 0);
  // Both the command and the GET RESPONSE went out, so the failure belongs to the follow-up.
  EXPECT_EQ(failing.Written().size(), 2u);
}

// Data longer than the declared capacity are a failed exchange: nothing is
// written past the capacity, also for the data of a GET RESPONSE follow-up,
// which is held to the capacity declared on entry.
TEST(TransmitTest, CapacityRule) {
  // The capacity counts data bytes without the status word: capacity 4 takes an answer of 6 bytes,
  // and capacity 0 still accepts a bare 90 00.
  struct Case {
    std::uint8_t capacity;
    bool viaGetResponse;
    std::size_t dataLen;
    std::int32_t sw;
  } cases[] = {
      {4, false, 4, 0x9000}, {4, false, 5, 0xFFFF}, {0, false, 1, 0xFFFF}, {0, false, 0, 0x9000},
      {4, true, 4, 0x9000},  {4, true, 5, 0xFFFF},  {255, false, 255, 0x9000},
  };
  for (const Case& c : cases) {
    ScriptedReader reader;
    if (c.viaGetResponse) reader.Answer({0x61, static_cast<std::uint8_t>(c.dataLen)});
    // The filler differs from both the sentinel and the cleared 0, so a byte copied past the
    // capacity would show.
    Bytes answer(c.dataLen, 0x5C);
    answer.push_back(0x90);
    answer.push_back(0x00);
    reader.Answer(answer);
    Response r(c.capacity);
    const std::int32_t sw = Send(reader, kSelect, r);
    // The cast makes the capacity print as a number, since a std::uint8_t would be streamed as a
    // character.
    SCOPED_TRACE(testing::Message() << "capacity " << int(c.capacity) << " data " << c.dataLen
                                    << (c.viaGetResponse ? " via GET RESPONSE" : ""));
    EXPECT_EQ(sw, c.sw);
    EXPECT_EQ(r.len, c.sw == 0x9000 ? c.dataLen : 0u);
    EXPECT_TRUE(r.UntouchedFrom(c.capacity));
  }
}

// A variant whose ReadRaw claims an answer without filling it (Reader's own
// ReadRaw leaves the full area length) cannot make Transmit copy past the
// caller's capacity.
TEST(TransmitTest, AnswerClaimingTheWholeAreaIsRefused) {
  // WriteRaw and ReadRaw are left as Reader has them, because the inherited ReadRaw is what this
  // test is about.
  struct Bare : Reader {
    std::int32_t Close() override { return 0; }
    ReaderHandle Open(const char*) override { return 0; }
    ReaderHandle OpenPath(const char*) override { return 0; }
  } reader;
  // 255 is the largest capacity a one-byte length can declare, so the refusal is not caused by an
  // unusually small buffer.
  Response r(255);
  EXPECT_EQ(Send(reader, kSelect, r), 0xFFFF);
  EXPECT_EQ(r.len, 0);
  EXPECT_TRUE(r.UntouchedFrom(255));
}

// Leaves a pattern on the stack below the caller's frame, where Transmit's
// answer area will lie.
__attribute__((noinline)) void LeaveStaleStack() {
  // volatile keeps the compiler from dropping stores that nothing reads, and noinline above gives
  // the array a frame of its own. 0xCC is not 0, so a stale byte in the answer would differ from
  // the expected zeros.
  volatile std::uint8_t stale[4096];
  for (auto& b : stale) b = 0xCC;
}

// A transport that claims more answer bytes than it placed hands the caller
// zeros for the rest, never memory that no device sent.
TEST(TransmitTest, AnswerLongerThanPlacedCarriesNoStaleBytes) {
  struct Lying : Reader {
    std::int32_t Close() override { return 0; }
    ReaderHandle Open(const char*) override { return 0; }
    ReaderHandle OpenPath(const char*) override { return 0; }
    // Two bytes are placed and ten are claimed, which leaves eight that the transport never
    // filled.
    std::int32_t ReadRaw(std::uint8_t* buf, std::uint32_t* len) override {
      buf[0] = 0x90;
      buf[1] = 0x00;
      *len = 10;
      return 1;
    }
  } reader;
  LeaveStaleStack();
  Response r(32);
  // The last two of the ten claimed bytes are read as the status word, hence 0x0000. The 90 00
  // that was really placed becomes the start of the eight data bytes, followed by six zeros.
  EXPECT_EQ(Send(reader, kSelect, r), 0x0000);
  EXPECT_EQ(r.Data(), (Bytes{0x90, 0x00, 0, 0, 0, 0, 0, 0}));
  EXPECT_TRUE(r.UntouchedFrom(32));
}

// The chain is a loop with a fixed bound: after kMaxGetResponseFollowUps
// follow-ups that each answer a bare 61 xx, that last 61 xx is returned.
TEST(TransmitTest, GetResponseChainIsBounded) {
  ScriptedReader reader;
  for (unsigned i = 0; i < kMaxGetResponseFollowUps + 5; ++i) reader.Answer({0x61, 0x01});
  Response r(16);
  EXPECT_EQ(Send(reader, kSelect, r), 0x6101);
  EXPECT_EQ(r.len, 0);
  EXPECT_EQ(reader.Written().size(), kMaxGetResponseFollowUps + 1);
  // Of the kMaxGetResponseFollowUps + 5 queued answers, one went to the command and
  // kMaxGetResponseFollowUps to the follow-ups, so 4 remain.
  EXPECT_EQ(reader.PendingAnswers(), 4u);

  // One answer before the bound still completes the chain.
  ScriptedReader completes;
  // The first of these answers the command itself, so they use up one follow-up fewer than the
  // bound. The last permitted follow-up then fetches the data.
  for (unsigned i = 0; i < kMaxGetResponseFollowUps; ++i) completes.Answer({0x61, 0x01});
  completes.Answer({0x77, 0x90, 0x00});
  Response c(16);
  EXPECT_EQ(Send(completes, kSelect, c), 0x9000);
  EXPECT_EQ(c.Data(), Bytes{0x77});
}

// ResetTerminal has no output parameter. The two data bytes of the answer are accepted and
// dropped, and the status word alone comes back.
TEST(ResetTest, ResetTerminalSendsTenZeroToTheReaderAndDropsData) {
  ScriptedReader reader;
  reader.Answer({0x01, 0x02, 0x90, 0x00});
  EXPECT_EQ(reader.ResetTerminal(), 0x9000);
  ASSERT_EQ(reader.Written().size(), 1u);
  EXPECT_EQ(reader.Written()[0], (Bytes{0x01, 0x00, 0x02, 0x10, 0x00}));

  // Without a scripted answer the read has nothing to deliver, which ends in the same 0xFFFF as
  // any other unusable answer.
  ScriptedReader silent;
  EXPECT_EQ(silent.ResetTerminal(), 0xFFFF);
}

// ResetTerminal keeps 128 bytes for the data of the reader's answer: 128 fit,
// one more is no usable answer.
TEST(ResetTest, ResetTerminalHoldsAnAnswerOf128DataBytes) {
  // With the status word the two answers are 130 and 131 bytes long, which pins the limit to the
  // exact byte.
  struct Case {
    std::size_t dataBytes;
    std::int32_t result;
  };
  for (const Case& c : {Case{128, 0x9000}, Case{129, 0xFFFF}}) {
    SCOPED_TRACE(c.dataBytes);
    ScriptedReader reader;
    Bytes answer(c.dataBytes, 0xA5);
    answer.push_back(0x90);
    answer.push_back(0x00);
    reader.Answer(answer);
    EXPECT_EQ(reader.ResetTerminal(), c.result);
  }
}

TEST(ResetTest, ResetCardSendsTwentyZeroAndReturnsTheAnswerToReset) {
  const Bytes atr = {0x3B, 0x02, 0x14, 0x50};
  ScriptedReader reader;
  Bytes answer = atr;
  answer.push_back(0x90);
  answer.push_back(0x00);
  reader.Answer(answer);
  Response r(32);
  EXPECT_EQ(reader.ResetCard(&r.len, r.buf.data()), 0x9000);
  EXPECT_EQ(r.Data(), atr);
  ASSERT_EQ(reader.Written().size(), 1u);
  // The block is addressed to the reader (01) and not to the card, although it is the card that
  // gets reset.
  EXPECT_EQ(reader.Written()[0], (Bytes{0x01, 0x00, 0x02, 0x20, 0x00}));

  ScriptedReader unused;
  // Missing outputs are refused before anything is sent, so the card is not reset for a caller who
  // could not receive the answer.
  EXPECT_EQ(unused.ResetCard(nullptr, r.buf.data()), 0x6201);
  EXPECT_EQ(unused.ResetCard(&r.len, nullptr), 0x6201);
  EXPECT_TRUE(unused.Written().empty());
}

// The pause between sending and reading, on the virtual clock.
class PauseTest : public testing::Test {
 protected:
  // Records the virtual time of every raw transfer.
  struct TimedReader : ScriptedReader {
    // The time is noted before the call is passed on, so each entry is the moment a transfer
    // starts. The scripted behaviour stays as it is.
    std::vector<std::uint32_t> writes, reads;
    std::int32_t WriteRaw(const std::uint8_t* buf, std::uint32_t len) override {
      writes.push_back(platform::Active().GetTickCount());
      return ScriptedReader::WriteRaw(buf, len);
    }
    std::int32_t ReadRaw(std::uint8_t* buf, std::uint32_t* len) override {
      reads.push_back(platform::Active().GetTickCount());
      return ScriptedReader::ReadRaw(buf, len);
    }
  };
  // sim_ must be declared before installed_. Members are built in this order and destroyed in
  // reverse, so the platform exists for as long as it is installed.
  sim::SimPlatform sim_;
  sim::ScopedPlatform installed_{sim_};
};

// The two listed commands wait 50 ms between the write and the read; near
// misses do not wait at all.
TEST_F(PauseTest, OnlyTheTwoListedCommandsWait) {
  // The first five bytes decide: two more bytes after the pattern still wait, while a pattern cut
  // to four bytes does not. The near misses guard against matching too loosely.
  const struct {
    Bytes cmd;
    std::uint32_t pause;
  } cases[] = {
      {{0x84, 0x5E, 0x01, 0x82, 0x10}, 50},
      {{0x84, 0x5E, 0x01, 0x82, 0x10, 0x01, 0x02}, 50},
      {{0x80, 0xD4, 0x01, 0x00, 0x08, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88}, 50},
      {{0x84, 0x5E, 0x01, 0x82}, 0},        // too short
      {{0x84, 0x5E, 0x01, 0x82, 0x11}, 0},  // last byte differs
      {{0x04, 0x5E, 0x01, 0x82, 0x10}, 0},  // first byte differs
      {{0x80, 0xD4, 0x01, 0x00, 0x09}, 0},
      {{0x80, 0xD4, 0x02, 0x00, 0x08}, 0},
      {{0x00, 0x84, 0x5E, 0x01, 0x82, 0x10}, 0},  // pattern not at the start
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.cmd));
    sim_.SetNow(1000);
    // The call log is shared by all rows, so without clearing it the Sleep count below would
    // include earlier cases.
    sim_.ClearCalls();
    TimedReader reader;
    reader.Answer({0x90, 0x00});
    Response r(8);
    EXPECT_EQ(Send(reader, c.cmd, r), 0x9000);
    ASSERT_EQ(reader.writes.size(), 1u);
    ASSERT_EQ(reader.reads.size(), 1u);
    EXPECT_EQ(reader.writes[0], 1000u);
    EXPECT_EQ(reader.reads[0], 1000u + c.pause);
    EXPECT_EQ(sim_.Now(), 1000u + c.pause);
    // A command without a pause makes no Sleep call at all, not even one of 0 ms.
    EXPECT_EQ(sim_.CountCalls("Sleep"), c.pause != 0 ? 1u : 0u);
  }
}

TEST_F(PauseTest, GetResponseAfterASlowCommandDoesNotWaitAgain) {
  sim_.SetNow(0);
  TimedReader reader;
  reader.Answer({0x61, 0x02});
  reader.Answer({0x01, 0x02, 0x90, 0x00});
  Response r(8);
  EXPECT_EQ(Send(reader, {0x80, 0xD4, 0x01, 0x00, 0x08}, r), 0x9000);
  // The command is written at 0 and read at 50. The GET RESPONSE that follows does not match
  // either pattern, so its read also happens at 50.
  EXPECT_EQ(reader.reads, (std::vector<std::uint32_t>{50, 50}));
  EXPECT_EQ(sim_.CountCalls("Sleep"), 1u);
}

// Called directly, Exchange reports 0x6201 for a null or empty command, where Transmit gives
// 0xFFFF. A capacity of 0 counts as a missing argument here too.
TEST(ExchangeTest, RefusesMissingArguments) {
  ScriptedReader reader;
  std::uint8_t resp[8];
  std::uint32_t len = sizeof resp;
  std::uint32_t zero = 0;
  EXPECT_EQ(reader.Exchange(nullptr, 5, resp, &len, kDadCard), 0x6201);
  EXPECT_EQ(reader.Exchange(kSelect.data(), 0, resp, &len, kDadCard), 0x6201);
  EXPECT_EQ(reader.Exchange(kSelect.data(), 5, nullptr, &len, kDadCard), 0x6201);
  EXPECT_EQ(reader.Exchange(kSelect.data(), 5, resp, nullptr, kDadCard), 0x6201);
  EXPECT_EQ(reader.Exchange(kSelect.data(), 5, resp, &zero, kDadCard), 0x6201);
  EXPECT_TRUE(reader.Written().empty());
}

TEST(ExchangeTest, ReportsTheAnswerLengthOrFailure) {
  std::uint8_t resp[8];
  ScriptedReader reader;
  reader.Answer({0x01, 0x90, 0x00});
  std::uint32_t len = sizeof resp;
  // 1 means success, and the length covers the whole raw answer: one data byte and two status
  // bytes make 3. Splitting off the status word is left to Transmit.
  EXPECT_EQ(reader.Exchange(kSelect.data(), 5, resp, &len, kDadCard), 1);
  EXPECT_EQ(len, 3u);

  ScriptedReader writeFails;
  writeFails.FailWrites();
  // The successful exchange above set len to 3, so the capacity has to be declared again.
  len = sizeof resp;
  EXPECT_EQ(writeFails.Exchange(kSelect.data(), 5, resp, &len, kDadCard), 0);
  EXPECT_EQ(len, sizeof resp);  // left as it was

  ScriptedReader readFails;
  readFails.FailReads();
  EXPECT_EQ(readFails.Exchange(kSelect.data(), 5, resp, &len, kDadCard), 0);
}

// A variant that replaces Exchange is reached from Transmit.
TEST(ExchangeTest, VariantExchangeIsReachedFromTransmit) {
  // The override returns a raw answer of three bytes. Transmit must still split it into the data
  // byte 42 and the status word 9000, so a variant has to keep the status word at the end.
  struct OwnExchange : ScriptedReader {
    int calls = 0;
    std::int32_t Exchange(const std::uint8_t*, std::uint32_t, std::uint8_t* resp,
                          std::uint32_t* respLen, std::uint8_t) override {
      ++calls;
      resp[0] = 0x42;
      resp[1] = 0x90;
      resp[2] = 0x00;
      *respLen = 3;
      return 1;
    }
  } reader;
  Response r(4);
  EXPECT_EQ(Send(reader, kSelect, r), 0x9000);
  EXPECT_EQ(reader.calls, 1);
  EXPECT_EQ(r.Data(), Bytes{0x42});
  // The override does no raw transfer, so an empty log shows that Reader's own Exchange did not
  // run as well.
  EXPECT_TRUE(reader.Written().empty());
}

TEST(BlockTest, SendBlockBuildsTheHeaderWithTheLowLengthByte) {
  ScriptedReader reader;
  Bytes data(300);
  for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<std::uint8_t>(i);
  EXPECT_EQ(reader.SendBlock(data.data(), 300, 7), 1);
  ASSERT_EQ(reader.Written().size(), 1u);
  const Bytes& block = reader.Written()[0];
  ASSERT_EQ(block.size(), 303u);
  EXPECT_EQ(block[0], 7);
  EXPECT_EQ(block[1], 0);
  // 300 is 0x012C, so the third header byte is 0x2C, or 44. The high part does not appear in the
  // second byte, which stays 0, while all 300 data bytes are still sent.
  EXPECT_EQ(block[2], 300 & 0xFF);
  EXPECT_TRUE(std::equal(data.begin(), data.end(), block.begin() + 3));

  EXPECT_EQ(reader.SendBlock(nullptr, 3, 2), 0x6201);
  EXPECT_EQ(reader.SendBlock(data.data(), 0, 2), 0x6201);
  // The count is still 1, so neither refused call reached the transport.
  EXPECT_EQ(reader.Written().size(), 1u);
}

TEST(BlockTest, ReceiveBlockOffersTheCapacity) {
  ScriptedReader reader;
  reader.Answer({1, 2, 3, 4});
  std::uint8_t buf[4];
  // len starts at 0 on purpose: the capacity comes from the second argument, and len is purely an
  // output.
  std::uint32_t len = 0;
  EXPECT_EQ(reader.ReceiveBlock(buf, 4, &len), 1);
  EXPECT_EQ(len, 4u);
  reader.Answer({1, 2, 3, 4});
  EXPECT_EQ(reader.ReceiveBlock(buf, 3, &len), 0);  // the device cannot place 4 in 3
  EXPECT_EQ(reader.ReceiveBlock(nullptr, 4, &len), 0x6201);
  EXPECT_EQ(reader.ReceiveBlock(buf, 0, &len), 0x6201);
  EXPECT_EQ(reader.ReceiveBlock(buf, 4, nullptr), 0x6201);
}

// A variant that does not override these operations gives its callers these results. Outputs are
// left as they were, except for the status, which is set to 500 when a pointer is given.
TEST(DefaultsTest, UnsupportedOperationsAnswerTheirDefaults) {
  ScriptedReader reader;
  std::int32_t count = 123;
  EXPECT_EQ(reader.EnumDevices(&count), 0xFFFF);
  EXPECT_EQ(count, 123);
  std::int32_t status = 0;
  EXPECT_EQ(reader.QueryStatus("X", nullptr), 50);
  EXPECT_EQ(reader.QueryStatus("X", &status), 0);
  EXPECT_EQ(status, 500);
  EXPECT_EQ(reader.Reserved1(1, 2), 0x9000);
  EXPECT_EQ(reader.Reserved2(1, 2), 0x9000);
  EXPECT_EQ(reader.Reserved3(1), 0x9000);
  EXPECT_EQ(reader.Reserved4(1, 2), 0x9000);
  char buf[4] = {'a', 'b', 'c', 'd'};
  std::uint32_t bufLen = 4;
  EXPECT_EQ(reader.ListDevicePaths(buf, &bufLen, &count), 0xFFFF);
  EXPECT_EQ(bufLen, 4u);
  EXPECT_EQ(std::memcmp(buf, "abcd", 4), 0);
  EXPECT_EQ(reader.Handle(), 0);
}

}  // namespace
}  // namespace zelvar
