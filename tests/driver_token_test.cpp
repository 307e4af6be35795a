// The token-driver reader on the simulated token driver: which device a type
// name or path opens, and the piecewise read of an answer.
#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "platform/sim/sim_platform.h"
#include "platform/sim/sim_token.h"
#include "support/blocks.h"
#include "transports/driver_token/driver_token_reader.h"
#include "transports/leading_number.h"
#include "zelvar_reader.h"

namespace zelvar::test {
namespace {

using sim::SimTokenDevice;

// A five-byte command used wherever its content does not matter. The simulated card knows no
// answer to it until a test registers one with AddCardCommand.
const Bytes kCommand = {0x80, 0xCA, 0x9F, 0x7F, 0x00};

// Counts up from first and wraps at 0xFF: Sequence(255, 0x20) runs from 0x20 to 0xFF and on from
// 0x00 to 0x1E. Up to 256 bytes no value repeats, so a piece that is lost, doubled or stored out
// of place shows in a comparison.
Bytes Sequence(std::size_t n, std::uint8_t first = 0x01) {
  Bytes bytes(n);
  for (std::size_t i = 0; i < n; ++i) bytes[i] = static_cast<std::uint8_t>(first + i);
  return bytes;
}

class DriverTokenTest : public ::testing::Test {
 protected:
  // Devices 0 to 11 answer to the numbers 1 to 12, because a type name or path counts from one and
  // the device name from zero.
  DriverTokenTest() : scoped_(platform_) {
    for (std::uint32_t n = 0; n < 12; ++n) driver_.AddDevice(n);
    platform_.Attach(&driver_);
  }
  // Runs after every test, so a test must close each reader it opened, and a refused open must not
  // leave a handle behind.
  void TearDown() override {
    EXPECT_EQ(platform_.OpenHandleCount(), 0u) << "a handle was left open";
  }

  // Members are destroyed in reverse order: scoped_ goes first, while the platform and the driver
  // it depends on still exist. Keep this order.
  sim::SimPlatform platform_;
  sim::SimTokenDriver driver_;
  sim::ScopedPlatform scoped_;
};

// A reader opened on a device of its own (number 41, device 40), for the
// calls the exports never make.
class TokenReadTest : public DriverTokenTest {
 protected:
  // The base constructor has already built driver_ and attached it to the platform, so the device
  // can be added here, before SetUp opens it.
  TokenReadTest() : device_(driver_.AddDevice(40)) {}
  void SetUp() override { ASSERT_NE(reader_.OpenPath("41"), 0); }
  // The reader is closed before the base class counts open handles; the other way round every test
  // would report a leak.
  void TearDown() override {
    EXPECT_EQ(reader_.Close(), 0);
    DriverTokenTest::TearDown();
  }
  // Answers 1 when the whole answer was read and 0 on failure. On entry *respLen holds the
  // capacity of resp; only a successful exchange replaces it with the answer's length.
  std::int32_t Exchange(std::uint8_t* resp, std::uint32_t* respLen) {
    return reader_.Exchange(kCommand.data(), static_cast<std::uint32_t>(kCommand.size()), resp,
                            respLen, kDadCard);
  }

  // Refers to the device held by driver_, so tests can script its answers and failures while
  // reader_ talks to it.
  SimTokenDevice& device_;
  DriverTokenReader reader_;
};

// ---- Which device opens ------------------------------------------------------------

TEST_F(DriverTokenTest, TypeNamesAndPathsNameDevices) {
  struct Case {
    const char* typeName;
    const char* path;  // null: CT_open with the type name
    const char* device;
  };
  // The number n opens device n - 1, and 0 opens device 0 just as 1 does: "QHV12" gives 11, "QHV"
  // and "QHVx" have no number and give 0. A path replaces the number of the type name, so "QHV9"
  // with path "1" opens device 0, and an empty path counts as 0.
  const Case cases[] = {
      {"QHV", nullptr, "\\\\.\\TevraUsbToken0"},    {"QHV0", nullptr, "\\\\.\\TevraUsbToken0"},
      {"QHV1", nullptr, "\\\\.\\TevraUsbToken0"},   {"QHV2", nullptr, "\\\\.\\TevraUsbToken1"},
      {"QHV12", nullptr, "\\\\.\\TevraUsbToken11"}, {"QHVx", nullptr, "\\\\.\\TevraUsbToken0"},
      {"QHV 3", nullptr, "\\\\.\\TevraUsbToken2"},  {"QHV+3x", nullptr, "\\\\.\\TevraUsbToken2"},
      {"QHV007", nullptr, "\\\\.\\TevraUsbToken6"}, {"QHV1", "3", "\\\\.\\TevraUsbToken2"},
      {"QHV9", "1", "\\\\.\\TevraUsbToken0"},       {"QHV", "\t 10", "\\\\.\\TevraUsbToken9"},
      {"QHV2", "", "\\\\.\\TevraUsbToken0"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.typeName) + (c.path != nullptr ? std::string(" / ") + c.path : ""));
    const std::size_t before = driver_.Opens().size();
    const ReaderHandle handle =
        c.path != nullptr ? CT_OpenByPath(c.typeName, c.path) : CT_open(c.typeName);
    ASSERT_NE(handle, 0);
    // Exactly one attempt for each open: the reader does not probe other devices first.
    ASSERT_EQ(driver_.Opens().size(), before + 1);
    const sim::OpenRecord& open = driver_.Opens().back();
    EXPECT_EQ(open.path, c.device);
    EXPECT_EQ(open.access, platform::kGenericRead | platform::kGenericWrite);
    EXPECT_EQ(open.shareMode, platform::kFileShareRead);
    EXPECT_EQ(open.creation, platform::kOpenExisting);
    EXPECT_EQ(open.flags, 0u);
    // Several rows name the same device, and a second open is refused while the first reader holds
    // it, so each row has to close its own.
    EXPECT_EQ(CT_close(handle), 0);
  }
}

// Numbers the driver has no device for, or that do not fit 32 bits, open
// nothing; the largest and smallest 32-bit numbers make well-formed names.
TEST_F(DriverTokenTest, NumbersThatNameNoDevice) {
  struct Case {
    const char* typeName;
    const char* asked;  // the device asked for; null: no CreateFileA at all
  };
  // The subtraction of one must not be done in 32 bits: -2147483648 asks for device -2147483649.
  // One step further out, the number itself no longer fits and the open stops before any device
  // name is tried.
  const Case cases[] = {
      {"QHV13", "\\\\.\\TevraUsbToken12"},
      {"QHV-1", "\\\\.\\TevraUsbToken-2"},
      {"QHV2147483647", "\\\\.\\TevraUsbToken2147483646"},
      {"QHV-2147483648", "\\\\.\\TevraUsbToken-2147483649"},
      {"QHV2147483648", nullptr},
      {"QHV-2147483649", nullptr},
      {"QHV99999999999999999999999", nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.typeName);
    // The comparison below is with the complete call list, so calls of earlier rows must go first.
    platform_.ClearCalls();
    EXPECT_EQ(CT_open(c.typeName), 0);
    if (c.asked != nullptr) {
      // The numbers are access 0xC0000000 (read and write), share mode 1 (read), creation 3 (open
      // existing) and flags 0. As the list is exact, it also shows that no CloseHandle follows an
      // open that failed.
      EXPECT_EQ(platform_.Calls(), (std::vector<std::string>{"CreateFileA " + std::string(c.asked) +
                                                             " 3221225472 1 3 0"}));
    } else {
      EXPECT_EQ(platform_.CountCalls("CreateFileA"), 0u);
    }
  }
  EXPECT_EQ(CT_OpenByPath("QHV1", nullptr), 0);
  // A reader used directly, without the exports, to reach Open with a null name and with a name
  // shorter than the three-character key.
  DriverTokenReader reader;
  EXPECT_EQ(reader.Open(nullptr), 0);
  ASSERT_NE(reader.Open("Q"), 0) << "a name shorter than the key is read no further than its end";
  EXPECT_EQ(driver_.Opens().back().path, "\\\\.\\TevraUsbToken0");
  EXPECT_EQ(reader.Close(), 0);
}

TEST_F(DriverTokenTest, OpenAndCloseRefusals) {
  // Device 30 exists but refuses to open; it is reached as number 31.
  driver_.AddDevice(30).FailOpen();
  EXPECT_EQ(CT_OpenByPath("QHV", "31"), 0);
  EXPECT_EQ(platform_.OpenHandleCount(), 0u);
  // A handle of 0 would name no reader: it is closed again.
  platform_.SetNextHandle(0);
  EXPECT_EQ(CT_open("QHV1"), 0);
  // The count runs from the start of the test, so it also shows that the refused open above closed
  // nothing.
  EXPECT_EQ(platform_.CountCalls("CloseHandle"), 1u);
  EXPECT_EQ(platform_.OpenHandleCount(), 0u);
  // Shared for reading only: a second reader on the same token is refused.
  const ReaderHandle first = CT_open("QHV1");
  ASSERT_NE(first, 0);
  EXPECT_EQ(CT_OpenByPath("QHV", "1"), 0);
  EXPECT_EQ(driver_.Opens().back().error, sim::kErrorSharingViolation);
  platform_.FailCloseHandle(true);
  // A failed close keeps the handle and the registration, so the caller can go on using the reader
  // or close it again. The failure is switched off before the second close, which must succeed for
  // TearDown to find no open handle.
  EXPECT_EQ(CT_close(first), ZR_CLOSE_FAILED);
  platform_.FailCloseHandle(false);
  EXPECT_EQ(CT_reset(first), ZR_SW_SUCCESS) << "the reader stays registered";
  EXPECT_EQ(CT_close(first), 0);
}

TEST_F(DriverTokenTest, QueriesAnswerTheReaderDefaults) {
  std::int32_t count = 77;
  std::int32_t status = 0;
  std::uint32_t size = 1000;
  std::array<char, 1000> paths{};
  EXPECT_EQ(EnumReaders("QHV1", &count), ZR_NO_ANSWER);
  // The 77 set above must survive: a query that gives no answer leaves the count alone.
  EXPECT_EQ(count, 77);
  EXPECT_EQ(CT_EnumDeviceByType("QHV1", paths.data(), &size, &count), ZR_NO_ANSWER);
  EXPECT_EQ(GetReaderStatus("QHV1", &status), ZR_OK);
  EXPECT_EQ(status, ZR_STATUS_UNKNOWN);
  // None of the three queries opens a device, so they can be asked while another reader holds the
  // token.
  EXPECT_EQ(platform_.CountCalls("CreateFileA"), 0u);
}

// ---- Commands --------------------------------------------------------------------

// One write request with the whole block, then the read requests, each with
// 512-byte buffers; the Reader's GET RESPONSE and pauses run on top.
TEST_F(DriverTokenTest, ACommandThroughTheExports) {
  auto& device = driver_.AddDevice(20);
  const Bytes data = Sequence(12, 0x30);
  // The card first answers 61 0C, twelve bytes waiting, and hands over the data only on a GET
  // RESPONSE for 12 bytes. The caller sees neither step.
  device.Model().AddCardCommandWithGetResponse(kCommand, data, 0x9000);
  const ReaderHandle handle = CT_OpenByPath("QHV", "21");
  ASSERT_NE(handle, 0);
  std::array<std::uint8_t, 64> resp{};
  // Capacity on entry, length of the data on return: 64 becomes 12, because the status word goes
  // into the return value and not into the buffer.
  std::uint8_t len = 64;
  EXPECT_EQ(ICC_tsi_api(handle, static_cast<std::uint32_t>(kCommand.size()), kCommand.data(),
                        &len, resp.data()),
            ZR_SW_SUCCESS);
  EXPECT_EQ(Bytes(resp.begin(), resp.begin() + len), data);

  const auto& requests = device.Requests();
  // 61 0C: one read; then 12 data and 90 00 (LEN 14): two reads.
  ASSERT_EQ(requests.size(), 5u);
  EXPECT_EQ(requests[0].code, 0x222010u);
  EXPECT_EQ(requests[0].input, Block(kDadCard, kCommand));
  EXPECT_EQ(requests[2].code, 0x222010u);
  EXPECT_EQ(requests[2].input, Block(kDadCard, {0x00, 0xC0, 0x00, 0x00, 12}));
  // Requests 0 and 2 are the writes, these three the reads. A read sends 512 zero bytes as its
  // input.
  for (std::size_t i : {1u, 3u, 4u}) {
    EXPECT_EQ(requests[i].code, 0x222018u);
    EXPECT_EQ(requests[i].input, Bytes(512, 0x00));
  }
  for (const auto& r : requests) EXPECT_EQ(r.outSize, 512u);
  EXPECT_EQ(CT_close(handle), 0);
}

TEST_F(DriverTokenTest, SlowCommandsPauseBeforeTheRead) {
  auto& device = driver_.AddDevice(20);
  const Bytes slow = {0x84, 0x5E, 0x01, 0x82, 0x10, 0x00};
  device.Model().AddCardCommand(slow, Bytes{0x90, 0x00});
  const ReaderHandle handle = CT_OpenByPath("QHV", "21");
  ASSERT_NE(handle, 0);
  // Drops the calls made by the open, so that the list below holds only the exchange.
  platform_.ClearCalls();
  std::array<std::uint8_t, 8> resp{};
  std::uint8_t len = 8;
  EXPECT_EQ(ICC_tsi_api(handle, static_cast<std::uint32_t>(slow.size()), slow.data(), &len,
                        resp.data()),
            ZR_SW_SUCCESS);
  const std::string h = std::to_string(handle);
  // 2236432 is 0x222010, the write, and 2236440 is 0x222018, the read. The write is 9 bytes long:
  // the 6 of the command and 3 of framing. The pause has to fall between the two requests.
  EXPECT_EQ(platform_.Calls(), (std::vector<std::string>{"DeviceIoControl " + h + " 2236432 9 512",
                                                         "Sleep 50",
                                                         "DeviceIoControl " + h + " 2236440 512 512"}));
  EXPECT_EQ(CT_close(handle), 0);
}

// ---- The piecewise read ---------------------------------------------------------------

// 1 + LEN / 8 requests; LEN bytes stored and nothing after them, the bytes the
// pieces carry past LEN dropped.
TEST_F(TokenReadTest, PiecesForEachLength) {
  // The first 8-byte piece carries LEN and 7 data bytes, each later one 8 data bytes. LEN 7 fits
  // in one piece and LEN 8 needs a second; LEN 255 takes 7 + 31 * 8 = 255 bytes, so 32 requests
  // with nothing to spare.
  struct Case {
    std::size_t len;
    std::size_t requests;
  };
  const Case cases[] = {{0, 1}, {1, 1}, {7, 1}, {8, 2}, {10, 2}, {15, 2}, {16, 3}, {255, 32}};
  for (const Case& c : cases) {
    SCOPED_TRACE("LEN " + std::to_string(c.len));
    const Bytes answer = Sequence(c.len, 0x20);
    device_.Model().AddCardCommand(kCommand, answer);
    const std::size_t before = device_.ReadRequests();
    // Larger than the longest answer of 255 bytes, so the byte just after the answer can be
    // checked in every row, for LEN 0 too, where it is resp[0].
    std::array<std::uint8_t, 300> resp;
    resp.fill(0x5A);
    std::uint32_t respLen = 300;
    EXPECT_EQ(Exchange(resp.data(), &respLen), 1);
    EXPECT_EQ(respLen, c.len);
    EXPECT_EQ(Bytes(resp.begin(), resp.begin() + static_cast<std::ptrdiff_t>(c.len)), answer);
    EXPECT_EQ(resp[c.len], 0x5A);
    EXPECT_EQ(device_.ReadRequests() - before, c.requests);
  }
}

TEST_F(TokenReadTest, CapacityOfExactlyLen) {
  const Bytes answer = Sequence(10, 0x20);  // two pieces: the second carries 5 bytes past LEN
  device_.Model().AddCardCommand(kCommand, answer);
  std::array<std::uint8_t, 16> resp;
  resp.fill(0x5A);
  std::uint32_t respLen = 10;
  EXPECT_EQ(Exchange(resp.data(), &respLen), 1);
  EXPECT_EQ(respLen, 10u);
  EXPECT_EQ(Bytes(resp.begin(), resp.begin() + 10), answer);
  for (std::size_t i = 10; i < resp.size(); ++i) EXPECT_EQ(resp[i], 0x5A);

  resp.fill(0x5A);
  // One byte too few for the answer of 10. The first piece already tells LEN, so the read is
  // refused before any data byte is stored.
  respLen = 9;
  const std::size_t before = device_.ReadRequests();
  EXPECT_EQ(Exchange(resp.data(), &respLen), 0);
  EXPECT_EQ(device_.ReadRequests() - before, 1u) << "refused after the first piece";
  EXPECT_EQ(respLen, 9u);
  for (std::uint8_t b : resp) EXPECT_EQ(b, 0x5A);
}

TEST_F(TokenReadTest, FailingRequests) {
  // Data goes into the caller's buffer piece by piece, so a failure leaves what came before it: 7
  // bytes after one piece, 7 + 8 = 15 after two. Only the unchanged count tells the caller that
  // these bytes are no answer.
  struct Case {
    const char* what;
    std::uint32_t failAt;      // counted over the device's requests of this exchange
    std::size_t stored;        // bytes left in the buffer
    std::size_t readRequests;  // made in all
  };
  const Case cases[] = {
      {"the write", 1, 0, 0},
      {"the first read", 2, 0, 1},
      {"the second read", 3, 7, 2},
      {"the third read", 4, 15, 3},
  };
  const Bytes answer = Sequence(20, 0x20);  // three pieces
  device_.Model().AddCardCommand(kCommand, answer);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::size_t requests = device_.Requests().size();
    const std::size_t reads = device_.ReadRequests();
    // The device counts requests from its creation, so the position within this exchange is added
    // to the number already made. Both counts are taken anew for each row.
    device_.FailRequestAt(static_cast<std::uint32_t>(requests + c.failAt));
    std::array<std::uint8_t, 32> resp;
    resp.fill(0x5A);
    std::uint32_t respLen = 32;
    EXPECT_EQ(Exchange(resp.data(), &respLen), 0);
    EXPECT_EQ(respLen, 32u) << "the count is left as it was";
    EXPECT_EQ(Bytes(resp.begin(), resp.begin() + static_cast<std::ptrdiff_t>(c.stored)),
              Bytes(answer.begin(), answer.begin() + static_cast<std::ptrdiff_t>(c.stored)));
    EXPECT_EQ(resp[c.stored], 0x5A);
    EXPECT_EQ(device_.ReadRequests() - reads, c.readRequests);
  }
}

// Through Transmit every failed read is no answer.
TEST_F(DriverTokenTest, AFailedFirstReadIsNoAnswer) {
  auto& device = driver_.AddDevice(20);
  device.Model().AddCardCommand(kCommand, Bytes{0xD1, 0x90, 0x00});
  // Request 1 is the write and request 2 the first read.
  device.FailRequestAt(2);
  const ReaderHandle handle = CT_OpenByPath("QHV", "21");
  ASSERT_NE(handle, 0);
  std::array<std::uint8_t, 8> resp;
  resp.fill(0x5A);
  std::uint8_t len = 8;
  EXPECT_EQ(ICC_tsi_api(handle, static_cast<std::uint32_t>(kCommand.size()), kCommand.data(),
                        &len, resp.data()),
            ZR_NO_ANSWER);
  // Unlike Exchange, which leaves count and buffer alone on a failed first read, the export sets
  // the length to 0 and clears all 8 bytes of the buffer.
  EXPECT_EQ(len, 0);
  for (std::uint8_t b : resp) EXPECT_EQ(b, 0x00);
  EXPECT_EQ(CT_close(handle), 0);
}

// Pieces of other sizes: what they carry counts, cut at LEN; pieces that bring
// fewer than LEN data bytes in 1 + LEN / 8 requests fail the read.
TEST_F(TokenReadTest, PiecesOfOtherSizes) {
  struct Case {
    const char* what;
    std::size_t len;
    std::vector<std::uint32_t> sizes;  // of the pieces, in order
    std::uint32_t pieceSize;           // of the pieces after those
    std::int32_t result;
  };
  // The number of requests follows from LEN alone, and LEN takes one byte of the first piece. LEN
  // 10 allows two requests: pieces of 4 and 16 bring 3 + 16 = 19 bytes and pass, 8 and 2 bring 7 +
  // 2 = 9 and fail, 4 and 4 bring 3 + 4 = 7 and fail. LEN 5 allows one, so a piece holding only
  // LEN brings no data.
  const Case cases[] = {
      {"16-byte pieces", 20, {}, 16, 1},
      {"a 512-byte piece holds all", 255, {}, 512, 1},
      {"a short first piece made up by a long second", 10, {4}, 16, 1},
      {"a short second piece", 10, {8, 2}, 8, 0},
      {"4-byte pieces", 10, {}, 4, 0},
      {"a first piece of LEN alone", 5, {1}, 8, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Both settings are given for every row, so that no row inherits the piece sizes of the one
    // before.
    device_.SetPieceSizes(c.sizes).SetPieceSize(c.pieceSize);
    const Bytes answer = Sequence(c.len, 0x20);
    device_.Model().AddCardCommand(kCommand, answer);
    std::array<std::uint8_t, 300> resp;
    resp.fill(0x5A);
    std::uint32_t respLen = 300;
    EXPECT_EQ(Exchange(resp.data(), &respLen), c.result);
    if (c.result == 1) {
      EXPECT_EQ(respLen, c.len);
      EXPECT_EQ(Bytes(resp.begin(), resp.begin() + static_cast<std::ptrdiff_t>(c.len)), answer);
    } else {
      EXPECT_EQ(respLen, 300u);
    }
    // Holds for failed reads as well: whatever the pieces carry, nothing is stored past LEN.
    EXPECT_EQ(resp[c.len], 0x5A);
  }
}

TEST_F(TokenReadTest, AFirstPieceWithNoBytes) {
  // Nothing was written, so nothing waits: the read request brings 0 bytes.
  std::array<std::uint8_t, 8> resp;
  resp.fill(0x5A);
  std::uint32_t respLen = 8;
  EXPECT_EQ(reader_.ReadRaw(resp.data(), &respLen), 0);
  EXPECT_EQ(respLen, 8u);
  for (std::uint8_t b : resp) EXPECT_EQ(b, 0x5A);
  EXPECT_EQ(reader_.ReadRaw(nullptr, &respLen), 0);
  EXPECT_EQ(reader_.ReadRaw(resp.data(), nullptr), 0);
  // The one request is that of the first call: a null buffer or count is refused before the device
  // is asked.
  EXPECT_EQ(device_.ReadRequests(), 1u);
}

// ---- The number rule ----------------------------------------------------------------

TEST(LeadingNumberTest, SignedDecimalWithinThirtyTwoBits) {
  struct Case {
    const char* text;
    bool fits;
    std::int32_t number;
  };
  // White space, one sign, then digits up to the first other character; without digits the number
  // is 0 and still fits, as in "- 7", where a blank follows the sign. The limit is on the value
  // and not on the digit count, so thirty digits that are zeros but for the last give 1.
  const Case cases[] = {
      {"", true, 0},           {"x1", true, 0},          {"42", true, 42},
      {" \t\n\v\f\r42", true, 42}, {"+7x", true, 7},       {"-7", true, -7},
      {"- 7", true, 0},        {"+", true, 0},           {"0009", true, 9},
      {"2147483647", true, 2147483647}, {"-2147483648", true, INT32_MIN},
      {"2147483648", false, 0}, {"-2147483649", false, 0},
      {"000000000000000000000000000001", true, 1},
      {"99999999999999999999999999999999", false, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string("\"") + c.text + "\"");
    // A value that no row expects, to show that a number out of range leaves the output untouched.
    std::int32_t number = 12345;
    EXPECT_EQ(ReadLeadingNumber(c.text, &number), c.fits);
    EXPECT_EQ(number, c.fits ? c.number : 12345);
  }
}

}  // namespace
}  // namespace zelvar::test
