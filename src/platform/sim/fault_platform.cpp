/*
 * Wraps another platform, inner_, and makes one chosen call fail. FailAt arms it; from then on the
 * calls that go through Strike are counted, and at the chosen one Strike answers true and records
 * the name and error. The struck method then returns its own kind of failure without calling
 * inner_, or, where Short() is consulted and holds, runs the call and reports one byte less. The
 * methods that free a library, a device list, preparsed data or a PC/SC object call inner_ even
 * when struck. GetLastError and FileClose are not counted.
 */
#include "platform/sim/fault_platform.h"

#include "platform/sim/sim_hid.h"

namespace zelvar::sim {

// Arms one fault and starts the count afresh, so k is relative to this call: k = 1 strikes the
// very next counted call. Clearing firedAt_ lets a test see whether the new fault was reached, and
// clearing lastFaulted_ sends GetLastError back to inner_.
void FaultPlatform::FailAt(std::uint64_t k, Mode mode) {
  armed_ = true;
  mode_ = mode;
  failAt_ = k;
  count_ = 0;
  firedAt_.clear();
  lastFaulted_ = false;
}

// Decides whether the current call is the one to fail. The count goes up before the comparison, so
// with k = 3 two calls pass, the third is struck, and the fourth passes again because 4 no longer
// equals 3. A method calls this once, before it touches inner_; a second call would shift every
// later fault point.
bool FaultPlatform::Strike(const char* name, std::uint32_t error) {
  // Cleared on each counted call, armed or not, so that an injected error lasts only until the
  // next one and then gives way to the inner platform's own last error.
  lastFaulted_ = false;
  if (!armed_) return false;
  ++count_;
  if (count_ != failAt_) return false;
  firedAt_ = name;
  lastFaulted_ = true;
  lastError_ = error;
  return true;
}

// Puts a point named by the caller into the same count as the platform calls. No inner call
// belongs to it: on true the caller has to produce the failure itself.
bool FaultPlatform::TakeFaultPoint(const char* name) { return Strike(name, kErrorGenFailure); }

// Does not go through Strike, so asking for the error neither uses up a count nor clears it;
// asking twice gives the same injected code.
std::uint32_t FaultPlatform::GetLastError() {
  return lastFaulted_ ? lastError_ : inner_.GetLastError();
}

platform::Handle FaultPlatform::CreateFileA(const char* name, std::uint32_t access,
                                            std::uint32_t shareMode, std::uint32_t creation,
                                            std::uint32_t flagsAndAttributes) {
  // Struck before inner_ opens anything, so there is no handle left to close.
  if (Strike("CreateFileA", kErrorAccessDenied)) return platform::kInvalidHandle;
  return inner_.CreateFileA(name, access, shareMode, creation, flagsAndAttributes);
}

bool FaultPlatform::ReadFile(platform::Handle handle, void* buffer, std::uint32_t toRead,
                             std::uint32_t* read) {
  if (!Strike("ReadFile", kErrorGenFailure)) return inner_.ReadFile(handle, buffer, toRead, read);
  // Without Short() the read fails outright and nothing is taken from the device.
  if (!Short()) return false;
  // The short read takes the data for real and then understates the count: if inner_ reads 64
  // bytes, the caller is told 63, though the buffer holds all 64. The local n is needed because
  // the caller may pass a null read.
  std::uint32_t n = 0;
  // Zero bytes cannot be shortened: n - 1 would wrap to 4294967295. The call fails instead.
  if (!inner_.ReadFile(handle, buffer, toRead, &n) || n == 0) return false;
  if (read != nullptr) *read = n - 1;
  return true;
}

bool FaultPlatform::WriteFile(platform::Handle handle, const void* buffer, std::uint32_t toWrite,
                              std::uint32_t* written) {
  if (!Strike("WriteFile", kErrorGenFailure)) {
    return inner_.WriteFile(handle, buffer, toWrite, written);
  }
  if (!Short()) return false;
  // All n bytes have gone out through inner_ by the time the caller hears n - 1, so a caller that
  // sends the remainder again repeats the last byte.
  std::uint32_t n = 0;
  if (!inner_.WriteFile(handle, buffer, toWrite, &n) || n == 0) return false;
  if (written != nullptr) *written = n - 1;
  return true;
}

bool FaultPlatform::CloseHandle(platform::Handle handle) {
  // Unlike the freeing calls further down, a struck close is not passed on, and the handle stays
  // open in inner_.
  if (Strike("CloseHandle", kErrorGenFailure)) return false;
  return inner_.CloseHandle(handle);
}

bool FaultPlatform::GetCommState(platform::Handle handle, platform::CommState* state) {
  if (Strike("GetCommState", kErrorGenFailure)) return false;
  return inner_.GetCommState(handle, state);
}

bool FaultPlatform::BuildCommDCBA(const char* mode, platform::CommState* state) {
  if (Strike("BuildCommDCBA", kErrorGenFailure)) return false;
  return inner_.BuildCommDCBA(mode, state);
}

bool FaultPlatform::SetCommState(platform::Handle handle, const platform::CommState* state) {
  if (Strike("SetCommState", kErrorGenFailure)) return false;
  return inner_.SetCommState(handle, state);
}

bool FaultPlatform::ClearCommError(platform::Handle handle, std::uint32_t* errors,
                                   platform::CommStatus* status) {
  if (Strike("ClearCommError", kErrorGenFailure)) return false;
  return inner_.ClearCommError(handle, errors, status);
}

bool FaultPlatform::DeviceIoControl(platform::Handle handle, std::uint32_t code, const void* in,
                                    std::uint32_t inSize, void* out, std::uint32_t outSize,
                                    std::uint32_t* returned) {
  if (!Strike("DeviceIoControl", kErrorGenFailure)) {
    return inner_.DeviceIoControl(handle, code, in, inSize, out, outSize, returned);
  }
  if (!Short()) return false;
  // As in ReadFile, the request is carried out and only the returned size shrinks by one; a
  // request that returns no bytes fails, since there is nothing to take off.
  std::uint32_t n = 0;
  if (!inner_.DeviceIoControl(handle, code, in, inSize, out, outSize, &n) || n == 0) return false;
  if (returned != nullptr) *returned = n - 1;
  return true;
}

platform::Module FaultPlatform::LoadLibraryA(const char* name) {
  if (Strike("LoadLibraryA", kErrorModNotFound)) return 0;
  return inner_.LoadLibraryA(name);
}

platform::ProcAddress FaultPlatform::GetProcAddress(platform::Module module, const char* name) {
  if (Strike("GetProcAddress", kErrorProcNotFound)) return 0;
  return inner_.GetProcAddress(module, name);
}

bool FaultPlatform::FreeLibrary(platform::Module module) {
  // The fault is noted first, but the module is freed either way, so an injected failure leaks
  // nothing in inner_. Success needs both a real release and no fault.
  const bool fail = Strike("FreeLibrary", kErrorGenFailure);
  const bool freed = inner_.FreeLibrary(module);
  return freed && !fail;
}

bool FaultPlatform::HidD_GetAttributes(platform::ProcAddress entry, platform::Handle device,
                                       platform::HidAttributes* attributes) {
  if (Strike("HidD_GetAttributes", kErrorGenFailure)) return false;
  return inner_.HidD_GetAttributes(entry, device, attributes);
}

bool FaultPlatform::HidD_GetPreparsedData(platform::ProcAddress entry, platform::Handle device,
                                          platform::PreparsedData* data) {
  if (Strike("HidD_GetPreparsedData", kErrorGenFailure)) return false;
  return inner_.HidD_GetPreparsedData(entry, device, data);
}

std::int32_t FaultPlatform::HidP_GetCaps(platform::ProcAddress entry, platform::PreparsedData data,
                                         platform::HidCaps* caps) {
  // This call reports a status code rather than a bool, so the fault is an error status; caps is
  // left unwritten.
  if (Strike("HidP_GetCaps", kErrorGenFailure)) return platform::kHidpStatusInvalidPreparsedData;
  return inner_.HidP_GetCaps(entry, data, caps);
}

bool FaultPlatform::HidD_FreePreparsedData(platform::ProcAddress entry,
                                           platform::PreparsedData data) {
  // Frees the data even when struck, as FreeLibrary does.
  const bool fail = Strike("HidD_FreePreparsedData", kErrorGenFailure);
  const bool freed = inner_.HidD_FreePreparsedData(entry, data);
  return freed && !fail;
}

platform::DevInfoSet FaultPlatform::SetupDiGetClassDevsA(const platform::Guid* interfaceClass,
                                                         std::uint32_t flags) {
  // Failure here is kInvalidDevInfoSet, not zero or null, and no set exists to be destroyed
  // afterwards.
  if (Strike("SetupDiGetClassDevsA", kErrorInvalidParameter)) return platform::kInvalidDevInfoSet;
  return inner_.SetupDiGetClassDevsA(interfaceClass, flags);
}

bool FaultPlatform::SetupDiEnumDeviceInterfaces(platform::DevInfoSet set,
                                                const platform::Guid* interfaceClass,
                                                std::uint32_t index,
                                                platform::DeviceInterfaceData* data) {
  // The injected error is a general failure, not the no-more-items code with which Windows ends an
  // enumeration, so a caller that looks at the last error can tell the two apart.
  if (Strike("SetupDiEnumDeviceInterfaces", kErrorGenFailure)) return false;
  return inner_.SetupDiEnumDeviceInterfaces(set, interfaceClass, index, data);
}

bool FaultPlatform::SetupDiGetDeviceInterfaceDetailA(platform::DevInfoSet set,
                                                     platform::DeviceInterfaceData* data,
                                                     platform::DeviceInterfaceDetail* detail,
                                                     std::uint32_t detailSize,
                                                     std::uint32_t* requiredSize) {
  // A caller that first asks for the size and then fetches the detail passes here twice, and each
  // pass is a fault point of its own. When struck, requiredSize is not written.
  if (Strike("SetupDiGetDeviceInterfaceDetailA", kErrorGenFailure)) return false;
  return inner_.SetupDiGetDeviceInterfaceDetailA(set, data, detail, detailSize, requiredSize);
}

bool FaultPlatform::SetupDiDestroyDeviceInfoList(platform::DevInfoSet set) {
  // The set is destroyed whatever the fault says; only the reported result changes.
  const bool fail = Strike("SetupDiDestroyDeviceInfoList", kErrorGenFailure);
  const bool destroyed = inner_.SetupDiDestroyDeviceInfoList(set);
  return destroyed && !fail;
}

platform::File* FaultPlatform::FileOpenForReading(const char* name) {
  if (Strike("FileOpenForReading", kErrorFileNotFound)) return nullptr;
  platform::File* file = inner_.FileOpenForReading(name);
  // Only files really opened are counted, so a struck or failed open needs no matching FileClose
  // to bring openFiles_ back to zero.
  if (file != nullptr) ++openFiles_;
  return file;
}

// Has no result to report a failure with, so it is no fault point and leaves the count and the
// last error alone. A null file is not subtracted, matching the open that never counted it.
void FaultPlatform::FileClose(platform::File* file) {
  if (file != nullptr) --openFiles_;
  inner_.FileClose(file);
}

bool FaultPlatform::FileSeek(platform::File* file, long offset, platform::SeekOrigin origin) {
  if (Strike("FileSeek", kErrorGenFailure)) return false;
  return inner_.FileSeek(file, offset, origin);
}

long FaultPlatform::FileTell(platform::File* file) {
  // -1 is the failure value of ftell, so it cannot be mistaken for a position.
  if (Strike("FileTell", kErrorGenFailure)) return -1;
  return inner_.FileTell(file);
}

std::size_t FaultPlatform::FileRead(platform::File* file, void* buffer, std::size_t size) {
  if (!Strike("FileRead", kErrorGenFailure)) return inner_.FileRead(file, buffer, size);
  if (!Short()) return 0;
  // The file position moves by the full n while the caller hears n - 1: after a real read of 100
  // bytes it is told 99, and the next read starts past the hundredth. Zero stays zero, as size_t
  // would wrap.
  const std::size_t n = inner_.FileRead(file, buffer, size);
  return n == 0 ? 0 : n - 1;
}

bool FaultPlatform::FileExists(const char* name) {
  // The result has no separate error value, so a struck check looks just like a missing file.
  if (Strike("FileExists", kErrorGenFailure)) return false;
  return inner_.FileExists(name);
}

// ---- PC/SC -------------------------------------------------------------------------

platform::PcscLibrary FaultPlatform::PcscLoadLibrary() {
  // Zero is the failed load, as for LoadLibraryA.
  if (Strike("PcscLoadLibrary", kErrorModNotFound)) return 0;
  return inner_.PcscLoadLibrary();
}

bool FaultPlatform::PcscFreeLibrary(platform::PcscLibrary library) {
  const bool fail = Strike("PcscFreeLibrary", kErrorGenFailure);
  const bool freed = inner_.PcscFreeLibrary(library);
  return freed && !fail;
}

platform::PcscResult FaultPlatform::SCardEstablishContext(platform::PcscLibrary library,
                                                          std::uint32_t scope,
                                                          platform::ScardContext* context) {
  // PC/SC calls return their error directly, so the struck ones answer kScardFCommError. Strike
  // still records kErrorGenFailure, which GetLastError then gives.
  if (Strike("SCardEstablishContext", kErrorGenFailure)) return platform::kScardFCommError;
  return inner_.SCardEstablishContext(library, scope, context);
}

platform::PcscResult FaultPlatform::SCardReleaseContext(platform::PcscLibrary library,
                                                        platform::ScardContext context) {
  // The context is released in inner_ even when struck; the fault only replaces the result, hiding
  // whatever inner_ answered.
  const bool fail = Strike("SCardReleaseContext", kErrorGenFailure);
  const platform::PcscResult r = inner_.SCardReleaseContext(library, context);
  return fail ? platform::kScardFCommError : r;
}

platform::PcscResult FaultPlatform::SCardListReaders(platform::PcscLibrary library,
                                                     platform::ScardContext context,
                                                     char* readers, std::uint32_t* length) {
  // Asking for the length and fetching the names are two counted calls, so either can be struck.
  // The length is not written when this one is.
  if (Strike("SCardListReaders", kErrorGenFailure)) return platform::kScardFCommError;
  return inner_.SCardListReaders(library, context, readers, length);
}

platform::PcscResult FaultPlatform::SCardGetStatusChange(platform::PcscLibrary library,
                                                         platform::ScardContext context,
                                                         std::uint32_t timeoutMs,
                                                         const char* reader,
                                                         std::uint32_t currentState,
                                                         std::uint32_t* eventState) {
  // A struck wait returns at once, without spending timeoutMs, and leaves eventState unwritten.
  if (Strike("SCardGetStatusChange", kErrorGenFailure)) return platform::kScardFCommError;
  return inner_.SCardGetStatusChange(library, context, timeoutMs, reader, currentState,
                                     eventState);
}

platform::PcscResult FaultPlatform::SCardConnect(platform::PcscLibrary library,
                                                 platform::ScardContext context,
                                                 const char* reader, std::uint32_t shareMode,
                                                 std::uint32_t preferredProtocols,
                                                 platform::ScardHandle* card,
                                                 std::uint32_t* activeProtocol) {
  if (Strike("SCardConnect", kErrorGenFailure)) return platform::kScardFCommError;
  return inner_.SCardConnect(library, context, reader, shareMode, preferredProtocols, card,
                             activeProtocol);
}

platform::PcscResult FaultPlatform::SCardReconnect(platform::PcscLibrary library,
                                                   platform::ScardHandle card,
                                                   std::uint32_t shareMode,
                                                   std::uint32_t preferredProtocols,
                                                   std::uint32_t initialization,
                                                   std::uint32_t* activeProtocol) {
  // The inner connection is not touched by a struck reconnect, so the card handle still has to be
  // disconnected.
  if (Strike("SCardReconnect", kErrorGenFailure)) return platform::kScardFCommError;
  return inner_.SCardReconnect(library, card, shareMode, preferredProtocols, initialization,
                               activeProtocol);
}

platform::PcscResult FaultPlatform::SCardDisconnect(platform::PcscLibrary library,
                                                    platform::ScardHandle card,
                                                    std::uint32_t disposition) {
  // Disconnects for real before reporting the fault, so the card does not stay connected in
  // inner_.
  const bool fail = Strike("SCardDisconnect", kErrorGenFailure);
  const platform::PcscResult r = inner_.SCardDisconnect(library, card, disposition);
  return fail ? platform::kScardFCommError : r;
}

platform::PcscResult FaultPlatform::SCardStatus(platform::PcscLibrary library,
                                                platform::ScardHandle card, std::uint8_t* atr,
                                                std::uint32_t* atrLength) {
  if (Strike("SCardStatus", kErrorGenFailure)) return platform::kScardFCommError;
  return inner_.SCardStatus(library, card, atr, atrLength);
}

platform::PcscResult FaultPlatform::SCardTransmit(platform::PcscLibrary library,
                                                  platform::ScardHandle card,
                                                  std::uint32_t protocol,
                                                  const std::uint8_t* send,
                                                  std::uint32_t sendLength, std::uint8_t* receive,
                                                  std::uint32_t* receiveLength) {
  // There is no short form here: a struck transmit never reaches the card, and neither receive nor
  // receiveLength is written.
  if (Strike("SCardTransmit", kErrorGenFailure)) return platform::kScardFCommError;
  return inner_.SCardTransmit(library, card, protocol, send, sendLength, receive, receiveLength);
}

}  // namespace zelvar::sim
