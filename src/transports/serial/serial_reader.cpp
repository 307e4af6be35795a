// The serial reader's wire:
//
//   WriteFile:  [DAD][00][LEN][cmd ...]            the whole CommandBlock at once
//   polls:      ClearCommError -> q bytes waiting -> ReadFile of q bytes
//               [LEN][data ... SW1 SW2] arrives in any number of such pieces;
//               complete once LEN + 1 bytes are in.
#include "transports/serial/serial_reader.h"

#include <cstring>

#include "platform/platform.h"

namespace zelvar {
namespace {

constexpr std::uint32_t kPortAccess = platform::kGenericRead | platform::kGenericWrite;
constexpr std::uint32_t kNoSharing = 0;

}  // namespace

std::int32_t SerialReader::Close() {
  return platform::Active().CloseHandle(Handle()) ? ZR_OK : ZR_CLOSE_FAILED;
}

ReaderHandle SerialReader::Open(const char* name) {
  if (name == nullptr) return 0;
  platform::Platform& os = platform::Active();
  const platform::Handle handle = os.CreateFileA(name, kPortAccess, kNoSharing,
                                                 platform::kOpenExisting,
                                                 platform::kFileAttributeNormal);
  if (handle == platform::kInvalidHandle) return 0;
  platform::CommState state{};
  state.length = sizeof state;
  // A handle of 0 could not be told from a failed open, so it is not kept.
  if (handle == 0 || !os.GetCommState(handle, &state) || !os.BuildCommDCBA(kSerialMode, &state) ||
      !os.SetCommState(handle, &state)) {
    os.CloseHandle(handle);
    return 0;
  }
  SetHandle(handle);
  return handle;
}

ReaderHandle SerialReader::OpenPath(const char* path) { return Open(path); }

std::int32_t SerialReader::Exchange(const std::uint8_t* cmd, std::uint32_t len, std::uint8_t* resp,
                                    std::uint32_t* respLen, std::uint8_t dad) {
  if (cmd == nullptr || len == 0 || resp == nullptr || respLen == nullptr || *respLen == 0) {
    return ZR_SW_MISSING_ARGUMENT;
  }
  if (SendBlock(cmd, len, dad) == 0) {
    *respLen = 0;
    return 0;
  }

  platform::Platform& os = platform::Active();
  // Byte 0 is the block's LEN once anything has arrived; before that 0xFF
  // makes the completion test ask for more bytes than can ever come.
  std::uint8_t block[kMaxSerialBlock];
  block[0] = 0xFF;
  std::uint32_t total = 0;
  const std::uint32_t start = os.GetTickCount();

  for (;;) {
    std::uint32_t errors = 0;
    platform::CommStatus status{};
    if (!os.ClearCommError(Handle(), &errors, &status) || errors != 0) break;
    const std::uint32_t queued = status.inQueue;
    std::uint32_t got = 0;
    if (queued != 0) {
      if (queued > kMaxSerialBlock - total) break;
      if (ReceiveBlock(block + total, queued, &got) == 0 || got > queued) break;
      total += got;
    }
    if (got == 0 && os.GetTickCount() - start > kSerialDeadlineMs) break;
    if (total >= block[0] + 1u) {
      const std::uint32_t n = total - 1;
      if (*respLen < n) return ZR_SW_MISSING_ARGUMENT;
      *respLen = n;
      std::memcpy(resp, block + 1, n);
      return 1;
    }
  }
  *respLen = 0;
  return 0;
}

std::int32_t SerialReader::ReadRaw(std::uint8_t* buf, std::uint32_t* len) {
  if (buf == nullptr || len == nullptr || *len == 0) return 0;
  std::uint32_t read = 0;
  const bool ok = platform::Active().ReadFile(Handle(), buf, *len, &read);
  *len = read;
  return ok ? 1 : 0;
}

std::int32_t SerialReader::WriteRaw(const std::uint8_t* buf, std::uint32_t len) {
  if (buf == nullptr || len == 0) return 0;
  std::uint32_t written = 0;
  const bool ok = platform::Active().WriteFile(Handle(), buf, len, &written);
  return ok && written == len ? 1 : 0;
}

}  // namespace zelvar
