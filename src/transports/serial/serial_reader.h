// SerialReader: the reader on a serial port, 9600 baud, no parity, 8 data
// bits, 1 stop bit.
//
//   host -> reader:  [DAD][00][LEN][LEN command bytes]       one WriteFile
//   reader -> host:  [LEN][LEN answer bytes: data SW1 SW2]   gathered by polling
//
// The answer is collected by polling the input queue (ClearCommError) and
// reading exactly what it holds, back to back with no sleep, until LEN + 1
// bytes are in, under a deadline of 1000 ms counted from the write.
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
  //   complete, data longer than the capacity       -> 0x6201, nothing copied,
  //                                                    *respLen unchanged
  //   complete                                      -> 1
  // Complete means that at least LEN + 1 bytes have been gathered; all bytes
  // gathered after the length byte are delivered, so bytes that came in the
  // same poll beyond the block make the answer longer than LEN. Nothing is
  // purged from the input queue: bytes left over from an earlier exchange are
  // taken as the start of the next answer.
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
};

}  // namespace zelvar

#endif  // ZELVAR_TRANSPORTS_SERIAL_SERIAL_READER_H
