// The report lengths of a HID device, read from its report descriptor.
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
// Besides the lengths the parse tells which output reports there are (a
// numbered device's write must carry the ID of one of them) and whether a
// top-level collection is a keyboard or a mouse (Generic Desktop, usage 06 or
// 02): such a collection's node carries key presses and pointer moves.
//
// The parse never reads past `length`, keeps no state beyond the call and
// takes time linear in the length.
#ifndef ZELVAR_PLATFORM_POSIX_HID_REPORT_DESCRIPTOR_H
#define ZELVAR_PLATFORM_POSIX_HID_REPORT_DESCRIPTOR_H

#include <cstddef>
#include <cstdint>

namespace zelvar::platform {

struct ReportLengths {
  // The longest report of each kind, with its ID byte; 0 when the device has
  // no report of that kind. One hidraw node carries the reports of all its
  // top-level collections, so the longest of all of them is taken.
  std::uint16_t input;
  std::uint16_t output;
  std::uint16_t feature;
  // The usage of the first top-level collection.
  std::uint16_t usagePage;
  std::uint16_t usage;
  // The reports carry a leading report ID (a Report ID item occurs).
  bool numbered;
  // How many output reports carry data (distinct report IDs; at most 1 on an
  // unnumbered device), and the ID of the lowest-numbered one (0 on an
  // unnumbered device or when there is none).
  std::uint16_t outputReports;
  std::uint8_t outputReportId;
  // A top-level collection (any of them) is a keyboard or a mouse.
  bool keyboardOrMouse;
};

enum class DescriptorResult {
  kOk,
  kTruncated,  // an item runs past the end, or a collection is left open
  kMalformed,  // anything else that makes no sound device: see the .cpp
};

// Parses `length` bytes at `bytes` (null only with length 0). On kOk writes
// *lengths; on any other result leaves it as it was.
DescriptorResult ParseReportDescriptor(const std::uint8_t* bytes, std::size_t length,
                                       ReportLengths* lengths);

}  // namespace zelvar::platform

#endif  // ZELVAR_PLATFORM_POSIX_HID_REPORT_DESCRIPTOR_H
