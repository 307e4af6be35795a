// The platform seam: the one narrow interface through which every system call
// of the readers passes. Nothing above this layer includes a system header or
// tests which operating system it runs on; the backends in posix/, win32/ and
// sim/ are the only code that does.
//
// The operations carry the names of the Windows calls the readers make and the
// same arguments, in the library's own small types. One process-wide backend is
// active at a time: the build's real backend by default, another one where a
// test installs it.
#ifndef ZELVAR_PLATFORM_PLATFORM_H
#define ZELVAR_PLATFORM_PLATFORM_H

#include <cstddef>
#include <cstdint>

namespace zelvar::platform {

// A system handle (device, port or driver object). Windows handle values fit
// in 32 bits, also in a 64-bit process, which is why a ReaderHandle can carry
// one. kInvalidHandle is the failure value of CreateFileA.
using Handle = std::int32_t;
inline constexpr Handle kInvalidHandle = -1;

// A library loaded at run time; 0 is none.
using Module = std::uintptr_t;
// An entry point found in such a library; 0 is not found.
using ProcAddress = std::uintptr_t;
// The HID library's preparsed data of an open device; 0 is none.
using PreparsedData = std::uintptr_t;
// A SetupAPI device information set; kInvalidDevInfoSet is the failure value.
using DevInfoSet = std::intptr_t;
inline constexpr DevInfoSet kInvalidDevInfoSet = -1;

// An open buffered file; the backend owns what it points to.
struct File;

// ---- Constants of the calls, with the system's values ----------------------

inline constexpr std::uint32_t kGenericRead = 0x80000000u;
inline constexpr std::uint32_t kGenericWrite = 0x40000000u;
inline constexpr std::uint32_t kFileShareRead = 0x1u;
inline constexpr std::uint32_t kFileShareWrite = 0x2u;
inline constexpr std::uint32_t kOpenExisting = 3u;
inline constexpr std::uint32_t kFileAttributeNormal = 0x80u;

inline constexpr std::uint32_t kDigcfPresent = 0x2u;
inline constexpr std::uint32_t kDigcfDeviceInterface = 0x10u;

inline constexpr std::uint32_t kErrorNoMoreItems = 259u;

inline constexpr std::int32_t kHidpStatusSuccess = 0x00110000;
// The HID library's answer to capabilities asked of unusable preparsed data.
inline constexpr std::int32_t kHidpStatusInvalidPreparsedData =
    static_cast<std::int32_t>(0xC0110001u);

// ---- Records ----------------------------------------------------------------

// A 16-byte interface class identifier, laid out as the system's GUID.
struct Guid {
  std::uint32_t data1;
  std::uint16_t data2;
  std::uint16_t data3;
  std::uint8_t data4[8];
};
static_assert(sizeof(Guid) == 16, "a GUID is 16 bytes");

// The line settings of a serial port, member for member the system's DCB, so a
// backend can hand it back to the system unchanged.
struct CommState {
  std::uint32_t length;    // size of the system record
  std::uint32_t baudRate;  // bits per second
  std::uint32_t flags;     // the system's packed flag bits (binary mode, parity check, flow control ...)
  std::uint16_t reserved;
  std::uint16_t xonLimit;
  std::uint16_t xoffLimit;
  std::uint8_t byteSize;   // data bits, 4 to 8
  std::uint8_t parity;     // 0 none, 1 odd, 2 even, 3 mark, 4 space
  std::uint8_t stopBits;   // 0 one, 1 one and a half, 2 two
  char xonChar;
  char xoffChar;
  char errorChar;
  char eofChar;
  char evtChar;
  std::uint16_t reserved1;
};

inline constexpr std::uint8_t kNoParity = 0;
inline constexpr std::uint8_t kOneStopBit = 0;

// What ClearCommError reports beside the error mask.
struct CommStatus {
  std::uint32_t flags;     // the system's hold and EOF bits
  std::uint32_t inQueue;   // bytes received and not yet read
  std::uint32_t outQueue;  // bytes written and not yet sent
};

// Line errors of the ClearCommError mask.
inline constexpr std::uint32_t kCeRxOver = 0x1u;
inline constexpr std::uint32_t kCeOverrun = 0x2u;
inline constexpr std::uint32_t kCeRxParity = 0x4u;
inline constexpr std::uint32_t kCeFrame = 0x8u;
inline constexpr std::uint32_t kCeBreak = 0x10u;

// The capabilities of an open HID device. Both report lengths count the report
// ID byte that leads every report.
struct HidCaps {
  std::uint16_t usage;
  std::uint16_t usagePage;
  std::uint16_t inputReportByteLength;
  std::uint16_t outputReportByteLength;
  std::uint16_t featureReportByteLength;
};

// The identity of an open HID device.
struct HidAttributes {
  std::uint32_t size;
  std::uint16_t vendorId;
  std::uint16_t productId;
  std::uint16_t versionNumber;
};

// One interface of a device information set, laid out as the system's
// SP_DEVICE_INTERFACE_DATA (28 bytes in a 32-bit process).
struct DeviceInterfaceData {
  std::uint32_t size;  // set by the caller to sizeof(DeviceInterfaceData)
  Guid interfaceClass;
  std::uint32_t flags;
  std::uintptr_t reserved;
};

// The detail block of one interface, laid out as the system's
// SP_DEVICE_INTERFACE_DETAIL_DATA_A: a 4-byte size followed by the
// NUL-terminated device path. The caller allocates as many bytes as the size
// query reported and sets `size` to kDeviceInterfaceDetailSize, the size of the
// record's fixed part.
struct DeviceInterfaceDetail {
  std::uint32_t size;
  char devicePath[1];
};
inline constexpr std::uint32_t kDeviceInterfaceDetailSize = sizeof(void*) == 4 ? 5u : 8u;
inline constexpr std::size_t kDeviceInterfaceDetailPathOffset = 4;

enum class SeekOrigin { kBegin, kCurrent, kEnd };

// ---- PC/SC ------------------------------------------------------------------
//
// The system's PC/SC library ("winscard.dll" on Windows, "libpcsclite.so.1"
// elsewhere), loaded at run time by PcscLoadLibrary with all its entry points;
// 0 is none. Contexts and card connections are the library's own values
// (SCARDCONTEXT, SCARDHANDLE: 4 or 8 bytes as the platform has them), carried
// unchanged in pointer-sized integers. Results are the library's 32-bit codes;
// the constants below are the values both platforms share (each backend
// checks its own), and every count is a 32-bit integer here whatever width
// the platform's DWORD has.
using PcscLibrary = std::uintptr_t;
using ScardContext = std::uintptr_t;
using ScardHandle = std::uintptr_t;
using PcscResult = std::uint32_t;

inline constexpr PcscResult kScardSuccess = 0;
inline constexpr PcscResult kScardFInternalError = 0x80100001u;
inline constexpr PcscResult kScardEInvalidHandle = 0x80100003u;
inline constexpr PcscResult kScardEInsufficientBuffer = 0x80100008u;
inline constexpr PcscResult kScardEUnknownReader = 0x80100009u;
inline constexpr PcscResult kScardETimeout = 0x8010000Au;
inline constexpr PcscResult kScardESharingViolation = 0x8010000Bu;
inline constexpr PcscResult kScardENoSmartcard = 0x8010000Cu;
inline constexpr PcscResult kScardEProtoMismatch = 0x8010000Fu;
inline constexpr PcscResult kScardFCommError = 0x80100013u;
inline constexpr PcscResult kScardEReaderUnavailable = 0x80100017u;
inline constexpr PcscResult kScardENoService = 0x8010001Du;
inline constexpr PcscResult kScardEServiceStopped = 0x8010001Eu;
inline constexpr PcscResult kScardENoReadersAvailable = 0x8010002Eu;
inline constexpr PcscResult kScardWRemovedCard = 0x80100069u;

inline constexpr std::uint32_t kScardScopeUser = 0;
inline constexpr std::uint32_t kScardShareExclusive = 1;
inline constexpr std::uint32_t kScardShareShared = 2;
inline constexpr std::uint32_t kScardProtocolT0 = 1;
inline constexpr std::uint32_t kScardProtocolT1 = 2;
inline constexpr std::uint32_t kScardLeaveCard = 0;
inline constexpr std::uint32_t kScardResetCard = 1;
// Reader states of SCardGetStatusChange.
inline constexpr std::uint32_t kScardStateUnaware = 0x0;
inline constexpr std::uint32_t kScardStateIgnore = 0x1;
inline constexpr std::uint32_t kScardStateChanged = 0x2;
inline constexpr std::uint32_t kScardStateUnknown = 0x4;
inline constexpr std::uint32_t kScardStateUnavailable = 0x8;
inline constexpr std::uint32_t kScardStateEmpty = 0x10;
inline constexpr std::uint32_t kScardStatePresent = 0x20;
inline constexpr std::uint32_t kScardStateExclusive = 0x80;
inline constexpr std::uint32_t kScardStateInUse = 0x100;
inline constexpr std::uint32_t kScardStateMute = 0x200;
// The longest answer to reset either platform's library hands out.
inline constexpr std::uint32_t kScardMaxAtrLength = 36;

// ---- The interface ------------------------------------------------------------

class Platform {
 public:
  virtual ~Platform() = default;

  // File handles: HID devices, serial ports and the token driver. Synchronous
  // I/O only. ReadFile and WriteFile report the byte count through their last
  // argument and answer false on failure.
  virtual Handle CreateFileA(const char* name, std::uint32_t access, std::uint32_t shareMode,
                             std::uint32_t creation, std::uint32_t flagsAndAttributes) = 0;
  virtual bool ReadFile(Handle handle, void* buffer, std::uint32_t toRead, std::uint32_t* read) = 0;
  virtual bool WriteFile(Handle handle, const void* buffer, std::uint32_t toWrite,
                         std::uint32_t* written) = 0;
  virtual bool CloseHandle(Handle handle) = 0;
  // The calling thread's last error, as the last failing call left it.
  virtual std::uint32_t GetLastError() = 0;

  // Serial port control.
  virtual bool GetCommState(Handle handle, CommState* state) = 0;
  virtual bool BuildCommDCBA(const char* mode, CommState* state) = 0;
  virtual bool SetCommState(Handle handle, const CommState* state) = 0;
  virtual bool ClearCommError(Handle handle, std::uint32_t* errors, CommStatus* status) = 0;
  // Waits until bytes are in the port's input queue or the line reports
  // something (an error, a hang-up), at most timeoutMs, and returns at once
  // when bytes are already there. It tells nothing itself: the caller polls
  // again with ClearCommError, which reports what came. A backend that does
  // not wait returns at once (the Windows one: its caller then polls back to
  // back); a port that cannot be waited on makes that next poll fail.
  virtual void WaitCommInput(Handle handle, std::uint32_t timeoutMs) = 0;

  // Time: a millisecond tick count that wraps at 2^32, and a plain sleep of the
  // calling thread.
  virtual std::uint32_t GetTickCount() = 0;
  virtual void Sleep(std::uint32_t milliseconds) = 0;

  // Device I/O control, buffered, synchronous.
  virtual bool DeviceIoControl(Handle handle, std::uint32_t code, const void* in,
                               std::uint32_t inSize, void* out, std::uint32_t outSize,
                               std::uint32_t* returned) = 0;

  // Run-time loading of a library and its entry points.
  virtual Module LoadLibraryA(const char* name) = 0;
  virtual ProcAddress GetProcAddress(Module module, const char* name) = 0;
  virtual bool FreeLibrary(Module module) = 0;

  // The HID library's entry points, each called through the address that
  // GetProcAddress found for it (the backend knows their calling convention).
  virtual void HidD_GetHidGuid(ProcAddress entry, Guid* guid) = 0;
  virtual bool HidD_GetAttributes(ProcAddress entry, Handle device, HidAttributes* attributes) = 0;
  virtual bool HidD_GetPreparsedData(ProcAddress entry, Handle device, PreparsedData* data) = 0;
  virtual std::int32_t HidP_GetCaps(ProcAddress entry, PreparsedData data, HidCaps* caps) = 0;
  virtual bool HidD_FreePreparsedData(ProcAddress entry, PreparsedData data) = 0;
  // The length, with its ID byte, of input report `reportId` of an open HID
  // device, where the system tells the reports of one collection apart by
  // their lengths; 0 where it does not. Windows does not: ReadFile hands
  // every input report at the collection's input report length.
  virtual std::uint16_t HidInputReportLength(Handle device, std::uint8_t reportId) {
    static_cast<void>(device);
    static_cast<void>(reportId);
    return 0;
  }

  // The SetupAPI walk over the present device interfaces of a class (no
  // enumerator, no parent window, no device information record).
  virtual DevInfoSet SetupDiGetClassDevsA(const Guid* interfaceClass, std::uint32_t flags) = 0;
  virtual bool SetupDiEnumDeviceInterfaces(DevInfoSet set, const Guid* interfaceClass,
                                           std::uint32_t index, DeviceInterfaceData* data) = 0;
  // With a null detail and size 0 it only reports the required size (and
  // answers false, as the system does).
  virtual bool SetupDiGetDeviceInterfaceDetailA(DevInfoSet set, DeviceInterfaceData* data,
                                                DeviceInterfaceDetail* detail,
                                                std::uint32_t detailSize,
                                                std::uint32_t* requiredSize) = 0;
  virtual bool SetupDiDestroyDeviceInfoList(DevInfoSet set) = 0;

  // Buffered files, opened for binary reading only, and an existence test that
  // asks no access right of the file.
  virtual File* FileOpenForReading(const char* name) = 0;
  virtual bool FileSeek(File* file, long offset, SeekOrigin origin) = 0;
  virtual long FileTell(File* file) = 0;  // -1 on failure
  virtual std::size_t FileRead(File* file, void* buffer, std::size_t size) = 0;
  virtual void FileClose(File* file) = 0;
  virtual bool FileExists(const char* name) = 0;

  // The PC/SC library: loads it and finds every entry point it needs (0 when
  // the library or one of them is missing; nothing stays loaded then), and
  // releases it again. The calls below take the loaded library first and
  // otherwise carry the arguments of the PC/SC calls of the same name; the
  // backend supplies the platform's own types, sizes, calling convention and
  // ANSI entry points.
  virtual PcscLibrary PcscLoadLibrary() = 0;
  virtual bool PcscFreeLibrary(PcscLibrary library) = 0;
  virtual PcscResult SCardEstablishContext(PcscLibrary library, std::uint32_t scope,
                                           ScardContext* context) = 0;
  virtual PcscResult SCardReleaseContext(PcscLibrary library, ScardContext context) = 0;
  // The reader names as a multi-string (each name NUL-terminated, an empty
  // name last) of *length bytes at most; with a null buffer only the size
  // needed is written to *length.
  virtual PcscResult SCardListReaders(PcscLibrary library, ScardContext context, char* readers,
                                      std::uint32_t* length) = 0;
  // The state of one reader, against the state the caller knows (currentState),
  // waiting at most timeoutMs for a change: *eventState as the library writes it.
  virtual PcscResult SCardGetStatusChange(PcscLibrary library, ScardContext context,
                                          std::uint32_t timeoutMs, const char* reader,
                                          std::uint32_t currentState,
                                          std::uint32_t* eventState) = 0;
  virtual PcscResult SCardConnect(PcscLibrary library, ScardContext context, const char* reader,
                                  std::uint32_t shareMode, std::uint32_t preferredProtocols,
                                  ScardHandle* card, std::uint32_t* activeProtocol) = 0;
  virtual PcscResult SCardReconnect(PcscLibrary library, ScardHandle card, std::uint32_t shareMode,
                                    std::uint32_t preferredProtocols, std::uint32_t initialization,
                                    std::uint32_t* activeProtocol) = 0;
  virtual PcscResult SCardDisconnect(PcscLibrary library, ScardHandle card,
                                     std::uint32_t disposition) = 0;
  // The card's answer to reset, *atrLength bytes of capacity on entry, the
  // count on return (the reader name, state and protocol are not asked for).
  virtual PcscResult SCardStatus(PcscLibrary library, ScardHandle card, std::uint8_t* atr,
                                 std::uint32_t* atrLength) = 0;
  // One command under `protocol` (T=0 or T=1, the connection's active one);
  // *receiveLength is the capacity of receive on entry and the answer's
  // length (data, SW1 SW2) on return.
  virtual PcscResult SCardTransmit(PcscLibrary library, ScardHandle card, std::uint32_t protocol,
                                   const std::uint8_t* send, std::uint32_t sendLength,
                                   std::uint8_t* receive, std::uint32_t* receiveLength) = 0;
};

// The backend every reader calls: the installed one, else the native one.
Platform& Active();

// Makes `backend` the active backend (it must outlive its use); null brings the
// native backend back.
void Install(Platform* backend);

// The build's real backend: Win32 in Windows builds, POSIX elsewhere.
Platform& Native();

}  // namespace zelvar::platform

#endif  // ZELVAR_PLATFORM_PLATFORM_H
