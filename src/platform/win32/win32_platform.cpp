// The Win32 backend: every operation of the platform seam forwards to the ANSI
// Windows call of the same name. This folder is the only place of the library
// that includes Windows headers.
//
// Handles. A seam Handle is a signed 32-bit integer; a Windows HANDLE is a
// pointer. Windows keeps kernel handle values within 32 bits also in a 64-bit
// process (so that 32-bit and 64-bit processes can share them), which makes the
// conversion lossless: a HANDLE becomes a Handle by truncation to its low 32
// bits, and a Handle becomes a HANDLE again by sign extension. INVALID_HANDLE_VALUE
// (all bits set) and kInvalidHandle (-1) therefore map onto each other, and
// the null handle is 0, which names no reader.
//
// Modules, entry points, preparsed data and device information sets are kept as
// pointer-sized integers and converted back unchanged.
//
// The PC/SC library, winscard.dll, is loaded at run time too (win32_pcsc.h).
//
// The HID library's entry points are called through function-pointer types that
// carry the Windows API calling convention (__stdcall) explicitly, as the
// library is loaded at run time and its import declarations are not used.
//
// Records: the seam's CommState, CommStatus, DeviceInterfaceData and
// DeviceInterfaceDetail are laid out as DCB, COMSTAT, SP_DEVICE_INTERFACE_DATA
// and SP_DEVICE_INTERFACE_DETAIL_DATA_A (checked below at compile time); the
// HID records are copied member by member.
#include <windows.h>
// windows.h first: the SetupAPI and HID headers build on its types.
#include <hidsdi.h>
#include <setupapi.h>

#include <cstddef>
#include <cstdio>
#include <cstring>

#include "platform/platform.h"
#include "platform/win32/win32_pcsc.h"

namespace zelvar::platform {
namespace {

static_assert(sizeof(CommState) == sizeof(DCB), "CommState is laid out as DCB");
static_assert(offsetof(CommState, baudRate) == offsetof(DCB, BaudRate), "DCB.BaudRate");
static_assert(offsetof(CommState, reserved) == offsetof(DCB, wReserved), "DCB.wReserved");
static_assert(offsetof(CommState, byteSize) == offsetof(DCB, ByteSize), "DCB.ByteSize");
static_assert(offsetof(CommState, parity) == offsetof(DCB, Parity), "DCB.Parity");
static_assert(offsetof(CommState, stopBits) == offsetof(DCB, StopBits), "DCB.StopBits");
static_assert(offsetof(CommState, evtChar) == offsetof(DCB, EvtChar), "DCB.EvtChar");
static_assert(sizeof(CommStatus) == sizeof(COMSTAT), "CommStatus is laid out as COMSTAT");
static_assert(offsetof(CommStatus, inQueue) == offsetof(COMSTAT, cbInQue), "COMSTAT.cbInQue");
static_assert(offsetof(CommStatus, outQueue) == offsetof(COMSTAT, cbOutQue), "COMSTAT.cbOutQue");
static_assert(sizeof(Guid) == sizeof(GUID), "Guid is laid out as GUID");
static_assert(sizeof(DeviceInterfaceData) == sizeof(SP_DEVICE_INTERFACE_DATA),
              "DeviceInterfaceData is laid out as SP_DEVICE_INTERFACE_DATA");
static_assert(offsetof(DeviceInterfaceData, reserved) == offsetof(SP_DEVICE_INTERFACE_DATA, Reserved),
              "SP_DEVICE_INTERFACE_DATA.Reserved");
static_assert(kDeviceInterfaceDetailSize == sizeof(SP_DEVICE_INTERFACE_DETAIL_DATA_A),
              "the fixed part of SP_DEVICE_INTERFACE_DETAIL_DATA_A");
static_assert(kDeviceInterfaceDetailPathOffset ==
                  offsetof(SP_DEVICE_INTERFACE_DETAIL_DATA_A, DevicePath),
              "SP_DEVICE_INTERFACE_DETAIL_DATA_A.DevicePath");
static_assert(offsetof(DeviceInterfaceDetail, devicePath) == kDeviceInterfaceDetailPathOffset,
              "DeviceInterfaceDetail.devicePath");
static_assert(kGenericRead == GENERIC_READ && kGenericWrite == GENERIC_WRITE, "access rights");
static_assert(kFileShareRead == FILE_SHARE_READ && kFileShareWrite == FILE_SHARE_WRITE,
              "share modes");
static_assert(kOpenExisting == OPEN_EXISTING && kFileAttributeNormal == FILE_ATTRIBUTE_NORMAL,
              "creation and attributes");
static_assert(kDigcfPresent == DIGCF_PRESENT && kDigcfDeviceInterface == DIGCF_DEVICEINTERFACE,
              "SetupAPI flags");
static_assert(kErrorNoMoreItems == ERROR_NO_MORE_ITEMS, "ERROR_NO_MORE_ITEMS");
static_assert(kHidpStatusSuccess == HIDP_STATUS_SUCCESS, "HIDP_STATUS_SUCCESS");
static_assert(kHidpStatusInvalidPreparsedData ==
                  static_cast<std::int32_t>(HIDP_STATUS_INVALID_PREPARSED_DATA),
              "HIDP_STATUS_INVALID_PREPARSED_DATA");
static_assert(kNoParity == NOPARITY && kOneStopBit == ONESTOPBIT, "line settings");
static_assert(kCeRxOver == CE_RXOVER && kCeOverrun == CE_OVERRUN && kCeRxParity == CE_RXPARITY &&
                  kCeFrame == CE_FRAME && kCeBreak == CE_BREAK,
              "line errors");

// The HID library's entry points, with the Windows API calling convention.
using HidDGetHidGuidFn = void(__stdcall*)(GUID*);
using HidDGetAttributesFn = BOOLEAN(__stdcall*)(HANDLE, HIDD_ATTRIBUTES*);
using HidDGetPreparsedDataFn = BOOLEAN(__stdcall*)(HANDLE, PHIDP_PREPARSED_DATA*);
using HidPGetCapsFn = LONG(__stdcall*)(PHIDP_PREPARSED_DATA, HIDP_CAPS*);
using HidDFreePreparsedDataFn = BOOLEAN(__stdcall*)(PHIDP_PREPARSED_DATA);

HANDLE ToSystem(Handle handle) {
  // Sign extension: -1 becomes INVALID_HANDLE_VALUE in a 64-bit process too.
  return reinterpret_cast<HANDLE>(static_cast<INT_PTR>(handle));
}

Handle FromSystem(HANDLE handle) {
  // Truncation to the low 32 bits, which hold the whole value of a kernel handle.
  return static_cast<Handle>(reinterpret_cast<INT_PTR>(handle));
}

HDEVINFO ToDevInfo(DevInfoSet set) { return reinterpret_cast<HDEVINFO>(set); }

HMODULE ToModule(Module module) { return reinterpret_cast<HMODULE>(module); }

PHIDP_PREPARSED_DATA ToPreparsed(PreparsedData data) {
  return reinterpret_cast<PHIDP_PREPARSED_DATA>(data);
}

template <typename Fn>
Fn EntryPoint(ProcAddress entry) {
  return reinterpret_cast<Fn>(entry);
}

const GUID* ToSystem(const Guid* guid) { return reinterpret_cast<const GUID*>(guid); }

class Win32Platform final : public PcscPlatform<win32::WinscardApi> {
 public:
  Handle CreateFileA(const char* name, std::uint32_t access, std::uint32_t shareMode,
                     std::uint32_t creation, std::uint32_t flagsAndAttributes) override {
    return FromSystem(
        ::CreateFileA(name, access, shareMode, nullptr, creation, flagsAndAttributes, nullptr));
  }

  bool ReadFile(Handle handle, void* buffer, std::uint32_t toRead, std::uint32_t* read) override {
    // The count argument is always given: Windows requires it for synchronous I/O.
    DWORD done = 0;
    const BOOL ok = ::ReadFile(ToSystem(handle), buffer, toRead, &done, nullptr);
    if (read != nullptr) *read = done;
    return ok != FALSE;
  }

  bool WriteFile(Handle handle, const void* buffer, std::uint32_t toWrite,
                 std::uint32_t* written) override {
    DWORD done = 0;
    const BOOL ok = ::WriteFile(ToSystem(handle), buffer, toWrite, &done, nullptr);
    if (written != nullptr) *written = done;
    return ok != FALSE;
  }

  bool CloseHandle(Handle handle) override { return ::CloseHandle(ToSystem(handle)) != FALSE; }

  std::uint32_t GetLastError() override { return ::GetLastError(); }

  bool GetCommState(Handle handle, CommState* state) override {
    if (state == nullptr) return Refuse();
    DCB dcb;
    std::memcpy(&dcb, state, sizeof dcb);
    if (::GetCommState(ToSystem(handle), &dcb) == FALSE) return false;
    std::memcpy(state, &dcb, sizeof dcb);
    return true;
  }

  bool BuildCommDCBA(const char* mode, CommState* state) override {
    if (state == nullptr) return Refuse();
    DCB dcb;
    std::memcpy(&dcb, state, sizeof dcb);
    if (::BuildCommDCBA(mode, &dcb) == FALSE) return false;
    std::memcpy(state, &dcb, sizeof dcb);
    return true;
  }

  bool SetCommState(Handle handle, const CommState* state) override {
    if (state == nullptr) return Refuse();
    DCB dcb;
    std::memcpy(&dcb, state, sizeof dcb);
    return ::SetCommState(ToSystem(handle), &dcb) != FALSE;
  }

  bool ClearCommError(Handle handle, std::uint32_t* errors, CommStatus* status) override {
    DWORD mask = 0;
    COMSTAT stat;
    std::memset(&stat, 0, sizeof stat);
    const BOOL ok = ::ClearCommError(ToSystem(handle), &mask, &stat);
    if (errors != nullptr) *errors = mask;
    if (status != nullptr) std::memcpy(status, &stat, sizeof stat);
    return ok != FALSE;
  }

  // The serial exchange polls back to back here: ClearCommError is the only
  // look at the queue, as the reader's design names it (a port opened for
  // synchronous I/O has no wait on its input that a time limit can end).
  void WaitCommInput(Handle, std::uint32_t) override {}

  std::uint32_t GetTickCount() override { return ::GetTickCount(); }

  void Sleep(std::uint32_t milliseconds) override { ::Sleep(milliseconds); }

  bool DeviceIoControl(Handle handle, std::uint32_t code, const void* in, std::uint32_t inSize,
                       void* out, std::uint32_t outSize, std::uint32_t* returned) override {
    DWORD done = 0;
    // The system does not write the input buffer; its declaration merely lacks const.
    const BOOL ok = ::DeviceIoControl(ToSystem(handle), code, const_cast<void*>(in), inSize, out,
                                      outSize, &done, nullptr);
    if (returned != nullptr) *returned = done;
    return ok != FALSE;
  }

  Module LoadLibraryA(const char* name) override {
    return reinterpret_cast<Module>(::LoadLibraryA(name));
  }

  ProcAddress GetProcAddress(Module module, const char* name) override {
    return reinterpret_cast<ProcAddress>(::GetProcAddress(ToModule(module), name));
  }

  bool FreeLibrary(Module module) override { return ::FreeLibrary(ToModule(module)) != FALSE; }

  // A null entry point is refused rather than called.
  void HidD_GetHidGuid(ProcAddress entry, Guid* guid) override {
    if (entry == 0 || guid == nullptr) return;
    GUID value;
    std::memset(&value, 0, sizeof value);
    EntryPoint<HidDGetHidGuidFn>(entry)(&value);
    std::memcpy(guid, &value, sizeof value);
  }

  bool HidD_GetAttributes(ProcAddress entry, Handle device, HidAttributes* attributes) override {
    if (entry == 0 || attributes == nullptr) return Refuse();
    HIDD_ATTRIBUTES value;
    std::memset(&value, 0, sizeof value);
    value.Size = sizeof value;
    if (EntryPoint<HidDGetAttributesFn>(entry)(ToSystem(device), &value) == FALSE) return false;
    attributes->size = value.Size;
    attributes->vendorId = value.VendorID;
    attributes->productId = value.ProductID;
    attributes->versionNumber = value.VersionNumber;
    return true;
  }

  bool HidD_GetPreparsedData(ProcAddress entry, Handle device, PreparsedData* data) override {
    if (entry == 0 || data == nullptr) return Refuse();
    PHIDP_PREPARSED_DATA value = nullptr;
    if (EntryPoint<HidDGetPreparsedDataFn>(entry)(ToSystem(device), &value) == FALSE) return false;
    *data = reinterpret_cast<PreparsedData>(value);
    return true;
  }

  std::int32_t HidP_GetCaps(ProcAddress entry, PreparsedData data, HidCaps* caps) override {
    if (entry == 0 || caps == nullptr) return kHidpStatusInvalidPreparsedData;
    HIDP_CAPS value;
    std::memset(&value, 0, sizeof value);
    const LONG status = EntryPoint<HidPGetCapsFn>(entry)(ToPreparsed(data), &value);
    if (status == HIDP_STATUS_SUCCESS) {
      caps->usage = value.Usage;
      caps->usagePage = value.UsagePage;
      caps->inputReportByteLength = value.InputReportByteLength;
      caps->outputReportByteLength = value.OutputReportByteLength;
      caps->featureReportByteLength = value.FeatureReportByteLength;
    }
    return static_cast<std::int32_t>(status);
  }

  bool HidD_FreePreparsedData(ProcAddress entry, PreparsedData data) override {
    if (entry == 0) return Refuse();
    return EntryPoint<HidDFreePreparsedDataFn>(entry)(ToPreparsed(data)) != FALSE;
  }

  DevInfoSet SetupDiGetClassDevsA(const Guid* interfaceClass, std::uint32_t flags) override {
    const HDEVINFO set = ::SetupDiGetClassDevsA(ToSystem(interfaceClass), nullptr, nullptr, flags);
    return reinterpret_cast<DevInfoSet>(set);
  }

  bool SetupDiEnumDeviceInterfaces(DevInfoSet set, const Guid* interfaceClass, std::uint32_t index,
                                   DeviceInterfaceData* data) override {
    return ::SetupDiEnumDeviceInterfaces(ToDevInfo(set), nullptr, ToSystem(interfaceClass), index,
                                         reinterpret_cast<SP_DEVICE_INTERFACE_DATA*>(data)) !=
           FALSE;
  }

  bool SetupDiGetDeviceInterfaceDetailA(DevInfoSet set, DeviceInterfaceData* data,
                                        DeviceInterfaceDetail* detail, std::uint32_t detailSize,
                                        std::uint32_t* requiredSize) override {
    DWORD required = 0;
    const BOOL ok = ::SetupDiGetDeviceInterfaceDetailA(
        ToDevInfo(set), reinterpret_cast<SP_DEVICE_INTERFACE_DATA*>(data),
        reinterpret_cast<SP_DEVICE_INTERFACE_DETAIL_DATA_A*>(detail), detailSize, &required,
        nullptr);
    if (requiredSize != nullptr) *requiredSize = required;
    return ok != FALSE;
  }

  bool SetupDiDestroyDeviceInfoList(DevInfoSet set) override {
    return ::SetupDiDestroyDeviceInfoList(ToDevInfo(set)) != FALSE;
  }

  File* FileOpenForReading(const char* name) override {
    if (name == nullptr) return nullptr;
    return reinterpret_cast<File*>(std::fopen(name, "rb"));
  }

  // A null stream is refused, as a failed open leaves one.
  bool FileSeek(File* file, long offset, SeekOrigin origin) override {
    if (file == nullptr) return false;
    const int whence = origin == SeekOrigin::kBegin ? SEEK_SET
                       : origin == SeekOrigin::kEnd ? SEEK_END
                                                    : SEEK_CUR;
    return std::fseek(Stream(file), offset, whence) == 0;
  }

  long FileTell(File* file) override { return file != nullptr ? std::ftell(Stream(file)) : -1L; }

  std::size_t FileRead(File* file, void* buffer, std::size_t size) override {
    if (file == nullptr || buffer == nullptr) return 0;
    return std::fread(buffer, 1, size, Stream(file));
  }

  void FileClose(File* file) override {
    if (file != nullptr) std::fclose(Stream(file));
  }

  // Reads only the file's attributes, so no access right is asked of it.
  bool FileExists(const char* name) override {
    return name != nullptr && ::GetFileAttributesA(name) != INVALID_FILE_ATTRIBUTES;
  }

 private:
  static std::FILE* Stream(File* file) { return reinterpret_cast<std::FILE*>(file); }

  // A call the seam refuses before reaching the system (a missing record).
  static bool Refuse() {
    ::SetLastError(ERROR_INVALID_PARAMETER);
    return false;
  }
};

// A namespace-scope object, not a function-local static: it holds no state,
// is built before any export can run (constant initialization) and needs no
// guard, which the DLL's calls from several threads could otherwise race on
// (the DLL is built without thread-safe statics).
Win32Platform g_native;

}  // namespace

Platform& Native() { return g_native; }

}  // namespace zelvar::platform
