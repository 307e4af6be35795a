// The HID devices of a Linux system, from the kernel's hidraw interface, as
// the HID library and the SetupAPI walk present them to the readers.
//
// Where they are found (production: sysRoot "/sys", devRoot "/dev"):
//   <sysRoot>/class/hidraw/hidrawN/device/uevent             HID_ID=bus:vendor:product
//   <sysRoot>/class/hidraw/hidrawN/device/report_descriptor  the descriptor bytes
//   <sysRoot>/class/hidraw/hidrawN/device/../../bcdDevice    the USB release (version)
//   <devRoot>/hidrawN                                         the node reports go through
//
// Device paths. Windows makes one HID interface of each top-level collection
// of a device, and so does the walk here: node N of a device with vendor v
// and product p is
//   <devRoot>/hidrawN#vid_vvvv&pid_pppp            a node of one collection
//   <devRoot>/hidrawN#vid_vvvv&pid_pppp&colKK      collection KK (01, 02, ...)
//                                                  of a node of several
// (lower-case hex, four digits; KK two decimal digits), the collections in
// descriptor order as Windows numbers them, the nodes in the order of N, so
// that the readers' match text is in every path and a model's devices count
// and index alike on both systems. A node whose descriptor cannot be read or
// parsed is one entry. CreateFileA opens such a path as its node and then
// checks that the open node belongs to that vendor and product and, where
// the path names a collection, that the node has it (a node number freed by
// one device can be reused by the next; the kernel keeps it for the open
// device until the close, so the check made after the open holds for as long
// as the handle); a bare <devRoot>/hidrawN opens as a HID device too, its IDs
// unchecked. A path without a collection part opens the node's first
// collection. When the node opened is a character device, its device number
// must be the one sysfs gives for hidrawN (<sysRoot>/class/hidraw/hidrawN/dev),
// or the open is refused (ENODEV): a node planted under that name, as in a
// container handed another device's node, would otherwise take the IDs and
// report lengths of hidrawN. The report descriptor is read after the open in
// the same way. A collection that Windows keeps for itself (pointer, mouse,
// keyboard, keypad) is refused for reading and writing (EACCES), as Windows
// refuses such opens; it stays in the walk. Nodes are walked in the order of
// N. A system with no <sysRoot>/class/hidraw folder has no HID devices
// present: the walk is empty, not failed.
//
// The HID library "Hid.dll" is served here: loading it succeeds (no library
// is loaded) and its five entry points have addresses of their own. The
// capabilities are those of the collection opened.
//
// Reports keep the Windows framing through ReadFile and WriteFile: every
// report starts with its report ID byte, 0 when the device numbers none.
// hidraw leaves that byte out of the reads of such a device, so a read puts
// it back. A read takes only reports of the collection opened: a report
// whose ID belongs to another collection of the node (a key press of the
// node's keypad) or to none is passed over and the read waits for the next.
// A read hands back exactly the input report length of the collection's
// capabilities, as Windows does: the report with its own length (the one the
// descriptor gives its ID; hidraw hands a report the device sent short at
// the length it came, and the read pads it with zeros to its own length),
// then zeros. A buffer shorter than that length is refused.
// HidInputReportLength tells the report's own length by its ID, so that a
// reader can take the reports of a collection with input reports of several
// lengths each by its own length. Writes go to the node as they are (hidraw
// takes the ID byte first, as Windows does), but a numbered device's write
// must carry an
// output report ID of the collection opened and the collection's output
// report length, and goes out with the length of that report; a write led
// by 00 to such a device (hidraw would drop that 00 and the device would
// read the next byte as the report ID, where Windows refuses the write) goes
// out under the collection's one output report ID; a collection with
// several output reports refuses it (EINVAL).
//
// Share modes. Every open of a HID node takes an advisory lock on it without
// waiting: a shared lock when the share mode lets others both read and write,
// else an exclusive one. Two opens of a node thus coexist exactly when both
// share it for reading and writing, which is what Windows decides for the
// read-write opens the readers make; a read-only open is refused by an
// exclusive lock where Windows would let it in. The lock is the node's, not
// the collection's: an exclusive open of one collection also keeps the
// node's other collections from opening, and is refused while one of them
// is open (EBUSY), where Windows judges each collection's interface on its
// own. Programs that take no lock are not kept out.
//
// Calls may come from several threads at once: the open devices, the walk's
// sets and the preparsed data are guarded by one lock, taken around each
// access to them and released before a read waits for a report.
#ifndef ZELVAR_PLATFORM_POSIX_POSIX_HID_H
#define ZELVAR_PLATFORM_POSIX_POSIX_HID_H

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "platform/lock.h"
#include "platform/platform.h"
#include "platform/posix/hid_report_descriptor.h"

namespace zelvar::platform {

// The HID interface class {4D1E55B2-F16F-11CF-88CB-001111000030}.
inline constexpr Guid kHidInterfaceClass = {
    0x4D1E55B2u, 0xF16Fu, 0x11CFu, {0x88, 0xCB, 0x00, 0x11, 0x11, 0x00, 0x00, 0x30}};

// Descriptors longer than this are refused (the kernel's own limit).
inline constexpr std::size_t kMaxReportDescriptor = 4096;

class HidrawDevices {
 public:
  HidrawDevices(std::string sysRoot, std::string devRoot);

  // ---- The HID library; failures leave an errno value in *error ----------------
  Module LoadLibrary(const char* name, std::uint32_t* error);
  ProcAddress GetProc(Module module, const char* name, std::uint32_t* error);
  bool Free(Module module, std::uint32_t* error);
  void GetHidGuid(ProcAddress entry, Guid* guid);
  bool GetAttributes(ProcAddress entry, Handle device, HidAttributes* attributes,
                     std::uint32_t* error);
  bool GetPreparsedData(ProcAddress entry, Handle device, PreparsedData* data,
                        std::uint32_t* error);
  std::int32_t GetCaps(ProcAddress entry, PreparsedData data, HidCaps* caps);
  bool FreePreparsedData(ProcAddress entry, PreparsedData data, std::uint32_t* error);

  // ---- The walk: a set is a snapshot of the device paths -------------------------
  DevInfoSet ClassDevs(const Guid* interfaceClass, std::uint32_t flags, std::uint32_t* error);
  // Past the last member: false with ERROR_NO_MORE_ITEMS in *error.
  bool EnumInterfaces(DevInfoSet set, const Guid* interfaceClass, std::uint32_t index,
                      DeviceInterfaceData* data, std::uint32_t* error);
  bool InterfaceDetail(DevInfoSet set, const DeviceInterfaceData* data,
                       DeviceInterfaceDetail* detail, std::uint32_t detailSize,
                       std::uint32_t* requiredSize, std::uint32_t* error);
  bool DestroySet(DevInfoSet set, std::uint32_t* error);

  // ---- Device files ----------------------------------------------------------------
  // True when `name` has the form of a HID device path (see above).
  bool IsDevicePath(const char* name) const;
  // Opens the node of a HID device path: the handle, or kInvalidHandle with
  // *error set (EBUSY when the share mode refuses it, ENODEV when the node
  // now belongs to another device or is not hidrawN's device number, EACCES
  // for a collection Windows keeps for itself).
  Handle Open(const char* name, std::uint32_t access, std::uint32_t shareMode,
              std::uint32_t* error);
  bool Owns(Handle handle) const {
    LockGuard guard(lock_);
    return open_.count(handle) != 0;
  }
  // One input report of the collection in the Windows framing, *read its own
  // length. Waits until the device sends one (hidraw's blocking read).
  bool Read(Handle handle, void* buffer, std::uint32_t toRead, std::uint32_t* read,
            std::uint32_t* error);
  // One output report in the Windows framing (see above).
  bool Write(Handle handle, const void* buffer, std::uint32_t toWrite, std::uint32_t* written,
             std::uint32_t* error);
  // The length the descriptor gives input report `reportId` of the open
  // collection, with its ID byte (on an unnumbered device any ID names its
  // one report); 0 for a report of another collection, or no report at all.
  std::uint16_t InputReportLength(Handle handle, std::uint8_t reportId) const;
  // The handle is being closed.
  void Forget(Handle handle) {
    LockGuard guard(lock_);
    open_.erase(handle);
  }

 private:
  struct Node {
    std::string number;  // the N of hidrawN, as written
    std::uint16_t vendorId = 0;
    std::uint16_t productId = 0;
    // The descriptor, when it was read and parsed, shared by the copies.
    std::shared_ptr<const ReportDescriptor> descriptor;
    std::size_t collection = 0;  // the collection opened, from 0
    const ReportLengths& Lengths() const { return descriptor->collections[collection]; }
  };

  // What a HID device path names.
  struct ParsedPath {
    std::string number;
    bool named = false;  // it carries the IDs
    std::uint16_t vendorId = 0;
    std::uint16_t productId = 0;
    std::size_t collection = 0;  // KK - 1 of &colKK; 0 without
    bool namesCollection = false;
  };
  bool ParsePath(const char* name, ParsedPath* parsed) const;
  // The parsed descriptor of node N, or null when it cannot be read or parsed.
  std::shared_ptr<const ReportDescriptor> ReadDescriptor(const std::string& number) const;
  std::string DeviceFolder(const std::string& number) const;
  bool ReadIds(const std::string& number, std::uint16_t* vendorId, std::uint16_t* productId) const;

  std::string sysRoot_;
  std::string devRoot_;
  // Guards the maps and counters below, which calls from several threads
  // share; never held while a report is read from a node.
  mutable Lock lock_;
  std::map<Handle, Node> open_;
  std::map<DevInfoSet, std::vector<std::string>> sets_;
  DevInfoSet nextSet_ = 0x4000;
  std::map<PreparsedData, ReportLengths> preparsed_;
  PreparsedData nextPreparsed_ = 0x5000;
};

}  // namespace zelvar::platform

#endif  // ZELVAR_PLATFORM_POSIX_POSIX_HID_H
