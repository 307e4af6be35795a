// A serial session against zelvar-virtual-reader's built-in card, written once
// for the native end-to-end tests (the exports linked in) and for the Windows
// DLL under Wine (the exports found with GetProcAddress). Each check opens the
// port itself and closes it again.
#ifndef ZELVAR_TESTS_SUPPORT_SERIAL_SESSION_H
#define ZELVAR_TESTS_SUPPORT_SERIAL_SESSION_H

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <vector>

#include "zelvar_reader.h"

namespace zelvar::test::serial_session {

using Bytes = std::vector<std::uint8_t>;

// The exports a session calls.
struct Exports {
  ReaderHandle(ZR_CALL* open)(const char*);
  std::int32_t(ZR_CALL* close)(ReaderHandle);
  std::int32_t(ZR_CALL* reset)(ReaderHandle);
  std::int32_t(ZR_CALL* iccReset)(ReaderHandle, std::uint8_t*, std::uint8_t*);
  std::int32_t(ZR_CALL* tsiApi)(ReaderHandle, std::uint32_t, const std::uint8_t*, std::uint8_t*,
                                std::uint8_t*);
};

// The built-in card's answers.
inline const Bytes kAtr = {0x3B, 0x8C, 0x80, 0x01, 0x5A, 0x45, 0x4C, 0x56, 0x41,
                           0x52, 0x52, 0x45, 0x41, 0x44, 0x45, 0x52, 0x1E};
inline const Bytes kSelect = {0x00, 0xA4, 0x04, 0x00, 0x07, 0xA0,
                              0x00, 0x00, 0x02, 0x47, 0x10, 0x01};
inline const Bytes kFci = {0x6F, 0x10, 0x84, 0x07, 0xA0, 0x00, 0x00, 0x02, 0x47,
                           0x10, 0x01, 0xA5, 0x05, 0x50, 0x03, 0x5A, 0x45, 0x4C};
inline const Bytes kReadBinary = {0x00, 0xB0, 0x00, 0x00, 0x10};
// What READ BINARY reads: the bytes 00 to 0F.
inline const Bytes kContents = {0x00, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07,
                                0x08, 0x09, 0x0A, 0x0B, 0x0C, 0x0D, 0x0E, 0x0F};

// The longest one ICC_tsi_api may take, in seconds: a SELECT and the GET
// RESPONSE the library follows it with are two exchanges of a little over
// 4.5 s each at most (with an answer owed), and a margin for a loaded machine.
inline constexpr double kLongestCall = 2 * 4.55 + 2.0;

// The answer of one ICC_tsi_api: status word and data.
struct Answer {
  std::int32_t sw;
  Bytes data;
};

inline Answer Send(const Exports& dll, ReaderHandle handle, const Bytes& command) {
  std::uint8_t response[256] = {};
  std::uint8_t length = 255;
  const std::int32_t sw = dll.tsiApi(handle, static_cast<std::uint32_t>(command.size()),
                                     command.data(), &length, response);
  return Answer{sw, Bytes(response, response + length)};
}

inline double SecondsSince(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// CT_reset, ICC_reset, a SELECT whose bare 61 xx the library follows with
// GET RESPONSE, READ BINARY, a command the card does not know, CT_close.
inline void RunCardSession(const Exports& dll, const char* port) {
  const ReaderHandle handle = dll.open(port);
  ASSERT_NE(handle, 0) << port;
  EXPECT_EQ(dll.reset(handle), 0x9000);

  std::uint8_t atr[64] = {};
  std::uint8_t atrLength = sizeof atr;
  EXPECT_EQ(dll.iccReset(handle, &atrLength, atr), 0x9000);
  EXPECT_EQ(Bytes(atr, atr + atrLength), kAtr);

  const Answer select = Send(dll, handle, kSelect);
  EXPECT_EQ(select.sw, 0x9000);
  EXPECT_EQ(select.data, kFci);

  const Answer read = Send(dll, handle, kReadBinary);
  EXPECT_EQ(read.sw, 0x9000);
  EXPECT_EQ(read.data, kContents);

  const Answer unknown = Send(dll, handle, Bytes{0x80, 0x10, 0x00, 0x00, 0x00});
  EXPECT_EQ(unknown.sw, 0x6D00);
  EXPECT_TRUE(unknown.data.empty());

  EXPECT_EQ(dll.close(handle), 0);
}

// A reader that reads blocks and never answers: each command ends in 0xFFFF
// with no data after a little more than the one-second deadline (the upper
// bound allows for a loaded machine).
inline void RunSilentSession(const Exports& dll, const char* port) {
  const ReaderHandle handle = dll.open(port);
  ASSERT_NE(handle, 0) << port;
  const auto start = std::chrono::steady_clock::now();
  std::uint8_t response[256];
  std::uint8_t length = 255;
  EXPECT_EQ(dll.tsiApi(handle, static_cast<std::uint32_t>(kReadBinary.size()),
                       kReadBinary.data(), &length, response),
            0xFFFF);
  const double waited = SecondsSince(start);
  EXPECT_EQ(length, 0);
  EXPECT_GE(waited, 1.0);
  EXPECT_LT(waited, 15.0);
  EXPECT_EQ(dll.close(handle), 0);
}

// A reader started with --late 2:1500 answers the second block (the card
// reset) half a second after the deadline, and the block after it only
// behind that late answer. The late command fails with 0xFFFF and no data;
// its answer is read away before the next command goes out, so from the next
// command on all get their own answers; none takes longer than the
// exchange's bound (twice, for a SELECT followed by GET RESPONSE) with a
// margin for a loaded machine.
inline void RunLateAnswerSession(const Exports& dll, const char* port) {
  const ReaderHandle handle = dll.open(port);
  ASSERT_NE(handle, 0) << port;
  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(dll.reset(handle), 0x9000);

  std::uint8_t atr[64] = {};
  std::uint8_t atrLength = sizeof atr;
  start = std::chrono::steady_clock::now();
  EXPECT_EQ(dll.iccReset(handle, &atrLength, atr), 0xFFFF) << "the late answer";
  EXPECT_EQ(atrLength, 0);
  EXPECT_GE(SecondsSince(start), 1.0);
  EXPECT_LT(SecondsSince(start), kLongestCall);

  start = std::chrono::steady_clock::now();
  const Answer select = Send(dll, handle, kSelect);
  EXPECT_LT(SecondsSince(start), kLongestCall);
  EXPECT_EQ(select.sw, 0x9000) << "the late answer was read away before it";
  EXPECT_EQ(select.data, kFci);

  for (int round = 0; round < 2; ++round) {
    start = std::chrono::steady_clock::now();
    const Answer read = Send(dll, handle, kReadBinary);
    EXPECT_LT(SecondsSince(start), kLongestCall);
    EXPECT_EQ(read.sw, 0x9000) << "round " << round;
    EXPECT_EQ(read.data, kContents) << "round " << round;
  }
  const Answer unknown = Send(dll, handle, Bytes{0x80, 0x10, 0x00, 0x00, 0x00});
  EXPECT_EQ(unknown.sw, 0x6D00);
  EXPECT_TRUE(unknown.data.empty());
  EXPECT_EQ(dll.reset(handle), 0x9000);
  EXPECT_EQ(dll.close(handle), 0);
}

// Commands on a hostile line: the built-in card's SELECT (with its GET
// RESPONSE), READ BINARY, an unknown command and the two resets, `rounds`
// times over. Each must get its own answer or fail with 0xFFFF and no data;
// none may get another command's answer, and none may take longer than the
// exchange's bound (twice, for SELECT and its GET RESPONSE) with a margin
// for a loaded machine. Returns how many got their own answer.
inline int RunHostileLineSession(const Exports& dll, const char* port, int rounds) {
  const ReaderHandle handle = dll.open(port);
  EXPECT_NE(handle, 0) << port;
  if (handle == 0) return 0;
  int own = 0;
  const auto check = [&](const char* what, std::int32_t sw, const Bytes& data, std::int32_t ownSw,
                         const Bytes& ownData, std::chrono::steady_clock::time_point start) {
    EXPECT_LT(SecondsSince(start), kLongestCall) << what;
    if (sw == 0xFFFF && data.empty()) return;
    EXPECT_EQ(sw, ownSw) << what << ": another command's answer";
    EXPECT_EQ(data, ownData) << what << ": another command's answer";
    if (sw == ownSw && data == ownData) ++own;
  };
  for (int round = 0; round < rounds; ++round) {
    auto start = std::chrono::steady_clock::now();
    check("CT_reset", dll.reset(handle), Bytes(), 0x9000, Bytes(), start);
    std::uint8_t atr[64] = {};
    std::uint8_t atrLength = sizeof atr;
    start = std::chrono::steady_clock::now();
    const std::int32_t atrSw = dll.iccReset(handle, &atrLength, atr);
    check("ICC_reset", atrSw, Bytes(atr, atr + atrLength), 0x9000, kAtr, start);
    start = std::chrono::steady_clock::now();
    const Answer select = Send(dll, handle, kSelect);
    check("SELECT", select.sw, select.data, 0x9000, kFci, start);
    start = std::chrono::steady_clock::now();
    const Answer read = Send(dll, handle, kReadBinary);
    check("READ BINARY", read.sw, read.data, 0x9000, kContents, start);
    start = std::chrono::steady_clock::now();
    const Answer unknown = Send(dll, handle, Bytes{0x80, 0x10, 0x00, 0x00, 0x00});
    check("unknown", unknown.sw, unknown.data, 0x6D00, Bytes(), start);
  }
  EXPECT_EQ(dll.close(handle), 0);
  return own;
}

// The commands of one RunHostileLineSession round.
inline constexpr int kCommandsPerRound = 5;

// The answer of the table tests/data/control_bytes.table: the bytes that a
// port left in cooked mode or with XON/XOFF would swallow or translate.
inline const Bytes kControlBytesCommand = {0x80, 0xCA, 0x0A, 0x11, 0x00};
inline const Bytes kControlBytes = {0x11, 0x13, 0x0D, 0x0A, 0x03, 0x04,
                                    0x1A, 0x7F, 0x00, 0xFF, 0x0D, 0x11};

inline void RunControlBytes(const Exports& dll, const char* port) {
  const ReaderHandle handle = dll.open(port);
  ASSERT_NE(handle, 0) << port;
  // Sent twice: a swallowed XOFF would also stop the second command going out.
  for (int round = 0; round < 2; ++round) {
    const Answer answer = Send(dll, handle, kControlBytesCommand);
    EXPECT_EQ(answer.sw, 0x9000) << "round " << round;
    EXPECT_EQ(answer.data, kControlBytes) << "round " << round;
  }
  EXPECT_EQ(dll.close(handle), 0);
}

}  // namespace zelvar::test::serial_session

#endif  // ZELVAR_TESTS_SUPPORT_SERIAL_SESSION_H
