// The Windows PC/SC library, "winscard.dll", loaded with LoadLibraryA when a
// PC/SC reader is used and freed again with it (the loader counts the
// references), so the DLL imports nothing of it and works where it is absent;
// the calls themselves are platform/pcsc_client.h's. Its entry points are the
// ANSI ones, called through function-pointer types that carry __stdcall
// explicitly (its import declarations are not used), with the Windows types:
// DWORD 4 bytes, SCARDCONTEXT and SCARDHANDLE pointer-sized. The seam's
// constants are checked against the system's here.
#ifndef ZELVAR_PLATFORM_WIN32_WIN32_PCSC_H
#define ZELVAR_PLATFORM_WIN32_WIN32_PCSC_H

#include <windows.h>
// windows.h first: the PC/SC header builds on its types.
#include <winscard.h>

#include "platform/pcsc_client.h"

namespace zelvar::platform::win32 {

// The system defines its results as HRESULT (long) values.
constexpr PcscResult Code(long value) { return static_cast<PcscResult>(value); }

static_assert(kScardSuccess == Code(SCARD_S_SUCCESS) && kScardENoService == Code(SCARD_E_NO_SERVICE) &&
                  kScardEInsufficientBuffer == Code(SCARD_E_INSUFFICIENT_BUFFER) &&
                  kScardENoReadersAvailable == Code(SCARD_E_NO_READERS_AVAILABLE) &&
                  kScardEUnknownReader == Code(SCARD_E_UNKNOWN_READER) &&
                  kScardETimeout == Code(SCARD_E_TIMEOUT) &&
                  kScardESharingViolation == Code(SCARD_E_SHARING_VIOLATION) &&
                  kScardENoSmartcard == Code(SCARD_E_NO_SMARTCARD) &&
                  kScardEInvalidHandle == Code(SCARD_E_INVALID_HANDLE) &&
                  kScardEServiceStopped == Code(SCARD_E_SERVICE_STOPPED) &&
                  kScardEReaderUnavailable == Code(SCARD_E_READER_UNAVAILABLE) &&
                  kScardWRemovedCard == Code(SCARD_W_REMOVED_CARD) &&
                  kScardEProtoMismatch == Code(SCARD_E_PROTO_MISMATCH) &&
                  kScardFCommError == Code(SCARD_F_COMM_ERROR) &&
                  kScardFInternalError == Code(SCARD_F_INTERNAL_ERROR),
              "PC/SC result codes");
static_assert(kScardScopeUser == SCARD_SCOPE_USER && kScardShareExclusive == SCARD_SHARE_EXCLUSIVE &&
                  kScardShareShared == SCARD_SHARE_SHARED &&
                  kScardProtocolT0 == SCARD_PROTOCOL_T0 && kScardProtocolT1 == SCARD_PROTOCOL_T1 &&
                  kScardLeaveCard == SCARD_LEAVE_CARD && kScardResetCard == SCARD_RESET_CARD,
              "PC/SC modes");
static_assert(kScardStateUnaware == SCARD_STATE_UNAWARE && kScardStateIgnore == SCARD_STATE_IGNORE &&
                  kScardStateChanged == SCARD_STATE_CHANGED &&
                  kScardStateUnknown == SCARD_STATE_UNKNOWN &&
                  kScardStateUnavailable == SCARD_STATE_UNAVAILABLE &&
                  kScardStateEmpty == SCARD_STATE_EMPTY && kScardStatePresent == SCARD_STATE_PRESENT &&
                  kScardStateExclusive == SCARD_STATE_EXCLUSIVE &&
                  kScardStateInUse == SCARD_STATE_INUSE && kScardStateMute == SCARD_STATE_MUTE,
              "PC/SC reader states");
static_assert(sizeof(SCARDCONTEXT) <= sizeof(ScardContext) && sizeof(SCARDHANDLE) <= sizeof(ScardHandle),
              "contexts and card handles fit the seam's integers");
static_assert(sizeof(static_cast<SCARD_READERSTATEA*>(nullptr)->rgbAtr) == kScardMaxAtrLength,
              "the longest answer to reset");

inline constexpr char kPcscLibraryName[] = "winscard.dll";

struct WinscardApi {
  using Dword = DWORD;
  using Long = LONG;
  using Context = SCARDCONTEXT;
  using Card = SCARDHANDLE;
  using ReaderState = SCARD_READERSTATEA;
  using IoRequest = SCARD_IO_REQUEST;

  using EstablishContextFn = LONG(__stdcall*)(DWORD, LPCVOID, LPCVOID, LPSCARDCONTEXT);
  using ReleaseContextFn = LONG(__stdcall*)(SCARDCONTEXT);
  using ListReadersFn = LONG(__stdcall*)(SCARDCONTEXT, LPCSTR, LPSTR, LPDWORD);
  using GetStatusChangeFn = LONG(__stdcall*)(SCARDCONTEXT, DWORD, LPSCARD_READERSTATEA, DWORD);
  using ConnectFn = LONG(__stdcall*)(SCARDCONTEXT, LPCSTR, DWORD, DWORD, LPSCARDHANDLE, LPDWORD);
  using ReconnectFn = LONG(__stdcall*)(SCARDHANDLE, DWORD, DWORD, DWORD, LPDWORD);
  using DisconnectFn = LONG(__stdcall*)(SCARDHANDLE, DWORD);
  using StatusFn = LONG(__stdcall*)(SCARDHANDLE, LPSTR, LPDWORD, LPDWORD, LPDWORD, LPBYTE, LPDWORD);
  using TransmitFn = LONG(__stdcall*)(SCARDHANDLE, LPCSCARD_IO_REQUEST, LPCBYTE, DWORD,
                                      LPSCARD_IO_REQUEST, LPBYTE, LPDWORD);
  static constexpr const char* kNames[] = {
      "SCardEstablishContext", "SCardReleaseContext", "SCardListReadersA",
      "SCardGetStatusChangeA", "SCardConnectA",       "SCardReconnect",
      "SCardDisconnect",       "SCardStatusA",        "SCardTransmit"};

  using Module = HMODULE;
  static Module Load() { return ::LoadLibraryA(kPcscLibraryName); }
  static void* Find(Module module, const char* name) {
    return reinterpret_cast<void*>(::GetProcAddress(module, name));
  }
  static bool Free(Module module) { return ::FreeLibrary(module) != FALSE; }
};

}  // namespace zelvar::platform::win32

#endif  // ZELVAR_PLATFORM_WIN32_WIN32_PCSC_H
