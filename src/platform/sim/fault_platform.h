// FaultPlatform: a backend wrapper that forwards every call to an inner
// backend and makes the k-th faultable call fail, each in the way the system
// itself reports that failure. The sweep tests and the fuzzers put it in front
// of a SimPlatform to reach every failure path of the readers.
//
// How each call fails when its turn comes (kFailure):
//   CreateFileA                        kInvalidHandle, last error 5 (access denied)
//   ReadFile, WriteFile, DeviceIoControl,
//   GetCommState, BuildCommDCBA, SetCommState, ClearCommError,
//   HidD_GetAttributes, HidD_GetPreparsedData,
//   SetupDiEnumDeviceInterfaces,
//   SetupDiGetDeviceInterfaceDetailA   false, last error 31 (general failure);
//                                      nothing is done and no output is written
//   CloseHandle                        false, error 31; the handle stays open, so
//                                      a later close can succeed
//   FreeLibrary, HidD_FreePreparsedData,
//   SetupDiDestroyDeviceInfoList       the release is made, then reported as
//                                      failed (false, error 31): a system that
//                                      refuses a release leaves the caller
//                                      nothing to do about it, and this keeps
//                                      leak counts about the library alone
//   LoadLibraryA                       0, error 126 (module not found)
//   GetProcAddress                     0, error 127 (procedure not found)
//   HidP_GetCaps                       kHidpStatusInvalidPreparsedData
//   SetupDiGetClassDevsA               kInvalidDevInfoSet, error 87
//   FileOpenForReading                 null (no memory, no file)
//   FileSeek false; FileTell -1; FileRead 0; FileExists false
//   PcscLoadLibrary                    0 (no library)
//   SCardEstablishContext, SCardListReaders, SCardGetStatusChange,
//   SCardConnect, SCardReconnect, SCardStatus,
//   SCardTransmit                      SCARD_F_COMM_ERROR; nothing is done and
//                                      no output is written
//   SCardDisconnect, SCardReleaseContext,
//   PcscFreeLibrary                    the release is made, then reported as
//                                      failed (SCARD_F_COMM_ERROR, false)
// With kShortCount, the calls that report a byte count (ReadFile, WriteFile,
// DeviceIoControl, FileRead) are made and then report one byte fewer than
// they moved (a count of 0 becomes a plain failure); every other call fails as
// with kFailure, the PC/SC calls too (their library never reports a short
// count: an answer is whole or the call fails).
//
// GetLastError, GetTickCount, Sleep, WaitCommInput, HidD_GetHidGuid and FileClose cannot fail
// and are not counted. Other code can add its own fault points (the tests add
// the library's allocations) through TakeFaultPoint, which counts in the same
// sequence.
#ifndef ZELVAR_PLATFORM_SIM_FAULT_PLATFORM_H
#define ZELVAR_PLATFORM_SIM_FAULT_PLATFORM_H

#include <cstdint>
#include <string>

#include "platform/platform.h"

namespace zelvar::sim {

class FaultPlatform : public platform::Platform {
 public:
  enum class Mode { kFailure, kShortCount };

  explicit FaultPlatform(platform::Platform& inner) : inner_(inner) {}
  FaultPlatform(const FaultPlatform&) = delete;
  FaultPlatform& operator=(const FaultPlatform&) = delete;

  // Counts faultable calls from 1 again and makes the k-th one fail; k = 0
  // counts without failing anything.
  void FailAt(std::uint64_t k, Mode mode = Mode::kFailure);
  // Stops counting and failing.
  void Disarm() { armed_ = false; }

  // Faultable calls counted since FailAt.
  std::uint64_t Count() const { return count_; }
  // Whether the fault was dealt, and to which call.
  bool Fired() const { return !firedAt_.empty(); }
  const std::string& FiredAt() const { return firedAt_; }
  Mode CurrentMode() const { return mode_; }

  // Counts one fault point of another kind; true when it is the one to fail.
  bool TakeFaultPoint(const char* name);

  // Files opened through this backend and not closed again.
  std::int64_t OpenFiles() const { return openFiles_; }

  platform::Handle CreateFileA(const char* name, std::uint32_t access, std::uint32_t shareMode,
                               std::uint32_t creation, std::uint32_t flagsAndAttributes) override;
  bool ReadFile(platform::Handle handle, void* buffer, std::uint32_t toRead,
                std::uint32_t* read) override;
  bool WriteFile(platform::Handle handle, const void* buffer, std::uint32_t toWrite,
                 std::uint32_t* written) override;
  bool CloseHandle(platform::Handle handle) override;
  std::uint32_t GetLastError() override;

  bool GetCommState(platform::Handle handle, platform::CommState* state) override;
  bool BuildCommDCBA(const char* mode, platform::CommState* state) override;
  bool SetCommState(platform::Handle handle, const platform::CommState* state) override;
  bool ClearCommError(platform::Handle handle, std::uint32_t* errors,
                      platform::CommStatus* status) override;

  void WaitCommInput(platform::Handle handle, std::uint32_t timeoutMs) override {
    inner_.WaitCommInput(handle, timeoutMs);
  }
  std::uint32_t GetTickCount() override { return inner_.GetTickCount(); }
  void Sleep(std::uint32_t milliseconds) override { inner_.Sleep(milliseconds); }

  bool DeviceIoControl(platform::Handle handle, std::uint32_t code, const void* in,
                       std::uint32_t inSize, void* out, std::uint32_t outSize,
                       std::uint32_t* returned) override;

  platform::Module LoadLibraryA(const char* name) override;
  platform::ProcAddress GetProcAddress(platform::Module module, const char* name) override;
  bool FreeLibrary(platform::Module module) override;

  void HidD_GetHidGuid(platform::ProcAddress entry, platform::Guid* guid) override {
    inner_.HidD_GetHidGuid(entry, guid);
  }
  bool HidD_GetAttributes(platform::ProcAddress entry, platform::Handle device,
                          platform::HidAttributes* attributes) override;
  bool HidD_GetPreparsedData(platform::ProcAddress entry, platform::Handle device,
                             platform::PreparsedData* data) override;
  std::int32_t HidP_GetCaps(platform::ProcAddress entry, platform::PreparsedData data,
                            platform::HidCaps* caps) override;
  bool HidD_FreePreparsedData(platform::ProcAddress entry, platform::PreparsedData data) override;
  // A question, not a call that can fail: passed on.
  std::uint16_t HidInputReportLength(platform::Handle device, std::uint8_t reportId) override {
    return inner_.HidInputReportLength(device, reportId);
  }

  platform::DevInfoSet SetupDiGetClassDevsA(const platform::Guid* interfaceClass,
                                            std::uint32_t flags) override;
  bool SetupDiEnumDeviceInterfaces(platform::DevInfoSet set, const platform::Guid* interfaceClass,
                                   std::uint32_t index, platform::DeviceInterfaceData* data) override;
  bool SetupDiGetDeviceInterfaceDetailA(platform::DevInfoSet set,
                                        platform::DeviceInterfaceData* data,
                                        platform::DeviceInterfaceDetail* detail,
                                        std::uint32_t detailSize,
                                        std::uint32_t* requiredSize) override;
  bool SetupDiDestroyDeviceInfoList(platform::DevInfoSet set) override;

  platform::File* FileOpenForReading(const char* name) override;
  bool FileSeek(platform::File* file, long offset, platform::SeekOrigin origin) override;
  long FileTell(platform::File* file) override;
  std::size_t FileRead(platform::File* file, void* buffer, std::size_t size) override;
  void FileClose(platform::File* file) override;
  bool FileExists(const char* name) override;

  platform::PcscLibrary PcscLoadLibrary() override;
  bool PcscFreeLibrary(platform::PcscLibrary library) override;
  platform::PcscResult SCardEstablishContext(platform::PcscLibrary library, std::uint32_t scope,
                                             platform::ScardContext* context) override;
  platform::PcscResult SCardReleaseContext(platform::PcscLibrary library,
                                           platform::ScardContext context) override;
  platform::PcscResult SCardListReaders(platform::PcscLibrary library,
                                        platform::ScardContext context, char* readers,
                                        std::uint32_t* length) override;
  platform::PcscResult SCardGetStatusChange(platform::PcscLibrary library,
                                            platform::ScardContext context,
                                            std::uint32_t timeoutMs, const char* reader,
                                            std::uint32_t currentState,
                                            std::uint32_t* eventState) override;
  platform::PcscResult SCardConnect(platform::PcscLibrary library, platform::ScardContext context,
                                    const char* reader, std::uint32_t shareMode,
                                    std::uint32_t preferredProtocols, platform::ScardHandle* card,
                                    std::uint32_t* activeProtocol) override;
  platform::PcscResult SCardReconnect(platform::PcscLibrary library, platform::ScardHandle card,
                                      std::uint32_t shareMode, std::uint32_t preferredProtocols,
                                      std::uint32_t initialization,
                                      std::uint32_t* activeProtocol) override;
  platform::PcscResult SCardDisconnect(platform::PcscLibrary library, platform::ScardHandle card,
                                       std::uint32_t disposition) override;
  platform::PcscResult SCardStatus(platform::PcscLibrary library, platform::ScardHandle card,
                                   std::uint8_t* atr, std::uint32_t* atrLength) override;
  platform::PcscResult SCardTransmit(platform::PcscLibrary library, platform::ScardHandle card,
                                     std::uint32_t protocol, const std::uint8_t* send,
                                     std::uint32_t sendLength, std::uint8_t* receive,
                                     std::uint32_t* receiveLength) override;

 private:
  // Counts the call; true when it is to fail (the failure's error is then the
  // last error until the next counted call).
  bool Strike(const char* name, std::uint32_t error);
  bool Short() const { return mode_ == Mode::kShortCount; }

  platform::Platform& inner_;
  bool armed_ = false;
  Mode mode_ = Mode::kFailure;
  std::uint64_t failAt_ = 0;
  std::uint64_t count_ = 0;
  std::string firedAt_;
  bool lastFaulted_ = false;
  std::uint32_t lastError_ = 0;
  std::int64_t openFiles_ = 0;
};

}  // namespace zelvar::sim

#endif  // ZELVAR_PLATFORM_SIM_FAULT_PLATFORM_H
