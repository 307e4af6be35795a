// The Reader interface shared by every reader variant, and the block protocol
// that all device-backed variants speak.
//
//   CommandBlock  (SendBlock -> WriteRaw)     ResponseBlock (ReadRaw -> ReceiveBlock)
//   +-----+------+-----+----------------+     +-----+--------------------------+
//   | DAD | 0x00 | LEN | LEN cmd bytes  |     | LEN | data ...      | SW1 SW2  |
//   +-----+------+-----+----------------+     +-----+--------------------------+
//   DAD 1 = the reader, 2 = the card.         The transport consumes LEN and hands
//                                              back the LEN answer bytes.
//
// Transmit splits the status word SW1 * 256 + SW2 off the answer and, on a bare
// 61 xx, fetches the waiting data with GET RESPONSE (00 C0 00 00 xx) to the
// same destination. Variants supply opening, closing and the raw transfers;
// every inner call goes through the virtual operation so a variant's override
// is reached from the code here.
#ifndef ZELVAR_PROTOCOL_READER_H
#define ZELVAR_PROTOCOL_READER_H

#include <cstdint>

#include "zelvar_reader.h"

namespace zelvar {

// Destinations of a CommandBlock.
inline constexpr std::uint8_t kDadReader = 1;
inline constexpr std::uint8_t kDadCard = 2;

// Follow-up GET RESPONSE commands one Transmit sends at most. A card that keeps
// answering a bare 61 xx is given up on after this many: Transmit then returns
// that last 61 xx with no data.
inline constexpr unsigned kMaxGetResponseFollowUps = 255;

// Pause between sending and reading for the two commands that need it.
inline constexpr std::uint32_t kSlowCommandPauseMs = 50;

// The handle values that open readers hold, as a reader that picks its own
// values (rather than taking the system's) asks about them so as to pick none
// already taken. The registry answers for the readers it holds.
class HandleBook {
 public:
  // Whether an open reader holds the value.
  virtual bool Holds(ReaderHandle handle) const = 0;

 protected:
  ~HandleBook() = default;
};

class Reader {
 public:
  Reader() = default;
  Reader(const Reader&) = delete;
  Reader& operator=(const Reader&) = delete;

  // Number of present devices of this reader type. Default: 0xFFFF, count
  // untouched.
  virtual std::int32_t EnumDevices(std::int32_t* count);
  // Presence of the device that typeName picks. Default: 50 for a null status,
  // otherwise status 500 (cannot tell) and 0.
  virtual std::int32_t QueryStatus(const char* typeName, std::int32_t* status);

  // Reserved operations: nothing calls them; each answers 0x9000.
  virtual std::int32_t Reserved1(std::int32_t, std::int32_t);
  virtual std::int32_t Reserved2(std::int32_t, std::int32_t);
  virtual std::int32_t Reserved3(std::int32_t);
  virtual std::int32_t Reserved4(std::int32_t, std::int32_t);

  // Sends the len command bytes to dad and returns the status word of the
  // answer; the response data land in resp. *respLen holds the capacity of
  // resp on entry and the number of data bytes placed on return.
  //   len 0                      -> 0xFFFF, nothing touched
  //   respLen or resp null       -> 0x6201, nothing touched
  //   otherwise resp is zeroed over the declared capacity, then
  //   exchange failed or refused -> 0xFFFF, *respLen = 0
  //   answer shorter than 2      -> 0xFFFF, *respLen = 0
  //   data longer than capacity  -> 0xFFFF, *respLen = 0 (no byte written past
  //                                 the capacity)
  //   bare 61 xx                 -> GET RESPONSE for xx bytes to the same dad,
  //                                 with the capacity declared on entry; the
  //                                 chain runs as a loop of at most
  //                                 kMaxGetResponseFollowUps follow-ups, after
  //                                 which the last 61 xx is returned with
  //                                 *respLen = 0
  //   any other answer           -> its status word, its data in resp
  virtual std::int32_t Transmit(std::uint8_t len, const std::uint8_t* cmd, std::uint8_t* respLen,
                                std::uint8_t* resp, std::uint8_t dad);
  // Resets the card (20 00 to the reader); its answer as in Transmit. 0x6201
  // for a null argument, nothing sent.
  virtual std::int32_t ResetCard(std::uint8_t* respLen, std::uint8_t* resp);
  // Resets the reader (10 00 to the reader); only the status word is returned.
  virtual std::int32_t ResetTerminal();
  // Closes the device: 0 when closed, any other value on failure. The handle
  // stays as it was.
  virtual std::int32_t Close() = 0;
  // Opens the device that typeName names; returns the new handle, 0 on failure.
  virtual ReaderHandle Open(const char* typeName) = 0;
  // Releases memory only; it never closes the device.
  virtual ~Reader() = default;
  // Copies the present device paths out. Default: 0xFFFF, nothing written.
  virtual std::int32_t ListDevicePaths(char* buf, std::uint32_t* bufLen, std::int32_t* count);
  // Opens the device that path names; returns the new handle, 0 on failure.
  virtual ReaderHandle OpenPath(const char* path) = 0;
  // Sends one CommandBlock and receives one ResponseBlock's answer into resp.
  // 1 when an answer came (its length in *respLen), 0 on failure, 0x6201 for a
  // missing argument or zero capacity.
  virtual std::int32_t Exchange(const std::uint8_t* cmd, std::uint32_t len, std::uint8_t* resp,
                                std::uint32_t* respLen, std::uint8_t dad);
  // Raw transfers of the transport. Defaults: 1, moving nothing.
  virtual std::int32_t ReadRaw(std::uint8_t* buf, std::uint32_t* len);
  virtual std::int32_t WriteRaw(const std::uint8_t* buf, std::uint32_t len);
  // Builds the CommandBlock [dad][0x00][len][data] and writes it with WriteRaw.
  // 0x6201 for null data or len 0; 0 when no memory; else WriteRaw's result.
  virtual std::int32_t SendBlock(const std::uint8_t* data, std::uint32_t len, std::uint8_t dad);
  // Reads one answer with ReadRaw, offering capacity bytes. 0x6201 for a
  // missing argument or capacity 0; else ReadRaw's result.
  virtual std::int32_t ReceiveBlock(std::uint8_t* buf, std::uint32_t capacity, std::uint32_t* len);

  ReaderHandle Handle() const { return handle_; }

  // The book of the values other open readers hold, given before Open by
  // whoever will hold the reader; it must outlive the reader. None by
  // default: a reader that picks its own values then knows only its own kind.
  void SetHandleBook(const HandleBook* book) { book_ = book; }

 protected:
  void SetHandle(ReaderHandle handle) { handle_ = handle; }
  const HandleBook* Book() const { return book_; }

 private:
  ReaderHandle handle_ = 0;
  const HandleBook* book_ = nullptr;
};

}  // namespace zelvar

#endif  // ZELVAR_PROTOCOL_READER_H
