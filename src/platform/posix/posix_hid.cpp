// hidraw behind the HID library and the SetupAPI walk. Wire format through a
// handle (I, O = input and output report length of the collection opened,
// with the ID byte; L(ID) = the length the descriptor gives report ID):
//
//   read, numbered device:    hidraw [ID][data]  -> [ID][data][00 .. to L(ID)][00 .. to I]
//                                                   an ID of another collection is
//                                                   passed over
//   read, unnumbered device:  hidraw [data]      -> [00][data][00 .. to I bytes], count I
//   write, unnumbered device: [00][data]         -> hidraw as it is (it drops the 00)
//   write, numbered device:   [ID][O - 1 bytes]  -> hidraw [ID][L(ID) - 1 bytes], ID one
//                                                   of the collection's output reports
//                             [00][O - 1 bytes]  -> hidraw [its one output ID][...] likewise
#include "platform/posix/posix_hid.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstring>
#include <new>
#include <utility>

namespace zelvar::platform {
namespace {

constexpr Module kHidModule = 0x7E1D0000u;
constexpr const char* kEntryNames[] = {"HidD_GetHidGuid", "HidD_GetAttributes",
                                       "HidD_GetPreparsedData", "HidP_GetCaps",
                                       "HidD_FreePreparsedData"};
constexpr std::uint32_t kSpintActive = 0x1u;
// Node numbers longer than this are no hidraw node the kernel makes.
constexpr std::size_t kMaxNodeDigits = 9;

ProcAddress EntryAddress(std::size_t index) { return kHidModule + 0x10u * (index + 1); }

bool IsEntry(ProcAddress entry, const char* name) {
  for (std::size_t i = 0; i < std::size(kEntryNames); ++i) {
    if (std::strcmp(kEntryNames[i], name) == 0) return entry == EntryAddress(i);
  }
  return false;
}

bool Fail(std::uint32_t* error, int value) {
  if (error != nullptr) *error = static_cast<std::uint32_t>(value);
  return false;
}

bool SameGuid(const Guid& a, const Guid& b) {
  return a.data1 == b.data1 && a.data2 == b.data2 && a.data3 == b.data3 &&
         std::memcmp(a.data4, b.data4, sizeof a.data4) == 0;
}

// Module names are compared without regard to case, as Windows does.
bool IsHidLibraryName(const char* name) {
  const char* wanted = "hid.dll";
  std::size_t i = 0;
  for (; name[i] != '\0' && wanted[i] != '\0'; ++i) {
    if (std::tolower(static_cast<unsigned char>(name[i])) != wanted[i]) return false;
  }
  return name[i] == '\0' && wanted[i] == '\0';
}

// A node number as the kernel writes it: decimal digits, no leading zero.
bool IsNodeNumber(const std::string& digits) {
  if (digits.empty() || digits.size() > kMaxNodeDigits) return false;
  if (digits.size() > 1 && digits[0] == '0') return false;
  return std::all_of(digits.begin(), digits.end(),
                     [](char c) { return c >= '0' && c <= '9'; });
}

// Reads at most `limit` bytes of a small file; false when it cannot be read
// or holds more than that.
bool ReadSmallFile(const std::string& name, std::size_t limit, std::vector<std::uint8_t>* bytes) {
  int fd;
  do {
    fd = ::open(name.c_str(), O_RDONLY | O_NOCTTY | O_CLOEXEC | O_NONBLOCK);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return false;
  bytes->assign(limit + 1, 0);
  std::size_t got = 0;
  bool ok = true;
  while (got <= limit) {
    const ssize_t n = ::read(fd, bytes->data() + got, bytes->size() - got);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) ok = false;
    if (n <= 0) break;
    got += static_cast<std::size_t>(n);
  }
  ::close(fd);
  bytes->resize(got);
  return ok && got <= limit;
}

// `length` hex digits, one to eight of them, in either case.
bool ParseHex(const char* text, std::size_t length, std::uint32_t* value) {
  if (length == 0 || length > 8) return false;
  std::uint32_t v = 0;
  for (std::size_t i = 0; i < length; ++i) {
    const int c = std::tolower(static_cast<unsigned char>(text[i]));
    const int digit = c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : -1;
    if (digit < 0) return false;
    v = v << 4 | static_cast<std::uint32_t>(digit);
  }
  *value = v;
  return true;
}

// The vendor and product of a uevent's line HID_ID=bus:vendor:product.
bool ParseHidId(const std::string& uevent, std::uint16_t* vendorId, std::uint16_t* productId) {
  const std::string key = "HID_ID=";
  std::size_t line = 0;
  while (line < uevent.size()) {
    std::size_t end = uevent.find('\n', line);
    if (end == std::string::npos) end = uevent.size();
    if (uevent.compare(line, key.size(), key) == 0) {
      const std::string id = uevent.substr(line + key.size(), end - line - key.size());
      const std::size_t first = id.find(':');
      const std::size_t second = first == std::string::npos ? first : id.find(':', first + 1);
      std::uint32_t bus = 0, vendor = 0, product = 0;
      if (second == std::string::npos || !ParseHex(id.data(), first, &bus) ||
          !ParseHex(id.data() + first + 1, second - first - 1, &vendor) ||
          !ParseHex(id.data() + second + 1, id.size() - second - 1, &product) ||
          vendor > 0xFFFFu || product > 0xFFFFu) {
        return false;
      }
      *vendorId = static_cast<std::uint16_t>(vendor);
      *productId = static_cast<std::uint16_t>(product);
      return true;
    }
    line = end + 1;
  }
  return false;
}

// The tail of a device path that names the device: #vid_vvvv&pid_pppp.
std::string IdSuffix(std::uint16_t vendorId, std::uint16_t productId) {
  char ids[32];
  std::snprintf(ids, sizeof ids, "#vid_%04x&pid_%04x", static_cast<unsigned>(vendorId),
                static_cast<unsigned>(productId));
  return ids;
}

// The tail of a device path that names one collection of several: &colKK.
std::string CollectionSuffix(std::size_t collection) {
  char part[16];
  std::snprintf(part, sizeof part, "&col%02u", static_cast<unsigned>(collection + 1));
  return part;
}

// True when the character device open at fd has the device number that the
// sysfs file `devFile` gives ("major:minor"). Anything else, a file that
// cannot be read among it, is no match.
bool SameDeviceNumber(int fd, const std::string& devFile) {
  struct stat opened {};
  if (::fstat(fd, &opened) != 0) return false;
  if (!S_ISCHR(opened.st_mode)) return true;  // no device number to compare
  std::vector<std::uint8_t> bytes;
  if (!ReadSmallFile(devFile, 32, &bytes)) return false;
  unsigned major = 0, minor = 0;
  char end = 0;
  const std::string text(bytes.begin(), bytes.end());
  if (std::sscanf(text.c_str(), "%u:%u%c", &major, &minor, &end) < 2 ||
      (end != 0 && end != '\n')) {
    return false;
  }
  return major == ::major(opened.st_rdev) && minor == ::minor(opened.st_rdev);
}

}  // namespace

HidrawDevices::HidrawDevices(std::string sysRoot, std::string devRoot)
    : sysRoot_(std::move(sysRoot)), devRoot_(std::move(devRoot)) {}

std::string HidrawDevices::DeviceFolder(const std::string& number) const {
  return sysRoot_ + "/class/hidraw/hidraw" + number + "/device";
}

std::shared_ptr<const ReportDescriptor> HidrawDevices::ReadDescriptor(
    const std::string& number) const {
  std::vector<std::uint8_t> bytes;
  if (!ReadSmallFile(DeviceFolder(number) + "/report_descriptor", kMaxReportDescriptor, &bytes)) {
    return nullptr;
  }
  auto parsed = std::make_shared<ReportDescriptor>();
  if (ParseReportDescriptor(bytes.data(), bytes.size(), parsed.get()) != DescriptorResult::kOk) {
    return nullptr;
  }
  return parsed;
}

bool HidrawDevices::ReadIds(const std::string& number, std::uint16_t* vendorId,
                            std::uint16_t* productId) const {
  std::vector<std::uint8_t> bytes;
  if (!ReadSmallFile(DeviceFolder(number) + "/uevent", 4096, &bytes)) return false;
  return ParseHidId(std::string(bytes.begin(), bytes.end()), vendorId, productId);
}

// ---- The HID library ----------------------------------------------------------------

Module HidrawDevices::LoadLibrary(const char* name, std::uint32_t* error) {
  if (name == nullptr || !IsHidLibraryName(name)) {
    Fail(error, ENOENT);
    return 0;
  }
  return kHidModule;
}

ProcAddress HidrawDevices::GetProc(Module module, const char* name, std::uint32_t* error) {
  if (module == kHidModule && name != nullptr) {
    for (std::size_t i = 0; i < std::size(kEntryNames); ++i) {
      if (std::strcmp(kEntryNames[i], name) == 0) return EntryAddress(i);
    }
  }
  Fail(error, ENOENT);
  return 0;
}

bool HidrawDevices::Free(Module module, std::uint32_t* error) {
  return module == kHidModule ? true : Fail(error, EINVAL);
}

void HidrawDevices::GetHidGuid(ProcAddress entry, Guid* guid) {
  if (guid != nullptr && IsEntry(entry, "HidD_GetHidGuid")) *guid = kHidInterfaceClass;
}

bool HidrawDevices::GetAttributes(ProcAddress entry, Handle device, HidAttributes* attributes,
                                  std::uint32_t* error) {
  LockGuard guard(lock_);
  if (attributes == nullptr || !IsEntry(entry, "HidD_GetAttributes")) return Fail(error, EINVAL);
  const auto it = open_.find(device);
  if (it == open_.end()) return Fail(error, EBADF);
  Node& node = it->second;
  if (!ReadIds(node.number, &node.vendorId, &node.productId)) return Fail(error, ENODEV);
  // The USB device two levels above the HID device holds the release number;
  // other buses have none, which reads as 0.
  std::uint32_t version = 0;
  std::vector<std::uint8_t> text;
  if (ReadSmallFile(DeviceFolder(node.number) + "/../../bcdDevice", 64, &text)) {
    while (!text.empty() && std::isspace(text.back()) != 0) text.pop_back();
    if (!ParseHex(reinterpret_cast<const char*>(text.data()), text.size(), &version) ||
        version > 0xFFFFu) {
      version = 0;
    }
  }
  attributes->size = sizeof(HidAttributes);
  attributes->vendorId = node.vendorId;
  attributes->productId = node.productId;
  attributes->versionNumber = static_cast<std::uint16_t>(version);
  return true;
}

bool HidrawDevices::GetPreparsedData(ProcAddress entry, Handle device, PreparsedData* data,
                                     std::uint32_t* error) {
  LockGuard guard(lock_);
  if (data == nullptr || !IsEntry(entry, "HidD_GetPreparsedData")) return Fail(error, EINVAL);
  const auto it = open_.find(device);
  if (it == open_.end()) return Fail(error, EBADF);
  if (!it->second.descriptor) return Fail(error, EIO);  // no usable descriptor
  const PreparsedData made = nextPreparsed_++;
  preparsed_[made] = it->second.Lengths();
  *data = made;
  return true;
}

std::int32_t HidrawDevices::GetCaps(ProcAddress entry, PreparsedData data, HidCaps* caps) {
  LockGuard guard(lock_);
  const auto it = preparsed_.find(data);
  if (caps == nullptr || !IsEntry(entry, "HidP_GetCaps") || it == preparsed_.end()) {
    return kHidpStatusInvalidPreparsedData;
  }
  caps->usage = it->second.usage;
  caps->usagePage = it->second.usagePage;
  caps->inputReportByteLength = it->second.input;
  caps->outputReportByteLength = it->second.output;
  caps->featureReportByteLength = it->second.feature;
  return kHidpStatusSuccess;
}

bool HidrawDevices::FreePreparsedData(ProcAddress entry, PreparsedData data,
                                      std::uint32_t* error) {
  LockGuard guard(lock_);
  if (!IsEntry(entry, "HidD_FreePreparsedData") || preparsed_.erase(data) == 0) {
    return Fail(error, EINVAL);
  }
  return true;
}

// ---- The walk ------------------------------------------------------------------------------

DevInfoSet HidrawDevices::ClassDevs(const Guid* interfaceClass, std::uint32_t flags,
                                    std::uint32_t* error) {
  // Only the HID interfaces are known here.
  if (interfaceClass == nullptr || !SameGuid(*interfaceClass, kHidInterfaceClass) ||
      (flags & kDigcfDeviceInterface) == 0) {
    Fail(error, EINVAL);
    return kInvalidDevInfoSet;
  }
  std::vector<std::string> numbers;
  DIR* folder = ::opendir((sysRoot_ + "/class/hidraw").c_str());
  if (folder == nullptr && errno != ENOENT) {
    Fail(error, errno);
    return kInvalidDevInfoSet;
  }
  if (folder != nullptr) {  // no folder: no hidraw device at all
    while (const dirent* entry = ::readdir(folder)) {
      const std::string name = entry->d_name;
      if (name.compare(0, 6, "hidraw") == 0 && IsNodeNumber(name.substr(6))) {
        numbers.push_back(name.substr(6));
      }
    }
    ::closedir(folder);
  }
  // In the order of the node numbers: shorter is smaller, as none has a
  // leading zero.
  std::sort(numbers.begin(), numbers.end(), [](const std::string& a, const std::string& b) {
    return a.size() != b.size() ? a.size() < b.size() : a < b;
  });
  std::vector<std::string> paths;
  for (const std::string& number : numbers) {
    std::uint16_t vendorId = 0, productId = 0;
    // A node without a readable identity is no device any reader could use.
    if (!ReadIds(number, &vendorId, &productId)) continue;
    const std::string path = devRoot_ + "/hidraw" + number + IdSuffix(vendorId, productId);
    const std::shared_ptr<const ReportDescriptor> descriptor = ReadDescriptor(number);
    if (!descriptor || descriptor->collectionCount == 1) {
      paths.push_back(path);
      continue;
    }
    for (std::size_t c = 0; c < descriptor->collectionCount; ++c) {
      paths.push_back(path + CollectionSuffix(c));
    }
  }
  LockGuard guard(lock_);
  const DevInfoSet set = nextSet_++;
  sets_[set] = std::move(paths);
  return set;
}

bool HidrawDevices::EnumInterfaces(DevInfoSet set, const Guid* interfaceClass,
                                   std::uint32_t index, DeviceInterfaceData* data,
                                   std::uint32_t* error) {
  LockGuard guard(lock_);
  const auto it = sets_.find(set);
  if (it == sets_.end()) return Fail(error, EBADF);
  if (data == nullptr || data->size != sizeof(DeviceInterfaceData)) return Fail(error, EINVAL);
  if (interfaceClass == nullptr || !SameGuid(*interfaceClass, kHidInterfaceClass) ||
      index >= it->second.size()) {
    if (error != nullptr) *error = kErrorNoMoreItems;
    return false;
  }
  data->interfaceClass = kHidInterfaceClass;
  data->flags = kSpintActive;
  data->reserved = index;
  return true;
}

bool HidrawDevices::InterfaceDetail(DevInfoSet set, const DeviceInterfaceData* data,
                                    DeviceInterfaceDetail* detail, std::uint32_t detailSize,
                                    std::uint32_t* requiredSize, std::uint32_t* error) {
  LockGuard guard(lock_);
  const auto it = sets_.find(set);
  if (it == sets_.end()) return Fail(error, EBADF);
  if (data == nullptr || data->reserved >= it->second.size()) return Fail(error, EINVAL);
  const std::string& path = it->second[data->reserved];
  const std::size_t needed = kDeviceInterfaceDetailPathOffset + path.size() + 1;
  if (requiredSize != nullptr) *requiredSize = static_cast<std::uint32_t>(needed);
  if (detail == nullptr) return Fail(error, detailSize == 0 ? ENOBUFS : EINVAL);
  if (detail->size != kDeviceInterfaceDetailSize) return Fail(error, EINVAL);
  if (detailSize < needed) return Fail(error, ENOBUFS);
  std::memcpy(reinterpret_cast<char*>(detail) + kDeviceInterfaceDetailPathOffset, path.c_str(),
              path.size() + 1);
  return true;
}

bool HidrawDevices::DestroySet(DevInfoSet set, std::uint32_t* error) {
  LockGuard guard(lock_);
  return sets_.erase(set) != 0 ? true : Fail(error, EBADF);
}

// ---- Device files ----------------------------------------------------------------------------

bool HidrawDevices::ParsePath(const char* name, ParsedPath* parsed) const {
  if (name == nullptr) return false;
  const std::string text = name;
  const std::string head = devRoot_ + "/hidraw";
  if (text.compare(0, head.size(), head) != 0) return false;
  const std::size_t mark = text.find('#', head.size());
  parsed->number = text.substr(head.size(), mark == std::string::npos ? mark : mark - head.size());
  if (!IsNodeNumber(parsed->number)) return false;
  parsed->named = mark != std::string::npos;
  if (!parsed->named) return true;
  // Exactly the tail the walk writes, lower-case digits and all.
  const std::string ids = text.substr(mark, 18);
  std::uint32_t vendor = 0, product = 0;
  if (ids.size() != 18 || !ParseHex(ids.data() + 5, 4, &vendor) ||
      !ParseHex(ids.data() + 14, 4, &product) ||
      ids != IdSuffix(static_cast<std::uint16_t>(vendor), static_cast<std::uint16_t>(product))) {
    return false;
  }
  parsed->vendorId = static_cast<std::uint16_t>(vendor);
  parsed->productId = static_cast<std::uint16_t>(product);
  const std::string rest = text.substr(mark + 18);
  if (rest.empty()) return true;
  // &colKK, KK from 01 to the most collections a descriptor may have.
  if (rest.size() != 6 || rest.compare(0, 4, "&col") != 0 ||
      !std::isdigit(static_cast<unsigned char>(rest[4])) ||
      !std::isdigit(static_cast<unsigned char>(rest[5]))) {
    return false;
  }
  const std::size_t kk = static_cast<std::size_t>((rest[4] - '0') * 10 + (rest[5] - '0'));
  if (kk == 0 || kk > kMaxCollections) return false;
  parsed->collection = kk - 1;
  parsed->namesCollection = true;
  return true;
}

bool HidrawDevices::IsDevicePath(const char* name) const {
  ParsedPath parsed;
  return ParsePath(name, &parsed);
}

Handle HidrawDevices::Open(const char* name, std::uint32_t access, std::uint32_t shareMode,
                           std::uint32_t* error) {
  Node node;
  ParsedPath parsed;
  if (!ParsePath(name, &parsed)) {
    Fail(error, ENOENT);
    return kInvalidHandle;
  }
  node.number = parsed.number;
  node.collection = parsed.collection;

  int mode = O_RDONLY;
  if ((access & kGenericRead) != 0 && (access & kGenericWrite) != 0) {
    mode = O_RDWR;
  } else if ((access & kGenericWrite) != 0) {
    mode = O_WRONLY;
  }
  // Opened without waiting (whatever sits at the node's name cannot hold the
  // caller), then made blocking again: a read waits for the next report.
  const std::string nodePath = devRoot_ + "/hidraw" + node.number;
  int fd;
  do {
    fd = ::open(nodePath.c_str(), mode | O_NOCTTY | O_CLOEXEC | O_NONBLOCK);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) {
    Fail(error, errno);
    return kInvalidHandle;
  }
  const int flags = ::fcntl(fd, F_GETFL);
  const bool sharesAll = (shareMode & (kFileShareRead | kFileShareWrite)) ==
                         (kFileShareRead | kFileShareWrite);
  int failure = 0;
  if (flags < 0 || ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0) {
    failure = errno;
  } else if (::flock(fd, (sharesAll ? LOCK_SH : LOCK_EX) | LOCK_NB) != 0) {
    failure = errno == EWOULDBLOCK ? EBUSY : errno;
  } else if (fd == 0) {
    // 0 names no reader, so a descriptor 0 (standard input closed) is moved;
    // the copy keeps the lock.
    const int moved = ::fcntl(fd, F_DUPFD_CLOEXEC, 1);
    if (moved < 0) failure = errno;
    ::close(fd);
    fd = moved;
  }

  // Identity and descriptor are read only now that the node is open: the
  // kernel keeps node N for the device behind this descriptor until it is
  // closed, so what sysfs says of hidrawN from here on is that device (or
  // nothing, once it is unplugged). Checked before the open, the node could
  // change hands in between. The device number comes first: a node planted
  // under hidrawN's name says nothing of hidrawN, whatever sysfs tells of it.
  if (failure == 0 &&
      !SameDeviceNumber(fd, sysRoot_ + "/class/hidraw/hidraw" + node.number + "/dev")) {
    failure = ENODEV;
  }
  if (failure == 0) {
    const bool identified = ReadIds(node.number, &node.vendorId, &node.productId);
    if (parsed.named &&
        (!identified || node.vendorId != parsed.vendorId || node.productId != parsed.productId)) {
      failure = ENODEV;
    }
  }
  if (failure == 0) {
    node.descriptor = ReadDescriptor(node.number);
    if (node.descriptor) {
      // A path names a collection exactly when its node has several, as the
      // walk writes them; any other pairing is a node that changed hands.
      const std::size_t count = node.descriptor->collectionCount;
      if (parsed.namesCollection && (count == 1 || node.collection >= count)) {
        failure = ENODEV;
      } else if (node.Lengths().reserved && (access & (kGenericRead | kGenericWrite)) != 0) {
        // Windows opens no pointer, mouse, keyboard or keypad for reading or
        // writing; here the collection would take the blocks as LED reports
        // and hand key presses back.
        failure = EACCES;
      }
    } else if (parsed.namesCollection) {
      failure = ENODEV;
    }
  }
  if (failure != 0) {
    if (fd >= 0) ::close(fd);
    Fail(error, failure);
    return kInvalidHandle;
  }
  LockGuard guard(lock_);
  open_[fd] = node;
  return fd;
}

bool HidrawDevices::Read(Handle handle, void* buffer, std::uint32_t toRead, std::uint32_t* read,
                         std::uint32_t* error) {
  Node node;  // a copy: the read below waits for a report without the lock
  {
    LockGuard guard(lock_);
    const auto it = open_.find(handle);
    if (it == open_.end()) return Fail(error, EBADF);
    node = it->second;
  }
  if (!node.descriptor || buffer == nullptr) return Fail(error, EINVAL);
  const ReportDescriptor& descriptor = *node.descriptor;
  const std::uint32_t length = node.Lengths().input;
  if (length == 0) return Fail(error, EINVAL);
  if (toRead < length) return Fail(error, EINVAL);  // a whole report or nothing, as Windows
  auto* report = static_cast<std::uint8_t*>(buffer);
  // hidraw hands an unnumbered device's report without the ID byte. A report
  // longer than the buffer is cut by hidraw: one of another collection, or
  // one the device sent longer than its descriptor says (this collection's
  // reports all fit I bytes).
  const std::uint32_t idByte = descriptor.numbered ? 0u : 1u;
  for (;;) {
    ssize_t n;
    do {
      n = ::read(handle, report + idByte, length - idByte);
    } while (n < 0 && errno == EINTR);
    if (n < 0) return Fail(error, errno);
    if (n == 0) return Fail(error, ENODEV);  // the node ended: the device is gone
    if (idByte != 0) report[0] = 0x00;
    const std::uint8_t id = report[0];
    const std::uint32_t own = descriptor.inputLength[id];
    // A report of another collection (or of no input report at all) is that
    // collection's, as Windows hands it to that collection's interface only.
    if (own == 0 || descriptor.inputCollection[id] != node.collection) continue;
    const std::size_t got = std::min<std::size_t>(static_cast<std::size_t>(n) + idByte, own);
    std::memset(report + got, 0, length - got);
    if (read != nullptr) *read = length;
    return true;
  }
}

std::uint16_t HidrawDevices::InputReportLength(Handle handle, std::uint8_t reportId) const {
  LockGuard guard(lock_);
  const auto it = open_.find(handle);
  if (it == open_.end() || !it->second.descriptor) return 0;
  const Node& node = it->second;
  const std::uint8_t id = node.descriptor->numbered ? reportId : 0;
  if (node.descriptor->inputCollection[id] != node.collection) return 0;
  return node.descriptor->inputLength[id];
}

bool HidrawDevices::Write(Handle handle, const void* buffer, std::uint32_t toWrite,
                          std::uint32_t* written, std::uint32_t* error) {
  Node node;  // a copy: the write below runs without the lock
  {
    LockGuard guard(lock_);
    const auto it = open_.find(handle);
    if (it == open_.end()) return Fail(error, EBADF);
    node = it->second;
  }
  if (buffer == nullptr || toWrite == 0) return Fail(error, EINVAL);
  const auto* report = static_cast<const std::uint8_t*>(buffer);
  std::uint8_t* numbered = nullptr;
  const std::uint32_t asked = toWrite;
  if (node.descriptor && node.descriptor->numbered) {
    // Only the collection's own output reports, each of the collection's
    // output report length as Windows takes them. hidraw would take a
    // leading 00 for "no report ID", drop it and hand the rest on, so the
    // device would read the first data byte as its report ID: such a report
    // goes out under the collection's one output report ID instead; with
    // several there is no telling which one the data are meant for.
    const ReportLengths& lengths = node.Lengths();
    std::uint8_t id = report[0];
    if (id == 0x00) {
      if (lengths.outputReports != 1) return Fail(error, EINVAL);
      id = lengths.outputReportId;
    }
    const std::uint32_t own = node.descriptor->outputLength[id];
    if (toWrite != lengths.output || own == 0 ||
        node.descriptor->outputCollection[id] != node.collection) {
      return Fail(error, EINVAL);
    }
    numbered = new (std::nothrow) std::uint8_t[own];
    if (numbered == nullptr) return Fail(error, ENOMEM);
    std::memcpy(numbered, report, own);
    numbered[0] = id;
    report = numbered;
    toWrite = own;
  }
  ssize_t n;
  do {
    n = ::write(handle, report, toWrite);
  } while (n < 0 && errno == EINTR);
  const int failure = n < 0 ? errno : 0;
  delete[] numbered;
  if (n < 0) return Fail(error, failure);
  // A report that went out whole counts the caller's bytes, as on Windows,
  // also where its own length is shorter than the collection's.
  if (written != nullptr) {
    *written = n == static_cast<ssize_t>(toWrite) ? asked : static_cast<std::uint32_t>(n);
  }
  return true;
}

}  // namespace zelvar::platform
