// pcsc-lite behind the platform seam: the library is opened with dlopen by
// each PcscLoad and closed by each PcscFree (the loader counts the
// references), its entry points found with dlsym and called with the
// library's own types; every count is converted to and from the seam's
// 32-bit integers here, and every length the library reports is checked
// against the capacity given before a byte of it is used.
#include "platform/posix/posix_pcsc.h"

#include <dlfcn.h>

#include <cstring>
#include <new>

namespace zelvar::platform::posix {
namespace {

using pcsclite::CardHandle;
using pcsclite::Context;
using pcsclite::Dword;
using pcsclite::Long;

using EstablishContextFn = Long (*)(Dword, const void*, const void*, Context*);
using ReleaseContextFn = Long (*)(Context);
using ListReadersFn = Long (*)(Context, const char*, char*, Dword*);
using GetStatusChangeFn = Long (*)(Context, Dword, pcsclite::ReaderState*, Dword);
using ConnectFn = Long (*)(Context, const char*, Dword, Dword, CardHandle*, Dword*);
using ReconnectFn = Long (*)(CardHandle, Dword, Dword, Dword, Dword*);
using DisconnectFn = Long (*)(CardHandle, Dword);
using StatusFn = Long (*)(CardHandle, char*, Dword*, Dword*, Dword*, unsigned char*, Dword*);
using TransmitFn = Long (*)(CardHandle, const pcsclite::IoRequest*, const unsigned char*, Dword,
                            pcsclite::IoRequest*, unsigned char*, Dword*);

struct Library {
  void* handle;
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

Library* From(PcscLibrary library) { return reinterpret_cast<Library*>(library); }

template <typename Fn>
bool Find(void* handle, const char* name, Fn* entry) {
  void* address = ::dlsym(handle, name);
  // POSIX makes a function's address convertible from the void* dlsym gives.
  *entry = reinterpret_cast<Fn>(address);
  return address != nullptr;
}

// The library's LONG results carry 32-bit codes (a 64-bit long holds them
// zero-extended).
PcscResult Result(Long r) { return static_cast<PcscResult>(static_cast<unsigned long>(r)); }

Context ToContext(ScardContext context) { return static_cast<Context>(context); }
CardHandle ToCard(ScardHandle card) { return static_cast<CardHandle>(card); }

}  // namespace

PcscLibrary PcscLoad() {
  void* handle = ::dlopen(kPcscLibraryName, RTLD_NOW | RTLD_LOCAL);
  if (handle == nullptr) return 0;
  auto* library = new (std::nothrow) Library{};
  if (library == nullptr) {
    ::dlclose(handle);
    return 0;
  }
  library->handle = handle;
  const bool complete = Find(handle, "SCardEstablishContext", &library->establishContext) &&
                        Find(handle, "SCardReleaseContext", &library->releaseContext) &&
                        Find(handle, "SCardListReaders", &library->listReaders) &&
                        Find(handle, "SCardGetStatusChange", &library->getStatusChange) &&
                        Find(handle, "SCardConnect", &library->connect) &&
                        Find(handle, "SCardReconnect", &library->reconnect) &&
                        Find(handle, "SCardDisconnect", &library->disconnect) &&
                        Find(handle, "SCardStatus", &library->status) &&
                        Find(handle, "SCardTransmit", &library->transmit);
  if (!complete) {
    ::dlclose(handle);
    delete library;
    return 0;
  }
  return reinterpret_cast<PcscLibrary>(library);
}

bool PcscFree(PcscLibrary library) {
  Library* lib = From(library);
  if (lib == nullptr) return false;
  const bool closed = ::dlclose(lib->handle) == 0;
  delete lib;
  return closed;
}

PcscResult PcscEstablishContext(PcscLibrary library, std::uint32_t scope, ScardContext* context) {
  Library* lib = From(library);
  if (lib == nullptr || context == nullptr) return kScardEInvalidHandle;
  Context value = 0;
  const PcscResult r = Result(lib->establishContext(scope, nullptr, nullptr, &value));
  if (r == kScardSuccess) *context = static_cast<ScardContext>(value);
  return r;
}

PcscResult PcscReleaseContext(PcscLibrary library, ScardContext context) {
  Library* lib = From(library);
  if (lib == nullptr) return kScardEInvalidHandle;
  return Result(lib->releaseContext(ToContext(context)));
}

PcscResult PcscListReaders(PcscLibrary library, ScardContext context, char* readers,
                           std::uint32_t* length) {
  Library* lib = From(library);
  if (lib == nullptr || length == nullptr) return kScardEInvalidHandle;
  Dword size = readers != nullptr ? *length : 0;
  const Dword capacity = size;
  const PcscResult r = Result(lib->listReaders(ToContext(context), nullptr, readers, &size));
  if (r == kScardSuccess && readers != nullptr && size > capacity) return kScardEInsufficientBuffer;
  if (r == kScardSuccess || r == kScardEInsufficientBuffer) {
    *length = size > UINT32_MAX ? UINT32_MAX : static_cast<std::uint32_t>(size);
  }
  return r;
}

PcscResult PcscGetStatusChange(PcscLibrary library, ScardContext context, std::uint32_t timeoutMs,
                               const char* reader, std::uint32_t currentState,
                               std::uint32_t* eventState) {
  Library* lib = From(library);
  if (lib == nullptr || reader == nullptr || eventState == nullptr) return kScardEInvalidHandle;
  pcsclite::ReaderState state{};
  state.reader = reader;
  state.currentState = currentState;
  const PcscResult r = Result(lib->getStatusChange(ToContext(context), timeoutMs, &state, 1));
  *eventState = static_cast<std::uint32_t>(state.eventState);
  return r;
}

PcscResult PcscConnect(PcscLibrary library, ScardContext context, const char* reader,
                       std::uint32_t shareMode, std::uint32_t preferredProtocols, ScardHandle* card,
                       std::uint32_t* activeProtocol) {
  Library* lib = From(library);
  if (lib == nullptr || reader == nullptr || card == nullptr || activeProtocol == nullptr) {
    return kScardEInvalidHandle;
  }
  CardHandle value = 0;
  Dword protocol = 0;
  const PcscResult r =
      Result(lib->connect(ToContext(context), reader, shareMode, preferredProtocols, &value, &protocol));
  if (r == kScardSuccess) {
    *card = static_cast<ScardHandle>(value);
    *activeProtocol = static_cast<std::uint32_t>(protocol);
  }
  return r;
}

PcscResult PcscReconnect(PcscLibrary library, ScardHandle card, std::uint32_t shareMode,
                         std::uint32_t preferredProtocols, std::uint32_t initialization,
                         std::uint32_t* activeProtocol) {
  Library* lib = From(library);
  if (lib == nullptr || activeProtocol == nullptr) return kScardEInvalidHandle;
  Dword protocol = 0;
  const PcscResult r =
      Result(lib->reconnect(ToCard(card), shareMode, preferredProtocols, initialization, &protocol));
  if (r == kScardSuccess) *activeProtocol = static_cast<std::uint32_t>(protocol);
  return r;
}

PcscResult PcscDisconnect(PcscLibrary library, ScardHandle card, std::uint32_t disposition) {
  Library* lib = From(library);
  if (lib == nullptr) return kScardEInvalidHandle;
  return Result(lib->disconnect(ToCard(card), disposition));
}

PcscResult PcscStatus(PcscLibrary library, ScardHandle card, std::uint8_t* atr,
                      std::uint32_t* atrLength) {
  Library* lib = From(library);
  if (lib == nullptr || atr == nullptr || atrLength == nullptr) return kScardEInvalidHandle;
  unsigned char value[kScardMaxAtrLength] = {};
  Dword valueLength = sizeof value;
  Dword nameLength = 0;
  Dword state = 0;
  Dword protocol = 0;
  const PcscResult r =
      Result(lib->status(ToCard(card), nullptr, &nameLength, &state, &protocol, value, &valueLength));
  if (r != kScardSuccess) return r;
  if (valueLength > sizeof value || valueLength > *atrLength) return kScardEInsufficientBuffer;
  std::memcpy(atr, value, valueLength);
  *atrLength = static_cast<std::uint32_t>(valueLength);
  return r;
}

PcscResult PcscTransmit(PcscLibrary library, ScardHandle card, std::uint32_t protocol,
                        const std::uint8_t* send, std::uint32_t sendLength, std::uint8_t* receive,
                        std::uint32_t* receiveLength) {
  Library* lib = From(library);
  if (lib == nullptr || send == nullptr || receive == nullptr || receiveLength == nullptr) {
    return kScardEInvalidHandle;
  }
  const pcsclite::IoRequest sendPci{protocol, sizeof(pcsclite::IoRequest)};
  const Dword capacity = *receiveLength;
  Dword received = capacity;
  const PcscResult r =
      Result(lib->transmit(ToCard(card), &sendPci, send, sendLength, nullptr, receive, &received));
  if (r != kScardSuccess) return r;
  if (received > capacity) return kScardEInsufficientBuffer;
  *receiveLength = static_cast<std::uint32_t>(received);
  return r;
}

}  // namespace zelvar::platform::posix
