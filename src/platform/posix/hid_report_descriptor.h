// The top-level collections of a HID device and their reports, read from its
// report descriptor.
//
// A descriptor is a run of items, each a prefix byte and 0, 1, 2 or 4 data
// bytes (or a long item: FE, a size byte, a tag byte and that many bytes):
//
//   prefix: [tag:4][type:2][size:2]   type 0 main, 1 global, 2 local
//
// The main items Input, Output and Feature add Report Size x Report Count bits
// to the report that the current Report ID names (no ID: the one report of
// its kind). A report's length in bytes is its bits rounded up to whole bytes
// plus the report ID byte, which is counted whether or not the device numbers
// its reports, as the Windows HID library counts it.
//
// Windows makes one HID interface of each top-level collection, with the
// capabilities of that collection alone: its longest input, output and
// feature report. The parse gives the same: the collections in descriptor
// order, each with its lengths, its usage, its output reports (a numbered
// device's write must carry the ID of one of them) and whether it is one the
// Windows HID stack keeps for itself (Generic Desktop pointer 01, mouse 02,
// keyboard 06, keypad 07), and for every report ID the length of its input
// and output report and the collection it belongs to, so that a report read
// from the device is handed only to its own collection.
//
// The parse never reads past `length`, keeps no state beyond the call and
// takes time linear in the length.
#ifndef ZELVAR_PLATFORM_POSIX_HID_REPORT_DESCRIPTOR_H
#define ZELVAR_PLATFORM_POSIX_HID_REPORT_DESCRIPTOR_H

#include <cstddef>
#include <cstdint>

namespace zelvar::platform {

// A descriptor with more top-level collections than this is refused.
inline constexpr std::size_t kMaxCollections = 32;

// One top-level collection, as Windows reports the capabilities of its
// interface.
struct ReportLengths {
  // The longest report of each kind in this collection, with its ID byte; 0
  // when it has no report of that kind.
  std::uint16_t input;
  std::uint16_t output;
  std::uint16_t feature;
  // The collection's usage.
  std::uint16_t usagePage;
  std::uint16_t usage;
  // The device's reports carry a leading report ID (a Report ID item occurs).
  bool numbered;
  // How many output reports of this collection carry data (distinct report
  // IDs; at most 1 on an unnumbered device), and the ID of the lowest-numbered
  // one (0 on an unnumbered device or when there is none).
  std::uint16_t outputReports;
  std::uint8_t outputReportId;
  // A pointer, mouse, keyboard or keypad: Windows opens none of these for
  // reading or writing.
  bool reserved;
};

struct ReportDescriptor {
  bool numbered;
  std::size_t collectionCount;  // 1 to kMaxCollections
  ReportLengths collections[kMaxCollections];
  // By report ID (0 on an unnumbered device): the length of its input and
  // output report with the ID byte (0: no such report), and the collection
  // that report belongs to (its index in `collections`).
  std::uint16_t inputLength[256];
  std::uint8_t inputCollection[256];
  std::uint16_t outputLength[256];
  std::uint8_t outputCollection[256];
  // The longest input report of the whole device, with its ID byte.
  std::uint16_t longestInput;
};

enum class DescriptorResult {
  kOk,
  kTruncated,  // an item runs past the end, or a collection is left open
  kMalformed,  // anything else that makes no sound device: see the .cpp
};

// Parses `length` bytes at `bytes` (null only with length 0). On kOk writes
// *descriptor; on any other result leaves it as it was.
DescriptorResult ParseReportDescriptor(const std::uint8_t* bytes, std::size_t length,
                                       ReportDescriptor* descriptor);

}  // namespace zelvar::platform

#endif  // ZELVAR_PLATFORM_POSIX_HID_REPORT_DESCRIPTOR_H
