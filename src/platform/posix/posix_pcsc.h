// The PC/SC client library of POSIX systems (pcsc-lite's "libpcsclite.so.1"),
// loaded with dlopen when a PC/SC reader is used and released again with it
// (the loader counts the references); the calls themselves are
// platform/pcsc_client.h's.
//
// Its types are declared here as the library has them on Linux, where DWORD
// is an unsigned long and LONG, SCARDCONTEXT and SCARDHANDLE are longs (8
// bytes each in a 64-bit process, 4 in a 32-bit one), and its records carry
// no packing. The entry points have the names without an A suffix.
#ifndef ZELVAR_PLATFORM_POSIX_POSIX_PCSC_H
#define ZELVAR_PLATFORM_POSIX_POSIX_PCSC_H

#include <dlfcn.h>

#include "platform/pcsc_client.h"

namespace zelvar::platform::posix {

// The file name the library is loaded by.
inline constexpr char kPcscLibraryName[] = "libpcsclite.so.1";

struct PcscLiteApi {
  using Dword = unsigned long;
  using Long = long;
  using Context = long;
  using Card = long;
  static constexpr unsigned kMaxAtrSize = 33;

  struct ReaderState {
    const char* szReader;
    void* pvUserData;
    Dword dwCurrentState;
    Dword dwEventState;
    Dword cbAtr;
    unsigned char rgbAtr[kMaxAtrSize];
  };
  struct IoRequest {
    unsigned long dwProtocol;
    unsigned long cbPciLength;
  };

  using EstablishContextFn = Long (*)(Dword, const void*, const void*, Context*);
  using ReleaseContextFn = Long (*)(Context);
  using ListReadersFn = Long (*)(Context, const char*, char*, Dword*);
  using GetStatusChangeFn = Long (*)(Context, Dword, ReaderState*, Dword);
  using ConnectFn = Long (*)(Context, const char*, Dword, Dword, Card*, Dword*);
  using ReconnectFn = Long (*)(Card, Dword, Dword, Dword, Dword*);
  using DisconnectFn = Long (*)(Card, Dword);
  using StatusFn = Long (*)(Card, char*, Dword*, Dword*, Dword*, unsigned char*, Dword*);
  using TransmitFn = Long (*)(Card, const IoRequest*, const unsigned char*, Dword, IoRequest*,
                              unsigned char*, Dword*);
  static constexpr const char* kNames[] = {
      "SCardEstablishContext", "SCardReleaseContext", "SCardListReaders",
      "SCardGetStatusChange",  "SCardConnect",        "SCardReconnect",
      "SCardDisconnect",       "SCardStatus",         "SCardTransmit"};

  using Module = void*;
  static Module Load() { return ::dlopen(kPcscLibraryName, RTLD_NOW | RTLD_LOCAL); }
  static void* Find(Module module, const char* name) { return ::dlsym(module, name); }
  static bool Free(Module module) { return ::dlclose(module) == 0; }
};

}  // namespace zelvar::platform::posix

#endif  // ZELVAR_PLATFORM_POSIX_POSIX_PCSC_H
