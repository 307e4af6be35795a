// The simulated backend: a platform world for tests, with a virtual clock and a
// log of the calls made.
//
// Sleep advances the virtual clock and GetTickCount reads it, so pauses and
// deadlines are measured without waiting. Buffered files go to the native
// backend (tests use real files in a temporary directory). The device areas
// (HID library and SetupAPI walk, serial ports, token driver) answer failure
// until a simulated device world of that area is attached.
//
// The serial port control calls and DeviceIoControl go to the area that opened
// the handle (sim_serial.h, sim_token.h); BuildCommDCBA, which needs no device,
// is answered here.
//
// Objects opened with CreateFileA belong to an attached SimFileArea; the
// platform hands out their handles (0x100, 0x104, ..., spaced like the system's),
// keeps count of the open ones and routes ReadFile, WriteFile and CloseHandle
// to the area that opened the object. The HID library and the SetupAPI walk
// are served by an attached SimHidWorld (sim_hid.h).
#ifndef ZELVAR_PLATFORM_SIM_SIM_PLATFORM_H
#define ZELVAR_PLATFORM_SIM_SIM_PLATFORM_H

#include <cstdint>
#include <string>
#include <vector>

#include "platform/platform.h"

namespace zelvar::sim {

class SimHidWorld;

// Error values of the simulated system.
inline constexpr std::uint32_t kErrorInvalidFunction = 1;
inline constexpr std::uint32_t kErrorFileNotFound = 2;
inline constexpr std::uint32_t kErrorAccessDenied = 5;
inline constexpr std::uint32_t kErrorInvalidHandle = 6;
inline constexpr std::uint32_t kErrorInvalidData = 13;
inline constexpr std::uint32_t kErrorGenFailure = 31;
inline constexpr std::uint32_t kErrorSharingViolation = 32;
inline constexpr std::uint32_t kErrorNotSupported = 50;
inline constexpr std::uint32_t kErrorInvalidParameter = 87;
inline constexpr std::uint32_t kErrorInsufficientBuffer = 122;
inline constexpr std::uint32_t kErrorModNotFound = 126;
inline constexpr std::uint32_t kErrorProcNotFound = 127;
inline constexpr std::uint32_t kErrorTimeout = 1460;
inline constexpr std::uint32_t kErrorInvalidUserBuffer = 1784;

// One CreateFileA on a simulated object, as asked.
struct OpenRecord {
  std::string path;
  std::uint32_t access;
  std::uint32_t shareMode;
  std::uint32_t creation;
  std::uint32_t flags;
  bool opened;
  std::uint32_t error;  // the failure's error value; 0 when opened
};

// Windows compares object and library names without regard to case.
bool EqualNoCase(const char* a, const std::string& b);

// Whether an open asking `access` with `shareMode` is refused with a sharing
// violation by an open of the same object that holds `otherAccess` with
// `otherShareMode`: each must allow the other's access, as the system demands.
bool SharingConflict(std::uint32_t access, std::uint32_t shareMode, std::uint32_t otherAccess,
                     std::uint32_t otherShareMode);

// A simulated kind of device that is opened by name through CreateFileA.
// Object numbers are the area's own; errors are the system's error values.
class SimFileArea {
 public:
  virtual ~SimFileArea() = default;
  // Whether `name` names one of the area's objects.
  virtual bool Serves(const char* name) const = 0;
  // Opens it: an object number of 0 or more, or -1 with *error set.
  virtual std::int32_t OpenObject(const char* name, std::uint32_t access, std::uint32_t shareMode,
                                  std::uint32_t creation, std::uint32_t flagsAndAttributes,
                                  std::uint32_t* error) = 0;
  virtual bool ReadObject(std::int32_t object, void* buffer, std::uint32_t toRead,
                          std::uint32_t* read, std::uint32_t* error) = 0;
  virtual bool WriteObject(std::int32_t object, const void* buffer, std::uint32_t toWrite,
                           std::uint32_t* written, std::uint32_t* error) = 0;
  virtual void CloseObject(std::int32_t object) = 0;

  // Serial port control and device I/O control on an open object. An object
  // that is neither a port nor a driver device refuses them, as an ordinary
  // file does, with ERROR_INVALID_FUNCTION.
  virtual bool GetCommStateObject(std::int32_t object, platform::CommState* state,
                                  std::uint32_t* error);
  virtual bool SetCommStateObject(std::int32_t object, const platform::CommState* state,
                                  std::uint32_t* error);
  virtual bool ClearCommErrorObject(std::int32_t object, std::uint32_t* errors,
                                    platform::CommStatus* status, std::uint32_t* error);
  virtual bool ControlObject(std::int32_t object, std::uint32_t code, const void* in,
                             std::uint32_t inSize, void* out, std::uint32_t outSize,
                             std::uint32_t* returned, std::uint32_t* error);
};

// Applies a mode string in the system's syntax ("baud=9600 parity=N data=8
// stop=1": any of the four keys, separated by blanks) to state. false, state
// untouched, for a null argument, an unknown key or a value out of range.
bool ApplyCommMode(const char* mode, platform::CommState* state);

class SimPlatform : public platform::Platform {
 public:
  SimPlatform() = default;
  SimPlatform(const SimPlatform&) = delete;
  SimPlatform& operator=(const SimPlatform&) = delete;

  // The virtual clock, in milliseconds.
  std::uint32_t Now() const { return now_; }
  void Advance(std::uint32_t milliseconds) { now_ += milliseconds; }
  void SetNow(std::uint32_t milliseconds) { now_ = milliseconds; }

  // Every call made, in order, as "Name arg1 arg2 ...".
  const std::vector<std::string>& Calls() const { return calls_; }
  void ClearCalls() { calls_.clear(); }
  // The number of logged calls whose name is `name`.
  std::size_t CountCalls(const std::string& name) const;

  // Attaches a device area (it must outlive its use); names it serves open
  // through it.
  void Attach(SimFileArea* area) { areas_.push_back(area); }
  // Attaches the HID world: the HID library, the SetupAPI walk and the HID
  // devices (also attached as a file area). It replaces a world attached
  // before; null detaches it.
  void AttachHid(SimHidWorld* world);
  // Handles opened and not yet closed.
  std::size_t OpenHandleCount() const { return handles_.size(); }
  // Makes every following CloseHandle fail (the handle stays open) until
  // called again with false.
  void FailCloseHandle(bool fail) { failClose_ = fail; }
  // Makes every following BuildCommDCBA fail until called again with false.
  void FailBuildCommDCBA(bool fail) { failBuildCommDcb_ = fail; }

  platform::Handle CreateFileA(const char* name, std::uint32_t access, std::uint32_t shareMode,
                               std::uint32_t creation, std::uint32_t flagsAndAttributes) override;
  bool ReadFile(platform::Handle handle, void* buffer, std::uint32_t toRead,
                std::uint32_t* read) override;
  bool WriteFile(platform::Handle handle, const void* buffer, std::uint32_t toWrite,
                 std::uint32_t* written) override;
  bool CloseHandle(platform::Handle handle) override;
  std::uint32_t GetLastError() override { return lastError_; }

  bool GetCommState(platform::Handle handle, platform::CommState* state) override;
  bool BuildCommDCBA(const char* mode, platform::CommState* state) override;
  bool SetCommState(platform::Handle handle, const platform::CommState* state) override;
  bool ClearCommError(platform::Handle handle, std::uint32_t* errors,
                      platform::CommStatus* status) override;

  std::uint32_t GetTickCount() override;
  void Sleep(std::uint32_t milliseconds) override;

  bool DeviceIoControl(platform::Handle handle, std::uint32_t code, const void* in,
                       std::uint32_t inSize, void* out, std::uint32_t outSize,
                       std::uint32_t* returned) override;

  platform::Module LoadLibraryA(const char* name) override;
  platform::ProcAddress GetProcAddress(platform::Module module, const char* name) override;
  bool FreeLibrary(platform::Module module) override;

  void HidD_GetHidGuid(platform::ProcAddress entry, platform::Guid* guid) override;
  bool HidD_GetAttributes(platform::ProcAddress entry, platform::Handle device,
                          platform::HidAttributes* attributes) override;
  bool HidD_GetPreparsedData(platform::ProcAddress entry, platform::Handle device,
                             platform::PreparsedData* data) override;
  std::int32_t HidP_GetCaps(platform::ProcAddress entry, platform::PreparsedData data,
                            platform::HidCaps* caps) override;
  bool HidD_FreePreparsedData(platform::ProcAddress entry, platform::PreparsedData data) override;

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

 protected:
  void Log(std::string call) { calls_.push_back(std::move(call)); }
  bool Fail(std::uint32_t error) {
    lastError_ = error;
    return false;
  }

 private:
  std::uint32_t now_ = 0;
  std::uint32_t lastError_ = 0;
  std::vector<std::string> calls_;

  struct OpenEntry {
    platform::Handle handle;
    SimFileArea* area;
    std::int32_t object;
  };
  // The open object behind `handle`, or null.
  const OpenEntry* Lookup(platform::Handle handle) const;
  // The HID world's object number behind `handle`, or -1.
  std::int32_t HidObject(platform::Handle handle) const;

  std::vector<SimFileArea*> areas_;
  SimHidWorld* hid_ = nullptr;
  std::vector<OpenEntry> handles_;
  platform::Handle nextHandle_ = 0x100;
  bool failClose_ = false;
  bool failBuildCommDcb_ = false;
};

// Installs a backend for the life of the object and brings the previous choice
// (the native backend) back afterwards.
class ScopedPlatform {
 public:
  explicit ScopedPlatform(platform::Platform& backend) { platform::Install(&backend); }
  ~ScopedPlatform() { platform::Install(nullptr); }
  ScopedPlatform(const ScopedPlatform&) = delete;
  ScopedPlatform& operator=(const ScopedPlatform&) = delete;
};

}  // namespace zelvar::sim

#endif  // ZELVAR_PLATFORM_SIM_SIM_PLATFORM_H
