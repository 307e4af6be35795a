// The Linux HID backend's report-descriptor parser on raw descriptor bytes.
// The bytes sit in an allocation of exactly their length, so a read past the
// end is an AddressSanitizer report. The parse must answer one of its three
// results, leave the lengths untouched unless it succeeds, give the same
// answer twice, find a numbered device only where a Report ID item can be,
// tell output reports exactly when there is an output length, and give every
// report ID a collection that exists, whose lengths hold that report.
#include <algorithm>
#include <cstring>
#include <iterator>
#include <memory>

#include "fuzz_support.h"
#include "platform/posix/hid_report_descriptor.h"

namespace {

using zelvar::platform::DescriptorResult;
using zelvar::platform::ReportDescriptor;
using zelvar::platform::ReportLengths;

bool Same(const ReportLengths& a, const ReportLengths& b) {
  return a.input == b.input && a.output == b.output && a.feature == b.feature &&
         a.usagePage == b.usagePage && a.usage == b.usage && a.numbered == b.numbered &&
         a.outputReports == b.outputReports && a.outputReportId == b.outputReportId &&
         a.reserved == b.reserved;
}

bool Same(const ReportDescriptor& a, const ReportDescriptor& b) {
  if (a.numbered != b.numbered || a.collectionCount != b.collectionCount ||
      a.longestInput != b.longestInput) {
    return false;
  }
  for (std::size_t c = 0; c < zelvar::platform::kMaxCollections; ++c) {
    if (!Same(a.collections[c], b.collections[c])) return false;
  }
  return std::memcmp(a.inputLength, b.inputLength, sizeof a.inputLength) == 0 &&
         std::memcmp(a.inputCollection, b.inputCollection, sizeof a.inputCollection) == 0 &&
         std::memcmp(a.outputLength, b.outputLength, sizeof a.outputLength) == 0 &&
         std::memcmp(a.outputCollection, b.outputCollection, sizeof a.outputCollection) == 0;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::unique_ptr<std::uint8_t[]> bytes(new std::uint8_t[size == 0 ? 1 : size]);
  if (size != 0) std::memcpy(bytes.get(), data, size);
  const std::uint8_t* at = size == 0 ? nullptr : bytes.get();

  // What a refused parse must leave as it was: every field off its zero.
  static ReportDescriptor sentinel = [] {
    ReportDescriptor d{};
    d.numbered = true;
    d.collectionCount = 77;
    for (ReportLengths& c : d.collections) {
      c = {0x1111, 0x2222, 0x3333, 0x4444, 0x5555, true, 0x6666, 0x77, true};
    }
    std::fill(std::begin(d.inputLength), std::end(d.inputLength), 0x1234);
    std::fill(std::begin(d.inputCollection), std::end(d.inputCollection), 0x56);
    std::fill(std::begin(d.outputLength), std::end(d.outputLength), 0x789A);
    std::fill(std::begin(d.outputCollection), std::end(d.outputCollection), 0xBC);
    d.longestInput = 0xDEF0;
    return d;
  }();
  static ReportDescriptor first;
  first = sentinel;
  const DescriptorResult r = zelvar::platform::ParseReportDescriptor(at, size, &first);
  FUZZ_REQUIRE(r == DescriptorResult::kOk || r == DescriptorResult::kTruncated ||
                   r == DescriptorResult::kMalformed,
               static_cast<long long>(r));
  if (r != DescriptorResult::kOk) FUZZ_REQUIRE(Same(first, sentinel), static_cast<long long>(r));

  static ReportDescriptor second;
  second = sentinel;
  FUZZ_REQUIRE(zelvar::platform::ParseReportDescriptor(at, size, &second) == r, 0);
  FUZZ_REQUIRE(Same(first, second), 0);
  if (r == DescriptorResult::kOk) {
    // Output reports are told exactly when there is an output length; an
    // unnumbered device has at most its one report, of ID 0.
    FUZZ_REQUIRE(first.collectionCount >= 1 &&
                     first.collectionCount <= zelvar::platform::kMaxCollections,
                 static_cast<long long>(first.collectionCount));
    for (std::size_t c = 0; c < first.collectionCount; ++c) {
      const ReportLengths& lengths = first.collections[c];
      FUZZ_REQUIRE((lengths.outputReports == 0) == (lengths.output == 0), lengths.outputReports);
      if (!first.numbered) {
        FUZZ_REQUIRE(lengths.outputReports <= 1 && lengths.outputReportId == 0,
                     lengths.outputReports);
      }
    }
    for (unsigned id = 0; id < 256; ++id) {
      if (first.inputLength[id] != 0) {
        FUZZ_REQUIRE(first.inputCollection[id] < first.collectionCount, id);
        FUZZ_REQUIRE(first.inputLength[id] <= first.collections[first.inputCollection[id]].input,
                     id);
        FUZZ_REQUIRE(first.inputLength[id] <= first.longestInput, id);
      }
      if (first.outputLength[id] != 0) {
        FUZZ_REQUIRE(first.outputCollection[id] < first.collectionCount, id);
        FUZZ_REQUIRE(
            first.outputLength[id] <= first.collections[first.outputCollection[id]].output, id);
      }
    }
  }
  if (r == DescriptorResult::kOk && first.numbered) {
    // A Report ID item's prefix is 0x85, 0x86 or 0x87.
    FUZZ_REQUIRE(std::any_of(data, data + size, [](std::uint8_t b) { return b >= 0x85 && b <= 0x87; }),
                 0);
  }
  return 0;
}
