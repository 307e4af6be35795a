/*
 * Turns one command into a status word and response data. Transmit loops over Exchange, which
 * frames and writes the command through SendBlock and WriteRaw, then collects the answer through
 * ReceiveBlock and ReadRaw. The raw transfers here move nothing yet report success, leaving the
 * length at 512, so without overrides Transmit finds 510 data bytes, more than a one-byte capacity
 * can hold, and answers ZR_NO_ANSWER.
 */
#include "protocol/reader.h"

#include <cstring>
#include <new>

#include "platform/platform.h"

namespace zelvar {
namespace {

constexpr std::uint32_t kTransmitAreaSize = 512;
constexpr std::uint8_t kResetTerminalAreaSize = 128;

constexpr std::uint8_t kResetTerminalCommand[2] = {0x10, 0x00};
constexpr std::uint8_t kResetCardCommand[2] = {0x20, 0x00};

constexpr std::uint8_t kSlowCommands[2][5] = {
    {0x84, 0x5E, 0x01, 0x82, 0x10},
    {0x80, 0xD4, 0x01, 0x00, 0x08},
};

// Matches on the first five bytes only, so a longer command with the same header counts too. The
// length test keeps memcmp inside cmd.
bool IsSlowCommand(const std::uint8_t* cmd, std::uint32_t len) {
  if (len < 5) return false;
  for (const auto& slow : kSlowCommands) {
    if (std::memcmp(cmd, slow, sizeof slow) == 0) return true;
  }
  return false;
}

// For example, 0x90 and 0x00 give 144 * 256 + 0 = 36864, which is 0x9000.
std::int32_t StatusWord(std::uint8_t sw1, std::uint8_t sw2) {
  return static_cast<std::int32_t>(sw1) * 256 + sw2;
}

}  // namespace

std::int32_t Reader::EnumDevices(std::int32_t* /*count*/) { return ZR_NO_ANSWER; }

std::int32_t Reader::QueryStatus(const char* /*typeName*/, std::int32_t* status) {
  if (status == nullptr) return ZR_E_LIST_ARGUMENT;
  *status = ZR_STATUS_UNKNOWN;
  return ZR_OK;
}

std::int32_t Reader::Reserved1(std::int32_t, std::int32_t) { return ZR_SW_SUCCESS; }
std::int32_t Reader::Reserved2(std::int32_t, std::int32_t) { return ZR_SW_SUCCESS; }
std::int32_t Reader::Reserved3(std::int32_t) { return ZR_SW_SUCCESS; }
std::int32_t Reader::Reserved4(std::int32_t, std::int32_t) { return ZR_SW_SUCCESS; }

std::int32_t Reader::Transmit(std::uint8_t len, const std::uint8_t* cmd, std::uint8_t* respLen,
                              std::uint8_t* resp, std::uint8_t dad) {
  if (len == 0) return ZR_NO_ANSWER;
  if (respLen == nullptr || resp == nullptr) return ZR_SW_MISSING_ARGUMENT;

  // The capacity the caller declared; it also bounds every GET RESPONSE
  // follow-up, whose data land at the start of resp.
  const std::uint8_t capacity = *respLen;
  // Runs before anything is sent, so cmd must not overlap resp.
  std::memset(resp, 0, capacity);

  std::uint8_t getResponse[5] = {0x00, 0xC0, 0x00, 0x00, 0x00};
  const std::uint8_t* command = cmd;
  std::uint32_t commandLen = len;

  for (unsigned followUps = 0;; ++followUps) {
    // Zeroed, so that an answer length claiming more than the transport
    // placed can hand the caller no stale memory.
    std::uint8_t area[kTransmitAreaSize] = {};
    // Set afresh on each pass, because Exchange reads it as the capacity and overwrites it with
    // the answer length.
    std::uint32_t n = kTransmitAreaSize;
    // Compared with 1, not 0, because a null cmd comes back from Exchange as the nonzero
    // ZR_SW_MISSING_ARGUMENT.
    if (Exchange(command, commandLen, area, &n, dad) != 1 || n < 2 || n > kTransmitAreaSize) {
      *respLen = 0;
      return ZR_NO_ANSWER;
    }
    if (n == 2) {
      *respLen = 0;
      if (area[0] != 0x61 || followUps == kMaxGetResponseFollowUps) {
        return StatusWord(area[0], area[1]);
      }
      // An answer of 61 10 makes the next command 00 C0 00 00 10. The array is declared outside
      // the loop so that command still points to live bytes on the next pass.
      getResponse[4] = area[1];
      command = getResponse;
      commandLen = sizeof getResponse;
      continue;
    }
    const std::uint32_t dataLen = n - 2;
    if (dataLen > capacity) {
      *respLen = 0;
      return ZR_NO_ANSWER;
    }
    // dataLen is at most capacity here, so it also fits the one-byte *respLen. With n = 18, 16
    // bytes are copied and the status word comes from area[16] and area[17].
    std::memcpy(resp, area, dataLen);
    *respLen = static_cast<std::uint8_t>(dataLen);
    return StatusWord(area[n - 2], area[n - 1]);
  }
}

std::int32_t Reader::ResetCard(std::uint8_t* respLen, std::uint8_t* resp) {
  if (respLen == nullptr || resp == nullptr) return ZR_SW_MISSING_ARGUMENT;
  return Transmit(sizeof kResetCardCommand, kResetCardCommand, respLen, resp, kDadReader);
}

std::int32_t Reader::ResetTerminal() {
  std::uint8_t area[kResetTerminalAreaSize];
  std::uint8_t areaLen = kResetTerminalAreaSize;
  return Transmit(sizeof kResetTerminalCommand, kResetTerminalCommand, &areaLen, area, kDadReader);
}

std::int32_t Reader::ListDevicePaths(char* /*buf*/, std::uint32_t* /*bufLen*/,
                                     std::int32_t* /*count*/) {
  return ZR_NO_ANSWER;
}

std::int32_t Reader::Exchange(const std::uint8_t* cmd, std::uint32_t len, std::uint8_t* resp,
                              std::uint32_t* respLen, std::uint8_t dad) {
  if (cmd == nullptr || len == 0 || resp == nullptr || respLen == nullptr || *respLen == 0) {
    return ZR_SW_MISSING_ARGUMENT;
  }
  // The arguments were checked above, so SendBlock cannot answer ZR_SW_MISSING_ARGUMENT here and 0
  // is its own failure value.
  if (SendBlock(cmd, len, dad) == 0) return 0;
  if (IsSlowCommand(cmd, len)) platform::Active().Sleep(kSlowCommandPauseMs);
  return ReceiveBlock(resp, *respLen, respLen) != 0 ? 1 : 0;
}

std::int32_t Reader::ReadRaw(std::uint8_t* /*buf*/, std::uint32_t* /*len*/) { return 1; }

std::int32_t Reader::WriteRaw(const std::uint8_t* /*buf*/, std::uint32_t /*len*/) { return 1; }

std::int32_t Reader::SendBlock(const std::uint8_t* data, std::uint32_t len, std::uint8_t dad) {
  if (data == nullptr || len == 0) return ZR_SW_MISSING_ARGUMENT;
  if (len > UINT32_MAX - 3) return 0;  // the block length would not fit its own counter
  auto* block = new (std::nothrow) std::uint8_t[static_cast<std::size_t>(len) + 3];
  if (block == nullptr) return 0;
  block[0] = dad;
  block[1] = 0x00;
  // Transmit passes at most 255 bytes, so its lengths fit this byte whole. Five bytes for the card
  // become 02 00 05 and then the command.
  block[2] = static_cast<std::uint8_t>(len & 0xFFu);
  std::memcpy(block + 3, data, len);
  const std::int32_t r = WriteRaw(block, len + 3);
  // The block is gone once WriteRaw returns, so an override must not keep the pointer.
  delete[] block;
  return r;
}

std::int32_t Reader::ReceiveBlock(std::uint8_t* buf, std::uint32_t capacity, std::uint32_t* len) {
  if (buf == nullptr || capacity == 0 || len == nullptr) return ZR_SW_MISSING_ARGUMENT;
  *len = capacity;
  return ReadRaw(buf, len);
}

}  // namespace zelvar
