// What a DEVICENAME of pcscd names, and how a USB device that pcscd's hotplug
// announces is found among the library's HID device paths.
//
// DEVICENAME forms:
//   /dev/ttyUSB0, /dev/pts/5, ...   a serial reader on that device path
//   zelvar:NAME                     NAME exactly as CT_open takes it: a type
//                                   name (zelvar:KR4501, zelvar:QHV1) or a
//                                   serial device path (zelvar:/dev/ttyUSB0)
//   zelvar:TYPE@PATH                CT_OpenByPath(TYPE, PATH), e.g.
//                                   zelvar:KR450@/dev/hidraw3
//   usb:VVVV/PPPP:libudev:I:/dev/bus/usb/BBB/DDD
//   usb:VVVV/PPPP:libusb-1.0:B:D:I  what pcscd's USB hotplug hands over for an
//                                   interface of a device of the bundle's ID
//                                   list: the HID model of those IDs, on the
//                                   hidraw node of interface I of USB device
//                                   B/D
// pcscd itself refuses, and then exits altogether, a DEVICENAME without a
// ':' that is no existing file: type names need the "zelvar:" form, and so
// does a serial device that may be absent when pcscd starts (the driver
// accepts it and reports no card until the device appears). The prefix may
// be left out where pcscd does not look (the driver reads NAME and
// TYPE@PATH without it too).
#ifndef ZELVAR_TOOLS_PCSC_DRIVER_DEVICE_NAME_H
#define ZELVAR_TOOLS_PCSC_DRIVER_DEVICE_NAME_H

#include <cstdint>
#include <string>
#include <vector>

namespace zelvar::pcsc {

struct DeviceName {
  enum class Kind {
    kInvalid,  // empty, unparsable, or a name this driver must refuse
    kName,     // `name` opened with CT_open
    kPath,     // CT_OpenByPath(`name`, `path`)
    kUsb,      // the HID model `name` on USB device busNumber/deviceNumber
  };
  Kind kind = Kind::kInvalid;
  std::string name;  // type name, serial path, or (kUsb) the model's type key
  std::string path;  // kPath: the device path
  std::uint16_t vendorId = 0;
  std::uint16_t productId = 0;
  int busNumber = -1;  // kUsb; -1 when the name carries no bus and address
  int deviceNumber = -1;
  int interfaceNumber = -1;  // kUsb; -1 when the name carries none
};

// The prefix of the DEVICENAMEs handed to the library as they are.
inline constexpr char kLibraryNamePrefix[] = "zelvar:";

// Reads one DEVICENAME. Names beginning with "PCSC" are refused: that prefix
// is the library's own PC/SC reader type, which would lead pcscd back into
// itself.
DeviceName ParseDeviceName(const char* text);

// The type key of the HID model with these USB IDs (the first in the table),
// or null.
const char* HidModelForIds(std::uint16_t vendorId, std::uint16_t productId);

// Of `paths` (as CT_EnumDeviceByType lists them: "/dev/hidrawN#vid_...&pid_...",
// with "&colKK" for each collection of a node of several), the first whose
// hidraw node belongs to interface interfaceNumber of USB device
// busNumber/deviceNumber and that the library does not refuse, by the sysfs
// tree under `sysRoot` ("/sys" on a real system):
// <sysRoot>/class/hidraw/hidrawN leads to the HID device, whose ancestors are
// the USB interface (bInterfaceNumber, two hex digits) and the USB device
// with its busnum and devnum files. The library refuses the collections
// Windows keeps for itself (keyboard, keypad, mouse, pointer), told by the
// node's report descriptor: the keyboard of a composite reader is never
// taken for the reader, whichever interface comes first. With no interface
// given (-1) any interface of the device; with no bus given (-1) any device.
// Empty when none matches.
std::string HidPathForUsbDevice(const std::string& sysRoot, const std::vector<std::string>& paths,
                                int busNumber, int deviceNumber, int interfaceNumber = -1);

}  // namespace zelvar::pcsc

#endif  // ZELVAR_TOOLS_PCSC_DRIVER_DEVICE_NAME_H
