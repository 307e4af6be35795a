// Serial ports on the POSIX backend: a tty named by its path (/dev/ttyUSB0,
// /dev/pts/3) stands for a Windows COM port. The backend's CreateFileA,
// CloseHandle and serial control operations come here; each answers 0 on
// success or the errno value of the failure, which becomes the last error.
//
// A tty is held exclusively while it is open, as a Windows COM port is: the
// open takes an advisory lock (which a second open fails to get, also in a
// process running as root) and sets the tty's exclusive mode (which refuses
// further opens of it by other users); CloseHandle gives both back.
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
//                  CLOCAL | CREAD, reads that return as soon as one byte is
//                  there. It fails when the tty does not take the settings.
//   ClearCommError reports the input and output queues and the line errors
//                  counted by the driver since the previous call (where the
//                  driver counts them; a pty counts none). A tty whose far end
//                  has hung up fails the call, as a removed device does.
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

int GetCommState(int fd, CommState* state);
int BuildCommDcb(const char* mode, CommState* state);
int SetCommState(int fd, const CommState* state);
int ClearCommError(int fd, std::uint32_t* errors, CommStatus* status);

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
