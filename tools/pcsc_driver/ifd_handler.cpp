// libifd-zelvar.so: the pcscd reader driver (IFD handler, API v3) that puts
// ZelvarReader's readers behind PC/SC. Each Lun that pcscd opens is one Slot
// (one reader, one card slot); the entry points find it in the Lun table and
// run under its lock.
//
// Locks, always taken in this order: the Lun table's (held only to find,
// add or remove a slot) and the slot's own (held for the whole entry point,
// so that one reader's calls never overlap). The library takes calls from
// any thread, so different readers' calls run side by side. pcscd runs one
// thread per reader and
// may call different Luns at the same time; the driver says it is thread
// safe so that pcscd gives each reader its own Lun and no shared lock.
//
// pcscd's event thread of each reader waits in the driver's event function
// (TAG_IFD_POLLING_THREAD_WITH_TIMEOUT) rather than sleeping between its
// presence checks: the function returns when a failed exchange found the
// card removed, and otherwise after pcscd's own poll interval, so pcscd
// learns of a removal at once and of everything else as before.
//
// Nothing leaves an entry point as an exception: every one answers an IFD
// code.
#include <chrono>
#include <cstdint>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <new>

#include "device_name.h"
#include "ifd_interface.h"
#include "slot.h"

namespace {

using zelvar::pcsc::DeviceName;
using zelvar::pcsc::ParseDeviceName;
using zelvar::pcsc::Slot;

// How many readers the driver serves at once: pcscd's own limit.
constexpr UCHAR kMaxReaders = PCSCLITE_MAX_READERS_CONTEXTS;

std::mutex& TableLock() {
  static std::mutex lock;
  return lock;
}

std::map<DWORD, std::shared_ptr<Slot>>& Table() {
  static std::map<DWORD, std::shared_ptr<Slot>> table;
  return table;
}

std::shared_ptr<Slot> FindSlot(DWORD lun) {
  std::lock_guard<std::mutex> table(TableLock());
  const auto found = Table().find(lun);
  return found == Table().end() ? nullptr : found->second;
}

std::shared_ptr<Slot> TakeSlot(DWORD lun) {
  std::lock_guard<std::mutex> table(TableLock());
  const auto found = Table().find(lun);
  if (found == Table().end()) return nullptr;
  std::shared_ptr<Slot> slot = std::move(found->second);
  Table().erase(found);
  return slot;
}

// Runs `call` on the Lun's slot under its lock; `missing` when pcscd names a
// Lun that has no channel, IFD_COMMUNICATION_ERROR when anything throws.
template <typename Call>
RESPONSECODE OnSlot(DWORD lun, RESPONSECODE missing, Call call) noexcept {
  try {
    const std::shared_ptr<Slot> slot = FindSlot(lun);
    if (slot == nullptr) return missing;
    std::lock_guard<std::mutex> lock(slot->Mutex());
    return call(*slot);
  } catch (...) {
    return IFD_COMMUNICATION_ERROR;
  }
}

// A capability of `size` bytes; IFD_ERROR_INSUFFICIENT_BUFFER (with the
// size needed in *length) when it does not fit.
RESPONSECODE Bytes(const void* value, DWORD size, PDWORD length, PUCHAR out) {
  if (*length < size) {
    *length = size;
    return IFD_ERROR_INSUFFICIENT_BUFFER;
  }
  std::memcpy(out, value, size);
  *length = size;
  return IFD_SUCCESS;
}

RESPONSECODE OneByte(UCHAR value, PDWORD length, PUCHAR out) {
  return Bytes(&value, 1, length, out);
}

// A 32-bit value in the machine's byte order, as PC/SC has DWORD attributes
// (four bytes whatever the width of pcscd's DWORD).
RESPONSECODE FourBytes(std::uint32_t value, PDWORD length, PUCHAR out) {
  return Bytes(&value, sizeof value, length, out);
}

// The vendor name attribute, with its terminating NUL.
constexpr char kVendorName[] = "ZelvarReader";

// The project's version as PC/SC has an interface device's version:
// 0xMMmmbbbb (major, minor, and the patch level as the build number).
constexpr std::uint32_t kIfdVersion =
    (static_cast<std::uint32_t>(ZELVAR_VERSION_MAJOR) << 24) |
    (static_cast<std::uint32_t>(ZELVAR_VERSION_MINOR) << 16) |
    static_cast<std::uint32_t>(ZELVAR_VERSION_PATCH);

// SCARD_ATTR_ICC_PRESENCE: 0 no card, 2 a card in contact (these readers
// hold their card, a token is its own).
constexpr UCHAR kIccAbsent = 0;
constexpr UCHAR kIccPresent = 2;

// The event function that pcscd's event thread waits in: returns once the
// reader has an event or after pcscd's poll interval (timeout is in ms).
RESPONSECODE WaitForEvent(DWORD lun, int timeout) noexcept {
  try {
    const std::shared_ptr<Slot> slot = FindSlot(lun);
    if (slot == nullptr) return IFD_NO_SUCH_DEVICE;
    slot->WaitForEvent(std::chrono::milliseconds(timeout < 0 ? 0 : timeout));
    return IFD_SUCCESS;
  } catch (...) {
    return IFD_COMMUNICATION_ERROR;
  }
}

// Ends the event thread's wait when pcscd stops the reader.
RESPONSECODE StopWaiting(DWORD lun) noexcept {
  try {
    if (const std::shared_ptr<Slot> slot = FindSlot(lun)) slot->StopWaiting();
    return IFD_SUCCESS;
  } catch (...) {
    return IFD_COMMUNICATION_ERROR;
  }
}

template <typename Function>
RESPONSECODE FunctionPointer(Function* function, PDWORD length, PUCHAR out) {
  return Bytes(&function, sizeof function, length, out);
}

}  // namespace

// The entry points are the only symbols the driver exports (with the version
// script ifd_handler.map); everything else is hidden.
#pragma GCC visibility push(default)
extern "C" {

RESPONSECODE IFDHCreateChannelByName(DWORD Lun, LPSTR DeviceName) {
  try {
    const zelvar::pcsc::DeviceName name = ParseDeviceName(DeviceName);
    if (name.kind == DeviceName::Kind::kInvalid) return IFD_COMMUNICATION_ERROR;
    // A channel already on this Lun is closed first: its device may be the
    // one the new channel opens (serial ports are held exclusively).
    if (const std::shared_ptr<Slot> previous = TakeSlot(Lun)) {
      previous->StopWaiting();
      std::lock_guard<std::mutex> lock(previous->Mutex());
      previous->Close();
    }
    std::shared_ptr<Slot> slot = std::make_shared<Slot>(name);
    {
      std::lock_guard<std::mutex> lock(slot->Mutex());
      slot->Open();
    }
    std::lock_guard<std::mutex> table(TableLock());
    Table()[Lun] = std::move(slot);
    return IFD_SUCCESS;
  } catch (...) {
    return IFD_COMMUNICATION_ERROR;
  }
}

// Channel numbers (the old way of naming a serial port) are not used: every
// reader is named by its DEVICENAME.
RESPONSECODE IFDHCreateChannel(DWORD /*Lun*/, DWORD /*Channel*/) {
  return IFD_COMMUNICATION_ERROR;
}

RESPONSECODE IFDHCloseChannel(DWORD Lun) {
  try {
    const std::shared_ptr<Slot> slot = TakeSlot(Lun);
    if (slot == nullptr) return IFD_SUCCESS;
    slot->StopWaiting();
    std::lock_guard<std::mutex> lock(slot->Mutex());
    slot->Close();
    return IFD_SUCCESS;
  } catch (...) {
    return IFD_COMMUNICATION_ERROR;
  }
}

RESPONSECODE IFDHGetCapabilities(DWORD Lun, DWORD Tag, PDWORD Length, PUCHAR Value) {
  if (Length == nullptr || Value == nullptr) return IFD_COMMUNICATION_ERROR;
  switch (Tag) {
    case TAG_IFD_ATR:
    case SCARD_ATTR_ATR_STRING:
      return OnSlot(Lun, IFD_COMMUNICATION_ERROR,
                    [&](Slot& slot) { return slot.Atr(Length, Value); });
    case TAG_IFD_SLOTS_NUMBER:
      return OneByte(1, Length, Value);
    case TAG_IFD_SIMULTANEOUS_ACCESS:
      return OneByte(kMaxReaders, Length, Value);
    case TAG_IFD_THREAD_SAFE:
      return OneByte(1, Length, Value);
    case TAG_IFD_SLOT_THREAD_SAFE:
      // One slot a reader: there is nothing to run in parallel within one.
      return OneByte(0, Length, Value);
    case TAG_IFD_POLLING_THREAD_WITH_TIMEOUT:
      return FunctionPointer(&WaitForEvent, Length, Value);
    case TAG_IFD_POLLING_THREAD_KILLABLE:
      // Not to be cancelled: pcscd ends the wait with the stop function.
      return OneByte(0, Length, Value);
    case TAG_IFD_STOP_POLLING_THREAD:
      return FunctionPointer(&StopWaiting, Length, Value);
    case SCARD_ATTR_VENDOR_NAME:
      return Bytes(kVendorName, sizeof kVendorName, Length, Value);
    case SCARD_ATTR_VENDOR_IFD_VERSION:
      return FourBytes(kIfdVersion, Length, Value);
    case SCARD_ATTR_MAXINPUT:
      return FourBytes(zelvar::pcsc::kMaxCommandLength, Length, Value);
    case SCARD_ATTR_ICC_PRESENCE:
      return OnSlot(Lun, IFD_COMMUNICATION_ERROR, [&](Slot& slot) {
        return OneByte(slot.CardKnown() ? kIccPresent : kIccAbsent, Length, Value);
      });
    case SCARD_ATTR_ICC_INTERFACE_STATUS:
      // The contacts are active while the card is (its reset is its power-up).
      return OnSlot(Lun, IFD_COMMUNICATION_ERROR, [&](Slot& slot) {
        return OneByte(slot.CardKnown() ? 1 : 0, Length, Value);
      });
    default:
      return IFD_ERROR_TAG;
  }
}

// Nothing about these readers can be set: every tag answers IFD_ERROR_TAG,
// which pcscd passes to SCardSetAttrib as SCARD_E_UNSUPPORTED_FEATURE.
RESPONSECODE IFDHSetCapabilities(DWORD /*Lun*/, DWORD /*Tag*/, DWORD /*Length*/,
                                 PUCHAR /*Value*/) {
  return IFD_ERROR_TAG;
}

// The library carries APDUs whatever the card's protocol: T=0 and T=1 are
// both accepted, and no PTS is sent to the card.
RESPONSECODE IFDHSetProtocolParameters(DWORD Lun, DWORD Protocol, UCHAR /*Flags*/,
                                       UCHAR /*PTS1*/, UCHAR /*PTS2*/, UCHAR /*PTS3*/) {
  if (Protocol != SCARD_PROTOCOL_T0 && Protocol != SCARD_PROTOCOL_T1) {
    return IFD_PROTOCOL_NOT_SUPPORTED;
  }
  return OnSlot(Lun, IFD_COMMUNICATION_ERROR, [](Slot&) { return IFD_SUCCESS; });
}

RESPONSECODE IFDHPowerICC(DWORD Lun, DWORD Action, PUCHAR Atr, PDWORD AtrLength) {
  return OnSlot(Lun, IFD_COMMUNICATION_ERROR,
                [&](Slot& slot) { return slot.Power(Action, Atr, AtrLength); });
}

RESPONSECODE IFDHTransmitToICC(DWORD Lun, SCARD_IO_HEADER /*SendPci*/, PUCHAR TxBuffer,
                               DWORD TxLength, PUCHAR RxBuffer, PDWORD RxLength,
                               PSCARD_IO_HEADER RecvPci) {
  if (RecvPci != nullptr) RecvPci->Length = 0;
  const RESPONSECODE result = OnSlot(Lun, IFD_COMMUNICATION_ERROR, [&](Slot& slot) {
    return slot.Transmit(TxBuffer, TxLength, RxBuffer, RxLength);
  });
  if (result != IFD_SUCCESS && RxLength != nullptr) *RxLength = 0;
  return result;
}

// No reader of the library takes control codes (no PIN pad, no escape
// commands).
RESPONSECODE IFDHControl(DWORD /*Lun*/, DWORD /*dwControlCode*/, PUCHAR /*TxBuffer*/,
                         DWORD /*TxLength*/, PUCHAR /*RxBuffer*/, DWORD /*RxLength*/,
                         LPDWORD pdwBytesReturned) {
  if (pdwBytesReturned != nullptr) *pdwBytesReturned = 0;
  return IFD_ERROR_NOT_SUPPORTED;
}

RESPONSECODE IFDHICCPresence(DWORD Lun) {
  return OnSlot(Lun, IFD_NO_SUCH_DEVICE, [](Slot& slot) { return slot.Presence(); });
}

}  // extern "C"
#pragma GCC visibility pop
