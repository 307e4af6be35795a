// SerialReader: the reader on a serial port, 9600 baud, no parity, 8 data
// bits, 1 stop bit.
//
//   host -> reader:  [DAD][00][LEN][LEN command bytes]       one WriteFile
//   reader -> host:  [LEN][LEN answer bytes: data SW1 SW2]   gathered by polling
//
// The line carries no sequence numbers, so the reader keeps account of it
// between exchanges: an answer still owed by an earlier command, bytes that
// belong to no block, the moment the last block ended. Before a command goes
// out the line is brought to a state in which the next block can only be
// that command's answer; the answer is then gathered by its own LEN framing
// under a deadline of 1000 ms counted from the write.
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
// After bytes that belong to no block, the line counts as quiet once a poll
// finds the input queue empty this long after the last of them was read.
inline constexpr std::uint32_t kSerialQuietMs = 50;
// The longest wait for such a line to go quiet before the command is written,
// counted from the start of that wait; past it the exchange fails unsent.
inline constexpr std::uint32_t kSerialSettleLimitMs = 500;
// An answer still owed by an earlier command is awaited, before the next
// write, until the line has been quiet this long since that command's write
// or the last byte of the answer; one call waits for it at most this long.
inline constexpr std::uint32_t kSerialLateLimitMs = 3000;
// The guard after a block: a write that follows a block goes out only once a
// poll made more than this long after the block found nothing more (about
// five character times at 9600 baud).
inline constexpr std::uint32_t kSerialGuardMs = 5;
// A tick count that moves in coarse steps (about 16 ms on Windows) could
// show the guard passed within a fraction of a step, so the guard also wants
// the tick to have moved twice since the block, unless more than this much
// shows.
inline constexpr std::uint32_t kSerialGuardSureMs = 40;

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
  // command: the waiting for the answer takes its place).
  //   null cmd, resp or respLen, len 0, capacity 0  -> 0x6201, nothing sent
  //   the line is not brought to order before the
  //   write (below), or a poll or read fails then   -> 0, *respLen = 0, nothing sent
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
  //   a block of LEN 0 or 1: too short for a status
  //   word, which every command of the card and of
  //   the reader (10 00, 20 00) is answered with     -> 0, *respLen = 0
  //   complete, LEN above the capacity              -> 0x6201, nothing copied,
  //                                                    *respLen unchanged
  //   complete                                      -> 1, *respLen = LEN
  //
  // Complete means that LEN + 1 bytes have been gathered: the block is
  // exactly those bytes and the answer its LEN data bytes. Bytes that came in
  // the same poll beyond the block are never delivered and never kept.
  //
  // An exchange hands out data only when the block can only be the answer to
  // its own command: before the write the line is brought to order, so that
  // the first byte after it starts that answer.
  //  - An owed answer. A command whose block did not complete (the deadline
  //    passed, a line error, a flood, a failed read, a write that failed, or a
  //    block too short to be an answer) may still be answered. Before the
  //    next write the reader waits for that answer and reads it away by its
  //    own LEN framing (the LEN still to come once its first byte is known).
  //    The wait ends when the block is complete, or when the line has been
  //    quiet for kSerialLateLimitMs (3000 ms) since the owing command's write
  //    or the last byte of its answer (the reader will not answer it), or
  //    after kSerialLateLimitMs in one call, which then fails unsent and
  //    leaves the answer owed for the next.
  //  - Bytes of no block: bytes waiting when nothing is owed, bytes beyond a
  //    block, a line error. They are read away and dropped until a poll finds
  //    the queue empty kSerialQuietMs (50 ms) after the last of them was read;
  //    when that has not happened kSerialSettleLimitMs (500 ms) after the
  //    start of this wait, the exchange fails unsent. An owed answer, once
  //    read away, is followed by such a wait too; a line error while one is
  //    owed makes the next byte that comes the start of its block.
  //  - The guard. After a good block the next write goes out only once a
  //    poll made more than kSerialGuardMs (5 ms) after the block found the
  //    queue empty (with a coarse tick: once the tick moved twice since the
  //    block, or more than kSerialGuardSureMs showed), so a byte that follows
  //    a block within the guard leaves the line unsettled as above. A caller
  //    that pauses longer than that pays one poll; one that sends back to back
  //    waits out the rest of the guard.
  // Bytes that come between polls stay in the input queue, so an empty poll
  // proves the line quiet since the last read. What a line without sequence
  // numbers cannot tell: a byte of noise that arrives after the write (a stray
  // byte later than the guard after a block, say) is taken as the start of
  // the answer; an answer later than kSerialLateLimitMs of quiet reaches the
  // command after it; a block that went out only in part may make the reader
  // take the first bytes of the next one for its rest.
  //
  // Waiting: after a poll that finds nothing the exchange waits for input
  // through the platform (WaitCommInput) until the next moment that matters
  // (the deadline, the end of a quiet wait or of the guard): on POSIX the
  // thread sleeps in poll(2) and costs no processor time; on Windows the
  // wait returns at once and the exchange polls back to back.
  //
  // Overall bound, from the call to the return: with an answer owed at most
  // a little over 3000 ms to read it away and 500 ms of settling, then
  // 1000 ms for the answer: a little over 4.5 s; with bytes of no block, a
  // little over 1.5 s; on a line in order, a little over 1000 ms plus what
  // is left of the guard. The write comes on top: the line's time for the
  // block (on Windows a write is not timed out; with flow control off, as the
  // mode string sets it, the line takes the block at its rate), on POSIX at
  // most the backend's write limit.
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
  // Brings the line to order before a write (see Exchange); false when it
  // could not be, or a poll or read failed.
  bool PrepareLine();
  // Takes `n` bytes that came while an answer is owed by that answer's LEN
  // framing; what lies beyond the block, or comes with nothing owed, is of
  // no block.
  void Account(const std::uint8_t* bytes, std::uint32_t n, std::uint32_t now);
  // Whether the guard after the last block has passed at tick `now`, and how
  // long to wait when not.
  bool GuardPassed(std::uint32_t now);
  std::uint32_t GuardWait(std::uint32_t now) const;
  // Ends an exchange whose command went out and got no usable block: its
  // answer is owed from `since` on, the first `got` bytes of it (the first
  // being its LEN) in; `framed` false when those bytes cannot be trusted to
  // frame it (a line error, a flood, a failed read), so the next byte that
  // comes is taken as the start of the block.
  std::int32_t Owe(std::uint32_t* respLen, std::uint32_t since, const std::uint8_t* block,
                   std::uint32_t got, bool framed);
  // Ends an exchange that failed before the write.
  static std::int32_t Unsent(std::uint32_t* respLen);

  // An answer is owed; owedLeft_ of its bytes are still to come (0: not even
  // its LEN yet); owedSince_ is the tick of the write or of its last byte.
  bool owed_ = false;
  std::uint32_t owedLeft_ = 0;
  std::uint32_t owedSince_ = 0;
  // Bytes of no block were read, the last at tick noiseAt_ (set by Noise).
  void Noise(std::uint32_t at) {
    noisy_ = true;
    noiseAt_ = at;
  }
  bool noisy_ = false;
  std::uint32_t noiseAt_ = 0;
  // The last exchange ended with a good block at tick blockEnd_; the guard
  // has seen the tick move to guardFirst_ (when guardMoved_).
  bool guarded_ = false;
  std::uint32_t blockEnd_ = 0;
  bool guardMoved_ = false;
  std::uint32_t guardFirst_ = 0;
};

}  // namespace zelvar

#endif  // ZELVAR_TRANSPORTS_SERIAL_SERIAL_READER_H
