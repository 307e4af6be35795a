// The token driver's wire, one exchange:
//
//   IOCTL_TOKEN_WRITE (0x222010): in [DAD][00][LEN][cmd ...], out 512 (ignored)
//   IOCTL_TOKEN_READ  (0x222018): in 512 (zeros), out piece 1: [LEN][data ...]
//   IOCTL_TOKEN_READ  ...          out piece k: [data ...]     k = 2 .. 1 + LEN/8
//   The data of all pieces are joined and cut at LEN.
#include "transports/driver_token/driver_token_reader.h"

#include <cstdio>
#include <cstring>

#include "platform/platform.h"
#include "transports/leading_number.h"

namespace zelvar {
namespace {

// A control code: device type, required access, function and transfer method,
// packed as the system packs them.
constexpr std::uint32_t ControlCode(std::uint32_t deviceType, std::uint32_t function,
                                    std::uint32_t method, std::uint32_t access) {
  return (deviceType << 16) | (access << 14) | (function << 2) | method;
}
constexpr std::uint32_t kFileDeviceUnknown = 0x22;
constexpr std::uint32_t kMethodBuffered = 0;
constexpr std::uint32_t kFileAnyAccess = 0;
static_assert(kIoctlTokenWrite ==
                  ControlCode(kFileDeviceUnknown, 0x804, kMethodBuffered, kFileAnyAccess),
              "IOCTL_TOKEN_WRITE");
static_assert(kIoctlTokenRead ==
                  ControlCode(kFileDeviceUnknown, 0x806, kMethodBuffered, kFileAnyAccess),
              "IOCTL_TOKEN_READ");

constexpr std::uint32_t kDeviceAccess = platform::kGenericRead | platform::kGenericWrite;
constexpr std::uint32_t kNoFlags = 0;

// One IOCTL_TOKEN_READ into piece (kTokenBufferSize bytes): the number of
// bytes it brought, or -1 when the request failed or reported more than the
// piece holds.
std::int32_t ReadPiece(platform::Handle handle, std::uint8_t* piece) {
  const std::uint8_t noData[kTokenBufferSize] = {};
  std::uint32_t returned = 0;
  if (!platform::Active().DeviceIoControl(handle, kIoctlTokenRead, noData, sizeof noData, piece,
                                          kTokenBufferSize, &returned) ||
      returned > kTokenBufferSize) {
    return -1;
  }
  return static_cast<std::int32_t>(returned);
}

}  // namespace

std::int32_t DriverTokenReader::Close() {
  return platform::Active().CloseHandle(Handle()) ? ZR_OK : ZR_CLOSE_FAILED;
}

ReaderHandle DriverTokenReader::Open(const char* typeName) {
  if (typeName == nullptr) return 0;
  // The factory hands over only names that begin with the key; a shorter name
  // from another caller is read from its end, never past it.
  const char* number = typeName;
  for (std::size_t i = 0; i < kTokenKeyLength && *number != '\0'; ++i) ++number;
  return OpenPath(number);
}

ReaderHandle DriverTokenReader::OpenPath(const char* path) {
  if (path == nullptr) return 0;
  std::int32_t number = 0;
  if (!ReadLeadingNumber(path, &number)) return 0;
  return OpenNumber(number);
}

ReaderHandle DriverTokenReader::OpenNumber(std::int32_t number) {
  // Tokens count from 1, devices from 0; 0 names the first device too. Worked
  // out in 64 bits, so the lowest number has a device number as well.
  const std::int64_t device = number == 0 ? 0 : std::int64_t{number} - 1;
  // "\\.\", the name, the number in decimal (at most 11 characters).
  char name[4 + sizeof kTokenDeviceName + 11];
  std::snprintf(name, sizeof name, "\\\\.\\%s%lld", kTokenDeviceName,
                static_cast<long long>(device));

  platform::Platform& os = platform::Active();
  const platform::Handle handle = os.CreateFileA(name, kDeviceAccess, platform::kFileShareRead,
                                                 platform::kOpenExisting, kNoFlags);
  if (handle == platform::kInvalidHandle) return 0;
  // A handle of 0 could not be told from a failed open, so it is not kept.
  if (handle == 0) {
    os.CloseHandle(handle);
    return 0;
  }
  SetHandle(handle);
  return handle;
}

std::int32_t DriverTokenReader::WriteRaw(const std::uint8_t* buf, std::uint32_t len) {
  std::uint8_t ignored[kTokenBufferSize];
  std::uint32_t returned = 0;
  return platform::Active().DeviceIoControl(Handle(), kIoctlTokenWrite, buf, len, ignored,
                                            sizeof ignored, &returned)
             ? 1
             : 0;
}

std::int32_t DriverTokenReader::ReadRaw(std::uint8_t* buf, std::uint32_t* len) {
  if (buf == nullptr || len == nullptr) return 0;
  std::uint8_t piece[kTokenBufferSize];
  std::int32_t got = ReadPiece(Handle(), piece);
  if (got <= 0) return 0;
  const std::uint32_t answerLen = piece[0];
  if (*len < answerLen) return 0;

  std::uint32_t stored = 0;
  // Appends the n bytes at from, cut where the answer reaches LEN.
  auto append = [&](const std::uint8_t* from, std::uint32_t n) {
    const std::uint32_t take = n < answerLen - stored ? n : answerLen - stored;
    std::memcpy(buf + stored, from, take);
    stored += take;
  };
  append(piece + 1, static_cast<std::uint32_t>(got) - 1);
  for (std::uint32_t k = 0; k < answerLen / 8; ++k) {
    got = ReadPiece(Handle(), piece);
    if (got < 0) return 0;
    append(piece, static_cast<std::uint32_t>(got));
  }
  if (stored < answerLen) return 0;
  *len = answerLen;
  return 1;
}

}  // namespace zelvar
