// The PC/SC client library of POSIX systems (pcsc-lite's "libpcsclite.so.1"),
// loaded with dlopen when a PC/SC reader is used and released again with it.
//
// Its types are declared here as the library has them on Linux, where DWORD
// is an unsigned long and LONG, SCARDCONTEXT and SCARDHANDLE are longs (8
// bytes each in a 64-bit process, 4 in a 32-bit one), and its records carry
// no packing. The entry points have the names without an A suffix.
#ifndef ZELVAR_PLATFORM_POSIX_POSIX_PCSC_H
#define ZELVAR_PLATFORM_POSIX_POSIX_PCSC_H

#include <cstdint>

#include "platform/platform.h"

namespace zelvar::platform::posix {

namespace pcsclite {
using Dword = unsigned long;
using Long = long;
using Context = long;
using CardHandle = long;
inline constexpr unsigned kMaxAtrSize = 33;

struct ReaderState {
  const char* reader;
  void* userData;
  Dword currentState;
  Dword eventState;
  Dword atrLength;
  unsigned char atr[kMaxAtrSize];
};

struct IoRequest {
  unsigned long protocol;
  unsigned long pciLength;
};
}  // namespace pcsclite

// The file name the library is loaded by.
inline constexpr char kPcscLibraryName[] = "libpcsclite.so.1";

// The seam's PC/SC operations on pcsc-lite (see platform.h).
PcscLibrary PcscLoad();
bool PcscFree(PcscLibrary library);
PcscResult PcscEstablishContext(PcscLibrary library, std::uint32_t scope, ScardContext* context);
PcscResult PcscReleaseContext(PcscLibrary library, ScardContext context);
PcscResult PcscListReaders(PcscLibrary library, ScardContext context, char* readers,
                           std::uint32_t* length);
PcscResult PcscGetStatusChange(PcscLibrary library, ScardContext context, std::uint32_t timeoutMs,
                               const char* reader, std::uint32_t currentState,
                               std::uint32_t* eventState);
PcscResult PcscConnect(PcscLibrary library, ScardContext context, const char* reader,
                       std::uint32_t shareMode, std::uint32_t preferredProtocols, ScardHandle* card,
                       std::uint32_t* activeProtocol);
PcscResult PcscReconnect(PcscLibrary library, ScardHandle card, std::uint32_t shareMode,
                         std::uint32_t preferredProtocols, std::uint32_t initialization,
                         std::uint32_t* activeProtocol);
PcscResult PcscDisconnect(PcscLibrary library, ScardHandle card, std::uint32_t disposition);
PcscResult PcscStatus(PcscLibrary library, ScardHandle card, std::uint8_t* atr,
                      std::uint32_t* atrLength);
PcscResult PcscTransmit(PcscLibrary library, ScardHandle card, std::uint32_t protocol,
                        const std::uint8_t* send, std::uint32_t sendLength, std::uint8_t* receive,
                        std::uint32_t* receiveLength);

}  // namespace zelvar::platform::posix

#endif  // ZELVAR_PLATFORM_POSIX_POSIX_PCSC_H
