// DriverTokenReader: the reader on a USB token behind its own kernel driver,
// reached through two device I/O control requests on the driver's device
// objects \\.\TevraUsbToken0, \\.\TevraUsbToken1, ...
//
//   IOCTL_TOKEN_WRITE  in:  [DAD][00][LEN][cmd ...]   out: 512 bytes, ignored
//   IOCTL_TOKEN_READ   in:  512 bytes, no data         out: one piece
//   pieces of one ResponseBlock, 8 bytes each from the usual driver:
//     [LEN][7 data] [8 data] ... 1 + LEN / 8 read requests in all
#ifndef ZELVAR_TRANSPORTS_DRIVER_TOKEN_DRIVER_TOKEN_READER_H
#define ZELVAR_TRANSPORTS_DRIVER_TOKEN_DRIVER_TOKEN_READER_H

#include <cstddef>
#include <cstdint>

#include "protocol/reader.h"

namespace zelvar {

// The control codes: device type 0x22, any access, buffered, function codes
// 0x804 and 0x806.
inline constexpr std::uint32_t kIoctlTokenWrite = 0x222010;
inline constexpr std::uint32_t kIoctlTokenRead = 0x222018;
// The size of every buffer handed to the driver besides the CommandBlock.
inline constexpr std::uint32_t kTokenBufferSize = 512;
// The driver's device objects: \\.\ followed by kTokenDeviceName and the
// 0-based device number in decimal.
inline constexpr char kTokenDeviceName[] = "TevraUsbToken";
// Characters of the type key (QHV) in front of the number of a type name.
inline constexpr std::size_t kTokenKeyLength = 3;

class DriverTokenReader : public Reader {
 public:
  DriverTokenReader() = default;
  // Releases nothing; an open device is not closed.
  ~DriverTokenReader() override = default;

  // CloseHandle on the device handle: 0 when closed, -1 when the system
  // refused. The handle is left as it was.
  std::int32_t Close() override;

  // Opens the token that the number after the type key names: 1 for the
  // first, so QHV1 opens device 0 (\\.\TevraUsbToken0), QHV2 device 1; 0 and
  // no number at all (QHV, QHVx) also open device 0. The number is read as in
  // ReadLeadingNumber (white space, a sign, digits); a negative number names a
  // device no driver has. Opened for reading and writing, shared for reading,
  // synchronous. Returns the new handle, or 0 for a null name, a number
  // outside the signed 32-bit range (nothing is opened) or a device that does
  // not open (driver not loaded, no such token).
  ReaderHandle Open(const char* typeName) override;
  // As Open, with the number read from the whole path: the path 3 opens
  // device 2. 0 for a null path.
  ReaderHandle OpenPath(const char* path) override;

  // One IOCTL_TOKEN_WRITE with the len bytes at buf as input. 1 when the
  // driver accepted it, 0 when the request failed.
  std::int32_t WriteRaw(const std::uint8_t* buf, std::uint32_t len) override;

  // Fetches one ResponseBlock in 1 + LEN / 8 IOCTL_TOKEN_READ requests, LEN
  // being byte 0 of the first piece. *len holds the capacity of buf on entry;
  // on success it holds LEN and buf the LEN answer bytes, nothing after them
  // (bytes the pieces carry past LEN are dropped).
  //   null buf or len                            -> 0, nothing stored
  //   first request fails, or brings no byte     -> 0, nothing stored
  //   capacity below LEN                         -> 0, nothing stored
  //   a further request fails                    -> 0, earlier pieces stay
  //   the pieces together carry fewer than LEN
  //   data bytes                                 -> 0, what came stays
  // *len is left unchanged on every failure. A short answer is refused rather
  // than reported whole, since the bytes missing from it were never received.
  std::int32_t ReadRaw(std::uint8_t* buf, std::uint32_t* len) override;

 private:
  // Opens device number `number` read from a type name or path.
  ReaderHandle OpenNumber(std::int32_t number);
};

}  // namespace zelvar

#endif  // ZELVAR_TRANSPORTS_DRIVER_TOKEN_DRIVER_TOKEN_READER_H
