/*
 * Simulates HID devices and the system calls that find, open and move reports through them. A path
 * found through a device set, or built directly, is opened into an object number, and reads and
 * writes on that number reach the device behind it. A written report is stripped of its first byte
 * and joined into command blocks, and the model's answer to a whole block is queued at once as
 * input reports for later reads. Sets, preparsed blocks and open objects refer to a device by its
 * index in one shared list, so that order must stay stable. The HidD and HidP entries answer only
 * while the library is loaded and only at the address handed out for their own name.
 */
#include "platform/sim/sim_hid.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <iterator>

namespace zelvar::sim {
namespace {

constexpr platform::Module kHidModule = 0x6D3A0000u;
constexpr platform::ProcAddress kEntryBase = 0x6D3A1000u;
constexpr std::uint32_t kSpintActive = 0x1u;

// The position in this table fixes the address: EntryAddress adds 0x10 per index, so HidP_GetCaps
// at index 3 gets 0x6D3A1030.
constexpr const char* kEntryNames[] = {"HidD_GetHidGuid", "HidD_GetAttributes",
                                       "HidD_GetPreparsedData", "HidP_GetCaps",
                                       "HidD_FreePreparsedData"};

bool SameGuid(const platform::Guid& a, const platform::Guid& b) {
  return a.data1 == b.data1 && a.data2 == b.data2 && a.data3 == b.data3 &&
         std::memcmp(a.data4, b.data4, sizeof a.data4) == 0;
}

// Stores the error code and returns false, so that a caller can refuse in one return statement. A
// null error pointer is accepted and the code is then dropped.
bool Refuse(std::uint32_t* error, std::uint32_t value) {
  if (error != nullptr) *error = value;
  return false;
}

}  // namespace

// ---- Blocks in reports --------------------------------------------------------------

bool CommandBlockAssembler::Add(const std::uint8_t* bytes, std::size_t n, Bytes* block) {
  // The third byte of a block holds the number of bytes after the three-byte header. With 5 there,
  // the block is 8 bytes long: a first payload of 7 bytes returns false, a second one completes
  // it.
  assembling_.insert(assembling_.end(), bytes, bytes + n);
  if (assembling_.size() < 3 || assembling_.size() < assembling_[2] + 3u) return false;
  block->assign(assembling_.begin(), assembling_.begin() + assembling_[2] + 3);
  // Whatever follows the block in the last payload is dropped as padding, so a second block must
  // start in a new report. In the example of two 7-byte payloads, 6 bytes go.
  assembling_.clear();
  return true;
}

std::vector<Bytes> CutIntoPayloads(const Bytes& response, std::size_t payload) {
  std::vector<Bytes> pieces;
  // A step of 0 would never advance the loop below.
  if (payload == 0) return pieces;
  for (std::size_t at = 0; at < response.size(); at += payload) {
    // The last piece may be shorter: 150 bytes with a payload of 64 give pieces of 64, 64 and 22.
    // An empty response gives no piece.
    const std::size_t n = std::min(payload, response.size() - at);
    pieces.emplace_back(response.begin() + static_cast<std::ptrdiff_t>(at),
                        response.begin() + static_cast<std::ptrdiff_t>(at + n));
  }
  return pieces;
}

// ---- SimHidDevice --------------------------------------------------------------

SimHidDevice& SimHidDevice::SetReportLengths(std::uint16_t input, std::uint16_t output) {
  inputLength_ = input;
  outputLength_ = output;
  return *this;
}

// Sets only what GetAttributes reports; the IDs written in the path stay as they are.
SimHidDevice& SimHidDevice::SetIds(std::uint16_t vendorId, std::uint16_t productId) {
  vendorId_ = vendorId;
  productId_ = productId;
  return *this;
}

SimHidDevice& SimHidDevice::SetInputReportId(std::uint8_t id) {
  reportId_ = id;
  return *this;
}

SimHidDevice& SimHidDevice::SetInputPadding(std::uint8_t padding) {
  padding_ = padding;
  return *this;
}

SimHidDevice& SimHidDevice::FailOpen(std::uint32_t error) {
  failOpen_ = error;
  return *this;
}

SimHidDevice& SimHidDevice::FailGetPreparsedData(bool fail) {
  failPreparsed_ = fail;
  return *this;
}

SimHidDevice& SimHidDevice::FailGetCaps(bool fail) {
  failCaps_ = fail;
  return *this;
}

SimHidDevice& SimHidDevice::FailFreePreparsedData(bool fail) {
  failFree_ = fail;
  return *this;
}

// k is compared with the count of Read calls, which starts at 1 and also includes refused reads.
// ClearTraffic does not reset it, so after 5 reads the next one is k = 6. The write and
// short-count settings work the same way.
SimHidDevice& SimHidDevice::FailReadAt(std::uint32_t k) {
  failReadAt_ = k;
  return *this;
}

SimHidDevice& SimHidDevice::FailWriteAt(std::uint32_t k) {
  failWriteAt_ = k;
  return *this;
}

SimHidDevice& SimHidDevice::ShortWriteAt(std::uint32_t k) {
  shortWriteAt_ = k;
  return *this;
}

SimHidDevice& SimHidDevice::ShortReadAt(std::uint32_t k) {
  shortReadAt_ = k;
  return *this;
}

// Clears the records only. Reports still queued, a half-assembled command block and the read and
// write counts stay.
void SimHidDevice::ClearTraffic() {
  outputs_.clear();
  inputsRead_.clear();
  emptyReads_ = 0;
  model_.ClearReceived();
}

void SimHidDevice::QueueResponse(const Bytes& response) {
  if (inputLength_ < 2) return;  // a report with no payload byte carries nothing
  // One byte of each report goes to the report ID. With an input length of 65, a response of 70
  // bytes becomes two reports: one with 64 bytes, one with 6 bytes and 58 of padding.
  for (const Bytes& piece : CutIntoPayloads(response, inputLength_ - 1u)) {
    Bytes report;
    report.reserve(inputLength_);
    report.push_back(reportId_);
    report.insert(report.end(), piece.begin(), piece.end());
    report.resize(inputLength_, padding_);
    input_.push_back(std::move(report));
  }
}

bool SimHidDevice::Read(std::uint8_t* buffer, std::uint32_t toRead, std::uint32_t* read,
                        std::uint32_t* error) {
  ++reads_;
  // Fails before the queue is touched, so the waiting report is still there for the next read.
  if (reads_ == failReadAt_) return Refuse(error, kErrorGenFailure);
  // The HID driver refuses a buffer that cannot take a whole input report.
  if (buffer == nullptr || toRead < inputLength_) return Refuse(error, kErrorInvalidUserBuffer);
  // An empty queue reports a timeout at once, without waiting; emptyReads_ lets a test see that
  // the caller asked for more than was answered.
  if (input_.empty()) {
    ++emptyReads_;
    return Refuse(error, kErrorTimeout);
  }
  Bytes report = std::move(input_.front());
  input_.pop_front();
  // A queued report keeps the length it was built with, which can differ from inputLength_ if the
  // lengths were changed since. The smaller size keeps the copy inside the buffer.
  std::uint32_t n = static_cast<std::uint32_t>(std::min<std::size_t>(report.size(), toRead));
  // The byte held back is lost, not left for the next read, since the report is already off the
  // queue. inputsRead_ still records it whole.
  if (reads_ == shortReadAt_ && n > 0) --n;
  std::copy(report.begin(), report.begin() + static_cast<std::ptrdiff_t>(n), buffer);
  if (read != nullptr) *read = n;
  inputsRead_.push_back(std::move(report));
  return true;
}

bool SimHidDevice::Write(const std::uint8_t* buffer, std::uint32_t toWrite,
                         std::uint32_t* written, std::uint32_t* error) {
  ++writes_;
  if (writes_ == failWriteAt_) return Refuse(error, kErrorGenFailure);
  // The HID driver takes exactly one whole output report.
  if (buffer == nullptr || outputLength_ == 0 || toWrite != outputLength_) {
    return Refuse(error, kErrorInvalidUserBuffer);
  }
  // A short write returns success with one byte fewer, but the report is neither recorded nor
  // passed to the assembler, so it produces no answer.
  if (writes_ == shortWriteAt_) {
    if (written != nullptr) *written = toWrite - 1;
    return true;
  }
  if (written != nullptr) *written = toWrite;
  outputs_.emplace_back(buffer, buffer + toWrite);
  Bytes block;
  // Byte 0 is the report ID and is not part of the command. The answer is queued before the write
  // returns, so the next read can find it.
  if (assembler_.Add(buffer + 1, toWrite - 1u, &block)) QueueResponse(model_.Answer(block));
  return true;
}

// ---- SimHidWorld: the library ------------------------------------------------------

std::string SimHidWorld::InterfacePath(std::uint16_t vendorId, std::uint16_t productId,
                                       std::uint32_t instance, bool capitals) {
  char text[160];
  std::snprintf(text, sizeof text,
                capitals ? "\\\\?\\HID#VID_%04X&PID_%04X#7&%08X&0&0000#"
                           "{4D1E55B2-F16F-11CF-88CB-001111000030}"
                         : "\\\\?\\hid#vid_%04x&pid_%04x#7&%08x&0&0000#"
                           "{4d1e55b2-f16f-11cf-88cb-001111000030}",
                static_cast<unsigned>(vendorId), static_cast<unsigned>(productId),
                static_cast<unsigned>(0x2A3B4C00u + instance));
  return text;
}

platform::ProcAddress SimHidWorld::EntryAddress(const char* name) const {
  if (name == nullptr) return 0;
  for (std::size_t i = 0; i < std::size(kEntryNames); ++i) {
    if (std::strcmp(name, kEntryNames[i]) != 0) continue;
    // A name listed in missing_ gets 0, just like an unknown one, which plays a library that lacks
    // that export.
    if (std::find(missing_.begin(), missing_.end(), name) != missing_.end()) return 0;
    return kEntryBase + 0x10u * i;
  }
  return 0;
}

// Looks the address up again instead of trusting the caller, so an entry of another function, a
// zero entry or a call after the last Free is refused and counted in wrongEntryCalls_.
bool SimHidWorld::CheckEntry(platform::ProcAddress entry, const char* name) {
  if (libraryReferences_ > 0 && entry != 0 && entry == EntryAddress(name)) return true;
  ++wrongEntryCalls_;
  return false;
}

platform::Module SimHidWorld::LoadLibrary(const char* name, std::uint32_t* error) {
  if (!libraryPresent_ || name == nullptr || !EqualNoCase(name, "Hid.dll")) {
    Refuse(error, kErrorModNotFound);
    return 0;
  }
  // Each load returns the same module and adds a reference, and each needs its own Free. The
  // entries stop answering when the count reaches 0.
  ++libraryReferences_;
  return kHidModule;
}

platform::ProcAddress SimHidWorld::GetProc(platform::Module module, const char* name,
                                           std::uint32_t* error) {
  const platform::ProcAddress address =
      module == kHidModule && libraryReferences_ > 0 ? EntryAddress(name) : 0;
  if (address == 0) Refuse(error, kErrorProcNotFound);
  return address;
}

bool SimHidWorld::Free(platform::Module module, std::uint32_t* error) {
  if (module != kHidModule || libraryReferences_ == 0) return Refuse(error, kErrorInvalidHandle);
  --libraryReferences_;
  return true;
}

void SimHidWorld::GetHidGuid(platform::ProcAddress entry, platform::Guid* guid) {
  if (!CheckEntry(entry, "HidD_GetHidGuid") || guid == nullptr) return;
  *guid = kHidClassGuid;
}

bool SimHidWorld::GetAttributes(platform::ProcAddress entry, std::int32_t object,
                                platform::HidAttributes* attributes) {
  SimHidDevice* device = DeviceOf(object);
  // CheckEntry stands first so that a wrong entry is counted even when the object or the output
  // pointer is bad too.
  if (!CheckEntry(entry, "HidD_GetAttributes") || device == nullptr || attributes == nullptr) {
    return false;
  }
  attributes->vendorId = device->vendorId_;
  attributes->productId = device->productId_;
  attributes->versionNumber = 0x0100;
  return true;
}

bool SimHidWorld::GetPreparsedData(platform::ProcAddress entry, std::int32_t object,
                                   platform::PreparsedData* data) {
  SimHidDevice* device = DeviceOf(object);
  if (!CheckEntry(entry, "HidD_GetPreparsedData") || device == nullptr || data == nullptr ||
      device->failPreparsed_) {
    return false;
  }
  const platform::PreparsedData made = nextPreparsed_;
  // Values are not handed out again, so a block that was already freed is no longer found by
  // GetCaps or FreePreparsedData.
  nextPreparsed_ += 0x40;
  // The block keeps the device index, not the object, so its caps can still be read after the
  // handle is closed.
  preparsed_.push_back(Preparsed{made, opens_.DeviceOf(object)});
  *data = made;
  return true;
}

std::int32_t SimHidWorld::GetCaps(platform::ProcAddress entry, platform::PreparsedData data,
                                  platform::HidCaps* caps) {
  if (!CheckEntry(entry, "HidP_GetCaps")) return platform::kHidpStatusInvalidPreparsedData;
  auto it = std::find_if(preparsed_.begin(), preparsed_.end(),
                         [&](const Preparsed& p) { return p.data == data; });
  if (it == preparsed_.end() || caps == nullptr) return platform::kHidpStatusInvalidPreparsedData;
  const SimHidDevice& device = *devices_[it->device];
  if (device.failCaps_) return platform::kHidpStatusInvalidPreparsedData;
  *caps = platform::HidCaps{0x0001, 0xFF00, device.inputLength_, device.outputLength_, 0};
  return platform::kHidpStatusSuccess;
}

bool SimHidWorld::FreePreparsedData(platform::ProcAddress entry, platform::PreparsedData data) {
  if (!CheckEntry(entry, "HidD_FreePreparsedData")) return false;
  auto it = std::find_if(preparsed_.begin(), preparsed_.end(),
                         [&](const Preparsed& p) { return p.data == data; });
  if (it == preparsed_.end()) return false;
  // Read before the erase, which makes the iterator invalid.
  const bool fail = devices_[it->device]->failFree_;
  preparsed_.erase(it);  // released even when the call reports failure
  return !fail;
}

// ---- SimHidWorld: the SetupAPI walk ----------------------------------------------------

SimHidDevice& SimHidWorld::AddDevice(std::string path) {
  // Each device has its own allocation, so references returned earlier stay valid when the vector
  // grows. Appending also keeps the stored indices right.
  devices_.push_back(std::make_unique<SimHidDevice>(std::move(path)));
  return *devices_.back();
}

SimHidDevice& SimHidWorld::AddDevice(std::uint16_t vendorId, std::uint16_t productId,
                                     std::uint32_t instance, bool capitals) {
  return AddDevice(InterfacePath(vendorId, productId, instance, capitals))
      .SetIds(vendorId, productId);
}

// The pointer leads into the sets_ vector, so it must not be kept across ClassDevs or DestroySet.
SimHidWorld::Set* SimHidWorld::FindSet(platform::DevInfoSet set) {
  for (Set& s : sets_) {
    if (s.id == set) return &s;
  }
  return nullptr;
}

platform::DevInfoSet SimHidWorld::ClassDevs(const platform::Guid* interfaceClass,
                                            std::uint32_t flags, std::uint32_t* error) {
  if (failClassDevs_ != 0) {
    Refuse(error, failClassDevs_);
    return platform::kInvalidDevInfoSet;
  }
  Set made{nextSet_, {}};
  nextSet_ += 0x100;
  // Only present interfaces of the HID class are ever listed.
  const std::uint32_t wanted = platform::kDigcfPresent | platform::kDigcfDeviceInterface;
  // Another class, a null class or a missing flag still succeeds, but with an empty set, whose
  // first enumeration reports no more items.
  if (interfaceClass != nullptr && SameGuid(*interfaceClass, kHidClassGuid) &&
      (flags & wanted) == wanted) {
    // The members are fixed here; a device added later appears only in a set made after it.
    for (std::size_t i = 0; i < devices_.size(); ++i) made.members.push_back(i);
  }
  sets_.push_back(std::move(made));
  return sets_.back().id;
}

bool SimHidWorld::EnumInterfaces(platform::DevInfoSet set, const platform::Guid* interfaceClass,
                                 std::uint32_t index, platform::DeviceInterfaceData* data,
                                 std::uint32_t* error) {
  Set* s = FindSet(set);
  if (s == nullptr) return Refuse(error, kErrorInvalidHandle);
  if (interfaceClass == nullptr || data == nullptr ||
      data->size != sizeof(platform::DeviceInterfaceData)) {
    return Refuse(error, kErrorInvalidUserBuffer);
  }
  // Tested before the end of the list, so a chosen error can also replace the normal end: with 2
  // members, index 2 gives failEnumError_ instead of no more items.
  if (failEnumAt_ == static_cast<std::int64_t>(index)) return Refuse(error, failEnumError_);
  if (index >= s->members.size()) return Refuse(error, platform::kErrorNoMoreItems);
  data->interfaceClass = *interfaceClass;
  data->flags = kSpintActive;
  data->reserved = static_cast<std::uintptr_t>(index) + 1;  // names the member for the detail call
  return true;
}

// Serves the usual two calls. The first, with a null detail and size 0, fails with insufficient
// buffer but reports the size; the second passes a buffer of that size with its size field filled
// in and receives the path.
bool SimHidWorld::InterfaceDetail(platform::DevInfoSet set, platform::DeviceInterfaceData* data,
                                  platform::DeviceInterfaceDetail* detail,
                                  std::uint32_t detailSize, std::uint32_t* requiredSize,
                                  std::uint32_t* error) {
  Set* s = FindSet(set);
  if (s == nullptr) return Refuse(error, kErrorInvalidHandle);
  // A reserved value of 0 means the data was never filled by EnumInterfaces. The first member
  // carries 1, so the index is one less.
  if (data == nullptr || data->reserved == 0 || data->reserved > s->members.size()) {
    return Refuse(error, kErrorInvalidParameter);
  }
  const std::size_t member = data->reserved - 1;
  const std::string& path = devices_[s->members[member]]->Path();
  const std::size_t need = platform::kDeviceInterfaceDetailPathOffset + path.size() + 1;
  // A chosen size changes only what is reported. The check of the buffer further down still uses
  // the real need, so too small a report leads to a refused second call.
  const bool chosenSize = sizeAt_ == static_cast<std::int64_t>(member);
  const std::uint32_t reported = chosenSize ? reportedSize_ : static_cast<std::uint32_t>(need);
  if (detail == nullptr) {
    if (detailSize != 0) return Refuse(error, kErrorInvalidUserBuffer);
    if (requiredSize != nullptr) *requiredSize = reported;
    const bool chosenError = sizeErrorAt_ == static_cast<std::int64_t>(member);
    return Refuse(error, chosenError ? sizeError_ : kErrorInsufficientBuffer);
  }
  auto* bytes = reinterpret_cast<std::uint8_t*>(detail);
  std::uint32_t cbSize = 0;
  // The size field is read only when the buffer can hold it, and by memcpy because the buffer is
  // handled as plain bytes.
  if (detailSize >= sizeof cbSize) std::memcpy(&cbSize, bytes, sizeof cbSize);
  if (cbSize != platform::kDeviceInterfaceDetailSize) return Refuse(error, kErrorInvalidUserBuffer);
  if (failDetailAt_ == static_cast<std::int64_t>(member)) return Refuse(error, failDetailError_);
  if (detailSize < need) {
    if (requiredSize != nullptr) *requiredSize = reported;
    return Refuse(error, kErrorInsufficientBuffer);
  }
  std::memcpy(bytes + platform::kDeviceInterfaceDetailPathOffset, path.c_str(), path.size() + 1);
  if (requiredSize != nullptr) *requiredSize = reported;
  return true;
}

bool SimHidWorld::DestroySet(platform::DevInfoSet set, std::uint32_t* error) {
  auto it = std::find_if(sets_.begin(), sets_.end(), [&](const Set& s) { return s.id == set; });
  if (it == sets_.end()) return Refuse(error, kErrorInvalidHandle);
  sets_.erase(it);
  return true;
}

// ---- SimHidWorld: opening and moving reports ---------------------------------------------------

const SimHidDevice* SimHidWorld::FindPath(const char* name, std::size_t* index) const {
  if (name == nullptr) return nullptr;
  for (std::size_t i = 0; i < devices_.size(); ++i) {
    // The first match wins, so of two devices with the same path only the one added first can be
    // opened.
    if (EqualNoCase(name, devices_[i]->Path())) {
      if (index != nullptr) *index = i;
      return devices_[i].get();
    }
  }
  return nullptr;
}

bool SimHidWorld::Serves(const char* name) const { return FindPath(name, nullptr) != nullptr; }

std::int32_t SimHidWorld::OpenObject(const char* name, std::uint32_t access,
                                     std::uint32_t shareMode, std::uint32_t creation,
                                     std::uint32_t flagsAndAttributes, std::uint32_t* error) {
  std::size_t index = SimDeviceOpens::kNoDevice;
  const SimHidDevice* device = FindPath(name, &index);
  const std::int32_t object =
      opens_.Open(name, index, device != nullptr ? device->failOpen_ : 0, access, shareMode,
                  creation, flagsAndAttributes, error);
  // This indexes devices_, so it relies on Open giving a non-negative object only when the path
  // was found. CloseObject takes the count down again.
  if (object >= 0) ++devices_[index]->openHandles_;
  return object;
}

SimHidDevice* SimHidWorld::DeviceOf(std::int32_t object) {
  const std::size_t device = opens_.DeviceOf(object);
  return device != SimDeviceOpens::kNoDevice ? devices_[device].get() : nullptr;
}

bool SimHidWorld::ReadObject(std::int32_t object, void* buffer, std::uint32_t toRead,
                             std::uint32_t* read, std::uint32_t* error) {
  SimHidDevice* device = DeviceOf(object);
  if (device == nullptr) return Refuse(error, kErrorInvalidHandle);
  // Checked before the device sees the call, so a handle without read access does not advance the
  // count that FailReadAt and ShortReadAt use. Attribute and preparsed data calls need no access
  // right.
  if ((opens_.AccessOf(object) & platform::kGenericRead) == 0) {
    return Refuse(error, kErrorAccessDenied);
  }
  return device->Read(static_cast<std::uint8_t*>(buffer), toRead, read, error);
}

bool SimHidWorld::WriteObject(std::int32_t object, const void* buffer, std::uint32_t toWrite,
                              std::uint32_t* written, std::uint32_t* error) {
  SimHidDevice* device = DeviceOf(object);
  if (device == nullptr) return Refuse(error, kErrorInvalidHandle);
  if ((opens_.AccessOf(object) & platform::kGenericWrite) == 0) {
    return Refuse(error, kErrorAccessDenied);
  }
  return device->Write(static_cast<const std::uint8_t*>(buffer), toWrite, written, error);
}

void SimHidWorld::CloseObject(std::int32_t object) {
  const std::size_t device = opens_.Close(object);
  // An object that maps to no device leaves the counts alone, so openHandles_ falls only for a
  // matching open.
  if (device != SimDeviceOpens::kNoDevice) --devices_[device]->openHandles_;
}

}  // namespace zelvar::sim
