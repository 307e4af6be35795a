// The report descriptor parse on its own: one table of descriptor shapes met
// in real devices with the collections and lengths they must give, and one
// table of truncated, oversized and hostile ones that must be refused. Every
// descriptor sits in a heap block of exactly its length, so a read past its
// end shows in the sanitizer build.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "platform/posix/hid_report_descriptor.h"

namespace zelvar::test {
namespace {

using platform::DescriptorResult;
using platform::ParseReportDescriptor;
using platform::ReportDescriptor;
using platform::ReportLengths;
using Bytes = std::vector<std::uint8_t>;

Bytes Join(std::initializer_list<Bytes> parts) {
  Bytes all;
  for (const Bytes& part : parts) all.insert(all.end(), part.begin(), part.end());
  return all;
}

DescriptorResult Parse(const Bytes& descriptor, ReportDescriptor* parsed) {
  // Exactly as long as the descriptor: one byte more read is a heap overflow.
  std::unique_ptr<std::uint8_t[]> exact(new std::uint8_t[descriptor.empty() ? 1 : descriptor.size()]);
  std::copy(descriptor.begin(), descriptor.end(), exact.get());
  return ParseReportDescriptor(descriptor.empty() ? nullptr : exact.get(), descriptor.size(),
                               parsed);
}

// Pieces of descriptors.
const Bytes kVendorPage = {0x06, 0x00, 0xFF, 0x09, 0x01};  // Usage Page FF00, Usage 1
const Bytes kApplication = {0xA1, 0x01};                     // Collection (Application)
const Bytes kEnd = {0xC0};                                   // End Collection
const Bytes kByteRange = {0x15, 0x00, 0x26, 0xFF, 0x00, 0x75, 0x08};  // 0..255, Report Size 8
Bytes Count(std::uint8_t n) { return {0x95, n}; }
Bytes Id(std::uint8_t id) { return {0x85, id}; }
const Bytes kInput = {0x09, 0x01, 0x81, 0x02};
const Bytes kOutput = {0x09, 0x01, 0x91, 0x02};
const Bytes kFeature = {0x09, 0x01, 0xB1, 0x02};

// A vendor device with unnumbered reports of `in` and `out` data bytes.
Bytes Vendor(std::uint8_t in, std::uint8_t out) {
  return Join({kVendorPage, kApplication, kByteRange, Count(in), kInput, Count(out), kOutput, kEnd});
}

// The boot keyboard: modifiers, a reserved byte and six key codes in; five
// LED bits and three padding bits out.
const Bytes kKeyboard = {0x05, 0x01, 0x09, 0x06, 0xA1, 0x01, 0x05, 0x07, 0x19, 0xE0, 0x29, 0xE7,
                         0x15, 0x00, 0x25, 0x01, 0x75, 0x01, 0x95, 0x08, 0x81, 0x02, 0x95, 0x01,
                         0x75, 0x08, 0x81, 0x01, 0x95, 0x05, 0x75, 0x01, 0x05, 0x08, 0x19, 0x01,
                         0x29, 0x05, 0x91, 0x02, 0x95, 0x01, 0x75, 0x03, 0x91, 0x01, 0x95, 0x06,
                         0x75, 0x08, 0x15, 0x00, 0x25, 0x65, 0x05, 0x07, 0x19, 0x00, 0x29, 0x65,
                         0x81, 0x00, 0xC0};

// The boot mouse: a physical collection inside the application one; three
// buttons, five padding bits, X and Y.
const Bytes kMouse = {0x05, 0x01, 0x09, 0x02, 0xA1, 0x01, 0x09, 0x01, 0xA1, 0x00, 0x05, 0x09,
                      0x19, 0x01, 0x29, 0x03, 0x15, 0x00, 0x25, 0x01, 0x95, 0x03, 0x75, 0x01,
                      0x81, 0x02, 0x95, 0x01, 0x75, 0x05, 0x81, 0x01, 0x05, 0x01, 0x09, 0x30,
                      0x09, 0x31, 0x15, 0x81, 0x25, 0x7F, 0x75, 0x08, 0x95, 0x02, 0x81, 0x06,
                      0xC0, 0xC0};

// A keyboard (report 1) and a consumer control (report 2, one 16-bit usage)
// as two top-level collections of one device.
const Bytes kNumberedKeyboard = {
    0x05, 0x01, 0x09, 0x06, 0xA1, 0x01, 0x85, 0x01, 0x05, 0x07, 0x19, 0xE0, 0x29, 0xE7, 0x15,
    0x00, 0x25, 0x01, 0x75, 0x01, 0x95, 0x08, 0x81, 0x02, 0x95, 0x06, 0x75, 0x08, 0x25, 0x65,
    0x19, 0x00, 0x29, 0x65, 0x81, 0x00, 0xC0};
const Bytes kKeyboardAndConsumer = Join({
    kNumberedKeyboard,
    {0x05, 0x0C, 0x09, 0x01, 0xA1, 0x01, 0x85, 0x02, 0x15, 0x00, 0x26, 0xFF, 0x03, 0x19, 0x00,
     0x2A, 0xFF, 0x03, 0x75, 0x10, 0x95, 0x01, 0x81, 0x00, 0xC0},
});

// A reader collection numbered 1 (7 bytes each way) and, beside it, a vendor
// collection whose 63-byte input report is numbered 2.
const Bytes kReaderAndBulk =
    Join({kVendorPage, kApplication, kByteRange, Id(1), Count(7), kInput, Count(7), kOutput, kEnd,
          kVendorPage, kApplication, kByteRange, Id(2), Count(63), kInput, kEnd});

TEST(ReportDescriptorTest, ShapesOfRealDevices) {
  struct Case {
    const char* name;
    Bytes descriptor;
    // Per collection: input, output, feature, usage page, usage, numbered,
    // output reports, the lowest output report ID, kept by Windows.
    std::vector<ReportLengths> want;
  };
  const Case cases[] = {
      {"vendor reader, 7-byte reports", Vendor(7, 7), {{8, 8, 0, 0xFF00, 1, false, 1, 0, false}}},
      {"vendor token, 64-byte reports", Vendor(64, 64),
       {{65, 65, 0, 0xFF00, 1, false, 1, 0, false}}},
      {"input only", Join({kVendorPage, kApplication, kByteRange, Count(32), kInput, kEnd}),
       {{33, 0, 0, 0xFF00, 1, false, 0, 0, false}}},
      {"boot keyboard", kKeyboard, {{9, 2, 0, 0x0001, 6, false, 1, 0, true}}},
      {"boot mouse, nested collection", kMouse, {{4, 0, 0, 0x0001, 2, false, 0, 0, true}}},
      {"keypad", Join({{0x05, 0x01, 0x09, 0x07}, kApplication, kEnd}),
       {{0, 0, 0, 0x0001, 7, false, 0, 0, true}}},
      {"pointer", Join({{0x05, 0x01, 0x09, 0x01}, kApplication, kEnd}),
       {{0, 0, 0, 0x0001, 1, false, 0, 0, true}}},
      {"numbered reports: the longest of each kind counts",
       Join({kVendorPage, kApplication, kByteRange, Id(1), Count(7), kInput, Id(2), Count(31),
             kInput, Id(3), Count(15), kOutput, Id(4), Count(2), kFeature, kEnd}),
       {{32, 16, 3, 0xFF00, 1, true, 1, 3, false}}},
      {"two numbered output reports: both counted, the lower ID told",
       Join({kVendorPage, kApplication, kByteRange, Id(9), Count(7), kOutput, Id(4), Count(3),
             kOutput, Id(4), Count(7), kInput, kEnd}),
       {{8, 8, 0, 0xFF00, 1, true, 2, 4, false}}},
      {"a vendor collection (report 3) with a keyboard (report 1) beside it",
       Join({kVendorPage, kApplication, kByteRange, Id(3), Count(7), kInput, Count(7), kOutput,
             kEnd, kNumberedKeyboard}),
       {{8, 8, 0, 0xFF00, 1, true, 1, 3, false}, {8, 0, 0, 0x0001, 6, true, 0, 0, true}}},
      {"a keyboard usage inside a vendor collection is no top-level keyboard",
       Join({kVendorPage, kApplication, {0x05, 0x01, 0x09, 0x06, 0xA1, 0x02}, kByteRange,
             Count(7), kInput, kEnd, kEnd}),
       {{8, 0, 0, 0xFF00, 1, false, 0, 0, false}}},
      {"usage 6 of another page is no keyboard",
       Join({{0x05, 0x0C, 0x09, 0x06}, kApplication, kByteRange, Count(7), kInput, kEnd}),
       {{8, 0, 0, 0x000C, 6, false, 0, 0, false}}},
      {"a 4-byte usage 6 of page 0 is no keyboard, whatever the usage page item says",
       Join({{0x05, 0x01, 0x0B, 0x06, 0x00, 0x00, 0x00}, kApplication, kEnd}),
       {{0, 0, 0, 0x0000, 6, false, 0, 0, false}}},
      {"a keyboard and a consumer control, each with its own lengths", kKeyboardAndConsumer,
       {{8, 0, 0, 0x0001, 6, true, 0, 0, true}, {3, 0, 0, 0x000C, 1, true, 0, 0, false}}},
      {"a reader and a bulk collection: the reader keeps its own 8-byte reports", kReaderAndBulk,
       {{8, 8, 0, 0xFF00, 1, true, 1, 1, false}, {64, 0, 0, 0xFF00, 1, true, 0, 0, false}}},
      {"bits of one report add up across items, rounded up to bytes",
       Join({kVendorPage, kApplication, {0x75, 0x01, 0x95, 0x03, 0x81, 0x02, 0x75, 0x07, 0x95,
                                         0x01, 0x81, 0x02}, kEnd}),
       {{3, 0, 0, 0xFF00, 1, false, 0, 0, false}}},
      {"Push and Pop restore the report size",
       Join({kVendorPage, kApplication, kByteRange, {0xA4, 0x75, 0x20}, Count(1), kInput,
             {0xB4}, Count(4), kOutput, kEnd}),
       {{5, 5, 0, 0xFF00, 1, false, 1, 0, false}}},
      {"an extended usage carries its page",
       Join({{0x0B, 0x01, 0x00, 0xA0, 0xFF}, kApplication, kByteRange, Count(7), kInput, kEnd}),
       {{8, 0, 0, 0xFFA0, 1, false, 0, 0, false}}},
      {"long items and reserved items are read over",
       Join({kVendorPage, {0xFE, 0x02, 0x10, 0xAA, 0xBB}, kApplication, {0xFC}, kByteRange,
             Count(7), kInput, kEnd}),
       {{8, 0, 0, 0xFF00, 1, false, 0, 0, false}}},
      {"a collection with no reports", Join({kVendorPage, kApplication, kEnd}),
       {{0, 0, 0, 0xFF00, 1, false, 0, 0, false}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ReportDescriptor got{};
    ASSERT_EQ(Parse(c.descriptor, &got), DescriptorResult::kOk);
    ASSERT_EQ(got.collectionCount, c.want.size());
    for (std::size_t i = 0; i < c.want.size(); ++i) {
      SCOPED_TRACE(i);
      const ReportLengths& have = got.collections[i];
      const ReportLengths& want = c.want[i];
      EXPECT_EQ(have.input, want.input);
      EXPECT_EQ(have.output, want.output);
      EXPECT_EQ(have.feature, want.feature);
      EXPECT_EQ(have.usagePage, want.usagePage);
      EXPECT_EQ(have.usage, want.usage);
      EXPECT_EQ(have.numbered, want.numbered);
      EXPECT_EQ(have.outputReports, want.outputReports);
      EXPECT_EQ(have.outputReportId, want.outputReportId);
      EXPECT_EQ(have.reserved, want.reserved);
    }
    EXPECT_EQ(got.numbered, c.want[0].numbered);
  }
}

// Every report ID knows its own length and its collection, so that a read
// hands a report over with its own length, and only to its own collection.
TEST(ReportDescriptorTest, ReportsByIdKeepTheirLengthAndCollection) {
  ReportDescriptor got{};
  ASSERT_EQ(Parse(kReaderAndBulk, &got), DescriptorResult::kOk);
  EXPECT_EQ(got.inputLength[1], 8);
  EXPECT_EQ(got.inputCollection[1], 0);
  EXPECT_EQ(got.outputLength[1], 8);
  EXPECT_EQ(got.outputCollection[1], 0);
  EXPECT_EQ(got.inputLength[2], 64);
  EXPECT_EQ(got.inputCollection[2], 1);
  EXPECT_EQ(got.outputLength[2], 0);
  EXPECT_EQ(got.inputLength[3], 0);
  EXPECT_EQ(got.longestInput, 64);

  // One collection with input reports of two lengths.
  ASSERT_EQ(Parse(Join({kVendorPage, kApplication, kByteRange, Id(1), Count(7), kInput,
                        Count(7), kOutput, Id(2), Count(63), kInput, kEnd}),
                  &got),
            DescriptorResult::kOk);
  EXPECT_EQ(got.collections[0].input, 64);
  EXPECT_EQ(got.inputLength[1], 8);
  EXPECT_EQ(got.inputLength[2], 64);
  EXPECT_EQ(got.inputCollection[2], 0);

  // An unnumbered device's one report is ID 0.
  ASSERT_EQ(Parse(Vendor(7, 7), &got), DescriptorResult::kOk);
  EXPECT_EQ(got.inputLength[0], 8);
  EXPECT_EQ(got.outputLength[0], 8);
}

TEST(ReportDescriptorTest, TruncatedOversizedAndHostileDescriptorsAreRefused) {
  const Bytes good = Vendor(7, 7);
  Bytes manyPushes = Join({kVendorPage, kApplication});
  for (int i = 0; i < 17; ++i) manyPushes.push_back(0xA4);
  manyPushes.push_back(0xC0);
  // 40 items of 2040 bytes each make a report longer than 16 bits can count.
  Bytes tooLong = Join({kVendorPage, kApplication, {0x75, 0x08, 0x96, 0xF8, 0x07}});
  for (int i = 0; i < 40; ++i) tooLong.insert(tooLong.end(), {0x81, 0x02});
  tooLong.push_back(0xC0);
  Bytes tooManyCollections;
  for (std::size_t i = 0; i <= platform::kMaxCollections; ++i) {
    tooManyCollections = Join({tooManyCollections, kVendorPage, kApplication, kEnd});
  }

  struct Case {
    const char* name;
    Bytes descriptor;
    DescriptorResult want;
  };
  const Case cases[] = {
      {"cut inside the last item's data", Bytes(good.begin(), good.end() - 2),
       DescriptorResult::kTruncated},
      {"a 4-byte item with one byte left", Join({kVendorPage, kApplication, {0x27, 0xFF}}),
       DescriptorResult::kTruncated},
      {"a long item longer than what is left",
       Join({kVendorPage, kApplication, {0xFE, 0xF0, 0x10, 0x00}, kEnd}),
       DescriptorResult::kTruncated},
      {"a long item cut in its head", Join({kVendorPage, {0xFE, 0x01}}),
       DescriptorResult::kTruncated},
      {"a long item past the end behind a whole descriptor", Join({good, {0xFE, 0xF0, 0x10}}),
       DescriptorResult::kTruncated},
      {"a collection left open", Bytes(good.begin(), good.end() - 1),
       DescriptorResult::kTruncated},
      {"End Collection with none open", Join({good, kEnd}), DescriptorResult::kMalformed},
      {"Report ID 0", Join({kVendorPage, kApplication, kByteRange, Id(0), Count(1), kInput, kEnd}),
       DescriptorResult::kMalformed},
      {"Report ID 0 with no data behind it", Join({kVendorPage, kApplication, Id(0), kEnd}),
       DescriptorResult::kMalformed},
      {"Report ID above 255",
       Join({kVendorPage, kApplication, kByteRange, {0x86, 0x00, 0x01}, Count(1), kInput, kEnd}),
       DescriptorResult::kMalformed},
      {"report size and count at their 32-bit maximum",
       Join({kVendorPage, kApplication, {0x77, 0xFF, 0xFF, 0xFF, 0xFF, 0x97, 0xFF, 0xFF, 0xFF,
                                         0xFF, 0x81, 0x02}, kEnd}),
       DescriptorResult::kMalformed},
      {"a report longer than 65534 bytes in all", tooLong, DescriptorResult::kMalformed},
      {"Pop with nothing pushed", Join({kVendorPage, kApplication, {0xB4}, kEnd}),
       DescriptorResult::kMalformed},
      {"more pushes than the stack holds", manyPushes, DescriptorResult::kMalformed},
      {"data items with and without a report ID",
       Join({kVendorPage, kApplication, kByteRange, Count(7), kInput, Id(1), Count(7), kOutput,
             kEnd}),
       DescriptorResult::kMalformed},
      {"no collection at all", Join({kVendorPage, kByteRange, Count(7), kInput}),
       DescriptorResult::kMalformed},
      {"a data item after the last collection",
       Join({good, kByteRange, Count(7), kInput}), DescriptorResult::kMalformed},
      {"one report ID's input in two collections",
       Join({kVendorPage, kApplication, kByteRange, Id(1), Count(7), kInput, kEnd, kVendorPage,
             kApplication, Id(1), Count(7), kInput, kEnd}),
       DescriptorResult::kMalformed},
      {"unnumbered reports in two collections", Join({good, good}), DescriptorResult::kMalformed},
      {"more top-level collections than are kept", tooManyCollections,
       DescriptorResult::kMalformed},
      {"empty", Bytes{}, DescriptorResult::kMalformed},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ReportDescriptor got{};
    got.collectionCount = 77;
    got.collections[0] = {0x1111, 0x2222, 0x3333, 0x4444, 0x5555, true, 0x6666, 0x77, true};
    got.inputLength[0] = 0x1234;
    EXPECT_EQ(Parse(c.descriptor, &got), c.want);
    // A refused descriptor leaves what was there as it was.
    EXPECT_EQ(got.collectionCount, 77u);
    EXPECT_EQ(got.collections[0].input, 0x1111);
    EXPECT_EQ(got.collections[0].output, 0x2222);
    EXPECT_EQ(got.collections[0].usage, 0x5555);
    EXPECT_EQ(got.inputLength[0], 0x1234);
  }
}

// Every cut of a sound descriptor short of its end is refused, none is read
// past: the bounded parse over a descriptor that ends anywhere.
TEST(ReportDescriptorTest, EveryPrefixOfADescriptorIsRefused) {
  for (const Bytes& whole : {kKeyboard, kMouse}) {
    for (std::size_t n = 0; n < whole.size(); ++n) {
      SCOPED_TRACE(n);
      ReportDescriptor got{};
      EXPECT_NE(Parse(Bytes(whole.begin(), whole.begin() + static_cast<std::ptrdiff_t>(n)), &got),
                DescriptorResult::kOk);
    }
  }
}

TEST(ReportDescriptorTest, NullArgumentsAreRefused) {
  ReportDescriptor got{};
  EXPECT_EQ(ParseReportDescriptor(nullptr, 4, &got), DescriptorResult::kMalformed);
  const Bytes good = Vendor(7, 7);
  EXPECT_EQ(ParseReportDescriptor(good.data(), good.size(), nullptr), DescriptorResult::kMalformed);
}

}  // namespace
}  // namespace zelvar::test
