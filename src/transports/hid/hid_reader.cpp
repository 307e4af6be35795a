// HID transport. Wire format (O, I = output and input report length, each
// counting the leading report ID byte):
//
//   out: [00][CommandBlock bytes, O-1 a report; the last piece padded with 00]
//   in:  [id][LEN][I-2 data] [id][I-1 data] ...  until LEN data bytes are in
//        (a report that the system says is shorter than I by its id carries
//        its own length less the id byte; the rest is padding)
//
// Device paths come from the SetupAPI walk over the present HID interfaces;
// the HID library is loaded at run time. Every system call goes through the
// platform seam.
#include "transports/hid/hid_reader.h"

#include <cstdio>
#include <cstring>
#include <new>

#include "transports/device_list.h"

namespace zelvar {
namespace {

constexpr std::uint16_t kVendorId = 0x1A56;

constexpr HidModel kModels[] = {
    {"KR450", kVendorId, 0xEE01},  {"KR450M", kVendorId, 0xEE02}, {"MZR", kVendorId, 0xEE02},
    {"TX830", kVendorId, 0xDD04},  {"DORVANIK", kVendorId, 0xDD02},
};

constexpr const char* kHidLibraryName = "Hid.dll";
constexpr const char* kMatchFormat = "vid_%04x&pid_%04x";

// Open modes: read and write access, an existing device, synchronous I/O.
constexpr std::uint32_t kDeviceAccess = platform::kGenericRead | platform::kGenericWrite;
constexpr std::uint32_t kShareForOpen = platform::kFileShareRead;  // 1
constexpr std::uint32_t kShareForOpenPath =
    platform::kFileShareRead | platform::kFileShareWrite;  // 3
constexpr std::uint32_t kSynchronous = 0;

constexpr std::uint32_t kWalkFlags = platform::kDigcfPresent | platform::kDigcfDeviceInterface;

// A detail block larger than this cannot stand for a device path (the system
// limits them to 32767 characters); such a reported size is refused like an
// allocation that fails.
constexpr std::uint32_t kMaxDetailBlock = 0x10000;

// The fixed head of a detail block plus at least an empty path.
constexpr std::size_t kMinDetailBlock =
    platform::kDeviceInterfaceDetailPathOffset + 1 > sizeof(platform::DeviceInterfaceDetail)
        ? platform::kDeviceInterfaceDetailPathOffset + 1
        : sizeof(platform::DeviceInterfaceDetail);

}  // namespace

const HidModel* FindHidModel(const char* typeKey) {
  if (typeKey == nullptr) return nullptr;
  for (const HidModel& model : kModels) {
    if (std::strcmp(model.typeKey, typeKey) == 0) return &model;
  }
  return nullptr;
}

const HidModel* HidModels(std::size_t* count) {
  if (count != nullptr) *count = sizeof kModels / sizeof kModels[0];
  return kModels;
}

HidReader::~HidReader() { ClearPaths(); }

// ---- The device path list ------------------------------------------------------

void HidReader::ClearPaths() {
  for (std::size_t i = 0; i < pathCount_; ++i) delete[] paths_[i];
  delete[] paths_;
  paths_ = nullptr;
  pathCount_ = 0;
  pathCapacity_ = 0;
}

bool HidReader::AppendPath(const char* path, std::size_t length) {
  if (pathCount_ == pathCapacity_) {
    const std::size_t grown = pathCapacity_ == 0 ? 4 : pathCapacity_ * 2;
    auto* bigger = new (std::nothrow) char*[grown];
    if (bigger == nullptr) return false;
    for (std::size_t i = 0; i < pathCount_; ++i) bigger[i] = paths_[i];
    delete[] paths_;
    paths_ = bigger;
    pathCapacity_ = grown;
  }
  auto* copy = new (std::nothrow) char[length + 1];
  if (copy == nullptr) return false;
  std::memcpy(copy, path, length);
  copy[length] = '\0';
  paths_[pathCount_++] = copy;
  return true;
}

// ---- Discovery ---------------------------------------------------------------------

std::int32_t HidReader::LoadHidLibrary(platform::Guid* guid) {
  platform::Platform& os = platform::Active();
  if (getHidGuid_ != 0) {
    os.HidD_GetHidGuid(getHidGuid_, guid);
    return ZR_OK;
  }
  const platform::Module library = os.LoadLibraryA(kHidLibraryName);
  if (library == 0) return kLibraryMissing;
  const platform::ProcAddress getHidGuid = os.GetProcAddress(library, "HidD_GetHidGuid");
  const platform::ProcAddress getAttributes = os.GetProcAddress(library, "HidD_GetAttributes");
  const platform::ProcAddress getPreparsedData =
      os.GetProcAddress(library, "HidD_GetPreparsedData");
  const platform::ProcAddress getCaps = os.GetProcAddress(library, "HidP_GetCaps");
  const platform::ProcAddress freePreparsedData =
      os.GetProcAddress(library, "HidD_FreePreparsedData");
  if (getHidGuid == 0 || getAttributes == 0 || getPreparsedData == 0 || getCaps == 0 ||
      freePreparsedData == 0) {
    os.FreeLibrary(library);
    return kEntryPointMissing;  // nothing kept: a later call starts anew
  }
  library_ = library;
  getHidGuid_ = getHidGuid;
  getAttributes_ = getAttributes;
  getPreparsedData_ = getPreparsedData;
  getCaps_ = getCaps;
  freePreparsedData_ = freePreparsedData;
  os.HidD_GetHidGuid(getHidGuid_, guid);
  return ZR_OK;
}

std::int32_t HidReader::CollectDevicePaths() {
  ClearPaths();
  platform::Guid guid{};
  if (LoadHidLibrary(&guid) != ZR_OK) return kDiscoveryFailed;
  platform::Platform& os = platform::Active();
  const platform::DevInfoSet set = os.SetupDiGetClassDevsA(&guid, kWalkFlags);
  if (set == platform::kInvalidDevInfoSet) return kDiscoveryFailed;
  const std::int32_t r = WalkInterfaces(set, guid);
  os.SetupDiDestroyDeviceInfoList(set);
  return r;
}

// Every way out of the walk, success or failure, leaves the set to the caller,
// which destroys it. The paths appended before a failure stay in the list; no
// caller uses them after a 60.
std::int32_t HidReader::WalkInterfaces(platform::DevInfoSet set, const platform::Guid& guid) {
  platform::Platform& os = platform::Active();
  char match[32];
  std::snprintf(match, sizeof match, kMatchFormat, static_cast<unsigned>(vendorId_ & 0xFFFFu),
                static_cast<unsigned>(productId_ & 0xFFFFu));

  for (std::uint32_t i = 0;; ++i) {
    platform::DeviceInterfaceData data{};
    data.size = sizeof data;
    // The result decides; the last error only tells the end of the list from
    // a failure (a stale ERROR_NO_MORE_ITEMS must not end a walk that goes on).
    if (!os.SetupDiEnumDeviceInterfaces(set, &guid, i, &data)) {
      return os.GetLastError() == platform::kErrorNoMoreItems ? ZR_OK : kDiscoveryFailed;
    }

    std::uint32_t required = 0;
    os.SetupDiGetDeviceInterfaceDetailA(set, &data, nullptr, 0, &required);  // size only
    if (required > kMaxDetailBlock) return kDiscoveryFailed;
    const std::size_t blockSize = required < kMinDetailBlock ? kMinDetailBlock : required;
    auto* block = new (std::nothrow) std::uint8_t[blockSize];
    if (block == nullptr) return kDiscoveryFailed;
    std::memset(block, 0, blockSize);
    auto* detail = new (block) platform::DeviceInterfaceDetail{};
    detail->size = platform::kDeviceInterfaceDetailSize;

    const bool read = os.SetupDiGetDeviceInterfaceDetailA(
        set, &data, detail, static_cast<std::uint32_t>(blockSize), nullptr);
    // The path must end inside the block before it is looked at.
    const char* path =
        reinterpret_cast<const char*>(block + platform::kDeviceInterfaceDetailPathOffset);
    const std::size_t room = blockSize - platform::kDeviceInterfaceDetailPathOffset;
    const void* end = read ? std::memchr(path, '\0', room) : nullptr;
    bool kept = true;
    if (end != nullptr && std::strstr(path, match) != nullptr) {
      kept = AppendPath(path, static_cast<std::size_t>(static_cast<const char*>(end) - path));
    }
    delete[] block;
    if (end == nullptr || !kept) return kDiscoveryFailed;
  }
}

std::int32_t HidReader::DevicePathForName(const char* typeName, char* path,
                                          std::size_t capacity) {
  if (typeName == nullptr || path == nullptr || capacity == 0) return kNoRoom;
  const std::int32_t r = CollectDevicePaths();
  if (r != ZR_OK) return r;
  const std::size_t index = IndexFromName(typeName);
  if (index >= pathCount_) {
    path[0] = '\0';
    return ZR_OK;
  }
  const std::size_t length = std::strlen(paths_[index]);
  if (length + 1 > capacity) return kNoRoom;  // refused: nothing written
  std::memcpy(path, paths_[index], length + 1);
  return ZR_OK;
}

std::int32_t HidReader::EnumDevices(std::int32_t* count) {
  if (count == nullptr) return kNoRoom;
  if (CollectDevicePaths() != ZR_OK) return kDiscoveryFailed;
  *count = static_cast<std::int32_t>(pathCount_);
  return ZR_OK;
}

std::int32_t HidReader::QueryStatus(const char* typeName, std::int32_t* status) {
  if (status == nullptr) return ZR_E_LIST_ARGUMENT;
  *status = ZR_STATUS_UNKNOWN;
  char path[kHidPathBufferSize] = "";
  if (DevicePathForName(typeName, path, sizeof path) != ZR_OK) return ZR_OK;
  *status = path[0] == '\0' ? ZR_STATUS_ABSENT : ZR_STATUS_PRESENT;
  return ZR_OK;
}

std::int32_t HidReader::ListDevicePaths(char* buf, std::uint32_t* bufLen, std::int32_t* count) {
  if (bufLen == nullptr || count == nullptr) return ZR_E_LIST_ARGUMENT;
  if (CollectDevicePaths() != ZR_OK) return kDiscoveryFailed;
  return CopyDeviceList(paths_, pathCount_, buf, bufLen, count);
}

// ---- Opening and closing --------------------------------------------------------------

ReaderHandle HidReader::OpenDevice(const char* path, std::uint32_t shareMode) {
  platform::Platform& os = platform::Active();
  const platform::Handle handle =
      os.CreateFileA(path, kDeviceAccess, shareMode, platform::kOpenExisting, kSynchronous);
  if (handle == platform::kInvalidHandle) return 0;

  // The preparsed data serve only to read the capabilities. GetCaps and the
  // release run only on preparsed data that were handed out, and data that
  // were handed out are always released.
  bool ok = false;
  platform::HidCaps caps{};
  platform::PreparsedData preparsed = 0;
  if (os.HidD_GetPreparsedData(getPreparsedData_, handle, &preparsed)) {
    ok = os.HidP_GetCaps(getCaps_, preparsed, &caps) == platform::kHidpStatusSuccess;
    ok = os.HidD_FreePreparsedData(freePreparsedData_, preparsed) && ok;
  }
  // A handle of 0 could not be told from a failed open, so it is not kept.
  if (!ok || handle == 0) {
    os.CloseHandle(handle);
    return 0;
  }
  inputLength_ = caps.inputReportByteLength;
  outputLength_ = caps.outputReportByteLength;
  SetHandle(handle);
  return handle;
}

ReaderHandle HidReader::Open(const char* typeName) {
  char path[kHidPathBufferSize] = "";
  if (DevicePathForName(typeName, path, sizeof path) != ZR_OK) return 0;
  if (path[0] == '\0') return 0;
  // The walk above has loaded the library.
  return OpenDevice(path, kShareForOpen);
}

ReaderHandle HidReader::OpenPath(const char* path) {
  if (path == nullptr) return 0;
  platform::Guid guid{};
  if (LoadHidLibrary(&guid) != ZR_OK) return 0;
  return OpenDevice(path, kShareForOpenPath);
}

std::int32_t HidReader::Close() {
  return platform::Active().CloseHandle(Handle()) ? ZR_OK : ZR_CLOSE_FAILED;
}

// ---- Report transfer --------------------------------------------------------------------

std::int32_t HidReader::WriteReport(const std::uint8_t* piece, std::uint32_t n) {
  if (piece == nullptr || n == 0) return 0;
  // The piece and the report ID byte must fit one report; compared without
  // arithmetic on n, so that no count can wrap past the test.
  if (outputLength_ == 0 || n > outputLength_ - 1u) return 0;
  auto* report = new (std::nothrow) std::uint8_t[outputLength_];
  if (report == nullptr) return 0;
  std::memset(report, 0, outputLength_);
  std::memcpy(report + 1, piece, n);
  std::uint32_t written = 0;
  const bool ok = platform::Active().WriteFile(Handle(), report, outputLength_, &written);
  delete[] report;
  // A report the device did not take whole is a lost piece of the block.
  return ok && written == outputLength_ ? 1 : 0;
}

std::int32_t HidReader::WriteRaw(const std::uint8_t* buf, std::uint32_t len) {
  if (buf == nullptr || len == 0) return 0;
  if (outputLength_ < 2) return 0;  // the reports carry no block byte
  const std::uint32_t perReport = outputLength_ - 1u;
  std::uint32_t at = 0;
  for (; len - at >= perReport; at += perReport) {
    if (WriteReport(buf + at, perReport) == 0) return 0;
  }
  if (at < len && WriteReport(buf + at, len - at) == 0) return 0;
  return 1;
}

std::int32_t HidReader::ReadReport(std::uint8_t* buf, std::uint32_t* len) {
  if (buf == nullptr || len == nullptr) return 0;
  if (inputLength_ == 0 || *len < inputLength_ - 1u) return 0;
  auto* report = new (std::nothrow) std::uint8_t[inputLength_];
  if (report == nullptr) return 0;
  platform::Platform& os = platform::Active();
  std::uint32_t read = 0;
  const bool ok = os.ReadFile(Handle(), report, inputLength_, &read);
  // The system hands out HID input reports whole, so any other count (none,
  // a piece, more than the report holds) is no report: taking a piece as a
  // report would shift the answer and invent its status word.
  if (!ok || read != inputLength_) {
    delete[] report;
    return 0;
  }
  // A collection may have input reports of several lengths, each handed out
  // padded to the longest; where the system tells a report's own length by
  // its ID, only that much of it is payload, the rest is padding.
  std::uint32_t own = os.HidInputReportLength(Handle(), report[0]);
  if (own < 2 || own > inputLength_) own = inputLength_;
  std::memcpy(buf, report + 1, own - 1u);  // the report ID byte itself is dropped
  *len = own - 1u;
  delete[] report;
  return 1;
}

// A response fills the reports in order: LEN and then data in the first
// report's payload, data in each further one's, until LEN data bytes are in
// (for 8-byte reports 1 + floor(LEN / 7) of them). Counting by each report's
// real payload means a device with other reports is neither waited on for a
// report it never sends nor cut short with a piece of its answer reported as
// the whole, and no padding byte is taken for data.
std::int32_t HidReader::ReadRaw(std::uint8_t* buf, std::uint32_t* len) {
  if (buf == nullptr || len == nullptr) return 0;
  if (inputLength_ < 2) return 0;  // no report could carry LEN
  const std::uint32_t payload = inputLength_ - 1u;
  auto* work = new (std::nothrow) std::uint8_t[payload];
  if (work == nullptr) return 0;

  std::uint32_t got = payload;
  if (ReadReport(work, &got) == 0) {
    delete[] work;
    return 0;
  }
  const std::uint32_t answerLen = work[0];
  if (*len < answerLen) {
    delete[] work;
    return 0;
  }
  const std::uint32_t inFirst = got - 1u;
  std::uint32_t placed = inFirst < answerLen ? inFirst : answerLen;
  std::memcpy(buf, work + 1, placed);
  while (placed < answerLen) {
    got = payload;
    if (ReadReport(work, &got) == 0) {
      delete[] work;
      return 0;
    }
    const std::uint32_t take = got < answerLen - placed ? got : answerLen - placed;
    std::memcpy(buf + placed, work, take);
    placed += take;
  }
  delete[] work;
  *len = answerLen;
  return 1;
}

}  // namespace zelvar
