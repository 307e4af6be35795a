// What the readers that find their devices by discovery (the HID models, the
// PC/SC readers) share: the index rule of a type name and the buffer format of
// a device list.
#ifndef ZELVAR_TRANSPORTS_DEVICE_LIST_H
#define ZELVAR_TRANSPORTS_DEVICE_LIST_H

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "zelvar_reader.h"

namespace zelvar {

// Bytes a device counts for in the size a device list asks for.
inline constexpr std::uint32_t kListBytesPerDevice = 260;

// The index of the device a type name picks: its last character read as a
// decimal digit d; d - 1 for 1 to 9, 0 for 0 or a character that is no digit
// (and for an empty name).
inline std::size_t IndexFromName(const char* typeName) {
  const std::size_t length = std::strlen(typeName);
  if (length == 0) return 0;
  const char last = typeName[length - 1];
  if (last < '1' || last > '9') return 0;
  return static_cast<std::size_t>(last - '1');
}

// Copies the n names out in the device list format: writes n to *count; with
// none, answers 0 and touches nothing else. Needs max(n * 260, the bytes the
// names really take) bytes: with a null buffer or a smaller *bufLen it writes
// that size to *bufLen and answers 0x6301. Otherwise copies the names back to
// back, each with its terminator, leaves *bufLen and the bytes after the last
// terminator as they were, and answers 0.
inline std::int32_t CopyDeviceList(const char* const* names, std::size_t n, char* buf,
                                   std::uint32_t* bufLen, std::int32_t* count) {
  *count = static_cast<std::int32_t>(n);
  if (n == 0) return ZR_OK;
  std::uint64_t used = 0;
  for (std::size_t i = 0; i < n; ++i) used += std::strlen(names[i]) + 1;
  std::uint64_t needed = static_cast<std::uint64_t>(n) * kListBytesPerDevice;
  if (used > needed) needed = used;
  if (buf == nullptr || needed > *bufLen) {
    *bufLen = needed > UINT32_MAX ? UINT32_MAX : static_cast<std::uint32_t>(needed);
    return ZR_SW_BUFFER_TOO_SMALL;
  }
  char* at = buf;
  for (std::size_t i = 0; i < n; ++i) {
    const std::size_t length = std::strlen(names[i]) + 1;
    std::memcpy(at, names[i], length);
    at += length;
  }
  return ZR_OK;
}

}  // namespace zelvar

#endif  // ZELVAR_TRANSPORTS_DEVICE_LIST_H
