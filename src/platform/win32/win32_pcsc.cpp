// winscard.dll behind the platform seam: loaded by each PcscLoad and freed by
// each PcscFree (the loader counts the references), its entry points found
// with GetProcAddress and called through function-pointer types that carry
// __stdcall explicitly, as its import declarations are not used. Every count
// the library reports is checked against the capacity given before a byte of
// it is used. The seam's constants are checked against the system's here.
#include <windows.h>
// windows.h first: the PC/SC header builds on its types.
#include <winscard.h>

#include <cstring>
#include <new>

#include "platform/win32/win32_pcsc.h"

namespace zelvar::platform::win32 {
namespace {

// The system defines its results as HRESULT (long) values.
constexpr PcscResult Code(long value) { return static_cast<PcscResult>(value); }

// Callers compare results with the seam's own constants, so a value that differed from the
// system's would send an error down the wrong branch; these checks stop the build instead.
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
// These values go to the library unconverted, as the share mode, protocol and disposition
// arguments below, so they have to be the same numbers.
static_assert(kScardScopeUser == SCARD_SCOPE_USER && kScardShareExclusive == SCARD_SHARE_EXCLUSIVE &&
                  kScardShareShared == SCARD_SHARE_SHARED &&
                  kScardProtocolT0 == SCARD_PROTOCOL_T0 && kScardProtocolT1 == SCARD_PROTOCOL_T1 &&
                  kScardLeaveCard == SCARD_LEAVE_CARD && kScardResetCard == SCARD_RESET_CARD,
              "PC/SC modes");
// PcscGetStatusChange passes state bits through in both directions without translating them, which
// works only while the bits agree.
static_assert(kScardStateUnaware == SCARD_STATE_UNAWARE && kScardStateIgnore == SCARD_STATE_IGNORE &&
                  kScardStateChanged == SCARD_STATE_CHANGED &&
                  kScardStateUnknown == SCARD_STATE_UNKNOWN &&
                  kScardStateUnavailable == SCARD_STATE_UNAVAILABLE &&
                  kScardStateEmpty == SCARD_STATE_EMPTY && kScardStatePresent == SCARD_STATE_PRESENT &&
                  kScardStateExclusive == SCARD_STATE_EXCLUSIVE && kScardStateMute == SCARD_STATE_MUTE,
              "PC/SC reader states");
// Handles are widened to the seam's integers on the way out and narrowed again by ToContext and
// ToCard. The round trip keeps the value only if the seam's type is at least as wide.
static_assert(sizeof(SCARDCONTEXT) <= sizeof(ScardContext) && sizeof(SCARDHANDLE) <= sizeof(ScardHandle),
              "contexts and card handles fit the seam's integers");
// PcscStatus sizes its local buffer with kScardMaxAtrLength, so the constant has to follow the
// system's structure.
static_assert(sizeof(static_cast<SCARD_READERSTATEA*>(nullptr)->rgbAtr) == kScardMaxAtrLength,
              "the longest answer to reset");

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

// What a PcscLibrary value points to: one reference on the module and the entry points found in
// it. PcscLoad hands one out only when all of the pointers are set, so the wrappers call through
// them without testing each.
struct Library {
  HMODULE module;
  EstablishContextFn establishContext;
  ReleaseContextFn releaseContext;
  ListReadersFn listReaders;
  GetStatusChangeFn getStatusChange;
  ConnectFn connect;
  ReconnectFn reconnect;
  DisconnectFn disconnect;
  StatusFn status;
  TransmitFn transmit;
};

// A library value of 0, which PcscLoad returns on failure, becomes a null pointer, and the
// wrappers test for that. Any other value is taken as a live Library, so one already given to
// PcscFree must not be passed again.
Library* From(PcscLibrary library) { return reinterpret_cast<Library*>(library); }

// The function type comes from the field passed as entry, so nothing checks that name and field
// belong together: pairing a name with the wrong field compiles if the call site still fits. A
// missing export leaves the field null and returns false.
template <typename Fn>
bool Find(HMODULE module, const char* name, Fn* entry) {
  const FARPROC address = ::GetProcAddress(module, name);
  // An entry point is called only through the type it was declared with.
  *entry = reinterpret_cast<Fn>(reinterpret_cast<void*>(address));
  return address != nullptr;
}

// Gives the library's signed LONG the same representation as the kScard constants, so the two can
// be compared directly.
PcscResult Result(LONG r) { return static_cast<PcscResult>(r); }

SCARDCONTEXT ToContext(ScardContext context) { return static_cast<SCARDCONTEXT>(context); }
SCARDHANDLE ToCard(ScardHandle card) { return static_cast<SCARDHANDLE>(card); }

}  // namespace

// Either returns a complete library or returns 0 with nothing left held. Each successful call
// needs its own PcscFree, as each has its own Library and its own module reference.
PcscLibrary PcscLoad() {
  const HMODULE module = ::LoadLibraryA(kPcscLibraryName);
  if (module == nullptr) return 0;
  // The nothrow form turns lack of memory into a null pointer, so the module reference can be
  // given back below; an exception would leave this function with the module still loaded.
  auto* library = new (std::nothrow) Library{};
  if (library == nullptr) {
    ::FreeLibrary(module);
    return 0;
  }
  library->module = module;
  // The chain stops at the first name not found, leaving the later fields null. The names ending
  // in A are the ANSI forms, which match the char strings that the seam uses.
  const bool complete = Find(module, "SCardEstablishContext", &library->establishContext) &&
                        Find(module, "SCardReleaseContext", &library->releaseContext) &&
                        Find(module, "SCardListReadersA", &library->listReaders) &&
                        Find(module, "SCardGetStatusChangeA", &library->getStatusChange) &&
                        Find(module, "SCardConnectA", &library->connect) &&
                        Find(module, "SCardReconnect", &library->reconnect) &&
                        Find(module, "SCardDisconnect", &library->disconnect) &&
                        Find(module, "SCardStatusA", &library->status) &&
                        Find(module, "SCardTransmit", &library->transmit);
  // A library lacking even one entry point is given up whole, so no later call can meet a null
  // pointer.
  if (!complete) {
    ::FreeLibrary(module);
    delete library;
    return 0;
  }
  return reinterpret_cast<PcscLibrary>(library);
}

// The module is freed first because its handle is stored in the Library. The Library is deleted
// even when FreeLibrary fails, so the value is dead after either result and must not be freed
// twice. Contexts and cards should be released before this, while their entry points can still be
// called.
bool PcscFree(PcscLibrary library) {
  Library* lib = From(library);
  if (lib == nullptr) return false;
  const bool freed = ::FreeLibrary(lib->module) != FALSE;
  delete lib;
  return freed;
}

// The new context goes through a local variable, so the caller's is untouched unless the call
// succeeds. The two null arguments are reserved by the PC/SC interface.
PcscResult PcscEstablishContext(PcscLibrary library, std::uint32_t scope, ScardContext* context) {
  Library* lib = From(library);
  if (lib == nullptr || context == nullptr) return kScardEInvalidHandle;
  SCARDCONTEXT value = 0;
  const PcscResult r = Result(lib->establishContext(scope, nullptr, nullptr, &value));
  if (r == kScardSuccess) *context = static_cast<ScardContext>(value);
  return r;
}

PcscResult PcscReleaseContext(PcscLibrary library, ScardContext context) {
  Library* lib = From(library);
  if (lib == nullptr) return kScardEInvalidHandle;
  return Result(lib->releaseContext(ToContext(context)));
}

// Serves both steps of the usual pattern: a call with null readers reports the length needed, and
// a second call with a buffer of that length fetches the names. The result is a list of
// null-terminated names closed by one more null, and the length counts those terminators.
PcscResult PcscListReaders(PcscLibrary library, ScardContext context, char* readers,
                           std::uint32_t* length) {
  Library* lib = From(library);
  if (lib == nullptr || length == nullptr) return kScardEInvalidHandle;
  // Without a buffer the caller's *length is ignored, so it need not be set before asking for the
  // size.
  DWORD size = readers != nullptr ? *length : 0;
  const DWORD capacity = size;
  const PcscResult r = Result(lib->listReaders(ToContext(context), nullptr, readers, &size));
  if (r == kScardSuccess && readers != nullptr && size > capacity) return kScardEInsufficientBuffer;
  // The length is also passed on when the buffer was too small: with room for 10 and 24 needed,
  // the caller gets kScardEInsufficientBuffer and 24, and can retry. Readers can be added between
  // two calls, so even a retry may come up short. Other failures leave *length alone.
  if (r == kScardSuccess || r == kScardEInsufficientBuffer) *length = size;
  return r;
}

// Watches a single reader, and blocks for up to timeoutMs until its state differs from
// currentState. Passing the last eventState back as currentState makes the next call wait for a
// further change.
PcscResult PcscGetStatusChange(PcscLibrary library, ScardContext context, std::uint32_t timeoutMs,
                               const char* reader, std::uint32_t currentState,
                               std::uint32_t* eventState) {
  Library* lib = From(library);
  if (lib == nullptr || reader == nullptr || eventState == nullptr) return kScardEInvalidHandle;
  SCARD_READERSTATEA state;
  // Clearing the structure gives dwEventState a defined value of 0, which matters because it is
  // copied out below whatever the result, a timeout included.
  std::memset(&state, 0, sizeof state);
  state.szReader = reader;
  state.dwCurrentState = currentState;
  const PcscResult r = Result(lib->getStatusChange(ToContext(context), timeoutMs, &state, 1));
  *eventState = state.dwEventState;
  return r;
}

// The card handle and the active protocol are set together or not at all. The protocol reported
// here is the one to give to PcscTransmit.
PcscResult PcscConnect(PcscLibrary library, ScardContext context, const char* reader,
                       std::uint32_t shareMode, std::uint32_t preferredProtocols, ScardHandle* card,
                       std::uint32_t* activeProtocol) {
  Library* lib = From(library);
  if (lib == nullptr || reader == nullptr || card == nullptr || activeProtocol == nullptr) {
    return kScardEInvalidHandle;
  }
  SCARDHANDLE value = 0;
  DWORD protocol = 0;
  const PcscResult r = Result(
      lib->connect(ToContext(context), reader, shareMode, preferredProtocols, &value, &protocol));
  if (r == kScardSuccess) {
    *card = static_cast<ScardHandle>(value);
    *activeProtocol = protocol;
  }
  return r;
}

// The card handle stays the same, but the protocol may be negotiated anew, so on success the
// caller has to replace the one it kept from PcscConnect.
PcscResult PcscReconnect(PcscLibrary library, ScardHandle card, std::uint32_t shareMode,
                         std::uint32_t preferredProtocols, std::uint32_t initialization,
                         std::uint32_t* activeProtocol) {
  Library* lib = From(library);
  if (lib == nullptr || activeProtocol == nullptr) return kScardEInvalidHandle;
  DWORD protocol = 0;
  const PcscResult r = Result(
      lib->reconnect(ToCard(card), shareMode, preferredProtocols, initialization, &protocol));
  if (r == kScardSuccess) *activeProtocol = protocol;
  return r;
}

// The disposition says what happens to the card, such as kScardLeaveCard or kScardResetCard. After
// success the handle is no longer valid.
PcscResult PcscDisconnect(PcscLibrary library, ScardHandle card, std::uint32_t disposition) {
  Library* lib = From(library);
  if (lib == nullptr) return kScardEInvalidHandle;
  return Result(lib->disconnect(ToCard(card), disposition));
}

// On entry *atrLength is the room in atr, on success the bytes written. The answer to reset is
// first read into a local buffer of the greatest length, so the caller's buffer is touched only
// once the length is known to fit.
PcscResult PcscStatus(PcscLibrary library, ScardHandle card, std::uint8_t* atr,
                      std::uint32_t* atrLength) {
  Library* lib = From(library);
  if (lib == nullptr || atr == nullptr || atrLength == nullptr) return kScardEInvalidHandle;
  BYTE value[kScardMaxAtrLength] = {};
  DWORD valueLength = sizeof value;
  // A null name buffer asks just for the length of the reader name, which is then dropped.
  DWORD nameLength = 0;
  DWORD state = 0;
  DWORD protocol = 0;
  const PcscResult r = Result(
      lib->status(ToCard(card), nullptr, &nameLength, &state, &protocol, value, &valueLength));
  if (r != kScardSuccess) return r;
  // The first test keeps the copy from reading past value, the second from writing past atr. With
  // room for 16 and an answer of 20 bytes nothing is copied and *atrLength stays 16.
  if (valueLength > sizeof value || valueLength > *atrLength) return kScardEInsufficientBuffer;
  std::memcpy(atr, value, valueLength);
  *atrLength = valueLength;
  return r;
}

// Sends one command and receives its response straight into the caller's buffer. As with
// PcscStatus, *receiveLength is the capacity on entry and the byte count on success; on failure it
// keeps the capacity, but the buffer's contents should not be relied on.
PcscResult PcscTransmit(PcscLibrary library, ScardHandle card, std::uint32_t protocol,
                        const std::uint8_t* send, std::uint32_t sendLength, std::uint8_t* receive,
                        std::uint32_t* receiveLength) {
  Library* lib = From(library);
  if (lib == nullptr || send == nullptr || receive == nullptr || receiveLength == nullptr) {
    return kScardEInvalidHandle;
  }
  // The header names the protocol and its own size; no protocol-specific bytes follow it. It must
  // be the card's active protocol, or the library refuses the exchange.
  const SCARD_IO_REQUEST sendPci{protocol, sizeof(SCARD_IO_REQUEST)};
  const DWORD capacity = *receiveLength;
  DWORD received = capacity;
  const PcscResult r =
      Result(lib->transmit(ToCard(card), &sendPci, send, sendLength, nullptr, receive, &received));
  if (r != kScardSuccess) return r;
  if (received > capacity) return kScardEInsufficientBuffer;
  *receiveLength = received;
  return r;
}

}  // namespace zelvar::platform::win32
