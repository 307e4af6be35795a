// Report descriptor parse. Wire format of one short item:
//
//   [prefix][0, 1, 2 or 4 data bytes, little-endian]
//   prefix = tag << 4 | type << 2 | size code (3 means 4 bytes)
//
// and of a long item: [FE][data size][long tag][data size bytes], skipped.
//
// Refused as malformed: an End Collection with no collection open; a Report
// ID of 0 or above 255; a Pop with nothing pushed, or more than kMaxPushes
// pushes at once; a report longer than its 16-bit length can say; data items
// both with and without a report ID (a device either numbers all its reports
// or none); an Input, Output or Feature item outside every collection; one
// report (kind and ID) spread over two top-level collections, which also
// refuses unnumbered reports in more than one (a device with several
// collections must number its reports); more than kMaxCollections top-level
// collections; no top-level collection at all. Reserved items, unknown tags
// and the global and local items that do not bear on the lengths are read
// over.
#include "platform/posix/hid_report_descriptor.h"

namespace zelvar::platform {
namespace {

constexpr std::uint8_t kLongItemPrefix = 0xFE;

constexpr unsigned kTypeMain = 0;
constexpr unsigned kTypeGlobal = 1;
constexpr unsigned kTypeLocal = 2;

constexpr unsigned kMainInput = 0x8;
constexpr unsigned kMainOutput = 0x9;
constexpr unsigned kMainCollection = 0xA;
constexpr unsigned kMainFeature = 0xB;
constexpr unsigned kMainEndCollection = 0xC;

constexpr unsigned kGlobalUsagePage = 0x0;
constexpr unsigned kGlobalReportSize = 0x7;
constexpr unsigned kGlobalReportId = 0x8;
constexpr unsigned kGlobalReportCount = 0x9;
constexpr unsigned kGlobalPush = 0xA;
constexpr unsigned kGlobalPop = 0xB;

constexpr unsigned kLocalUsage = 0x0;

constexpr std::uint32_t kGenericDesktop = 0x01;
constexpr std::uint32_t kUsagePointer = 0x01;
constexpr std::uint32_t kUsageMouse = 0x02;
constexpr std::uint32_t kUsageKeyboard = 0x06;
constexpr std::uint32_t kUsageKeypad = 0x07;

constexpr unsigned kMaxPushes = 16;
// The longest report whose length, with its ID byte, still fits 16 bits.
constexpr std::uint64_t kMaxReportBits = (0xFFFFu - 1u) * 8u;
// No collection owns the report yet.
constexpr int kNoOwner = -1;

enum Kind { kInput, kOutput, kFeature, kKinds };

struct Globals {
  std::uint32_t usagePage;
  std::uint32_t reportSize;
  std::uint32_t reportCount;
  std::uint32_t reportId;  // 0 until a Report ID item
};

// The collections Windows keeps for its own input stack.
bool IsReserved(std::uint32_t page, std::uint32_t usage) {
  return page == kGenericDesktop && (usage == kUsagePointer || usage == kUsageMouse ||
                                     usage == kUsageKeyboard || usage == kUsageKeypad);
}

}  // namespace

DescriptorResult ParseReportDescriptor(const std::uint8_t* bytes, std::size_t length,
                                       ReportDescriptor* descriptor) {
  if (descriptor == nullptr || (bytes == nullptr && length != 0)) {
    return DescriptorResult::kMalformed;
  }

  // Bits of every report, by kind and report ID, and the top-level
  // collection each one belongs to.
  std::uint32_t bits[kKinds][256] = {};
  int owner[kKinds][256];
  for (auto& row : owner) {
    for (int& o : row) o = kNoOwner;
  }
  Globals globals{};
  Globals pushed[kMaxPushes];
  unsigned pushes = 0;
  std::size_t depth = 0;
  int current = kNoOwner;  // the top-level collection open now
  bool sawReportId = false;
  bool sawUnnumberedData = false;
  std::uint32_t usage = 0;  // the first local usage since the last main item
  bool usageExtended = false;  // a 4-byte usage: its page in the upper half
  bool haveUsage = false;
  ReportDescriptor found{};

  std::size_t at = 0;
  while (at < length) {
    const std::uint8_t prefix = bytes[at];
    if (prefix == kLongItemPrefix) {
      if (length - at < 3 || length - at - 3 < bytes[at + 1]) return DescriptorResult::kTruncated;
      at += 3u + bytes[at + 1];
      continue;
    }
    const unsigned code = prefix & 0x3u;
    const std::size_t size = code == 3 ? 4 : code;
    if (length - at - 1 < size) return DescriptorResult::kTruncated;
    std::uint32_t value = 0;
    for (std::size_t i = 0; i < size; ++i) {
      value |= static_cast<std::uint32_t>(bytes[at + 1 + i]) << (8u * i);
    }
    at += 1 + size;
    const unsigned type = (prefix >> 2) & 0x3u;
    const unsigned tag = prefix >> 4;

    if (type == kTypeMain) {
      int kind = -1;
      if (tag == kMainInput) kind = kInput;
      if (tag == kMainOutput) kind = kOutput;
      if (tag == kMainFeature) kind = kFeature;
      if (kind >= 0) {
        const std::uint64_t add =
            static_cast<std::uint64_t>(globals.reportSize) * globals.reportCount;
        if (add != 0) {
          if (depth == 0) return DescriptorResult::kMalformed;
          int& reportOwner = owner[kind][globals.reportId];
          if (reportOwner != kNoOwner && reportOwner != current) {
            return DescriptorResult::kMalformed;
          }
          reportOwner = current;
          std::uint32_t& total = bits[kind][globals.reportId];
          if (add > kMaxReportBits - total) return DescriptorResult::kMalformed;
          total += static_cast<std::uint32_t>(add);
          if (globals.reportId == 0) sawUnnumberedData = true;
        }
      } else if (tag == kMainCollection) {
        if (depth == 0) {
          if (found.collectionCount == kMaxCollections) return DescriptorResult::kMalformed;
          const std::uint32_t page =
              (haveUsage && usageExtended ? usage >> 16 : globals.usagePage) & 0xFFFFu;
          const std::uint32_t id = haveUsage ? usage & 0xFFFFu : 0u;
          current = static_cast<int>(found.collectionCount);
          ReportLengths& collection = found.collections[found.collectionCount++];
          collection.usagePage = static_cast<std::uint16_t>(page);
          collection.usage = static_cast<std::uint16_t>(id);
          collection.reserved = IsReserved(page, id);
        }
        ++depth;
      } else if (tag == kMainEndCollection) {
        if (depth == 0) return DescriptorResult::kMalformed;
        --depth;
      }
      haveUsage = false;  // local items last until the next main item
    } else if (type == kTypeGlobal) {
      switch (tag) {
        case kGlobalUsagePage: globals.usagePage = value; break;
        case kGlobalReportSize: globals.reportSize = value; break;
        case kGlobalReportCount: globals.reportCount = value; break;
        case kGlobalReportId:
          if (value == 0 || value > 255) return DescriptorResult::kMalformed;
          globals.reportId = value;
          sawReportId = true;
          break;
        case kGlobalPush:
          if (pushes == kMaxPushes) return DescriptorResult::kMalformed;
          pushed[pushes++] = globals;
          break;
        case kGlobalPop:
          if (pushes == 0) return DescriptorResult::kMalformed;
          globals = pushed[--pushes];
          break;
        default: break;
      }
    } else if (type == kTypeLocal && tag == kLocalUsage && !haveUsage) {
      usage = value;  // the first usage names a collection
      usageExtended = size == 4;
      haveUsage = true;
    }
  }

  if (depth != 0) return DescriptorResult::kTruncated;
  if (found.collectionCount == 0) return DescriptorResult::kMalformed;
  if (sawReportId && sawUnnumberedData) return DescriptorResult::kMalformed;

  found.numbered = sawReportId;
  for (std::size_t c = 0; c < found.collectionCount; ++c) {
    found.collections[c].numbered = sawReportId;
  }
  for (int kind = 0; kind < kKinds; ++kind) {
    for (unsigned id = 0; id < 256; ++id) {
      if (bits[kind][id] == 0) continue;
      const auto bytesWithId = static_cast<std::uint16_t>((bits[kind][id] + 7u) / 8u + 1u);
      const auto c = static_cast<std::uint8_t>(owner[kind][id]);
      ReportLengths& collection = found.collections[c];
      std::uint16_t* longest[kKinds] = {&collection.input, &collection.output,
                                        &collection.feature};
      if (bytesWithId > *longest[kind]) *longest[kind] = bytesWithId;
      if (kind == kInput) {
        found.inputLength[id] = bytesWithId;
        found.inputCollection[id] = c;
        if (bytesWithId > found.longestInput) found.longestInput = bytesWithId;
      } else if (kind == kOutput) {
        found.outputLength[id] = bytesWithId;
        found.outputCollection[id] = c;
        if (collection.outputReports == 0) collection.outputReportId = static_cast<std::uint8_t>(id);
        ++collection.outputReports;
      }
    }
  }
  *descriptor = found;
  return DescriptorResult::kOk;
}

}  // namespace zelvar::platform
