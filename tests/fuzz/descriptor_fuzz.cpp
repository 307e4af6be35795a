// The Linux HID backend's report-descriptor parser on raw descriptor bytes.
// The bytes sit in an allocation of exactly their length, so a read past the
// end is an AddressSanitizer report. The parse must answer one of its three
// results, leave the lengths untouched unless it succeeds, give the same
// answer twice, find a numbered device only where a Report ID item can be, and
// tell output reports exactly when there is an output length.
#include <algorithm>
#include <cstring>
#include <memory>

#include "fuzz_support.h"
#include "platform/posix/hid_report_descriptor.h"

namespace {

using zelvar::platform::DescriptorResult;
using zelvar::platform::ReportLengths;

bool Same(const ReportLengths& a, const ReportLengths& b) {
  return a.input == b.input && a.output == b.output && a.feature == b.feature &&
         a.usagePage == b.usagePage && a.usage == b.usage && a.numbered == b.numbered &&
         a.outputReports == b.outputReports && a.outputReportId == b.outputReportId &&
         a.keyboardOrMouse == b.keyboardOrMouse;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::unique_ptr<std::uint8_t[]> bytes(new std::uint8_t[size == 0 ? 1 : size]);
  if (size != 0) std::memcpy(bytes.get(), data, size);
  const std::uint8_t* at = size == 0 ? nullptr : bytes.get();

  const ReportLengths sentinel{0x1111, 0x2222, 0x3333, 0x4444, 0x5555, true, 0x6666, 0x77, true};
  ReportLengths first = sentinel;
  const DescriptorResult r = zelvar::platform::ParseReportDescriptor(at, size, &first);
  FUZZ_REQUIRE(r == DescriptorResult::kOk || r == DescriptorResult::kTruncated ||
                   r == DescriptorResult::kMalformed,
               static_cast<long long>(r));
  if (r != DescriptorResult::kOk) FUZZ_REQUIRE(Same(first, sentinel), static_cast<long long>(r));

  ReportLengths second = sentinel;
  FUZZ_REQUIRE(zelvar::platform::ParseReportDescriptor(at, size, &second) == r, 0);
  FUZZ_REQUIRE(Same(first, second), 0);
  if (r == DescriptorResult::kOk) {
    // Output reports are told exactly when there is an output length; an
    // unnumbered device has at most its one report, of ID 0.
    FUZZ_REQUIRE((first.outputReports == 0) == (first.output == 0), first.outputReports);
    if (!first.numbered) {
      FUZZ_REQUIRE(first.outputReports <= 1 && first.outputReportId == 0, first.outputReports);
    }
  }
  if (r == DescriptorResult::kOk && first.numbered) {
    // A Report ID item's prefix is 0x85, 0x86 or 0x87.
    FUZZ_REQUIRE(std::any_of(data, data + size, [](std::uint8_t b) { return b >= 0x85 && b <= 0x87; }),
                 0);
  }
  return 0;
}
