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
// is answered here, reading the mode string as the POSIX backend does
// (platform/comm_mode.h).
//
// Objects opened with CreateFileA belong to an attached SimFileArea; the
// platform hands out their handles (0x100, 0x104, ..., spaced like the system's),
// keeps count of the open ones and routes ReadFile, WriteFile and CloseHandle
// to the area that opened the object. The HID library and the SetupAPI walk
// are served by an attached SimHidWorld (sim_hid.h).
//
// Threads: the platform calls may come from any number of threads at once.
// Each holds one lock of the platform for its whole length, which makes the
// attached worlds (reached only through these calls) safe too; the last error
// is kept for each thread, as the system keeps it. Setting a world up, the
// faults and the inspection calls (Calls, OpenHandleCount, the worlds' own
// records) are for the test's thread while no other thread calls in.
#ifndef ZELVAR_PLATFORM_SIM_SIM_PLATFORM_H
#define ZELVAR_PLATFORM_SIM_SIM_PLATFORM_H

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "platform/lock.h"
#include "platform/platform.h"

namespace zelvar::sim {

class SimHidWorld;
class SimPcscService;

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

// The opens of one area's devices, numbered from 0 as the area's objects. An
// open is refused as the system refuses it: ERROR_FILE_NOT_FOUND for a name
// no device has, the device's own open failure when one is set,
// ERROR_ACCESS_DENIED for a creation other than OPEN_EXISTING (a device is
// opened, never created), ERROR_SHARING_VIOLATION when an open of the same
// device and the share modes keep each other out. Every attempt is recorded.
class SimDeviceOpens {
 public:
  static constexpr std::size_t kNoDevice = static_cast<std::size_t>(-1);

  // Opens device `device` (kNoDevice when no device has the name), whose set
  // open failure is `failOpen` (0 for none): the object number, or -1 with
  // *error set.
  std::int32_t Open(const char* name, std::size_t device, std::uint32_t failOpen,
                    std::uint32_t access, std::uint32_t shareMode, std::uint32_t creation,
                    std::uint32_t flagsAndAttributes, std::uint32_t* error);
  // Closes an open object: the device it named, or kNoDevice when it was not
  // open.
  std::size_t Close(std::int32_t object);
  // The device an open object names, or kNoDevice (never opened, or closed).
  std::size_t DeviceOf(std::int32_t object) const;
  // The access an open object was opened with; 0 for one that is not open.
  std::uint32_t AccessOf(std::int32_t object) const;
  const std::vector<OpenRecord>& Records() const { return records_; }

 private:
  struct Instance {
    std::size_t device;
    std::uint32_t access;
    std::uint32_t shareMode;
    bool open;
  };
  const Instance* Find(std::int32_t object) const;

  std::vector<Instance> instances_;
  std::vector<OpenRecord> records_;
};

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
  // A wait for input on an open object; one that is no port returns at once.
  virtual void WaitCommInputObject(std::int32_t object, std::uint32_t timeoutMs);
  virtual bool ControlObject(std::int32_t object, std::uint32_t code, const void* in,
                             std::uint32_t inSize, void* out, std::uint32_t outSize,
                             std::uint32_t* returned, std::uint32_t* error);
};

class SimPlatform : public platform::Platform {
 public:
  SimPlatform() = default;
  SimPlatform(const SimPlatform&) = delete;
  SimPlatform& operator=(const SimPlatform&) = delete;

  // The virtual clock, in milliseconds, shared by every thread.
  std::uint32_t Now() const { return now_; }
  void Advance(std::uint32_t milliseconds) { now_ += milliseconds; }
  void SetNow(std::uint32_t milliseconds) { now_ = milliseconds; }
  // How many times GetTickCount has read the clock (it is not in the call log).
  std::size_t TickReads() const { return tickReads_; }
  // GetTickCount reports the clock rounded down to a multiple of ms (1 unless
  // set), as a system whose tick count moves in coarse steps does.
  void SetTickStep(std::uint32_t ms) { tickStep_ = ms == 0 ? 1 : ms; }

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
  // Attaches the PC/SC service (sim_pcsc.h); null detaches it. Without one,
  // the PC/SC library cannot be loaded.
  void AttachPcsc(SimPcscService* service) { pcsc_ = service; }
  // Handles opened and not yet closed.
  std::size_t OpenHandleCount() const { return handles_.size(); }
  // The handle the next successful CreateFileA hands out (later ones follow it
  // 4 apart); 0 stands for a system whose handle would name no reader.
  void SetNextHandle(platform::Handle handle) { nextHandle_ = handle; }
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
  // The calling thread's last error on this platform object.
  std::uint32_t GetLastError() override;

  bool GetCommState(platform::Handle handle, platform::CommState* state) override;
  bool BuildCommDCBA(const char* mode, platform::CommState* state) override;
  bool SetCommState(platform::Handle handle, const platform::CommState* state) override;
  bool ClearCommError(platform::Handle handle, std::uint32_t* errors,
                      platform::CommStatus* status) override;
  void WaitCommInput(platform::Handle handle, std::uint32_t timeoutMs) override;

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

 protected:
  void Log(std::string call) { calls_.push_back(std::move(call)); }
  // Sets the calling thread's last error and answers false.
  bool Fail(std::uint32_t error);

 private:
  // Every platform call holds it for the whole call (the simulated devices
  // answer at once, so no call waits while holding it).
  platform::Lock lock_;
  std::atomic<std::uint32_t> now_{0};
  std::atomic<std::size_t> tickReads_{0};
  std::atomic<std::uint32_t> tickStep_{1};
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
  SimPcscService* pcsc_ = nullptr;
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
