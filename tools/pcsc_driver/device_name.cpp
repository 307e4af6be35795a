// DEVICENAME parsing and the USB device to hidraw node mapping (see the
// header for the forms).
#include "device_name.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <system_error>

#include "platform/posix/hid_report_descriptor.h"

namespace zelvar::pcsc {
namespace {

// Turns a device name string into a DeviceName and finds the hidraw path belonging to a USB bus
// and device number. ParseDeviceName tells the forms apart and hands "usb:" names to ParseUsbName,
// which accepts only vendor and product ids found in the kModels table. The bus and device numbers
// it extracts are of the kind HidPathForUsbDevice compares with sysfs, where -1 as the bus means
// any device will do. Nothing here keeps state between calls.
struct ModelIds {
  const char* key;
  std::uint16_t vendorId;
  std::uint16_t productId;
};

constexpr ModelIds kModels[] = {
#include "zelvar_pcsc_models.inc"
};

// Reads a decimal number of up to `maxDigits` digits at text; the position
// after it, or null.
const char* ReadNumber(const char* text, int* value, int maxDigits = 9) {
  int digits = 0;
  int result = 0;
  // The default limit of nine digits keeps the result within a 32-bit int. A tenth digit is left
  // unread, so a caller that checks for a separator next rejects the number.
  while (text[digits] >= '0' && text[digits] <= '9' && digits < maxDigits) {
    result = result * 10 + (text[digits] - '0');
    ++digits;
  }
  if (digits == 0) return nullptr;
  *value = result;
  return text + digits;
}

bool ReadHex4(const char* text, std::uint16_t* value) {
  unsigned result = 0;
  for (int i = 0; i < 4; ++i) {
    const char c = text[i];
    unsigned digit;
    if (c >= '0' && c <= '9') {
      digit = static_cast<unsigned>(c - '0');
    } else if (c >= 'a' && c <= 'f') {
      digit = static_cast<unsigned>(c - 'a' + 10);
    } else if (c >= 'A' && c <= 'F') {
      digit = static_cast<unsigned>(c - 'A' + 10);
    } else {
      // A terminating null also ends up here, so a short string is never read past its end.
      return false;
    }
    result = result * 16 + digit;
  }
  *value = static_cast<std::uint16_t>(result);
  return true;
}

DeviceName ParseUsbName(const char* text) {
  DeviceName name;
  // "usb:" VVVV "/" PPPP, then optionally ":libudev:I:/dev/bus/usb/BBB/DDD"
  // or ":libusb-1.0:B:D:I".
  if (std::strlen(text) < 13 || !ReadHex4(text + 4, &name.vendorId) || text[8] != '/' ||
      !ReadHex4(text + 9, &name.productId)) {
    return name;
  }
  const char* key = HidModelForIds(name.vendorId, name.productId);
  if (key == nullptr) return name;
  const char* rest = text + 13;
  int bus = -1, device = -1, interface = -1;
  if (std::strncmp(rest, ":libudev:", 9) == 0) {
    const char* node = ReadNumber(rest + 9, &interface);
    const char* prefix = ":/dev/bus/usb/";
    if (node == nullptr || std::strncmp(node, prefix, std::strlen(prefix)) != 0) return name;
    const char* p = ReadNumber(node + std::strlen(prefix), &bus);
    if (p == nullptr || *p != '/') return name;
    p = ReadNumber(p + 1, &device);
    if (p == nullptr || *p != '\0') return name;
  } else if (std::strncmp(rest, ":libusb-1.0:", 12) == 0) {
    const char* p = ReadNumber(rest + 12, &bus);
    if (p == nullptr || *p != ':') return name;
    p = ReadNumber(p + 1, &device);
    if (p == nullptr) return name;
    // What follows the interface is read over, as pcscd asks of a driver.
    if (*p == ':' && ReadNumber(p + 1, &interface) == nullptr) return name;
  } else if (*rest != '\0') {
    return name;
  }
  name.kind = DeviceName::Kind::kUsb;
  name.name = key;
  name.busNumber = bus;
  name.deviceNumber = device;
  name.interfaceNumber = interface;
  return name;
}

// The number in a sysfs attribute file (decimal, or hexadecimal as the
// kernel writes bInterfaceNumber), or -1.
int ReadAttribute(const std::filesystem::path& file, bool hex = false) {
  std::ifstream in(file);
  int value = -1;
  if (!(in >> (hex ? std::hex : std::dec) >> value)) return -1;
  return value;
}

// True when the library refuses the collection that `path` names: its
// node's descriptor (in the HID device folder `hid`) makes it one of the
// collections Windows keeps for itself. A descriptor that cannot be read
// decides nothing; the open will tell.
bool RefusedCollection(const std::filesystem::path& hid, const std::string& path) {
  std::size_t collection = 0;
  const std::size_t mark = path.find("&col");
  if (mark != std::string::npos) {
    int kk = 0;
    const char* end = ReadNumber(path.c_str() + mark + 4, &kk, 2);
    if (end == nullptr || kk < 1) return false;
    collection = static_cast<std::size_t>(kk - 1);
  }
  std::ifstream in(hid / "report_descriptor", std::ios::binary);
  if (!in.is_open()) return false;
  const std::vector<char> bytes((std::istreambuf_iterator<char>(in)),
                                std::istreambuf_iterator<char>());
  auto parsed = std::make_unique<platform::ReportDescriptor>();
  if (in.bad() || platform::ParseReportDescriptor(
                       reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size(),
                       parsed.get()) != platform::DescriptorResult::kOk) {
    return false;
  }
  return collection < parsed->collectionCount && parsed->collections[collection].reserved;
}

}  // namespace

const char* HidModelForIds(std::uint16_t vendorId, std::uint16_t productId) {
  for (const ModelIds& model : kModels) {
    if (model.vendorId == vendorId && model.productId == productId) return model.key;
  }
  return nullptr;
}

DeviceName ParseDeviceName(const char* text) {
  DeviceName name;
  if (text == nullptr) return name;
  if (std::strncmp(text, "usb:", 4) == 0) return ParseUsbName(text);
  if (std::strncmp(text, kLibraryNamePrefix, std::strlen(kLibraryNamePrefix)) == 0) {
    text += std::strlen(kLibraryNamePrefix);
  }
  if (*text == '\0' || std::strncmp(text, "PCSC", 4) == 0) return name;
  const char* at = std::strchr(text, '@');
  // Splits at the first '@': "abc@/dev/x" gives name "abc" and path "/dev/x". Text starting with
  // '/' or '@' is kept whole as a name.
  if (at != nullptr && at != text && text[0] != '/') {
    if (at[1] == '\0') return name;
    name.kind = DeviceName::Kind::kPath;
    name.name.assign(text, static_cast<std::size_t>(at - text));
    name.path = at + 1;
    if (name.name.compare(0, 4, "PCSC") == 0) name.kind = DeviceName::Kind::kInvalid;
    return name;
  }
  name.kind = DeviceName::Kind::kName;
  name.name = text;
  return name;
}

std::string HidPathForUsbDevice(const std::string& sysRoot, const std::vector<std::string>& paths,
                                int busNumber, int deviceNumber, int interfaceNumber) {
  namespace fs = std::filesystem;
  std::error_code error;
  const fs::path top = fs::canonical(sysRoot, error);
  for (const std::string& path : paths) {
    // "/dev/hidrawN#..." → "hidrawN"
    const std::string node = path.substr(0, path.find('#'));
    const std::string leaf = fs::path(node).filename().string();
    if (leaf.compare(0, 6, "hidraw") != 0) continue;
    // The HID device the node hangs from.
    const fs::path hid =
        fs::canonical(fs::path(sysRoot) / "class" / "hidraw" / leaf, error).parent_path().parent_path();
    const bool anyDevice = busNumber < 0 && interfaceNumber < 0;
    if (error) {
      if (anyDevice) return path;  // nothing known of it, nothing against it
      continue;
    }
    if (RefusedCollection(hid, path)) continue;
    if (anyDevice) return path;
    // Up from the HID device to the first ancestor that is a USB device; the
    // USB interface is met on the way.
    int interface = -1;
    for (fs::path dir = hid; !dir.empty() && dir != top && dir != dir.root_path();
         dir = dir.parent_path()) {
      if (interface < 0 && fs::exists(dir / "bInterfaceNumber", error)) {
        interface = ReadAttribute(dir / "bInterfaceNumber", true);
      }
      if (fs::exists(dir / "busnum", error) && fs::exists(dir / "devnum", error)) {
        const bool device = busNumber < 0 || (ReadAttribute(dir / "busnum") == busNumber &&
                                              ReadAttribute(dir / "devnum") == deviceNumber);
        if (device && (interfaceNumber < 0 || interface == interfaceNumber)) return path;
        break;
      }
    }
  }
  return std::string();
}

}  // namespace zelvar::pcsc
