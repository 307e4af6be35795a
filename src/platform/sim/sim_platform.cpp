/*
 * Runs a simulated operating system: each platform call is noted in a log as text and then
 * answered from simulated devices, from the native backend for real files, or from the virtual
 * clock. CreateFileA asks the attached areas in turn which one serves a name and stores handle,
 * area and object number together; later calls look the handle up and go to that same area. HID,
 * SetupAPI and PC/SC calls go to the one attached world or service, with a fixed failure when
 * there is none. Calls that touch the handle table, the log or a world take the platform's lock
 * first, since these are shared by all threads. Failures of the file, serial, library and SetupAPI
 * calls pass through Fail, which keeps the last error per thread.
 */
#include "platform/sim/sim_platform.h"

#include <algorithm>
#include <cctype>
#include <utility>

#include "platform/comm_mode.h"
#include "platform/sim/sim_hid.h"
#include "platform/sim/sim_pcsc.h"

namespace zelvar::sim {

// Compares character by character until one of the two ends; `a` must not be null.
bool EqualNoCase(const char* a, const std::string& b) {
  std::size_t i = 0;
  for (; a[i] != '\0' && i < b.size(); ++i) {
    // The casts matter: tolower is undefined for a negative char, which a byte above 127 is where
    // char is signed.
    if (std::tolower(static_cast<unsigned char>(a[i])) !=
        std::tolower(static_cast<unsigned char>(b[i]))) {
      return false;
    }
  }
  // Both must have ended together. For "COM1" against "COM10" the loop stops at i = 4 with a[4]
  // the terminator, but b.size() is 5, so the names differ.
  return a[i] == '\0' && i == b.size();
}

// The test runs both ways, so swapping the two opens gives the same answer. Example: a new open
// for read and write that shares only read fits beside a read-only open that shares both; if that
// older open shares only read, the new one's write makes the second clause true and they conflict.
bool SharingConflict(std::uint32_t access, std::uint32_t shareMode, std::uint32_t otherAccess,
                     std::uint32_t otherShareMode) {
  const bool wantsRead = (access & platform::kGenericRead) != 0;
  const bool wantsWrite = (access & platform::kGenericWrite) != 0;
  const bool otherReads = (otherAccess & platform::kGenericRead) != 0;
  const bool otherWrites = (otherAccess & platform::kGenericWrite) != 0;
  // An open that asks for neither read nor write can still conflict through the last two clauses,
  // when its own share mode shuts out what the other already holds.
  return (wantsRead && (otherShareMode & platform::kFileShareRead) == 0) ||
         (wantsWrite && (otherShareMode & platform::kFileShareWrite) == 0) ||
         (otherReads && (shareMode & platform::kFileShareRead) == 0) ||
         (otherWrites && (shareMode & platform::kFileShareWrite) == 0);
}

// The checks run from the most basic to the most specific and the first that fails gives the
// error: a missing device hides a set open failure, which hides a wrong creation mode, which hides
// a sharing conflict.
std::int32_t SimDeviceOpens::Open(const char* name, std::size_t device, std::uint32_t failOpen,
                                  std::uint32_t access, std::uint32_t shareMode,
                                  std::uint32_t creation, std::uint32_t flagsAndAttributes,
                                  std::uint32_t* error) {
  std::uint32_t failure = 0;
  if (device == kNoDevice) {
    failure = kErrorFileNotFound;
  } else if (failOpen != 0) {
    failure = failOpen;
  } else if (creation != platform::kOpenExisting) {
    failure = kErrorAccessDenied;
  } else {
    for (const Instance& other : instances_) {
      // Closed instances stay in the list, so the open flag must be tested or a device once opened
      // exclusively would stay blocked after its close.
      if (other.open && other.device == device &&
          SharingConflict(access, shareMode, other.access, other.shareMode)) {
        failure = kErrorSharingViolation;
        break;
      }
    }
  }
  // Recorded before the failure return, so refused attempts appear too. A null name is stored as
  // an empty string because std::string cannot be built from null.
  records_.push_back(OpenRecord{name != nullptr ? name : "", access, shareMode, creation,
                                flagsAndAttributes, failure == 0, failure});
  if (failure != 0) {
    if (error != nullptr) *error = failure;
    return -1;
  }
  // The object number is the index in instances_. Entries are never erased, so numbers stay stable
  // and are not reused: after opening 0, 1 and 2 and closing 1, the next open gives 3.
  instances_.push_back(Instance{device, access, shareMode, true});
  return static_cast<std::int32_t>(instances_.size() - 1);
}

// Turns an object number into its open instance, which Close, DeviceOf and AccessOf all rely on.
// The pointer goes into a vector and holds only until the next successful Open.
const SimDeviceOpens::Instance* SimDeviceOpens::Find(std::int32_t object) const {
  // The negative test comes before the cast: -1, the result of a failed Open, would otherwise
  // become a huge index.
  if (object < 0 || static_cast<std::size_t>(object) >= instances_.size()) return nullptr;
  const Instance& instance = instances_[static_cast<std::size_t>(object)];
  return instance.open ? &instance : nullptr;
}

// A second close of the same object finds it no longer open and answers kNoDevice, so a caller can
// tell it from a first close.
std::size_t SimDeviceOpens::Close(std::int32_t object) {
  const Instance* instance = Find(object);
  if (instance == nullptr) return kNoDevice;
  // Written through the index because Find gives a const pointer. The element stays in place, so
  // `instance` can still be read for the device below.
  instances_[static_cast<std::size_t>(object)].open = false;
  return instance->device;
}

std::size_t SimDeviceOpens::DeviceOf(std::int32_t object) const {
  const Instance* instance = Find(object);
  return instance != nullptr ? instance->device : kNoDevice;
}

// An object opened with access 0 gives the same answer as one that is not open; DeviceOf tells the
// two apart.
std::uint32_t SimDeviceOpens::AccessOf(std::int32_t object) const {
  const Instance* instance = Find(object);
  return instance != nullptr ? instance->access : 0;
}

namespace {

// Lets a refusal be written as one return statement. `error` is written without a test, so it must
// not be null; SimPlatform passes the address of a local.
bool Refuse(std::uint32_t* error, std::uint32_t value) {
  *error = value;
  return false;
}

}  // namespace

// This and the other control defaults below let an area override only the calls its devices
// support. The output structures are left untouched, so a caller must go by the result.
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

// Has no result to refuse with, so it does nothing, and the virtual clock does not move either.
void SimFileArea::WaitCommInputObject(std::int32_t, std::uint32_t) {}

bool SimFileArea::ControlObject(std::int32_t, std::uint32_t, const void*, std::uint32_t, void*,
                                std::uint32_t, std::uint32_t*, std::uint32_t* error) {
  return Refuse(error, kErrorInvalidFunction);
}

// Handles opened through the replaced world keep pointing at it and still route reads, writes and
// closes there, so that world must live until they are closed.
void SimPlatform::AttachHid(SimHidWorld* world) {
  // A world attached before is replaced, also as a file area.
  areas_.erase(std::remove(areas_.begin(), areas_.end(), static_cast<SimFileArea*>(hid_)),
               areas_.end());
  // Set only after the removal above, which needs the old pointer to find the old entry.
  hid_ = world;
  // The world goes to the end of areas_, so for a name that two areas serve, one attached earlier
  // answers in CreateFileA.
  if (world != nullptr) Attach(world);
}

// Callers hold the lock while they use the result, because the pointer into handles_ becomes
// invalid once a handle is added or erased. If SetNextHandle made two open handles equal, the
// older entry is found.
const SimPlatform::OpenEntry* SimPlatform::Lookup(platform::Handle handle) const {
  for (const OpenEntry& o : handles_) {
    if (o.handle == handle) return &o;
  }
  return nullptr;
}

// Checks the area as well as the handle, because object numbers are counted per area: object 0 of
// a serial port must not be taken for object 0 of the HID world. A handle left over from a
// replaced world also gives -1.
std::int32_t SimPlatform::HidObject(platform::Handle handle) const {
  const OpenEntry* o = Lookup(handle);
  return o != nullptr && hid_ != nullptr && o->area == hid_ ? o->object : -1;
}

namespace {

// The last error of each thread, with the platform object that set it.
struct ThreadError {
  const SimPlatform* platform;
  std::uint32_t error;
};
// One slot per thread serves all platform objects, which is why the object that set it is stored
// beside the value.
thread_local ThreadError t_lastError{nullptr, 0};

}  // namespace

// An error set through another SimPlatform reads as 0 here, and it also overwrites the one this
// object had set on the thread. Successful calls do not clear the value.
std::uint32_t SimPlatform::GetLastError() {
  return t_lastError.platform == this ? t_lastError.error : 0;
}

// Always answering false lets callers write `call || Fail(error)`: the right side runs only when
// the call failed, and the result stays false.
bool SimPlatform::Fail(std::uint32_t error) {
  t_lastError = ThreadError{this, error};
  return false;
}

// The name must be followed by the end of the entry or a space, so "Sleep" counts "Sleep 50" but
// "Sle" does not. An entry shorter than the name already fails the compare, so the index after it
// stays in range.
std::size_t SimPlatform::CountCalls(const std::string& name) const {
  return static_cast<std::size_t>(std::count_if(calls_.begin(), calls_.end(), [&](const std::string& c) {
    return c.compare(0, name.size(), name) == 0 && (c.size() == name.size() || c[name.size()] == ' ');
  }));
}

platform::Handle SimPlatform::CreateFileA(const char* name, std::uint32_t access,
                                          std::uint32_t shareMode, std::uint32_t creation,
                                          std::uint32_t flagsAndAttributes) {
  // Taken before logging, so the order of the log is the order in which the calls were carried
  // out.
  platform::LockGuard guard(lock_);
  Log("CreateFileA " + std::string(name != nullptr ? name : "(null)") + " " +
      std::to_string(access) + " " + std::to_string(shareMode) + " " + std::to_string(creation) +
      " " + std::to_string(flagsAndAttributes));
  for (SimFileArea* area : areas_) {
    // A null name is served by no area and ends as file not found below.
    if (name == nullptr || !area->Serves(name)) continue;
    std::uint32_t error = 0;
    const std::int32_t object =
        area->OpenObject(name, access, shareMode, creation, flagsAndAttributes, &error);
    // The first area that serves the name decides; when it refuses, no later area is tried.
    if (object < 0) {
      Fail(error);
      return platform::kInvalidHandle;
    }
    const platform::Handle handle = nextHandle_;
    // Moves on only after a successful open, so refused opens leave no gap: a success, a refusal
    // and a success give 0x100 and 0x104.
    nextHandle_ += 4;
    handles_.push_back(OpenEntry{handle, area, object});
    return handle;
  }
  Fail(kErrorFileNotFound);
  return platform::kInvalidHandle;
}

bool SimPlatform::ReadFile(platform::Handle handle, void* buffer, std::uint32_t toRead,
                           std::uint32_t* read) {
  platform::LockGuard guard(lock_);
  Log("ReadFile " + std::to_string(handle) + " " + std::to_string(toRead));
  const OpenEntry* o = Lookup(handle);
  if (o == nullptr) return Fail(kErrorInvalidHandle);
  std::uint32_t error = 0;
  // The area fills `error` before Fail reads it, as || evaluates its left side first. An area that
  // fails without setting it leaves a last error of 0.
  return o->area->ReadObject(o->object, buffer, toRead, read, &error) || Fail(error);
}

bool SimPlatform::WriteFile(platform::Handle handle, const void* buffer, std::uint32_t toWrite,
                            std::uint32_t* written) {
  platform::LockGuard guard(lock_);
  Log("WriteFile " + std::to_string(handle) + " " + std::to_string(toWrite));
  const OpenEntry* o = Lookup(handle);
  if (o == nullptr) return Fail(kErrorInvalidHandle);
  std::uint32_t error = 0;
  return o->area->WriteObject(o->object, buffer, toWrite, written, &error) || Fail(error);
}

// Removes the entry as well as closing the object, so a second close of the handle fails as
// invalid.
bool SimPlatform::CloseHandle(platform::Handle handle) {
  platform::LockGuard guard(lock_);
  Log("CloseHandle " + std::to_string(handle));
  auto it = std::find_if(handles_.begin(), handles_.end(),
                         [&](const OpenEntry& o) { return o.handle == handle; });
  // The injected fault looks just like an unknown handle to the caller, but it leaves the entry
  // and the area's object open, so OpenHandleCount still counts it.
  if (it == handles_.end() || failClose_) return Fail(kErrorInvalidHandle);
  // The area must be told before the erase, which makes `it` invalid.
  it->area->CloseObject(it->object);
  handles_.erase(it);
  return true;
}

bool SimPlatform::GetCommState(platform::Handle handle, platform::CommState* state) {
  platform::LockGuard guard(lock_);
  Log("GetCommState " + std::to_string(handle));
  const OpenEntry* o = Lookup(handle);
  if (o == nullptr) return Fail(kErrorInvalidHandle);
  // The handle is tested first, so a bad handle with a null state reports the handle.
  if (state == nullptr) return Fail(kErrorInvalidParameter);
  std::uint32_t error = 0;
  return o->area->GetCommStateObject(o->object, state, &error) || Fail(error);
}

bool SimPlatform::BuildCommDCBA(const char* mode, platform::CommState* state) {
  platform::LockGuard guard(lock_);
  Log("BuildCommDCBA " + std::string(mode != nullptr ? mode : "(null)"));
  // Tested before the mode is parsed, so an injected failure leaves *state as it was.
  if (failBuildCommDcb_) return Fail(kErrorInvalidParameter);
  return platform::ApplyCommMode(mode, state) || Fail(kErrorInvalidParameter);
}

bool SimPlatform::SetCommState(platform::Handle handle, const platform::CommState* state) {
  platform::LockGuard guard(lock_);
  Log("SetCommState " + std::to_string(handle));
  const OpenEntry* o = Lookup(handle);
  if (o == nullptr) return Fail(kErrorInvalidHandle);
  if (state == nullptr) return Fail(kErrorInvalidParameter);
  std::uint32_t error = 0;
  return o->area->SetCommStateObject(o->object, state, &error) || Fail(error);
}

bool SimPlatform::ClearCommError(platform::Handle handle, std::uint32_t* errors,
                                 platform::CommStatus* status) {
  platform::LockGuard guard(lock_);
  Log("ClearCommError " + std::to_string(handle));
  const OpenEntry* o = Lookup(handle);
  if (o == nullptr) return Fail(kErrorInvalidHandle);
  std::uint32_t error = 0;
  return o->area->ClearCommErrorObject(o->object, errors, status, &error) || Fail(error);
}

// There is no result to report with, so an unknown handle is ignored and the last error stays
// unchanged.
void SimPlatform::WaitCommInput(platform::Handle handle, std::uint32_t timeoutMs) {
  platform::LockGuard guard(lock_);
  Log("WaitCommInput " + std::to_string(handle) + " " + std::to_string(timeoutMs));
  const OpenEntry* o = Lookup(handle);
  if (o != nullptr) o->area->WaitCommInputObject(o->object, timeoutMs);
}

// Takes no lock, as the counters and the clock are atomics, and is counted rather than logged.
std::uint32_t SimPlatform::GetTickCount() {
  ++tickReads_;
  // The clock is read once, so that both uses below see the same value even if another thread
  // advances it in between. With now 1037 and a step of 16 the remainder is 13 and the result
  // 1024.
  const std::uint32_t now = now_;
  return now - now % tickStep_;
}

// Returns at once; the pause exists only on the virtual clock, which wraps past 32 bits like a
// real tick count.
void SimPlatform::Sleep(std::uint32_t milliseconds) {
  platform::LockGuard guard(lock_);
  Log("Sleep " + std::to_string(milliseconds));
  now_ += milliseconds;
}

// The log keeps the control code and the buffer sizes in decimal, not the bytes sent.
bool SimPlatform::DeviceIoControl(platform::Handle handle, std::uint32_t code, const void* in,
                                  std::uint32_t inSize, void* out, std::uint32_t outSize,
                                  std::uint32_t* returned) {
  platform::LockGuard guard(lock_);
  Log("DeviceIoControl " + std::to_string(handle) + " " + std::to_string(code) + " " +
      std::to_string(inSize) + " " + std::to_string(outSize));
  const OpenEntry* o = Lookup(handle);
  if (o == nullptr) return Fail(kErrorInvalidHandle);
  std::uint32_t error = 0;
  return o->area->ControlObject(o->object, code, in, inSize, out, outSize, returned, &error) ||
         Fail(error);
}

platform::Module SimPlatform::LoadLibraryA(const char* name) {
  platform::LockGuard guard(lock_);
  Log("LoadLibraryA " + std::string(name != nullptr ? name : "(null)"));
  // The preset is the error reported when no HID world is attached; an attached world may replace
  // it. The calls below that pass &error to hid_ follow the same pattern.
  std::uint32_t error = kErrorModNotFound;
  const platform::Module module = hid_ != nullptr ? hid_->LoadLibrary(name, &error) : 0;
  if (module == 0) Fail(error);
  return module;
}

platform::ProcAddress SimPlatform::GetProcAddress(platform::Module module, const char* name) {
  platform::LockGuard guard(lock_);
  Log("GetProcAddress " + std::string(name != nullptr ? name : "(null)"));
  std::uint32_t error = kErrorProcNotFound;
  const platform::ProcAddress address = hid_ != nullptr ? hid_->GetProc(module, name, &error) : 0;
  if (address == 0) Fail(error);
  return address;
}

bool SimPlatform::FreeLibrary(platform::Module module) {
  platform::LockGuard guard(lock_);
  Log("FreeLibrary");
  std::uint32_t error = kErrorInvalidHandle;
  return (hid_ != nullptr && hid_->Free(module, &error)) || Fail(error);
}

// Without a HID world *guid is left untouched, and the caller gets no sign of it.
void SimPlatform::HidD_GetHidGuid(platform::ProcAddress entry, platform::Guid* guid) {
  platform::LockGuard guard(lock_);
  Log("HidD_GetHidGuid");
  if (hid_ != nullptr) hid_->GetHidGuid(entry, guid);
}

// The world knows its own object numbers, not handles, so the handle is translated first; one that
// is not an open HID object arrives as -1. Failure is only the false result, with no last error
// set here.
bool SimPlatform::HidD_GetAttributes(platform::ProcAddress entry, platform::Handle device,
                                     platform::HidAttributes* attributes) {
  platform::LockGuard guard(lock_);
  Log("HidD_GetAttributes " + std::to_string(device));
  return hid_ != nullptr && hid_->GetAttributes(entry, HidObject(device), attributes);
}

bool SimPlatform::HidD_GetPreparsedData(platform::ProcAddress entry, platform::Handle device,
                                        platform::PreparsedData* data) {
  platform::LockGuard guard(lock_);
  Log("HidD_GetPreparsedData " + std::to_string(device));
  return hid_ != nullptr && hid_->GetPreparsedData(entry, HidObject(device), data);
}

// Reports through its status value instead of the last error, so the lack of a world is given as a
// status too.
std::int32_t SimPlatform::HidP_GetCaps(platform::ProcAddress entry, platform::PreparsedData data,
                                       platform::HidCaps* caps) {
  platform::LockGuard guard(lock_);
  Log("HidP_GetCaps");
  return hid_ != nullptr ? hid_->GetCaps(entry, data, caps) : platform::kHidpStatusInvalidPreparsedData;
}

bool SimPlatform::HidD_FreePreparsedData(platform::ProcAddress entry,
                                         platform::PreparsedData data) {
  platform::LockGuard guard(lock_);
  Log("HidD_FreePreparsedData");
  return hid_ != nullptr && hid_->FreePreparsedData(entry, data);
}

platform::DevInfoSet SimPlatform::SetupDiGetClassDevsA(const platform::Guid* interfaceClass,
                                                       std::uint32_t flags) {
  platform::LockGuard guard(lock_);
  Log("SetupDiGetClassDevsA " + std::to_string(flags));
  std::uint32_t error = kErrorNotSupported;
  const platform::DevInfoSet set = hid_ != nullptr ? hid_->ClassDevs(interfaceClass, flags, &error)
                                                   : platform::kInvalidDevInfoSet;
  // Failure is marked by the invalid-set value, not by 0 as for modules and procedure addresses.
  if (set == platform::kInvalidDevInfoSet) Fail(error);
  return set;
}

bool SimPlatform::SetupDiEnumDeviceInterfaces(platform::DevInfoSet set,
                                              const platform::Guid* interfaceClass,
                                              std::uint32_t index,
                                              platform::DeviceInterfaceData* data) {
  platform::LockGuard guard(lock_);
  // The index is logged, so a test can see how far a walk over the interfaces went.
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
  platform::LockGuard guard(lock_);
  // The size is logged, so a call that only asks for the required size with 0 can be told from the
  // one that fetches the detail.
  Log("SetupDiGetDeviceInterfaceDetailA " + std::to_string(detailSize));
  std::uint32_t error = kErrorInvalidHandle;
  return (hid_ != nullptr &&
          hid_->InterfaceDetail(set, data, detail, detailSize, requiredSize, &error)) ||
         Fail(error);
}

bool SimPlatform::SetupDiDestroyDeviceInfoList(platform::DevInfoSet set) {
  platform::LockGuard guard(lock_);
  Log("SetupDiDestroyDeviceInfoList");
  std::uint32_t error = kErrorInvalidHandle;
  return (hid_ != nullptr && hid_->DestroySet(set, &error)) || Fail(error);
}

// A failed open shows only in the returned pointer; the simulated last error is not set.
platform::File* SimPlatform::FileOpenForReading(const char* name) {
  platform::LockGuard guard(lock_);
  Log("FileOpenForReading " + std::string(name != nullptr ? name : "(null)"));
  return platform::Native().FileOpenForReading(name);
}

// Seek, tell and read use no member of this object, so they go straight through without the lock
// and leave no log entry.
bool SimPlatform::FileSeek(platform::File* file, long offset, platform::SeekOrigin origin) {
  return platform::Native().FileSeek(file, offset, origin);
}

long SimPlatform::FileTell(platform::File* file) { return platform::Native().FileTell(file); }

std::size_t SimPlatform::FileRead(platform::File* file, void* buffer, std::size_t size) {
  return platform::Native().FileRead(file, buffer, size);
}

void SimPlatform::FileClose(platform::File* file) {
  platform::LockGuard guard(lock_);
  Log("FileClose");
  platform::Native().FileClose(file);
}

bool SimPlatform::FileExists(const char* name) {
  platform::LockGuard guard(lock_);
  Log("FileExists " + std::string(name != nullptr ? name : "(null)"));
  return platform::Native().FileExists(name);
}

// ---- PC/SC: the attached service, or a library that cannot be loaded ----------

platform::PcscLibrary SimPlatform::PcscLoadLibrary() {
  platform::LockGuard guard(lock_);
  Log("PcscLoadLibrary");
  // Failure is the 0 result alone; the PC/SC calls here return their own codes and never set the
  // last error.
  return pcsc_ != nullptr ? pcsc_->Load() : 0;
}

bool SimPlatform::PcscFreeLibrary(platform::PcscLibrary library) {
  platform::LockGuard guard(lock_);
  Log("PcscFreeLibrary");
  return pcsc_ != nullptr && pcsc_->Free(library);
}

// With no service attached there can be no valid library reference, so this and the other SCard
// calls answer invalid handle.
platform::PcscResult SimPlatform::SCardEstablishContext(platform::PcscLibrary library,
                                                        std::uint32_t scope,
                                                        platform::ScardContext* context) {
  platform::LockGuard guard(lock_);
  Log("SCardEstablishContext " + std::to_string(scope));
  return pcsc_ != nullptr ? pcsc_->EstablishContext(library, scope, context)
                          : platform::kScardEInvalidHandle;
}

platform::PcscResult SimPlatform::SCardReleaseContext(platform::PcscLibrary library,
                                                      platform::ScardContext context) {
  platform::LockGuard guard(lock_);
  Log("SCardReleaseContext");
  return pcsc_ != nullptr ? pcsc_->ReleaseContext(library, context)
                          : platform::kScardEInvalidHandle;
}

platform::PcscResult SimPlatform::SCardListReaders(platform::PcscLibrary library,
                                                   platform::ScardContext context, char* readers,
                                                   std::uint32_t* length) {
  platform::LockGuard guard(lock_);
  // A null buffer is the size query, so the usual pair of calls appears in the log as "size"
  // followed by "buffer".
  Log(std::string("SCardListReaders ") + (readers != nullptr ? "buffer" : "size"));
  return pcsc_ != nullptr ? pcsc_->ListReaders(library, context, readers, length)
                          : platform::kScardEInvalidHandle;
}

// The time-out is not in this log; the service keeps it in StatusTimeouts.
platform::PcscResult SimPlatform::SCardGetStatusChange(platform::PcscLibrary library,
                                                       platform::ScardContext context,
                                                       std::uint32_t timeoutMs, const char* reader,
                                                       std::uint32_t currentState,
                                                       std::uint32_t* eventState) {
  platform::LockGuard guard(lock_);
  Log("SCardGetStatusChange " + std::string(reader != nullptr ? reader : "(null)"));
  return pcsc_ != nullptr
             ? pcsc_->GetStatusChange(library, context, timeoutMs, reader, currentState, eventState)
             : platform::kScardEInvalidHandle;
}

platform::PcscResult SimPlatform::SCardConnect(platform::PcscLibrary library,
                                               platform::ScardContext context, const char* reader,
                                               std::uint32_t shareMode,
                                               std::uint32_t preferredProtocols,
                                               platform::ScardHandle* card,
                                               std::uint32_t* activeProtocol) {
  platform::LockGuard guard(lock_);
  // Only the reader goes in the log. Share mode and protocols are found in the service's Connects,
  // which holds successful connects only.
  Log("SCardConnect " + std::string(reader != nullptr ? reader : "(null)"));
  return pcsc_ != nullptr ? pcsc_->Connect(library, context, reader, shareMode, preferredProtocols,
                                           card, activeProtocol)
                          : platform::kScardEInvalidHandle;
}

platform::PcscResult SimPlatform::SCardReconnect(platform::PcscLibrary library,
                                                 platform::ScardHandle card,
                                                 std::uint32_t shareMode,
                                                 std::uint32_t preferredProtocols,
                                                 std::uint32_t initialization,
                                                 std::uint32_t* activeProtocol) {
  platform::LockGuard guard(lock_);
  // The initialization is what tells a reconnect that resets the card from one that leaves it
  // running.
  Log("SCardReconnect " + std::to_string(initialization));
  return pcsc_ != nullptr ? pcsc_->Reconnect(library, card, shareMode, preferredProtocols,
                                             initialization, activeProtocol)
                          : platform::kScardEInvalidHandle;
}

platform::PcscResult SimPlatform::SCardDisconnect(platform::PcscLibrary library,
                                                  platform::ScardHandle card,
                                                  std::uint32_t disposition) {
  platform::LockGuard guard(lock_);
  Log("SCardDisconnect " + std::to_string(disposition));
  return pcsc_ != nullptr ? pcsc_->Disconnect(library, card, disposition)
                          : platform::kScardEInvalidHandle;
}

platform::PcscResult SimPlatform::SCardStatus(platform::PcscLibrary library,
                                              platform::ScardHandle card, std::uint8_t* atr,
                                              std::uint32_t* atrLength) {
  platform::LockGuard guard(lock_);
  Log("SCardStatus");
  return pcsc_ != nullptr ? pcsc_->Status(library, card, atr, atrLength)
                          : platform::kScardEInvalidHandle;
}

platform::PcscResult SimPlatform::SCardTransmit(platform::PcscLibrary library,
                                                platform::ScardHandle card, std::uint32_t protocol,
                                                const std::uint8_t* send, std::uint32_t sendLength,
                                                std::uint8_t* receive,
                                                std::uint32_t* receiveLength) {
  platform::LockGuard guard(lock_);
  // Only the length is logged; the command bytes are kept by the reader, in Commands.
  Log("SCardTransmit " + std::to_string(sendLength));
  return pcsc_ != nullptr ? pcsc_->Transmit(library, card, protocol, send, sendLength, receive,
                                            receiveLength)
                          : platform::kScardEInvalidHandle;
}

}  // namespace zelvar::sim
