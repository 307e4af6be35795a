// The per-reader state machine behind the entry points (see slot.h).
#include "slot.h"

#include <sys/stat.h>

#include <algorithm>
#include <cstring>
#include <utility>
#include <vector>

namespace zelvar::pcsc {
namespace {

// The paths CT_EnumDeviceByType lists for a type key (empty when none, or
// when the listing fails).
std::vector<std::string> ListHidPaths(const std::string& key) {
  std::vector<std::string> paths;
  std::uint32_t size = 0;
  std::int32_t count = 0;
  if (CT_EnumDeviceByType(key.c_str(), nullptr, &size, &count) != ZR_SW_BUFFER_TOO_SMALL ||
      size == 0 || size > (1u << 20)) {
    return paths;
  }
  std::vector<char> buffer(size + 1, '\0');
  std::uint32_t capacity = size;
  if (CT_EnumDeviceByType(key.c_str(), buffer.data(), &capacity, &count) != ZR_OK) return paths;
  std::size_t at = 0;
  for (std::int32_t i = 0; i < count && at < size; ++i) {
    const std::string path(buffer.data() + at);
    at += path.size() + 1;
    paths.push_back(path);
  }
  return paths;
}

// True when `path` names a device node by its absolute path and that node is
// gone. A HID path as the library lists it ("/dev/hidrawN#vid_...") is checked
// without its ID part.
bool NodeMissing(const std::string& path) {
  const std::string node = path.substr(0, path.find("#vid_"));
  struct stat info;
  return !node.empty() && node[0] == '/' && ::stat(node.c_str(), &info) != 0;
}

}  // namespace

Slot::Slot(DeviceName name, std::string sysRoot, NowFunction now)
    : name_(std::move(name)), sysRoot_(std::move(sysRoot)), now_(now) {}

Slot::~Slot() { CloseReader(); }

void Slot::Open() {
  if (DeviceStatus() != DeviceState::kAbsent) OpenReader();
}

void Slot::Close() { CloseReader(); }

Slot::DeviceState Slot::DeviceStatus() {
  switch (name_.kind) {
    case DeviceName::Kind::kUsb: {
      const std::string path = HidPathForUsbDevice(sysRoot_, ListHidPaths(name_.name),
                                                   name_.busNumber, name_.deviceNumber,
                                                   name_.interfaceNumber);
      if (path.empty()) return DeviceState::kAbsent;
      if (path != usbPath_) {
        CloseReader();
        usbPath_ = path;
      }
      return DeviceState::kPresent;
    }
    case DeviceName::Kind::kPath:
      return NodeMissing(name_.path) ? DeviceState::kAbsent : DeviceState::kCannotTell;
    case DeviceName::Kind::kName: {
      std::int32_t status = ZR_STATUS_UNKNOWN;
      const std::int32_t result = GetReaderStatus(name_.name.c_str(), &status);
      if (result == ZR_OK && status == ZR_STATUS_PRESENT) return DeviceState::kPresent;
      if (result == ZR_OK && status == ZR_STATUS_ABSENT) return DeviceState::kAbsent;
      return NodeMissing(name_.name) ? DeviceState::kAbsent : DeviceState::kCannotTell;
    }
    case DeviceName::Kind::kInvalid:
      break;
  }
  return DeviceState::kAbsent;
}

bool Slot::OpenReader() {
  if (handle_ != 0) return true;
  switch (name_.kind) {
    case DeviceName::Kind::kName:
      handle_ = CT_open(name_.name.c_str());
      break;
    case DeviceName::Kind::kPath:
      handle_ = CT_OpenByPath(name_.name.c_str(), name_.path.c_str());
      break;
    case DeviceName::Kind::kUsb:
      if (!usbPath_.empty()) handle_ = CT_OpenByPath(name_.name.c_str(), usbPath_.c_str());
      break;
    case DeviceName::Kind::kInvalid:
      break;
  }
  return handle_ != 0;
}

void Slot::CloseReader() {
  atrLength_ = 0;
  if (handle_ == 0) return;
  // A reader whose close is refused stays registered in the library under
  // its handle; it is forgotten here all the same, as the device is gone or
  // failing and a new open makes a new handle.
  CT_close(handle_);
  handle_ = 0;
}

void Slot::Fail() {
  CloseReader();
  misses_ = 0;
  if (failures_ < 31) ++failures_;
  // 1 s, 2 s, 4 s ... 30 s.
  const auto wait = std::min<std::chrono::milliseconds::rep>(
      kFirstRetry.count() << std::min(failures_ - 1, 15), kLastRetry.count());
  nextTry_ = now_() + std::chrono::milliseconds(wait);
}

void Slot::Answered() {
  misses_ = 0;
  failures_ = 0;
}

bool Slot::Missed() {
  if (DeviceStatus() == DeviceState::kAbsent) {
    // The device is gone: a removal, and nothing to hold off (the device is
    // looked for again at every presence check).
    CloseReader();
    misses_ = 0;
    RaiseEvent();
    return true;
  }
  if (++misses_ < kMissesBeforeRemoval) return false;
  Fail();
  RaiseEvent();
  return true;
}

bool Slot::ResetCard() {
  std::uint8_t answer[255];
  std::uint8_t length = sizeof answer;
  const std::int32_t sw = ICC_reset(handle_, &length, answer);
  if (sw != ZR_SW_SUCCESS || length == 0 || length > MAX_ATR_SIZE) return false;
  std::memcpy(atr_, answer, length);
  atrLength_ = length;
  Answered();
  return true;
}

RESPONSECODE Slot::Presence() {
  const DeviceState state = DeviceStatus();
  devicePresent_ = state == DeviceState::kPresent;
  if (state == DeviceState::kAbsent) {
    CloseReader();
    return IFD_ICC_NOT_PRESENT;
  }
  if (handle_ == 0) {
    if (now_() < nextTry_) return IFD_ICC_NOT_PRESENT;
    if (!OpenReader()) {
      Fail();
      return IFD_ICC_NOT_PRESENT;
    }
  }
  if (state == DeviceState::kPresent || atrLength_ > 0) return IFD_ICC_PRESENT;
  // The device cannot tell: ask the card for its answer to reset.
  if (ResetCard()) return IFD_ICC_PRESENT;
  Fail();
  return IFD_ICC_NOT_PRESENT;
}

RESPONSECODE Slot::Power(DWORD action, PUCHAR atr, PDWORD atrLength) {
  if (atrLength != nullptr && action != IFD_POWER_DOWN) *atrLength = 0;
  switch (action) {
    case IFD_POWER_DOWN:
      return IFD_SUCCESS;
    case IFD_POWER_UP:
    case IFD_RESET:
      break;
    default:
      return IFD_NOT_SUPPORTED;
  }
  if (atr == nullptr || atrLength == nullptr) return IFD_ERROR_POWER_ACTION;
  if (!OpenReader()) return IFD_ERROR_POWER_ACTION;
  if (!ResetCard()) {
    // With a card known this is one miss of the reader; without one the
    // reader has not answered yet and is given up as a presence check would.
    if (atrLength_ > 0 || devicePresent_) {
      Missed();
    } else {
      Fail();
    }
    return IFD_ERROR_POWER_ACTION;
  }
  std::memcpy(atr, atr_, atrLength_);
  *atrLength = atrLength_;
  return IFD_SUCCESS;
}

RESPONSECODE Slot::Transmit(const UCHAR* tx, DWORD txLength, PUCHAR rx, PDWORD rxLength) {
  if (rxLength == nullptr) return IFD_COMMUNICATION_ERROR;
  const DWORD capacity = *rxLength;
  *rxLength = 0;
  if (txLength == 0 || txLength > kMaxCommandLength) return IFD_NOT_SUPPORTED;
  if (tx == nullptr || rx == nullptr) return IFD_COMMUNICATION_ERROR;
  // No reader open: no card either (it was given up, or never answered).
  if (handle_ == 0) return IFD_ICC_NOT_PRESENT;

  std::uint8_t data[255];
  // 255 data bytes never come back (a block holds at most 253 and the status
  // word), so a length still at 255 means the library touched nothing.
  std::uint8_t length = sizeof data;
  const std::int32_t sw =
      ICC_tsi_api(handle_, static_cast<std::uint32_t>(txLength), tx, &length, data);
  if (length == sizeof data && sw == ZR_NO_ANSWER) {
    // Nothing touched and no answer: the reader type carries no commands
    // (the software card). The reader itself is as it was.
    return IFD_COMMUNICATION_ERROR;
  }
  if (sw == ZR_NO_ANSWER || sw < 0 || sw > 0xFFFF || length == sizeof data) {
    // The exchange failed, or the library no longer knows the handle: an
    // error of this command, unless the card now counts as removed.
    return Missed() ? IFD_ICC_NOT_PRESENT : IFD_COMMUNICATION_ERROR;
  }
  Answered();
  if (static_cast<DWORD>(length) + 2 > capacity) return IFD_ERROR_INSUFFICIENT_BUFFER;
  std::memcpy(rx, data, length);
  rx[length] = static_cast<UCHAR>(sw >> 8);
  rx[length + 1] = static_cast<UCHAR>(sw & 0xFF);
  *rxLength = static_cast<DWORD>(length) + 2;
  return IFD_SUCCESS;
}

RESPONSECODE Slot::Atr(PDWORD length, PUCHAR value) const {
  if (length == nullptr) return IFD_COMMUNICATION_ERROR;
  if (atrLength_ == 0) {
    *length = 0;
    return IFD_ICC_NOT_PRESENT;
  }
  if (value == nullptr || *length < atrLength_) {
    *length = atrLength_;
    return IFD_ERROR_INSUFFICIENT_BUFFER;
  }
  std::memcpy(value, atr_, atrLength_);
  *length = atrLength_;
  return IFD_SUCCESS;
}

void Slot::RaiseEvent() {
  {
    std::lock_guard<std::mutex> lock(eventMutex_);
    eventPending_ = true;
  }
  eventSignal_.notify_all();
}

bool Slot::WaitForEvent(std::chrono::milliseconds timeout) {
  std::unique_lock<std::mutex> lock(eventMutex_);
  const auto wait = std::max(std::chrono::milliseconds(0), std::min(timeout, kEventPollInterval));
  eventSignal_.wait_for(lock, wait, [this] { return eventPending_ || stopWaiting_; });
  const bool event = eventPending_;
  eventPending_ = false;
  return event;
}

void Slot::StopWaiting() {
  {
    std::lock_guard<std::mutex> lock(eventMutex_);
    stopWaiting_ = true;
  }
  eventSignal_.notify_all();
}

}  // namespace zelvar::pcsc
