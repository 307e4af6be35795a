// One reader that pcscd drives through one Lun: the library handle it holds,
// the card's answer to reset, and what it reports as presence.
//
// Presence, by what the device can tell:
//   - a device that reports itself (GetReaderStatus 100 / 200: the HID
//     readers and tokens by type name, the software card; a USB device that
//     pcscd's hotplug announced, looked up among the listed HID paths): the
//     card is present while the device is; an unplugged device is a removed
//     card, and the handle is closed;
//   - a device that cannot tell (GetReaderStatus 500: serial readers, the
//     driver token): the card is present while the reader answers. With no
//     answer to reset known, a presence check resets the card to find out;
//     a serial device node that vanished (pty closed, USB-serial adapter
//     unplugged) is absent at once.
// Any failed exchange, reset or open closes the handle and reports the card
// absent for at least one second (kRetryInterval), so pcscd sees the card go
// and ends the sessions on it; the next check after that opens and probes
// again. Nothing here blocks longer than one library call.
#ifndef ZELVAR_TOOLS_PCSC_DRIVER_SLOT_H
#define ZELVAR_TOOLS_PCSC_DRIVER_SLOT_H

#include "ifd_interface.h"

#include <chrono>
#include <cstdint>
#include <mutex>
#include <string>

#include "device_name.h"
#include "zelvar_reader.h"

namespace zelvar::pcsc {

using Clock = std::chrono::steady_clock;

// The longest command the library's exports carry (one length byte).
inline constexpr DWORD kMaxCommandLength = 255;
// How long a reader that failed stays reported absent before it is tried again.
inline constexpr std::chrono::milliseconds kRetryInterval{1000};

class Slot {
 public:
  using NowFunction = Clock::time_point (*)();

  explicit Slot(DeviceName name, std::string sysRoot = "/sys", NowFunction now = Clock::now);
  // Closes the library handle when one is still open.
  ~Slot();
  Slot(const Slot&) = delete;
  Slot& operator=(const Slot&) = delete;

  // The lock of this reader's calls, taken by the entry points.
  std::mutex& Mutex() { return mutex_; }

  // Tries to open the device. Failure is not final: presence checks try
  // again, so a reader that is not there yet (a pty not made yet, a hidraw
  // node that udev has not created) joins later.
  void Open();
  void Close();
  // IFD_ICC_PRESENT or IFD_ICC_NOT_PRESENT (see the file comment).
  RESPONSECODE Presence();
  // IFD_POWER_UP and IFD_RESET: the card reset through ICC_reset, its answer
  // to reset (at most MAX_ATR_SIZE bytes) in atr and *atrLength.
  // IFD_POWER_DOWN: nothing to do on these readers; the card stays known.
  // IFD_ERROR_POWER_ACTION when the reset failed (*atrLength = 0),
  // IFD_NOT_SUPPORTED for other actions.
  RESPONSECODE Power(DWORD action, PUCHAR atr, PDWORD atrLength);
  // One command through ICC_tsi_api; the answer's data with SW1 SW2
  // appended in rx. On entry *rxLength is rx's capacity. IFD_NOT_SUPPORTED
  // for a command over 255 bytes or an empty one (nothing sent);
  // IFD_ERROR_INSUFFICIENT_BUFFER when the answer does not fit;
  // IFD_COMMUNICATION_ERROR when the exchange failed (0xFFFF), the reader
  // type carries no commands (the software card), or no reader is open.
  // *rxLength is 0 on every failure.
  RESPONSECODE Transmit(const UCHAR* tx, DWORD txLength, PUCHAR rx, PDWORD rxLength);
  // The last answer to reset: IFD_SUCCESS with it, IFD_ERROR_INSUFFICIENT_BUFFER
  // when *length is too small, IFD_ICC_NOT_PRESENT (length 0) when none is known.
  RESPONSECODE Atr(PDWORD length, PUCHAR value) const;

 private:
  enum class DeviceState { kPresent, kAbsent, kCannotTell };

  DeviceState DeviceStatus();
  bool OpenReader();
  void CloseReader();
  // Closes the reader after a failure and holds off the next try.
  void Fail();
  bool ResetCard();

  std::mutex mutex_;
  const DeviceName name_;
  const std::string sysRoot_;
  const NowFunction now_;
  ReaderHandle handle_ = 0;
  std::string usbPath_;  // kUsb: the HID path the device was found at
  UCHAR atr_[MAX_ATR_SIZE] = {};
  DWORD atrLength_ = 0;
  Clock::time_point nextTry_{};
};

}  // namespace zelvar::pcsc

#endif  // ZELVAR_TOOLS_PCSC_DRIVER_SLOT_H
