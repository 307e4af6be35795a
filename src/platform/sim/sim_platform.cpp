#include "platform/sim/sim_platform.h"

#include <algorithm>
#include <cctype>
#include <utility>

#include "platform/sim/sim_hid.h"

namespace zelvar::sim {

bool EqualNoCase(const char* a, const std::string& b) {
  std::size_t i = 0;
  for (; a[i] != '\0' && i < b.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(a[i])) !=
        std::tolower(static_cast<unsigned char>(b[i]))) {
      return false;
    }
  }
  return a[i] == '\0' && i == b.size();
}

bool SharingConflict(std::uint32_t access, std::uint32_t shareMode, std::uint32_t otherAccess,
                     std::uint32_t otherShareMode) {
  const bool wantsRead = (access & platform::kGenericRead) != 0;
  const bool wantsWrite = (access & platform::kGenericWrite) != 0;
  const bool otherReads = (otherAccess & platform::kGenericRead) != 0;
  const bool otherWrites = (otherAccess & platform::kGenericWrite) != 0;
  return (wantsRead && (otherShareMode & platform::kFileShareRead) == 0) ||
         (wantsWrite && (otherShareMode & platform::kFileShareWrite) == 0) ||
         (otherReads && (shareMode & platform::kFileShareRead) == 0) ||
         (otherWrites && (shareMode & platform::kFileShareWrite) == 0);
}

namespace {

bool Refuse(std::uint32_t* error, std::uint32_t value) {
  *error = value;
  return false;
}

// Applies one key=value pair of a mode string to state; false for an unknown
// key or a value out of range.
bool ModeValue(const std::string& key, const std::string& value, platform::CommState* state) {
  if (key == "parity") {
    static const char kParities[] = "NOEMS";  // in the order of their values
    if (value.size() != 1) return false;
    for (std::uint8_t i = 0; kParities[i] != '\0'; ++i) {
      if (value[0] == kParities[i] || value[0] == kParities[i] + ('a' - 'A')) {
        state->parity = i;
        return true;
      }
    }
    return false;
  }
  if (key == "stop") {
    if (value == "1") state->stopBits = 0;
    else if (value == "1.5") state->stopBits = 1;
    else if (value == "2") state->stopBits = 2;
    else return false;
    return true;
  }
  if (value.empty() || value.size() > 7 ||
      value.find_first_not_of("0123456789") != std::string::npos) {
    return false;
  }
  const unsigned long number = std::stoul(value);
  if (key == "baud") {
    if (number == 0) return false;
    state->baudRate = static_cast<std::uint32_t>(number);
    return true;
  }
  if (key == "data") {
    if (number < 5 || number > 8) return false;
    state->byteSize = static_cast<std::uint8_t>(number);
    return true;
  }
  return false;
}

}  // namespace

bool SimFileArea::GetCommStateObject(std::int32_t, platform::CommState*, std::uint32_t* error) {
  return Refuse(error, kErrorInvalidFunction);
}

bool SimFileArea::SetCommStateObject(std::int32_t, const platform::CommState*,
                                     std::uint32_t* error) {
  return Refuse(error, kErrorInvalidFunction);
}

bool SimFileArea::ClearCommErrorObject(std::int32_t, std::uint32_t*, platform::CommStatus*,
                                       std::uint32_t* error) {
  return Refuse(error, kErrorInvalidFunction);
}

bool SimFileArea::ControlObject(std::int32_t, std::uint32_t, const void*, std::uint32_t, void*,
                                std::uint32_t, std::uint32_t*, std::uint32_t* error) {
  return Refuse(error, kErrorInvalidFunction);
}

bool ApplyCommMode(const char* mode, platform::CommState* state) {
  if (mode == nullptr || state == nullptr) return false;
  platform::CommState result = *state;
  const std::string text(mode);
  std::size_t at = 0;
  bool any = false;
  while (true) {
    at = text.find_first_not_of(' ', at);
    if (at == std::string::npos) break;
    const std::size_t end = std::min(text.find(' ', at), text.size());
    const std::string pair = text.substr(at, end - at);
    const std::size_t equals = pair.find('=');
    if (equals == std::string::npos ||
        !ModeValue(pair.substr(0, equals), pair.substr(equals + 1), &result)) {
      return false;
    }
    any = true;
    at = end;
  }
  if (!any) return false;
  *state = result;
  return true;
}

void SimPlatform::AttachHid(SimHidWorld* world) {
  // A world attached before is replaced, also as a file area.
  areas_.erase(std::remove(areas_.begin(), areas_.end(), static_cast<SimFileArea*>(hid_)),
               areas_.end());
  hid_ = world;
  if (world != nullptr) Attach(world);
}

const SimPlatform::OpenEntry* SimPlatform::Lookup(platform::Handle handle) const {
  for (const OpenEntry& o : handles_) {
    if (o.handle == handle) return &o;
  }
  return nullptr;
}

std::int32_t SimPlatform::HidObject(platform::Handle handle) const {
  const OpenEntry* o = Lookup(handle);
  return o != nullptr && hid_ != nullptr && o->area == hid_ ? o->object : -1;
}

std::size_t SimPlatform::CountCalls(const std::string& name) const {
  return static_cast<std::size_t>(std::count_if(calls_.begin(), calls_.end(), [&](const std::string& c) {
    return c.compare(0, name.size(), name) == 0 && (c.size() == name.size() || c[name.size()] == ' ');
  }));
}

platform::Handle SimPlatform::CreateFileA(const char* name, std::uint32_t access,
                                          std::uint32_t shareMode, std::uint32_t creation,
                                          std::uint32_t flagsAndAttributes) {
  Log("CreateFileA " + std::string(name != nullptr ? name : "(null)") + " " +
      std::to_string(access) + " " + std::to_string(shareMode) + " " + std::to_string(creation) +
      " " + std::to_string(flagsAndAttributes));
  for (SimFileArea* area : areas_) {
    if (name == nullptr || !area->Serves(name)) continue;
    std::uint32_t error = 0;
    const std::int32_t object =
        area->OpenObject(name, access, shareMode, creation, flagsAndAttributes, &error);
    if (object < 0) {
      Fail(error);
      return platform::kInvalidHandle;
    }
    const platform::Handle handle = nextHandle_;
    nextHandle_ += 4;
    handles_.push_back(OpenEntry{handle, area, object});
    return handle;
  }
  Fail(kErrorFileNotFound);
  return platform::kInvalidHandle;
}

bool SimPlatform::ReadFile(platform::Handle handle, void* buffer, std::uint32_t toRead,
                           std::uint32_t* read) {
  Log("ReadFile " + std::to_string(handle) + " " + std::to_string(toRead));
  const OpenEntry* o = Lookup(handle);
  if (o == nullptr) return Fail(kErrorInvalidHandle);
  std::uint32_t error = 0;
  return o->area->ReadObject(o->object, buffer, toRead, read, &error) || Fail(error);
}

bool SimPlatform::WriteFile(platform::Handle handle, const void* buffer, std::uint32_t toWrite,
                            std::uint32_t* written) {
  Log("WriteFile " + std::to_string(handle) + " " + std::to_string(toWrite));
  const OpenEntry* o = Lookup(handle);
  if (o == nullptr) return Fail(kErrorInvalidHandle);
  std::uint32_t error = 0;
  return o->area->WriteObject(o->object, buffer, toWrite, written, &error) || Fail(error);
}

bool SimPlatform::CloseHandle(platform::Handle handle) {
  Log("CloseHandle " + std::to_string(handle));
  auto it = std::find_if(handles_.begin(), handles_.end(),
                         [&](const OpenEntry& o) { return o.handle == handle; });
  if (it == handles_.end() || failClose_) return Fail(kErrorInvalidHandle);
  it->area->CloseObject(it->object);
  handles_.erase(it);
  return true;
}

bool SimPlatform::GetCommState(platform::Handle handle, platform::CommState* state) {
  Log("GetCommState " + std::to_string(handle));
  const OpenEntry* o = Lookup(handle);
  if (o == nullptr) return Fail(kErrorInvalidHandle);
  if (state == nullptr) return Fail(kErrorInvalidParameter);
  std::uint32_t error = 0;
  return o->area->GetCommStateObject(o->object, state, &error) || Fail(error);
}

bool SimPlatform::BuildCommDCBA(const char* mode, platform::CommState* state) {
  Log("BuildCommDCBA " + std::string(mode != nullptr ? mode : "(null)"));
  if (failBuildCommDcb_) return Fail(kErrorInvalidParameter);
  return ApplyCommMode(mode, state) || Fail(kErrorInvalidParameter);
}

bool SimPlatform::SetCommState(platform::Handle handle, const platform::CommState* state) {
  Log("SetCommState " + std::to_string(handle));
  const OpenEntry* o = Lookup(handle);
  if (o == nullptr) return Fail(kErrorInvalidHandle);
  if (state == nullptr) return Fail(kErrorInvalidParameter);
  std::uint32_t error = 0;
  return o->area->SetCommStateObject(o->object, state, &error) || Fail(error);
}

bool SimPlatform::ClearCommError(platform::Handle handle, std::uint32_t* errors,
                                 platform::CommStatus* status) {
  Log("ClearCommError " + std::to_string(handle));
  const OpenEntry* o = Lookup(handle);
  if (o == nullptr) return Fail(kErrorInvalidHandle);
  std::uint32_t error = 0;
  return o->area->ClearCommErrorObject(o->object, errors, status, &error) || Fail(error);
}

std::uint32_t SimPlatform::GetTickCount() { return now_; }

void SimPlatform::Sleep(std::uint32_t milliseconds) {
  Log("Sleep " + std::to_string(milliseconds));
  now_ += milliseconds;
}

bool SimPlatform::DeviceIoControl(platform::Handle handle, std::uint32_t code, const void* in,
                                  std::uint32_t inSize, void* out, std::uint32_t outSize,
                                  std::uint32_t* returned) {
  Log("DeviceIoControl " + std::to_string(handle) + " " + std::to_string(code) + " " +
      std::to_string(inSize) + " " + std::to_string(outSize));
  const OpenEntry* o = Lookup(handle);
  if (o == nullptr) return Fail(kErrorInvalidHandle);
  std::uint32_t error = 0;
  return o->area->ControlObject(o->object, code, in, inSize, out, outSize, returned, &error) ||
         Fail(error);
}

platform::Module SimPlatform::LoadLibraryA(const char* name) {
  Log("LoadLibraryA " + std::string(name != nullptr ? name : "(null)"));
  std::uint32_t error = kErrorModNotFound;
  const platform::Module module = hid_ != nullptr ? hid_->LoadLibrary(name, &error) : 0;
  if (module == 0) Fail(error);
  return module;
}

platform::ProcAddress SimPlatform::GetProcAddress(platform::Module module, const char* name) {
  Log("GetProcAddress " + std::string(name != nullptr ? name : "(null)"));
  std::uint32_t error = kErrorProcNotFound;
  const platform::ProcAddress address = hid_ != nullptr ? hid_->GetProc(module, name, &error) : 0;
  if (address == 0) Fail(error);
  return address;
}

bool SimPlatform::FreeLibrary(platform::Module module) {
  Log("FreeLibrary");
  std::uint32_t error = kErrorInvalidHandle;
  return (hid_ != nullptr && hid_->Free(module, &error)) || Fail(error);
}

void SimPlatform::HidD_GetHidGuid(platform::ProcAddress entry, platform::Guid* guid) {
  Log("HidD_GetHidGuid");
  if (hid_ != nullptr) hid_->GetHidGuid(entry, guid);
}

bool SimPlatform::HidD_GetAttributes(platform::ProcAddress entry, platform::Handle device,
                                     platform::HidAttributes* attributes) {
  Log("HidD_GetAttributes " + std::to_string(device));
  return hid_ != nullptr && hid_->GetAttributes(entry, HidObject(device), attributes);
}

bool SimPlatform::HidD_GetPreparsedData(platform::ProcAddress entry, platform::Handle device,
                                        platform::PreparsedData* data) {
  Log("HidD_GetPreparsedData " + std::to_string(device));
  return hid_ != nullptr && hid_->GetPreparsedData(entry, HidObject(device), data);
}

std::int32_t SimPlatform::HidP_GetCaps(platform::ProcAddress entry, platform::PreparsedData data,
                                       platform::HidCaps* caps) {
  Log("HidP_GetCaps");
  return hid_ != nullptr ? hid_->GetCaps(entry, data, caps) : platform::kHidpStatusInvalidPreparsedData;
}

bool SimPlatform::HidD_FreePreparsedData(platform::ProcAddress entry,
                                         platform::PreparsedData data) {
  Log("HidD_FreePreparsedData");
  return hid_ != nullptr && hid_->FreePreparsedData(entry, data);
}

platform::DevInfoSet SimPlatform::SetupDiGetClassDevsA(const platform::Guid* interfaceClass,
                                                       std::uint32_t flags) {
  Log("SetupDiGetClassDevsA " + std::to_string(flags));
  std::uint32_t error = kErrorNotSupported;
  const platform::DevInfoSet set = hid_ != nullptr ? hid_->ClassDevs(interfaceClass, flags, &error)
                                                   : platform::kInvalidDevInfoSet;
  if (set == platform::kInvalidDevInfoSet) Fail(error);
  return set;
}

bool SimPlatform::SetupDiEnumDeviceInterfaces(platform::DevInfoSet set,
                                              const platform::Guid* interfaceClass,
                                              std::uint32_t index,
                                              platform::DeviceInterfaceData* data) {
  Log("SetupDiEnumDeviceInterfaces " + std::to_string(index));
  std::uint32_t error = kErrorInvalidHandle;
  return (hid_ != nullptr && hid_->EnumInterfaces(set, interfaceClass, index, data, &error)) ||
         Fail(error);
}

bool SimPlatform::SetupDiGetDeviceInterfaceDetailA(platform::DevInfoSet set,
                                                   platform::DeviceInterfaceData* data,
                                                   platform::DeviceInterfaceDetail* detail,
                                                   std::uint32_t detailSize,
                                                   std::uint32_t* requiredSize) {
  Log("SetupDiGetDeviceInterfaceDetailA " + std::to_string(detailSize));
  std::uint32_t error = kErrorInvalidHandle;
  return (hid_ != nullptr &&
          hid_->InterfaceDetail(set, data, detail, detailSize, requiredSize, &error)) ||
         Fail(error);
}

bool SimPlatform::SetupDiDestroyDeviceInfoList(platform::DevInfoSet set) {
  Log("SetupDiDestroyDeviceInfoList");
  std::uint32_t error = kErrorInvalidHandle;
  return (hid_ != nullptr && hid_->DestroySet(set, &error)) || Fail(error);
}

platform::File* SimPlatform::FileOpenForReading(const char* name) {
  Log("FileOpenForReading " + std::string(name != nullptr ? name : "(null)"));
  return platform::Native().FileOpenForReading(name);
}

bool SimPlatform::FileSeek(platform::File* file, long offset, platform::SeekOrigin origin) {
  return platform::Native().FileSeek(file, offset, origin);
}

long SimPlatform::FileTell(platform::File* file) { return platform::Native().FileTell(file); }

std::size_t SimPlatform::FileRead(platform::File* file, void* buffer, std::size_t size) {
  return platform::Native().FileRead(file, buffer, size);
}

void SimPlatform::FileClose(platform::File* file) {
  Log("FileClose");
  platform::Native().FileClose(file);
}

bool SimPlatform::FileExists(const char* name) {
  Log("FileExists " + std::string(name != nullptr ? name : "(null)"));
  return platform::Native().FileExists(name);
}

}  // namespace zelvar::sim
