// The Windows PC/SC library, "winscard.dll", loaded with LoadLibraryA when a
// PC/SC reader is used and freed again with it, so the DLL imports nothing of
// it and works where it is absent. Its entry points are the ANSI ones, called
// with the Windows API calling convention and the Windows types (DWORD 4
// bytes; SCARDCONTEXT and SCARDHANDLE pointer-sized).
#ifndef ZELVAR_PLATFORM_WIN32_WIN32_PCSC_H
#define ZELVAR_PLATFORM_WIN32_WIN32_PCSC_H

#include <cstdint>

#include "platform/platform.h"

namespace zelvar::platform::win32 {

inline constexpr char kPcscLibraryName[] = "winscard.dll";

// The seam's PC/SC operations on winscard.dll (see platform.h).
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

}  // namespace zelvar::platform::win32

#endif  // ZELVAR_PLATFORM_WIN32_WIN32_PCSC_H
