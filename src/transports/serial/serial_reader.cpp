// The serial reader's wire:
//
//   order:      before the write, ClearCommError -> q bytes waiting ->
//               ReadFile, dropped: an owed answer [LEN][LEN bytes] read away
//               by its framing, bytes of no block until 50 ms of quiet, the
//               guard of 5 ms after the last block
//   WriteFile:  [DAD][00][LEN][cmd ...]            the whole CommandBlock at once
//   polls:      ClearCommError -> q bytes waiting -> ReadFile of q bytes
//               [LEN][data ... SW1 SW2] arrives in any number of such pieces;
//               complete once LEN + 1 bytes are in, bytes beyond dropped
//   waits:      after an empty poll, WaitCommInput until the next moment
//               that matters (poll(2) on POSIX, none on Windows)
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
  if (!PrepareLine()) return Unsent(respLen);
  platform::Platform& os = platform::Active();
  if (SendBlock(cmd, len, dad) == 0) return Owe(respLen, os.GetTickCount(), nullptr, 0, false);

  // Byte 0 is the block's LEN once anything has arrived; before that 0xFF
  // makes the completion test ask for more bytes than can ever come.
  std::uint8_t block[kMaxSerialBlock];
  block[0] = 0xFF;
  std::uint32_t total = 0;
  const std::uint32_t start = os.GetTickCount();

  for (;;) {
    std::uint32_t errors = 0;
    platform::CommStatus status{};
    if (!os.ClearCommError(Handle(), &errors, &status) || errors != 0) {
      return Owe(respLen, os.GetTickCount(), block, total, false);
    }
    const std::uint32_t queued = status.inQueue;
    std::uint32_t got = 0;
    if (queued != 0) {
      if (queued > kMaxSerialBlock - total) {
        return Owe(respLen, os.GetTickCount(), block, total, false);
      }
      if (ReceiveBlock(block + total, queued, &got) == 0 || got > queued) {
        return Owe(respLen, os.GetTickCount(), block, total, false);
      }
      total += got;
    }
    std::uint32_t elapsed = 0;
    if (got == 0) {
      const std::uint32_t now = os.GetTickCount();
      elapsed = now - start;
      // Nothing of the answer yet: it is owed from the write on; else from
      // now, when the last of its bytes came at the latest.
      if (elapsed > kSerialDeadlineMs) {
        return Owe(respLen, total == 0 ? start : now, block, total, true);
      }
    }
    if (total >= block[0] + 1u) {
      const std::uint32_t n = block[0];
      const std::uint32_t beyond = total - (n + 1);
      const std::uint32_t end = os.GetTickCount();
      if (n < 2) {
        // No status word: this is no answer (a stray 00 or 01 taken for a
        // length, or a reader's fault), and the real one may still come,
        // starting with the bytes beyond.
        const std::int32_t result = Owe(respLen, end, block, 0, true);
        Account(block + n + 1, beyond, end);
        return result;
      }
      if (beyond != 0) {
        Noise(end);
      } else {
        guarded_ = true;
        guardMoved_ = false;
        blockEnd_ = end;
      }
      if (*respLen < n) return ZR_SW_MISSING_ARGUMENT;
      *respLen = n;
      std::memcpy(resp, block + 1, n);
      return 1;
    }
    // Sleep until bytes come or the deadline would be passed.
    if (got == 0) os.WaitCommInput(Handle(), kSerialDeadlineMs + 1 - elapsed);
  }
}

bool SerialReader::PrepareLine() {
  platform::Platform& os = platform::Active();
  const std::uint32_t start = os.GetTickCount();
  std::uint32_t settleFrom = start;  // the wait for quiet, once nothing is owed
  std::uint8_t dropped[kMaxSerialBlock];
  for (bool first = true;; first = false) {
    // The clock is read before the poll, so an empty poll holds from `now`.
    const std::uint32_t now = first ? start : os.GetTickCount();
    std::uint32_t errors = 0;
    platform::CommStatus status{};
    if (!os.ClearCommError(Handle(), &errors, &status)) {
      Noise(now);
      return false;
    }
    const std::uint32_t queued = status.inQueue;
    if (queued != 0 || errors != 0) {
      std::uint32_t n = 0;
      if (queued != 0) {
        n = queued < sizeof dropped ? queued : sizeof dropped;
        if (ReadRaw(dropped, &n) == 0) {
          Noise(now);
          return false;
        }
      }
      const std::uint32_t after = os.GetTickCount();
      const bool wasOwed = owed_;
      if (errors != 0) {
        // A damaged line cannot be counted through: an owed answer is then
        // taken to start with the next byte that comes (what is left of a
        // damaged one is read away as such a block, or waited out).
        if (owed_) {
          owedLeft_ = 0;
          owedSince_ = after;
        }
        Noise(after);
      } else {
        Account(dropped, n, after);
      }
      if (wasOwed && !owed_) settleFrom = after;
      if (owed_ ? after - start > kSerialLateLimitMs : after - settleFrom > kSerialSettleLimitMs) {
        return false;
      }
      continue;
    }
    std::uint32_t wait = 0;
    if (owed_) {
      if (now - owedSince_ >= kSerialLateLimitMs) {
        // Quiet for the whole bound: the reader sends no more of that answer.
        owed_ = false;
        noisy_ = false;
        guarded_ = false;
        return true;
      }
      if (now - start >= kSerialLateLimitMs) return false;
      const std::uint32_t untilQuiet = owedSince_ + kSerialLateLimitMs - now;
      const std::uint32_t untilLimit = start + kSerialLateLimitMs - now;
      wait = untilQuiet < untilLimit ? untilQuiet : untilLimit;
    } else if (noisy_) {
      if (now - noiseAt_ >= kSerialQuietMs) {
        noisy_ = false;
        guarded_ = false;
        return true;
      }
      if (now - settleFrom > kSerialSettleLimitMs) return false;
      const std::uint32_t untilQuiet = noiseAt_ + kSerialQuietMs - now;
      const std::uint32_t untilLimit = settleFrom + kSerialSettleLimitMs + 1 - now;
      wait = untilQuiet < untilLimit ? untilQuiet : untilLimit;
    } else {
      if (!guarded_ || GuardPassed(now)) {
        guarded_ = false;
        return true;
      }
      wait = GuardWait(now);
    }
    os.WaitCommInput(Handle(), wait);
  }
}

void SerialReader::Account(const std::uint8_t* bytes, std::uint32_t n, std::uint32_t now) {
  std::uint32_t used = 0;
  if (owed_ && n != 0) {
    if (owedLeft_ == 0) owedLeft_ = bytes[0] + 1u;
    used = owedLeft_ < n ? owedLeft_ : n;
    owedLeft_ -= used;
    owedSince_ = now;
    if (owedLeft_ == 0) {
      // Read away whole; like any bytes, it wants a quiet line behind it.
      owed_ = false;
      Noise(now);
    }
  }
  if (used < n) Noise(now);
}

bool SerialReader::GuardPassed(std::uint32_t now) {
  const std::uint32_t elapsed = now - blockEnd_;
  if (elapsed > kSerialGuardSureMs) return true;
  if (elapsed == 0) return false;
  if (!guardMoved_) {
    guardMoved_ = true;
    guardFirst_ = now;
  }
  return elapsed > kSerialGuardMs && now != guardFirst_;
}

std::uint32_t SerialReader::GuardWait(std::uint32_t now) const {
  const std::uint32_t elapsed = now - blockEnd_;
  if (elapsed == 0 || elapsed > kSerialGuardMs) return 1;  // for the tick to move
  return kSerialGuardMs + 1 - elapsed;
}

std::int32_t SerialReader::Owe(std::uint32_t* respLen, std::uint32_t since,
                               const std::uint8_t* block, std::uint32_t got, bool framed) {
  owed_ = true;
  owedSince_ = since;
  owedLeft_ = framed && got != 0 ? block[0] + 1u - got : 0;
  if (!framed) Noise(since);
  return Unsent(respLen);
}

std::int32_t SerialReader::Unsent(std::uint32_t* respLen) {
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
