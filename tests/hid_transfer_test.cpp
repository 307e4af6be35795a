// HID report transfer: whole commands through the exports on an opened
// reader, checked report by report on the simulated device, and the report
// operations of the reader on their own.
#include <gtest/gtest.h>

#include <cstddef>
#include <cstring>
#include <string>
#include <vector>

#include "support/hid_world.h"
#include "transports/hid/hid_reader.h"
#include "zelvar_reader.h"

namespace zelvar::test {
namespace {

using sim::Bytes;
using sim::SimHidDevice;

Bytes Sequence(std::size_t n, std::uint8_t first) {
  Bytes bytes(n);
  for (std::size_t i = 0; i < n; ++i) bytes[i] = static_cast<std::uint8_t>(first + i);
  return bytes;
}

Bytes WithSw(Bytes data, std::uint8_t sw1, std::uint8_t sw2) {
  data.push_back(sw1);
  data.push_back(sw2);
  return data;
}

// The output reports carry the block in pieces of the given sizes, in order,
// each report O bytes long, led by report ID 0 and padded with 0.
void ExpectOutputReports(const std::vector<Bytes>& reports, const Bytes& block,
                         std::size_t outputLength, const std::vector<std::size_t>& pieces) {
  ASSERT_EQ(reports.size(), pieces.size());
  std::size_t at = 0;
  for (std::size_t r = 0; r < reports.size(); ++r) {
    SCOPED_TRACE("report " + std::to_string(r + 1));
    ASSERT_EQ(reports[r].size(), outputLength);
    EXPECT_EQ(reports[r][0], 0x00);
    EXPECT_EQ(Bytes(reports[r].begin() + 1, reports[r].begin() + 1 + static_cast<std::ptrdiff_t>(pieces[r])),
              Bytes(block.begin() + static_cast<std::ptrdiff_t>(at),
                    block.begin() + static_cast<std::ptrdiff_t>(at + pieces[r])));
    for (std::size_t i = 1 + pieces[r]; i < outputLength; ++i) EXPECT_EQ(reports[r][i], 0x00);
    at += pieces[r];
  }
  EXPECT_EQ(at, block.size());
}

// An open reader of the exports, closed at the end of the scope.
struct OpenedReader {
  explicit OpenedReader(const char* typeName) : handle(CT_open(typeName)) {}
  ~OpenedReader() {
    if (handle != 0) {
      EXPECT_EQ(CT_close(handle), 0);
    }
  }
  ReaderHandle handle;
};

class HidTransferTest : public HidWorldTest {};

// A CommandBlock of L bytes goes out as floor(L / (O-1)) full reports and one
// with the rest, never an empty one, and the device reassembles it whole.
TEST_F(HidTransferTest, CommandBlocksInOutputReports) {
  struct Case {
    std::uint16_t outputLength;
    std::size_t commandLength;  // the block is 3 bytes longer
    std::vector<std::size_t> pieces;
  };
  const Case cases[] = {
      {8, 2, {5}},        {8, 4, {7}},           {8, 11, {7, 7}},         {8, 12, {7, 7, 1}},
      {8, 9, {7, 5}},     {5, 12, {4, 4, 4, 3}}, {2, 2, {1, 1, 1, 1, 1}}, {64, 12, {15}},
      {64, 60, {63}},     {64, 61, {63, 1}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("O = " + std::to_string(c.outputLength) +
                 ", block of " + std::to_string(c.commandLength + 3));
    sim::SimHidWorld& world = FreshWorld();
    SimHidDevice& device = world.AddDevice(kVendor, kPidKr450, 1).SetReportLengths(8, c.outputLength);
    const Bytes command = Sequence(c.commandLength, 0xC1);
    device.Model().AddCardCommand(command, Bytes{0x90, 0x00});
    {
      OpenedReader reader("KR4501");
      ASSERT_NE(reader.handle, 0);
      std::uint8_t resp[8];
      std::uint8_t respLen = sizeof resp;
      EXPECT_EQ(ICC_tsi_api(reader.handle, static_cast<std::uint32_t>(command.size()),
                            command.data(), &respLen, resp),
                ZR_SW_SUCCESS);
      ExpectOutputReports(device.OutputReports(), Block(2, command), c.outputLength, c.pieces);
      EXPECT_EQ(device.Model().Received(), std::vector<Bytes>{Block(2, command)});
    }
  }
}

// The two exchanges drawn report by report: two bytes to the reader answered
// 90 00, and nine bytes to the card answered with eight bytes and 90 00.
TEST_F(HidTransferTest, ReportsOfTwoWholeExchanges) {
  SimHidDevice& device = AddDevice(kPidKr450, 1);
  const Bytes nine = Sequence(9, 0xD1);
  const Bytes eight = Sequence(8, 0xA1);
  device.Model().AddCardCommand(nine, WithSw(eight, 0x90, 0x00));
  OpenedReader reader("KR4501");
  ASSERT_NE(reader.handle, 0);

  EXPECT_EQ(CT_reset(reader.handle), ZR_SW_SUCCESS);
  EXPECT_EQ(device.OutputReports(), (std::vector<Bytes>{{0x00, 0x01, 0x00, 0x02, 0x10, 0x00, 0x00, 0x00}}));
  EXPECT_EQ(device.InputReportsRead(),
            (std::vector<Bytes>{{0x00, 0x02, 0x90, 0x00, 0xEE, 0xEE, 0xEE, 0xEE}}));
  device.ClearTraffic();

  std::uint8_t resp[16];
  std::memset(resp, 0x77, sizeof resp);
  std::uint8_t respLen = sizeof resp;
  EXPECT_EQ(ICC_tsi_api(reader.handle, 9, nine.data(), &respLen, resp), ZR_SW_SUCCESS);
  EXPECT_EQ(device.OutputReports(),
            (std::vector<Bytes>{{0x00, 0x02, 0x00, 0x09, 0xD1, 0xD2, 0xD3, 0xD4},
                                {0x00, 0xD5, 0xD6, 0xD7, 0xD8, 0xD9, 0x00, 0x00}}));
  EXPECT_EQ(device.InputReportsRead(),
            (std::vector<Bytes>{{0x00, 0x0A, 0xA1, 0xA2, 0xA3, 0xA4, 0xA5, 0xA6},
                                {0x00, 0xA7, 0xA8, 0x90, 0x00, 0xEE, 0xEE, 0xEE}}));
  ASSERT_EQ(respLen, 8);
  EXPECT_EQ(Bytes(resp, resp + 8), eight);
  EXPECT_EQ(resp[8], 0x00) << "cleared over the declared capacity, never padding";
}

// A ResponseBlock is read from exactly as many input reports as hold its LEN
// data bytes: 1 + floor(LEN / 7) for 8-byte reports, and for other report
// lengths the count that the device really sends. The report ID is dropped
// whatever its value, the padding never reaches the caller, and no read is
// left waiting for a report that does not come.
TEST_F(HidTransferTest, ResponseBlocksFromInputReports) {
  struct Case {
    std::uint16_t inputLength;
    std::size_t len;  // LEN of the ResponseBlock: data and status word
    std::uint8_t reportId;
    std::size_t reports;
  };
  const Case cases[] = {
      // 8-byte reports
      {8, 2, 0x00, 1},    {8, 6, 0xA5, 1},    {8, 7, 0x00, 2},    {8, 13, 0xFF, 2},
      {8, 14, 0x00, 3},   {8, 20, 0x01, 3},   {8, 21, 0x00, 4},   {8, 255, 0x3C, 37},
      // other report lengths: I - 2 data bytes in the first, I - 1 in each further one
      {2, 2, 0x00, 3},    {2, 10, 0x07, 11},  {4, 2, 0x00, 1},    {4, 10, 0x00, 4},
      {4, 255, 0x00, 86}, {9, 7, 0x00, 1},    {9, 8, 0x00, 2},    {9, 255, 0x00, 32},
      {64, 62, 0x00, 1},  {64, 63, 0xA5, 2},  {64, 255, 0x00, 5}, {65, 255, 0x00, 4},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("I = " + std::to_string(c.inputLength) + ", LEN = " + std::to_string(c.len));
    sim::SimHidWorld& world = FreshWorld();
    SimHidDevice& device =
        world.AddDevice(kVendor, kPidKr450, 1).SetReportLengths(c.inputLength, 8).SetInputReportId(c.reportId);
    const Bytes data = Sequence(c.len - 2, 0x10);
    const Bytes command{0x00, 0xB0, 0x00, 0x00, static_cast<std::uint8_t>(data.size())};
    device.Model().AddCardCommand(command, WithSw(data, 0x63, 0xC1));
    OpenedReader reader("KR4501");
    ASSERT_NE(reader.handle, 0);
    std::uint8_t resp[256];
    std::memset(resp, 0x77, sizeof resp);
    std::uint8_t respLen = 253;
    EXPECT_EQ(ICC_tsi_api(reader.handle, 5, command.data(), &respLen, resp), 0x63C1);
    ASSERT_EQ(respLen, data.size());
    EXPECT_EQ(Bytes(resp, resp + respLen), data);
    EXPECT_EQ(device.InputReportsRead().size(), c.reports);
    EXPECT_EQ(device.PendingInputReports(), 0u) << "reports of the answer left unread";
    EXPECT_EQ(device.ReadsWithNothingPending(), 0u) << "a read waited for a report never sent";
  }
}

// An empty ResponseBlock (LEN 0) takes one report and is no usable answer.
TEST_F(HidTransferTest, EmptyResponseBlock) {
  SimHidDevice& device = AddDevice(kPidKr450, 1);
  device.Model().AddCardCommand(Bytes{0x80, 0x10}, Bytes{});
  OpenedReader reader("KR4501");
  ASSERT_NE(reader.handle, 0);
  std::uint8_t resp[4] = {9, 9, 9, 9};
  std::uint8_t respLen = 4;
  const std::uint8_t command[] = {0x80, 0x10};
  EXPECT_EQ(ICC_tsi_api(reader.handle, 2, command, &respLen, resp), ZR_NO_ANSWER);
  EXPECT_EQ(respLen, 0);
  EXPECT_EQ(device.InputReportsRead().size(), 1u);
  EXPECT_EQ(device.PendingInputReports(), 0u);
}

// A bare 61 xx makes the reader fetch the data with GET RESPONSE, which
// travels in reports like any command; chains are followed.
TEST_F(HidTransferTest, GetResponseThroughReports) {
  const Bytes select{0x00, 0xA4, 0x04, 0x00, 0x02, 0x3F, 0x00};
  struct Case {
    const char* name;
    std::vector<Bytes> answers;
    std::vector<Bytes> commands;  // what reaches the card, in order
    Bytes data;
  };
  const Bytes sixteen = Sequence(16, 0x40);
  const Bytes eight = Sequence(8, 0x50);
  const Case cases[] = {
      {"61 10", {{0x61, 0x10}, WithSw(sixteen, 0x90, 0x00)},
       {select, {0x00, 0xC0, 0x00, 0x00, 0x10}}, sixteen},
      {"61 10 then 61 08", {{0x61, 0x10}, {0x61, 0x08}, WithSw(eight, 0x90, 0x00)},
       {select, {0x00, 0xC0, 0x00, 0x00, 0x10}, {0x00, 0xC0, 0x00, 0x00, 0x08}}, eight},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    sim::SimHidWorld& world = FreshWorld();
    SimHidDevice& device = world.AddDevice(kVendor, kPidKr450, 1);
    device.Model().AddCardCommand(select, c.answers);
    OpenedReader reader("KR4501");
    ASSERT_NE(reader.handle, 0);
    std::uint8_t resp[32];
    std::uint8_t respLen = sizeof resp;
    EXPECT_EQ(ICC_tsi_api(reader.handle, static_cast<std::uint32_t>(select.size()), select.data(),
                          &respLen, resp),
              ZR_SW_SUCCESS);
    ASSERT_EQ(respLen, c.data.size());
    EXPECT_EQ(Bytes(resp, resp + respLen), c.data);
    std::vector<Bytes> blocks;
    for (const Bytes& command : c.commands) blocks.push_back(Block(2, command));
    EXPECT_EQ(device.Model().Received(), blocks);
    // Each GET RESPONSE block of 8 bytes went out as a full report and one
    // of 1 byte.
    EXPECT_EQ(device.OutputReports().size(), 2 + 2 * (c.commands.size() - 1));
    EXPECT_EQ(device.PendingInputReports(), 0u);
  }
}

// The reader's own commands: ICC_reset returns the answer to reset, CT_reset
// only the status word.
TEST_F(HidTransferTest, ResetCommands) {
  SimHidDevice& device = AddDevice(kPidKr450M, 1);
  const Bytes atr{0x3B, 0x8F, 0x80, 0x01, 0x80, 0x4F, 0x0C, 0xA0, 0x00, 0x00,
                  0x03, 0x06, 0x03, 0x00, 0x01, 0x00, 0x00, 0x00, 0x00, 0x6A};
  device.Model().SetAnswerToReset(atr);
  OpenedReader reader("MZR1");
  ASSERT_NE(reader.handle, 0);

  std::uint8_t resp[32];
  std::uint8_t respLen = sizeof resp;
  EXPECT_EQ(ICC_reset(reader.handle, &respLen, resp), ZR_SW_SUCCESS);
  ASSERT_EQ(respLen, atr.size());
  EXPECT_EQ(Bytes(resp, resp + respLen), atr);
  ASSERT_FALSE(device.OutputReports().empty());
  EXPECT_EQ(device.OutputReports()[0], (Bytes{0x00, 0x01, 0x00, 0x02, 0x20, 0x00, 0x00, 0x00}));
  EXPECT_EQ(device.InputReportsRead().size(), 4u);  // LEN 22

  // An answer one byte longer than the capacity is refused whole.
  respLen = static_cast<std::uint8_t>(atr.size() - 1);
  EXPECT_EQ(ICC_reset(reader.handle, &respLen, resp), ZR_NO_ANSWER);
  EXPECT_EQ(respLen, 0);

  device.Model().SetResetReaderAnswer(Bytes{0x64, 0x00});
  EXPECT_EQ(CT_reset(reader.handle), 0x6400);
  EXPECT_EQ(device.OutputReports().back(), (Bytes{0x00, 0x01, 0x00, 0x02, 0x10, 0x00, 0x00, 0x00}));
}

// A report that cannot be written or read, or that the device does not take
// whole, fails the whole command: nothing more is sent or read for it.
TEST_F(HidTransferTest, ReportFaults) {
  struct Case {
    const char* name;
    std::uint32_t failWriteAt;
    std::uint32_t shortWriteAt;
    std::uint32_t failReadAt;
    std::size_t written;
    std::size_t read;
  };
  // A 15-byte block (three output reports) answered with LEN 13 (two input
  // reports).
  const Case cases[] = {
      {"first output report", 1, 0, 0, 0, 0},
      {"third output report", 3, 0, 0, 2, 0},
      {"second output report taken short", 0, 2, 0, 1, 0},
      {"first input report", 0, 0, 1, 3, 0},
      {"second input report", 0, 0, 2, 3, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    sim::SimHidWorld& world = FreshWorld();
    platform_.ClearCalls();
    SimHidDevice& device = world.AddDevice(kVendor, kPidKr450, 1);
    device.FailWriteAt(c.failWriteAt).ShortWriteAt(c.shortWriteAt).FailReadAt(c.failReadAt);
    const Bytes command = Sequence(12, 0x20);
    device.Model().AddCardCommand(command, WithSw(Sequence(11, 0x60), 0x90, 0x00));
    OpenedReader reader("KR4501");
    ASSERT_NE(reader.handle, 0);
    std::uint8_t resp[16];
    std::uint8_t respLen = sizeof resp;
    EXPECT_EQ(ICC_tsi_api(reader.handle, 12, command.data(), &respLen, resp), ZR_NO_ANSWER);
    EXPECT_EQ(respLen, 0);
    EXPECT_EQ(device.OutputReports().size(), c.written);
    EXPECT_EQ(device.InputReportsRead().size(), c.read);
    EXPECT_EQ(platform_.CountCalls("ReadFile"), c.failReadAt == 0 ? 0u : c.failReadAt);
  }
}

// An input report that comes short of I bytes fails the exchange wherever it
// stands in the answer: no byte is lost silently and no status word is made
// from a padding byte.
TEST_F(HidTransferTest, ShortInputReportFailsTheExchange) {
  // 16 data bytes and 90 00: LEN 18 takes three 8-byte input reports.
  const Bytes command = Sequence(5, 0x20);
  for (std::uint32_t position : {1u, 2u, 3u}) {
    SCOPED_TRACE(position);
    sim::SimHidWorld& world = FreshWorld();
    SimHidDevice& device = world.AddDevice(kVendor, kPidKr450, 1);
    device.Model().AddCardCommand(command, WithSw(Sequence(16, 0x40), 0x90, 0x00));
    device.ShortReadAt(position);
    OpenedReader reader("KR4501");
    ASSERT_NE(reader.handle, 0);
    std::uint8_t resp[32];
    std::uint8_t respLen = sizeof resp;
    EXPECT_EQ(ICC_tsi_api(reader.handle, 5, command.data(), &respLen, resp), ZR_NO_ANSWER);
    EXPECT_EQ(respLen, 0);
    EXPECT_EQ(device.InputReportsRead().size(), position);
  }
}

// The report operations of the reader on their own, on a device opened by
// path.
class HidReportTest : public HidWorldTest {
 protected:
  HidReader& Open(std::uint16_t input, std::uint16_t output) {
    device_ = &AddDevice(kPidKr450, 1).SetReportLengths(input, output);
    EXPECT_NE(reader_.OpenPath(device_->Path().c_str()), 0);
    EXPECT_EQ(reader_.InputReportLength(), input);
    EXPECT_EQ(reader_.OutputReportLength(), output);
    return reader_;
  }
  void TearDown() override {
    if (reader_.Handle() != 0) {
      EXPECT_EQ(reader_.Close(), 0);
    }
    HidWorldTest::TearDown();
  }
  HidModelReader reader_{*FindHidModel("KR450")};
  SimHidDevice* device_ = nullptr;
};

TEST_F(HidReportTest, WriteReportTakesAtMostOMinusOneBytes) {
  HidReader& reader = Open(8, 8);
  const Bytes piece = Sequence(8, 1);
  EXPECT_EQ(reader.WriteReport(piece.data(), 7), 1);
  EXPECT_EQ(device_->OutputReports(), (std::vector<Bytes>{{0x00, 1, 2, 3, 4, 5, 6, 7}}));
  EXPECT_EQ(reader.WriteReport(piece.data(), 8), 0);
  EXPECT_EQ(reader.WriteReport(piece.data(), 0), 0);
  EXPECT_EQ(reader.WriteReport(nullptr, 3), 0);
  // The largest counts cannot wrap past the bound into a copy.
  EXPECT_EQ(reader.WriteReport(piece.data(), 0xFFFFFFFFu), 0);
  EXPECT_EQ(reader.WriteReport(piece.data(), 0xFFFFFFFEu), 0);
  EXPECT_EQ(platform_.CountCalls("WriteFile"), 1u);
}

// One input report needs room for its whole payload, I - 1 bytes: with less
// nothing is read and the length is left as it was.
TEST_F(HidReportTest, ReadReportNeedsRoomForTheWholePayload) {
  HidReader& reader = Open(8, 8);
  device_->QueueInputReport({0x00, 1, 2, 3, 4, 5, 6, 7});
  std::uint8_t buf[8];
  std::memset(buf, 0x77, sizeof buf);
  std::uint32_t len = 6;
  EXPECT_EQ(reader.ReadReport(buf, &len), 0);
  EXPECT_EQ(len, 6u);
  EXPECT_EQ(platform_.CountCalls("ReadFile"), 0u);
  for (std::uint8_t b : buf) EXPECT_EQ(b, 0x77);
  len = 7;
  EXPECT_EQ(reader.ReadReport(buf, &len), 1);
  EXPECT_EQ(len, 7u);
  EXPECT_EQ(Bytes(buf, buf + 8), (Bytes{1, 2, 3, 4, 5, 6, 7, 0x77}));
}

TEST_F(HidReportTest, OutputReportsWithoutRoomForABlockByte) {
  for (std::uint16_t output : {std::uint16_t{0}, std::uint16_t{1}}) {
    SCOPED_TRACE(output);
    sim::SimHidWorld& world = FreshWorld();
    SimHidDevice& device = world.AddDevice(kVendor, kPidKr450, 1).SetReportLengths(8, output);
    HidModelReader reader(*FindHidModel("KR450"));
    ASSERT_NE(reader.OpenPath(device.Path().c_str()), 0);
    const Bytes block = Block(2, {0x00, 0x84, 0x00, 0x00, 0x08});
    EXPECT_EQ(reader.WriteRaw(block.data(), static_cast<std::uint32_t>(block.size())), 0);
    EXPECT_EQ(reader.WriteReport(block.data(), 1), 0);
    EXPECT_EQ(platform_.CountCalls("WriteFile"), 0u);
    EXPECT_EQ(reader.Close(), 0);
  }
}

// The capacity given to ReadRaw must hold LEN: exactly LEN succeeds and
// fills exactly LEN bytes; LEN - 1 fails after the first report.
TEST_F(HidReportTest, ReadRawCapacity) {
  HidReader& reader = Open(8, 8);
  const Bytes answer = WithSw(Sequence(18, 0x30), 0x90, 0x00);  // LEN 20: three reports
  device_->Model().AddCardCommand(Bytes{0x01}, answer);
  const Bytes block = Block(2, {0x01});
  struct Case {
    std::uint32_t capacity;
    std::int32_t result;
    std::size_t reportsRead;
  };
  const Case cases[] = {{20, 1, 3}, {19, 0, 1}, {255, 1, 3}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.capacity);
    device_->ClearTraffic();
    ASSERT_EQ(reader.WriteRaw(block.data(), static_cast<std::uint32_t>(block.size())), 1);
    std::uint8_t buf[256];
    std::memset(buf, 0x77, sizeof buf);
    std::uint32_t len = c.capacity;
    EXPECT_EQ(reader.ReadRaw(buf, &len), c.result);
    EXPECT_EQ(device_->InputReportsRead().size(), c.reportsRead);
    if (c.result == 1) {
      EXPECT_EQ(len, 20u);
      EXPECT_EQ(Bytes(buf, buf + 20), answer);
      EXPECT_EQ(buf[20], 0x77) << "a byte past LEN was written";
    } else {
      EXPECT_EQ(len, c.capacity);
      while (device_->PendingInputReports() > 0) {  // drain what stayed unread
        std::uint32_t drain = 7;
        ASSERT_EQ(reader.ReadReport(buf, &drain), 1);
      }
    }
  }
}

// Raw input reports the device hands over as they are: LEN 0 is an empty
// answer; a report shorter than the device's length is no report, even when
// it would hold the whole answer; a read of no byte is no report.
TEST_F(HidReportTest, ReadRawOnRawReports) {
  HidReader& reader = Open(8, 8);
  struct Case {
    const char* name;
    std::vector<Bytes> reports;
    std::int32_t result;
    Bytes answer;
  };
  const Case cases[] = {
      {"LEN 0", {{0x42, 0x00, 1, 2, 3, 4, 5, 6}}, 1, {}},
      {"LEN 3 in a short report", {{0x00, 0x03, 0xA1, 0x90, 0x00}}, 0, {}},
      {"short first report leaves LEN 5 incomplete", {{0x00, 0x05, 0xA1, 0xA2}}, 0, {}},
      {"short second report leaves LEN 9 incomplete",
       {{0x00, 0x09, 1, 2, 3, 4, 5, 6}, {0x00, 7, 8}}, 0, {}},
      {"first report only the ID", {{0x00}}, 0, {}},
      {"first report empty", {{}}, 0, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    for (const Bytes& report : c.reports) device_->QueueInputReport(report);
    std::uint8_t buf[16];
    std::memset(buf, 0x77, sizeof buf);
    std::uint32_t len = sizeof buf;
    EXPECT_EQ(reader.ReadRaw(buf, &len), c.result);
    EXPECT_EQ(device_->PendingInputReports(), 0u);
    if (c.result == 1) {
      EXPECT_EQ(len, c.answer.size());
      EXPECT_EQ(Bytes(buf, buf + len), c.answer);
      EXPECT_EQ(buf[len], 0x77);
    } else {
      EXPECT_EQ(len, sizeof buf);
    }
  }
  EXPECT_EQ(device_->ReadsWithNothingPending(), 0u);
}

TEST_F(HidReportTest, InputReportsWithoutRoomForLen) {
  for (std::uint16_t input : {std::uint16_t{0}, std::uint16_t{1}}) {
    SCOPED_TRACE(input);
    sim::SimHidWorld& world = FreshWorld();
    SimHidDevice& device = world.AddDevice(kVendor, kPidKr450, 1).SetReportLengths(input, 8);
    HidModelReader reader(*FindHidModel("KR450"));
    ASSERT_NE(reader.OpenPath(device.Path().c_str()), 0);
    std::uint8_t buf[16];
    std::uint32_t len = sizeof buf;
    EXPECT_EQ(reader.ReadRaw(buf, &len), 0);
    EXPECT_EQ(len, sizeof buf);
    EXPECT_EQ(platform_.CountCalls("ReadFile"), 0u);
    EXPECT_EQ(reader.Close(), 0);
  }
}

}  // namespace
}  // namespace zelvar::test
