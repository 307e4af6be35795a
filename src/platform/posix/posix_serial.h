// Serial ports on the POSIX backend: a tty named by its path (/dev/ttyUSB0,
// /dev/pts/3) stands for a Windows COM port. The backend's CreateFileA,
// CloseHandle and serial control operations come here; each answers 0 on
// success or the errno value of the failure, which becomes the last error.
//
// A tty is held exclusively while it is open, as a Windows COM port is: the
// open takes an advisory lock on it, which a second open fails to get, also
// in a process running as root. The lock belongs to the open, so a program
// that ends without closing (killed, crashed) leaves the tty free for the
// next one, whoever runs it, even while another process keeps the tty open.
// The tty's exclusive mode is not set: it would outlive such a program and
// refuse every later open by a user other than root.
//
// A tty handle has no blocking: ReadFile brings what is there (nothing is an
// empty read, not a wait, also when another process that has the tty open
// took the bytes first), and WriteFile waits at most kTtyWriteLimitMs for the
// tty to take the bytes (a far end that reads nothing), then reports the
// count that went out. Other files keep blocking I/O.
//
// Line settings travel in the seam's CommState, laid out as the Windows DCB:
//
//   GetCommState   reads the tty's attributes: baud rate, data bits, parity,
//                  stop bits, XON/XOFF (fOutX, fInX), RTS/CTS (fOutxCtsFlow).
//   BuildCommDCBA  applies a mode string (baud=B parity=N|E|O|M|S data=5..8
//                  stop=1|1.5|2) as platform/comm_mode.h reads it, turning
//                  XON/XOFF and hardware flow control off as the Windows call
//                  does; anything it does not understand fails, the record
//                  then left untouched.
//   SetCommState   applies the record with the tty in raw mode: no echo, no
//                  canonical input, no byte translation in either direction,
//                  CLOCAL | CREAD, VMIN 1 for other openers (this backend's
//                  own handle does not block). It fails when the tty does not
//                  take the settings.
//   ClearCommError reports the input and output queues and the line errors
//                  counted by the driver since the previous call (where the
//                  driver counts them; a pty counts none). A tty whose far end
//                  has hung up fails the call, as a removed device does.
//
// WaitCommInput sleeps in poll(2) on the descriptor, so an exchange that
// waits for an answer costs no processor time while nothing comes.
#ifndef ZELVAR_PLATFORM_POSIX_POSIX_SERIAL_H
#define ZELVAR_PLATFORM_POSIX_POSIX_SERIAL_H

#include <cstdint>

#include "platform/platform.h"

namespace zelvar::platform::posix {

// Takes the descriptor of a freshly opened file: for a tty, claims it
// exclusively. Any other file is left alone. Non-zero (EBUSY when another open
// holds the tty) means the caller closes the descriptor and fails the open.
int ClaimIfTty(int fd);
// Gives a claimed tty back; called before the descriptor is closed.
void ReleaseIfTty(int fd);

// How long a write waits for a tty that takes no more bytes.
inline constexpr std::int64_t kTtyWriteLimitMs = 500;
// One read: what is there, 0 bytes when a descriptor without blocking has
// nothing. False with the errno value in *error on failure.
bool ReadNow(int fd, void* buffer, std::uint32_t toRead, std::uint32_t* read, int* error);
// Writes all toWrite bytes; a descriptor without blocking that takes no more
// is waited for up to kTtyWriteLimitMs from the first wait, and *written then
// tells how many went out. False with the errno value in *error on failure.
bool WriteWithin(int fd, const void* buffer, std::uint32_t toWrite, std::uint32_t* written,
                 int* error);

int GetCommState(int fd, CommState* state);
int BuildCommDcb(const char* mode, CommState* state);
int SetCommState(int fd, const CommState* state);
int ClearCommError(int fd, std::uint32_t* errors, CommStatus* status);
// Sleeps in poll(2) until fd has bytes to read or reports a hang-up or an
// error, at most timeoutMs; at once when bytes are there. A signal ends the
// wait early (the caller polls and waits again within its own deadline).
void WaitForInput(int fd, std::uint32_t timeoutMs);

// The driver's counts of line events, and the ClearCommError mask for what
// changed between two readings of them.
struct LineCounts {
  std::uint32_t frame;
  std::uint32_t overrun;     // the UART's receiver overran
  std::uint32_t parity;
  std::uint32_t brk;
  std::uint32_t bufOverrun;  // the driver's input buffer overflowed
};
std::uint32_t LineErrorMask(const LineCounts& before, const LineCounts& after);

}  // namespace zelvar::platform::posix

#endif  // ZELVAR_PLATFORM_POSIX_POSIX_SERIAL_H
