// The serial reader's wire:
//
//   settle:     ClearCommError -> q bytes waiting -> ReadFile, dropped; after
//               a failed exchange until the line has been quiet for 50 ms
//   WriteFile:  [DAD][00][LEN][cmd ...]            the whole CommandBlock at once
//   polls:      ClearCommError -> q bytes waiting -> ReadFile of q bytes
//               [LEN][data ... SW1 SW2] arrives in any number of such pieces;
//               complete once LEN + 1 bytes are in, bytes beyond dropped
//   watch:      after a failed exchange, 50 ms of polls that must find nothing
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
  const bool watch = unsettled_;
  if (!Settle() || SendBlock(cmd, len, dad) == 0) return Fail(respLen);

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
      // The block is LEN + 1 bytes; what came beyond it in this poll is
      // dropped, and after a failed exchange it means the answer taken may
      // be the late one of the earlier command.
      const std::uint32_t n = block[0];
      if (watch && (total != n + 1 || !StaysQuiet())) break;
      unsettled_ = false;
      if (*respLen < n) return ZR_SW_MISSING_ARGUMENT;
      *respLen = n;
      std::memcpy(resp, block + 1, n);
      return 1;
    }
  }
  return Fail(respLen);
}

bool SerialReader::Settle() {
  platform::Platform& os = platform::Active();
  // The clock is read only once there is something to wait for: after a
  // failed exchange from the start, else from the first byte found waiting.
  bool waiting = unsettled_;
  std::uint32_t start = waiting ? os.GetTickCount() : 0;
  std::uint32_t last = start;  // the last byte or line error, or the start
  std::uint8_t dropped[kMaxSerialBlock];
  for (;;) {
    std::uint32_t errors = 0;
    platform::CommStatus status{};
    if (!os.ClearCommError(Handle(), &errors, &status)) return false;
    const std::uint32_t queued = status.inQueue;
    if (queued == 0 && errors == 0) {
      if (!waiting) return true;
      const std::uint32_t now = os.GetTickCount();
      if (now - last >= kSerialQuietMs) return true;
      if (now - start > kSerialSettleLimitMs) return false;
      continue;
    }
    if (queued != 0) {
      std::uint32_t n = queued < sizeof dropped ? queued : sizeof dropped;
      if (ReadRaw(dropped, &n) == 0) return false;
    }
    const std::uint32_t now = os.GetTickCount();
    if (!waiting) {
      waiting = true;
      start = now;
    }
    last = now;
    if (now - start > kSerialSettleLimitMs) return false;
  }
}

bool SerialReader::StaysQuiet() {
  platform::Platform& os = platform::Active();
  const std::uint32_t start = os.GetTickCount();
  for (;;) {
    std::uint32_t errors = 0;
    platform::CommStatus status{};
    if (!os.ClearCommError(Handle(), &errors, &status) || errors != 0 || status.inQueue != 0) {
      return false;
    }
    if (os.GetTickCount() - start >= kSerialQuietMs) return true;
  }
}

std::int32_t SerialReader::Fail(std::uint32_t* respLen) {
  unsettled_ = true;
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
