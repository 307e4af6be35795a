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
//
// A failed command is an error of that command only while the device is
// still there (a slow card operation that overran the library's time limit,
// a line error): the card stays present, is not reset, and keeps its state
// (a verified PIN, a selected application). The card counts as removed when
//   - a failed exchange finds the device gone: the command answers
//     IFD_ICC_NOT_PRESENT and the next presence check says so at once;
//   - the reader keeps failing: kMissesBeforeRemoval exchanges in a row
//     (commands or resets) without an answer between them;
//   - opening the reader, or the reset that asks a serial card for its
//     answer to reset, fails.
// The reader is then closed and left alone for a while before it is opened
// and asked again: 1 s after the first failure, doubling with each failure in
// a row up to 30 s (kFirstRetry, kLastRetry), so that a reader switched off
// costs next to nothing; any answer of the reader starts the count afresh.
// Nothing here blocks longer than one library call.
//
// Events: a removal that a failed exchange found wakes the waiter of
// WaitForEvent (pcscd's event thread for this reader, which then asks for
// presence at once instead of at its next poll).
#ifndef ZELVAR_TOOLS_PCSC_DRIVER_SLOT_H
#define ZELVAR_TOOLS_PCSC_DRIVER_SLOT_H

#include "ifd_interface.h"

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>

#include "device_name.h"
#include "zelvar_reader.h"

namespace zelvar::pcsc {

using Clock = std::chrono::steady_clock;

// The longest command the library's exports carry (one length byte).
inline constexpr DWORD kMaxCommandLength = 255;
// How long a reader that failed stays reported absent before it is tried
// again: kFirstRetry after one failure, twice as long after each further one
// in a row, kLastRetry at most.
inline constexpr std::chrono::milliseconds kFirstRetry{1000};
inline constexpr std::chrono::milliseconds kLastRetry{30000};
// Failed exchanges in a row on a reader whose card is known that count as
// the card's removal.
inline constexpr int kMissesBeforeRemoval = 3;
// The longest WaitForEvent waits, whatever pcscd asks for: pcscd's own
// presence poll interval, so that what only a presence check can see (a
// device node gone, a card file removed, a reader that came late) is seen as
// soon as pcscd's own polling would see it.
inline constexpr std::chrono::milliseconds kEventPollInterval{400};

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
  // IFD_ERROR_POWER_ACTION when the reset failed (*atrLength = 0; a failed
  // reset counts as a failed exchange), IFD_NOT_SUPPORTED for other actions.
  RESPONSECODE Power(DWORD action, PUCHAR atr, PDWORD atrLength);
  // One command through ICC_tsi_api; the answer's data with SW1 SW2
  // appended in rx. On entry *rxLength is rx's capacity. IFD_NOT_SUPPORTED
  // for a command over 255 bytes or an empty one (nothing sent);
  // IFD_ERROR_INSUFFICIENT_BUFFER when the answer does not fit;
  // IFD_COMMUNICATION_ERROR when the exchange failed (0xFFFF) with the
  // device still there, or the reader type carries no commands (the
  // software card); IFD_ICC_NOT_PRESENT when the failed exchange found the
  // device gone or was the last one the reader may miss (the card is then
  // removed), or no reader is open. *rxLength is 0 on every failure.
  RESPONSECODE Transmit(const UCHAR* tx, DWORD txLength, PUCHAR rx, PDWORD rxLength);
  // The last answer to reset: IFD_SUCCESS with it, IFD_ERROR_INSUFFICIENT_BUFFER
  // when *length is too small, IFD_ICC_NOT_PRESENT (length 0) when none is known.
  RESPONSECODE Atr(PDWORD length, PUCHAR value) const;
  // The last presence this slot reported with a card known: whether a card
  // is in (for the ICC state attributes; asks the device nothing).
  bool CardKnown() const { return handle_ != 0 && (atrLength_ > 0 || devicePresent_); }

  // The event wait, called without the slot's lock (Mutex()): returns true
  // as soon as a removal was found since the last call (or at once when one
  // is waiting), false after `timeout` or kEventPollInterval, whichever is
  // shorter, or when StopWaiting was called.
  bool WaitForEvent(std::chrono::milliseconds timeout);
  // Ends a wait under way (and the next one) at once.
  void StopWaiting();

 private:
  enum class DeviceState { kPresent, kAbsent, kCannotTell };

  DeviceState DeviceStatus();
  bool OpenReader();
  void CloseReader();
  // Closes the reader after a failure and holds it off, longer with each
  // failure in a row.
  void Fail();
  // After a failed exchange on the open reader: true when the card now
  // counts as removed (the device is gone, or this was the last miss
  // allowed); the reader is then closed and an event raised.
  bool Missed();
  // Any answer of the reader: the failure counts start afresh.
  void Answered();
  // Resets the card through the open handle and keeps its answer to reset:
  // false (nothing changed) when the reset failed.
  bool ResetCard();
  void RaiseEvent();

  std::mutex mutex_;
  const DeviceName name_;
  const std::string sysRoot_;
  const NowFunction now_;
  ReaderHandle handle_ = 0;
  std::string usbPath_;  // kUsb: the HID path the device was found at
  UCHAR atr_[MAX_ATR_SIZE] = {};
  DWORD atrLength_ = 0;
  Clock::time_point nextTry_{};
  int misses_ = 0;    // failed exchanges in a row since the last answer
  int failures_ = 0;  // times the reader was given up in a row
  bool devicePresent_ = false;  // the device reported itself present

  // The event of WaitForEvent, under its own lock (never the slot's).
  std::mutex eventMutex_;
  std::condition_variable eventSignal_;
  bool eventPending_ = false;
  bool stopWaiting_ = false;
};

}  // namespace zelvar::pcsc

#endif  // ZELVAR_TOOLS_PCSC_DRIVER_SLOT_H
