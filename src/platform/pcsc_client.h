// The PC/SC calls of the platform seam, written once for every backend whose
// system has a PC/SC library: loading the library and finding its entry
// points, and each call made with the library's own types, every count
// converted to and from the seam's 32-bit integers and every length the
// library reports checked against the capacity given before a byte of it is
// used.
//
// A backend describes its library in an Api record and derives from
// PcscPlatform<Api>. The record gives:
//   Dword, Long, Context, Card          the library's integer types
//   ReaderState                         its SCARD_READERSTATE, with the members
//                                       szReader, dwCurrentState, dwEventState
//   IoRequest                           its SCARD_IO_REQUEST {dwProtocol, cbPciLength}
//   EstablishContextFn ... TransmitFn   its entry points' types, with their
//                                       calling convention
//   kNames                              the names of the nine entry points, in
//                                       the order of Library's members below
//   Module, Load(), Find(), Free()      the system's loader: the library's
//                                       module (a null value when it cannot be
//                                       loaded), an entry point's address as
//                                       void* (null when missing), the release
// This header includes no system header; the Api record brings the types.
//
// Threads: pcsc-lite's client library keeps process-wide state that it does
// not fully guard (its list of contexts, and one table of reader states that
// every status, listing and status-change call rewrites from the service's
// answer), so calls of different threads on different contexts can meet in
// it. The calls that touch that state and answer at once (establishing and
// releasing a context, listing the readers, SCardStatus, and
// SCardGetStatusChange, which the library only ever asks without waiting)
// therefore take turns under one process-wide lock. The calls that may wait
// on a card or on another application (connect, reconnect, disconnect,
// transmit) are not serialised, so one reader's slow card never holds up
// another's.
#ifndef ZELVAR_PLATFORM_PCSC_CLIENT_H
#define ZELVAR_PLATFORM_PCSC_CLIENT_H

#include <cstdint>
#include <cstring>
#include <new>

#include "platform/lock.h"
#include "platform/platform.h"

namespace zelvar::platform {

template <typename Api>
class PcscPlatform : public Platform {
 public:
  PcscLibrary PcscLoadLibrary() override {
    const typename Api::Module module = Api::Load();
    if (!module) return 0;
    auto* library = new (std::nothrow) Library{};
    if (library == nullptr) {
      Api::Free(module);
      return 0;
    }
    library->module = module;
    const bool complete =
        Find(module, Api::kNames[0], &library->establishContext) &&
        Find(module, Api::kNames[1], &library->releaseContext) &&
        Find(module, Api::kNames[2], &library->listReaders) &&
        Find(module, Api::kNames[3], &library->getStatusChange) &&
        Find(module, Api::kNames[4], &library->connect) &&
        Find(module, Api::kNames[5], &library->reconnect) &&
        Find(module, Api::kNames[6], &library->disconnect) &&
        Find(module, Api::kNames[7], &library->status) &&
        Find(module, Api::kNames[8], &library->transmit);
    if (!complete) {
      Api::Free(module);
      delete library;
      return 0;
    }
    return reinterpret_cast<PcscLibrary>(library);
  }

  bool PcscFreeLibrary(PcscLibrary library) override {
    Library* lib = From(library);
    if (lib == nullptr) return false;
    const bool freed = Api::Free(lib->module);
    delete lib;
    return freed;
  }

  PcscResult SCardEstablishContext(PcscLibrary library, std::uint32_t scope,
                                   ScardContext* context) override {
    Library* lib = From(library);
    if (lib == nullptr || context == nullptr) return kScardEInvalidHandle;
    typename Api::Context value = 0;
    LockGuard turn(ProcessWide());
    const PcscResult r = Result(lib->establishContext(scope, nullptr, nullptr, &value));
    if (r == kScardSuccess) *context = static_cast<ScardContext>(value);
    return r;
  }

  PcscResult SCardReleaseContext(PcscLibrary library, ScardContext context) override {
    Library* lib = From(library);
    if (lib == nullptr) return kScardEInvalidHandle;
    LockGuard turn(ProcessWide());
    return Result(lib->releaseContext(ToContext(context)));
  }

  PcscResult SCardListReaders(PcscLibrary library, ScardContext context, char* readers,
                              std::uint32_t* length) override {
    Library* lib = From(library);
    if (lib == nullptr || length == nullptr) return kScardEInvalidHandle;
    typename Api::Dword size = readers != nullptr ? *length : 0;
    const typename Api::Dword capacity = size;
    LockGuard turn(ProcessWide());
    const PcscResult r = Result(lib->listReaders(ToContext(context), nullptr, readers, &size));
    if (r == kScardSuccess && readers != nullptr && size > capacity) {
      return kScardEInsufficientBuffer;
    }
    if (r == kScardSuccess || r == kScardEInsufficientBuffer) *length = Count(size);
    return r;
  }

  PcscResult SCardGetStatusChange(PcscLibrary library, ScardContext context,
                                  std::uint32_t timeoutMs, const char* reader,
                                  std::uint32_t currentState, std::uint32_t* eventState) override {
    Library* lib = From(library);
    if (lib == nullptr || reader == nullptr || eventState == nullptr) return kScardEInvalidHandle;
    typename Api::ReaderState state{};
    state.szReader = reader;
    state.dwCurrentState = currentState;
    LockGuard turn(ProcessWide());
    const PcscResult r = Result(lib->getStatusChange(ToContext(context), timeoutMs, &state, 1));
    *eventState = static_cast<std::uint32_t>(state.dwEventState);
    return r;
  }

  PcscResult SCardConnect(PcscLibrary library, ScardContext context, const char* reader,
                          std::uint32_t shareMode, std::uint32_t preferredProtocols,
                          ScardHandle* card, std::uint32_t* activeProtocol) override {
    Library* lib = From(library);
    if (lib == nullptr || reader == nullptr || card == nullptr || activeProtocol == nullptr) {
      return kScardEInvalidHandle;
    }
    typename Api::Card value = 0;
    typename Api::Dword protocol = 0;
    const PcscResult r = Result(lib->connect(ToContext(context), reader, shareMode,
                                             preferredProtocols, &value, &protocol));
    if (r == kScardSuccess) {
      *card = static_cast<ScardHandle>(value);
      *activeProtocol = static_cast<std::uint32_t>(protocol);
    }
    return r;
  }

  PcscResult SCardReconnect(PcscLibrary library, ScardHandle card, std::uint32_t shareMode,
                            std::uint32_t preferredProtocols, std::uint32_t initialization,
                            std::uint32_t* activeProtocol) override {
    Library* lib = From(library);
    if (lib == nullptr || activeProtocol == nullptr) return kScardEInvalidHandle;
    typename Api::Dword protocol = 0;
    const PcscResult r = Result(
        lib->reconnect(ToCard(card), shareMode, preferredProtocols, initialization, &protocol));
    if (r == kScardSuccess) *activeProtocol = static_cast<std::uint32_t>(protocol);
    return r;
  }

  PcscResult SCardDisconnect(PcscLibrary library, ScardHandle card,
                             std::uint32_t disposition) override {
    Library* lib = From(library);
    if (lib == nullptr) return kScardEInvalidHandle;
    return Result(lib->disconnect(ToCard(card), disposition));
  }

  PcscResult SCardStatus(PcscLibrary library, ScardHandle card, std::uint8_t* atr,
                         std::uint32_t* atrLength) override {
    Library* lib = From(library);
    if (lib == nullptr || atr == nullptr || atrLength == nullptr) return kScardEInvalidHandle;
    unsigned char value[kScardMaxAtrLength] = {};
    typename Api::Dword valueLength = sizeof value;
    typename Api::Dword nameLength = 0;
    typename Api::Dword state = 0;
    typename Api::Dword protocol = 0;
    LockGuard turn(ProcessWide());
    const PcscResult r = Result(lib->status(ToCard(card), nullptr, &nameLength, &state, &protocol,
                                            value, &valueLength));
    if (r != kScardSuccess) return r;
    if (valueLength > sizeof value || valueLength > *atrLength) return kScardEInsufficientBuffer;
    std::memcpy(atr, value, valueLength);
    *atrLength = Count(valueLength);
    return r;
  }

  PcscResult SCardTransmit(PcscLibrary library, ScardHandle card, std::uint32_t protocol,
                           const std::uint8_t* send, std::uint32_t sendLength,
                           std::uint8_t* receive, std::uint32_t* receiveLength) override {
    Library* lib = From(library);
    if (lib == nullptr || send == nullptr || receive == nullptr || receiveLength == nullptr) {
      return kScardEInvalidHandle;
    }
    const typename Api::IoRequest sendPci{protocol, sizeof(typename Api::IoRequest)};
    const typename Api::Dword capacity = *receiveLength;
    typename Api::Dword received = capacity;
    const PcscResult r = Result(
        lib->transmit(ToCard(card), &sendPci, send, sendLength, nullptr, receive, &received));
    if (r != kScardSuccess) return r;
    if (received > capacity) return kScardEInsufficientBuffer;
    *receiveLength = Count(received);
    return r;
  }

 private:
  struct Library {
    typename Api::Module module;
    typename Api::EstablishContextFn establishContext;
    typename Api::ReleaseContextFn releaseContext;
    typename Api::ListReadersFn listReaders;
    typename Api::GetStatusChangeFn getStatusChange;
    typename Api::ConnectFn connect;
    typename Api::ReconnectFn reconnect;
    typename Api::DisconnectFn disconnect;
    typename Api::StatusFn status;
    typename Api::TransmitFn transmit;
  };

  static Library* From(PcscLibrary library) { return reinterpret_cast<Library*>(library); }

  // The turns of the calls on the library's process-wide state (see above).
  static Lock& ProcessWide() {
    static Lock lock;
    return lock;
  }

  template <typename Fn>
  static bool Find(typename Api::Module module, const char* name, Fn* entry) {
    void* address = Api::Find(module, name);
    // An entry point is called only through the type it is declared with.
    *entry = reinterpret_cast<Fn>(address);
    return address != nullptr;
  }

  // The library's LONG results carry 32-bit codes (a 64-bit long holds them
  // zero-extended).
  static PcscResult Result(typename Api::Long r) {
    return static_cast<PcscResult>(static_cast<unsigned long>(r));
  }
  // A count of the library's width, at most 2^32 - 1 here.
  static std::uint32_t Count(typename Api::Dword n) {
    if constexpr (sizeof(typename Api::Dword) > sizeof(std::uint32_t)) {
      if (n > UINT32_MAX) return UINT32_MAX;
    }
    return static_cast<std::uint32_t>(n);
  }
  static typename Api::Context ToContext(ScardContext context) {
    return static_cast<typename Api::Context>(context);
  }
  static typename Api::Card ToCard(ScardHandle card) {
    return static_cast<typename Api::Card>(card);
  }
};

}  // namespace zelvar::platform

#endif  // ZELVAR_PLATFORM_PCSC_CLIENT_H
