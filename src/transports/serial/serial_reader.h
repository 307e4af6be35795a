// SerialReader: the reader on a serial port, 9600 baud, no parity, 8 data
// bits, 1 stop bit.
//
//   host -> reader:  [DAD][00][LEN][LEN command bytes]       one WriteFile
//   reader -> host:  [LEN][LEN answer bytes: data SW1 SW2]   gathered by polling
//
// Before the command goes out, whatever waits in the input queue is read away
// and dropped (after a failed exchange, until the line has been quiet for
// 50 ms). The answer is then collected by polling the input queue
// (ClearCommError) and reading exactly what it holds, back to back with no
// sleep, until LEN + 1 bytes are in, under a deadline of 1000 ms counted from
// the write. The block is those LEN + 1 bytes; more in the same poll are
// dropped.
#ifndef ZELVAR_TRANSPORTS_SERIAL_SERIAL_READER_H
#define ZELVAR_TRANSPORTS_SERIAL_SERIAL_READER_H

#include <cstdint>

#include "protocol/reader.h"

namespace zelvar {

// The line settings applied at open, in the system's mode-string syntax.
inline constexpr char kSerialMode[] = "baud=9600 parity=N data=8 stop=1";
// The longest ResponseBlock: LEN 255 and the length byte.
inline constexpr std::uint32_t kMaxSerialBlock = 256;
// How long the exchange waits, counted from the write, for a queue that stays
// empty. Exactly this much elapsed still waits.
inline constexpr std::uint32_t kSerialDeadlineMs = 1000;
// The line counts as quiet once a poll finds the input queue empty this long
// after the last byte arrived (or after the wait began).
inline constexpr std::uint32_t kSerialQuietMs = 50;
// The longest wait for a quiet line before the command is written, counted
// from the start of that wait; past it the exchange fails unsent.
inline constexpr std::uint32_t kSerialSettleLimitMs = 500;

class SerialReader : public Reader {
 public:
  SerialReader() = default;
  // Releases nothing; an open port is not closed.
  ~SerialReader() override = default;

  // CloseHandle on the device handle: 0 when closed, -1 when the system
  // refused. The handle is left as it was.
  std::int32_t Close() override;

  // Opens the port that name names, handed to the system unchanged (COM1,
  // \\.\COM12, /dev/ttyUSB0): read and write access, no sharing, synchronous
  // I/O. The port's current settings are read (GetCommState), the mode
  // kSerialMode applied to them (BuildCommDCBA) and written back
  // (SetCommState); nothing else about the port is touched. Returns the new
  // handle, or 0 for a null name, a port that does not open (absent, already
  // in use) or one of the three calls failing (an ordinary file fails
  // GetCommState), the handle then being closed again.
  ReaderHandle Open(const char* name) override;
  // The same as Open, the path naming the port.
  ReaderHandle OpenPath(const char* path) override;

  // The polled exchange, in place of the Reader's (no pause after any
  // command: the polling takes its place).
  //   null cmd, resp or respLen, len 0, capacity 0  -> 0x6201, nothing sent
  //   the line does not settle (below), or a poll or
  //   read fails while it settles                   -> 0, *respLen = 0, nothing sent
  //   the block is not written                      -> 0, *respLen = 0
  //   a poll reports a line error, or ClearCommError
  //   itself fails (its outputs are then not defined) -> 0, *respLen = 0
  //   the bytes gathered would pass 256             -> 0, *respLen = 0
  //   a read of queued bytes fails                  -> 0, *respLen = 0
  //   the queue is found empty more than 1000 ms
  //   after the write (ticks compared as an unsigned
  //   32-bit difference, so a wrap of the tick count
  //   is no timeout; the clock is read only on empty
  //   polls and arriving bytes do not extend it)    -> 0, *respLen = 0
  //   after a failed exchange: more bytes follow the
  //   block within 50 ms (below)                    -> 0, *respLen = 0
  //   complete, LEN above the capacity              -> 0x6201, nothing copied,
  //                                                    *respLen unchanged
  //   complete                                      -> 1, *respLen = LEN
  //
  // Complete means that LEN + 1 bytes have been gathered: the block is
  // exactly those bytes and the answer its LEN data bytes. Bytes that came in
  // the same poll beyond the block are dropped, never delivered and never
  // kept for the next answer.
  //
  // No byte that was there before the command is taken as its answer:
  //  - Settling, before the write. Bytes waiting in the input queue are read
  //    away and dropped. When there were any, or the previous exchange failed
  //    (any result 0: the reader may still be sending a late answer), the
  //    exchange goes on reading away until a poll finds the queue empty
  //    kSerialQuietMs (50 ms) or more after the last byte (or after the start
  //    of the wait, when nothing came). A line error counts as a byte. When
  //    the line is not quiet by the first poll more than kSerialSettleLimitMs
  //    (500 ms) after the start of the wait, the exchange fails without
  //    writing. On a line with nothing waiting after a good exchange,
  //    settling is one poll and no clock reading.
  //  - Watching, after an exchange that follows a failed one. A reader that
  //    answered the earlier command late answers this one next, right after:
  //    so once the block is complete the exchange polls on until
  //    kSerialQuietMs (50 ms) have passed, and a byte beyond the block (in
  //    the completing poll or in that time) fails it. A reader late by more
  //    than the deadline that also takes longer than 50 ms over the next
  //    command cannot be told apart on this wire.
  // Only an exchange that gathers a whole block (result 1, or 0x6201 for the
  // capacity) counts as good; every result 0 makes the next exchange settle
  // and watch.
  //
  // Overall bound, from the call to the return: at most a little over
  // 500 ms of settling, 1000 ms of waiting for the answer and 50 ms of
  // watching, so a little over 1550 ms; a little over 1000 ms when the line
  // had nothing waiting and the previous exchange was good. The write comes
  // on top: the line's time for the block (on Windows a write is not timed
  // out; with flow control off, as the mode string sets it, the line takes
  // the block at its rate), on POSIX at most the backend's write limit. The
  // calling thread polls throughout and never sleeps.
  //
  // The bytes gathered are those the reads really returned: a read that comes
  // back with fewer bytes than the queue reported advances by what it brought
  // (the rest is found by the next poll; one that brings nothing counts as
  // an empty poll), and one that claims more than it was asked for is a
  // failed read.
  std::int32_t Exchange(const std::uint8_t* cmd, std::uint32_t len, std::uint8_t* resp,
                        std::uint32_t* respLen, std::uint8_t dad) override;

  // One ReadFile of up to *len bytes; *len receives the count read. 0 for a
  // null argument or *len 0, else 1 when the read succeeded and 0 when not.
  std::int32_t ReadRaw(std::uint8_t* buf, std::uint32_t* len) override;
  // One WriteFile of len bytes. 0 for null data or len 0; 1 when the system
  // took all len bytes, 0 when the write failed or took fewer (a block cut
  // short would only make the reader wait for the rest).
  std::int32_t WriteRaw(const std::uint8_t* buf, std::uint32_t len) override;

 private:
  // Reads away what waits before a write (see Exchange); false when the line
  // did not settle or a poll or read failed.
  bool Settle();
  // After a block taken on an unsettled line: true when no further byte and
  // no line error comes for kSerialQuietMs.
  bool StaysQuiet();
  // Ends a failed exchange: no data, and the next exchange settles first.
  std::int32_t Fail(std::uint32_t* respLen);

  // The previous exchange failed: the line may still carry its late answer.
  bool unsettled_ = false;
};

}  // namespace zelvar

#endif  // ZELVAR_TRANSPORTS_SERIAL_SERIAL_READER_H
