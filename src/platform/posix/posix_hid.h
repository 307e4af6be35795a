// The HID devices of a Linux system, from the kernel's hidraw interface, as
// the HID library and the SetupAPI walk present them to the readers.
//
// Where they are found (production: sysRoot "/sys", devRoot "/dev"):
//   <sysRoot>/class/hidraw/hidrawN/device/uevent             HID_ID=bus:vendor:product
//   <sysRoot>/class/hidraw/hidrawN/device/report_descriptor  the descriptor bytes
//   <sysRoot>/class/hidraw/hidrawN/device/../../bcdDevice    the USB release (version)
//   <devRoot>/hidrawN                                         the node reports go through
//
// Device paths. The walk names hidraw node N of a device with vendor v and
// product p
//   <devRoot>/hidrawN#vid_vvvv&pid_pppp        (lower-case hex, four digits)
// so that the readers' match text is in it. CreateFileA opens such a path as
// its node and then checks that the open node belongs to that vendor and
// product (a node number freed by one device can be reused by the next; the
// kernel keeps it for the open device until the close, so the check made
// after the open holds for as long as the handle); a bare <devRoot>/hidrawN
// opens as a HID device too, its IDs unchecked. The report descriptor is read
// after the open in the same way. A node with a keyboard or mouse among its
// top-level collections is refused for reading and writing (EACCES), as
// Windows refuses such opens; it stays in the walk. Nodes are walked in the
// order of N. A system with no <sysRoot>/class/hidraw folder
// has no HID devices present: the walk is empty, not failed.
//
// The HID library "Hid.dll" is served here: loading it succeeds (no library
// is loaded) and its five entry points have addresses of their own.
//
// Reports keep the Windows framing through ReadFile and WriteFile: every
// report starts with its report ID byte, 0 when the device numbers none.
// hidraw leaves that byte out of the reads of such a device, so a read puts
// it back; a read hands back exactly the input report length of the
// capabilities, a shorter report padded with zeros; a buffer shorter than
// that length is refused. Writes go to the node as they are (hidraw takes the
// ID byte first, as Windows does), but for a write led by 00 to a device that
// numbers its reports: hidraw would drop that 00 and the device would read
// the next byte as the report ID, where Windows refuses the write. Such a
// write goes out under the device's one output report ID, with the length of
// that report; a device with several output reports refuses it (EINVAL), as
// does a write of another length.
//
// Share modes. Every open of a HID node takes an advisory lock on it without
// waiting: a shared lock when the share mode lets others both read and write,
// else an exclusive one. Two opens of a node thus coexist exactly when both
// share it for reading and writing, which is what Windows decides for the
// read-write opens the readers make; a read-only open is refused by an
// exclusive lock where Windows would let it in. Programs that take no lock
// are not kept out.
//
// Calls may come from several threads at once: the open devices, the walk's
// sets and the preparsed data are guarded by one lock, taken around each
// access to them and released before a read waits for a report.
#ifndef ZELVAR_PLATFORM_POSIX_POSIX_HID_H
#define ZELVAR_PLATFORM_POSIX_POSIX_HID_H

#include <cstdint>
#include <map>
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
  // now belongs to another device, EACCES for a keyboard or mouse).
  Handle Open(const char* name, std::uint32_t access, std::uint32_t shareMode,
              std::uint32_t* error);
  bool Owns(Handle handle) const {
    LockGuard guard(lock_);
    return open_.count(handle) != 0;
  }
  // One input report in the Windows framing. Waits until the device sends
  // one (hidraw's blocking read).
  bool Read(Handle handle, void* buffer, std::uint32_t toRead, std::uint32_t* read,
            std::uint32_t* error);
  // One output report in the Windows framing (see above).
  bool Write(Handle handle, const void* buffer, std::uint32_t toWrite, std::uint32_t* written,
             std::uint32_t* error);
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
    bool described = false;  // the descriptor was read and parsed
    ReportLengths lengths{};
  };

  // The node number of a HID device path and whether it names its IDs.
  bool ParsePath(const char* name, std::string* number, bool* named, std::uint16_t* vendorId,
                 std::uint16_t* productId) const;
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
