// PcscReader: any reader that the system's PC/SC service serves (every CCID
// class USB reader among them), through the PC/SC library loaded at run time.
//
// The reader only moves bytes; the block protocol above it (status words, GET
// RESPONSE on a bare 61 xx) is Reader's:
//
//   CommandBlock [DAD][00][LEN][cmd ...] (WriteRaw)
//     DAD 2, the card:    cmd goes out whole as one SCardTransmit
//     DAD 1, the reader:  10 00 (reset the reader) is answered 90 00 here;
//                         20 00 (reset the card) is SCardReconnect with a
//                         reset, answered [ATR from SCardStatus] 90 00;
//                         any other command is refused (no answer)
//   ResponseBlock answer (ReadRaw): the bytes SCardTransmit received
//     [data ... SW1 SW2], or the answer made for DAD 1, handed over once.
//
// Naming: "PCSC" followed by an index digit (the last character: 1 the first
// reader in the order SCardListReaders gives, 2 the second ..., 0, no digit or
// another character the first); CT_OpenByPath takes a reader's full name.
#ifndef ZELVAR_TRANSPORTS_PCSC_PCSC_READER_H
#define ZELVAR_TRANSPORTS_PCSC_PCSC_READER_H

#include <cstddef>
#include <cstdint>

#include "platform/platform.h"
#include "protocol/reader.h"

namespace zelvar {

// The type key of the PC/SC readers.
inline constexpr char kPcscTypeKey[] = "PCSC";

// The longest reader list taken from the library, in bytes; a longer one
// counts as a failed discovery.
inline constexpr std::uint32_t kPcscMaxReaderList = 0x10000;
// An answer as SCardTransmit may bring it: 256 data bytes and the status word.
inline constexpr std::uint32_t kPcscMaxAnswer = 258;

// The handles of open PC/SC readers: odd values from kPcscFirstHandle on, one
// a connection, in turn, wrapping after kPcscHandleCount of them. No system
// handle takes such a value (Windows kernel handles are multiples of 4,
// descriptors stay far below it). A value still held is skipped: one that an
// open PC/SC reader of the process holds, and one that a reader registered
// in the reader's HandleBook holds (a software card whose number lands in
// this range). A software card opened later under a value a PC/SC reader
// holds shares it under the registry's first-match rule: the older reader
// answers to the value until it is closed.
inline constexpr ReaderHandle kPcscFirstHandle = 0x50430001;
inline constexpr std::uint32_t kPcscHandleCount = 0x1000000;

// Makes the next pick start at the value kPcscFirstHandle + 2 * (turn modulo
// kPcscHandleCount), as though that many had been handed out: lets a test
// reach the wrap without 2^24 opens.
void SetNextPcscHandleTurn(std::uint32_t turn);

class PcscReader : public Reader {
 public:
  PcscReader() = default;
  // Releases its memory only: a connection still open stays open, as a
  // device of the other readers does.
  ~PcscReader() override;

  // 0 with the number of PC/SC readers in *count; 60 when the service cannot
  // be reached (no library, no service, a call failed), count untouched; 50
  // for a null count.
  std::int32_t EnumDevices(std::int32_t* count) override;
  // 50 for a null status. Otherwise 0, with the status 100 (a card is in the
  // reader the name's index picks), 200 (no card, or no such reader) or 500
  // (PC/SC unavailable, or the reader's state cannot be had). Asks the
  // service without waiting and connects to nothing.
  std::int32_t QueryStatus(const char* typeName, std::int32_t* status) override;
  // Disconnects from the card with a reset (so that no application inherits
  // what this one left on the card: a verified PIN, an open channel) and
  // releases the context and the library: 0. -1 when the service refused the
  // disconnect of a connection that still exists (the reader stays open and
  // a later close tries again); a connection that the service has lost
  // already (service gone, handle no longer valid) counts as closed.
  std::int32_t Close() override;
  // Connects, exclusively, to the card in the reader the name's index picks,
  // with T=0 or T=1 as the card offers: the new handle, or 0 (no library or
  // service, no such reader, no card, the reader held by another connection).
  // A reader that the service reports held (a connection, shared or
  // exclusive, or a transaction on one) is refused without connecting, so
  // the open never waits for another application; one that is taken between
  // that look and the connect may still make the connect wait.
  ReaderHandle Open(const char* typeName) override;
  // The reader names in the device list format (see CT_EnumDeviceByType);
  // 60 when the service cannot be reached, nothing written; 50 for a null
  // bufLen or count.
  std::int32_t ListDevicePaths(char* buf, std::uint32_t* bufLen, std::int32_t* count) override;
  // As Open, on the reader whose name is exactly `path`.
  ReaderHandle OpenPath(const char* path) override;

  // See the block format above: 1, or 0 when the block is malformed, the
  // reader is not open, the library refused the command (card removed, the
  // service gone ...) or the reader command is not one of the two resets.
  std::int32_t WriteRaw(const std::uint8_t* buf, std::uint32_t len) override;
  // Hands over the answer of the last WriteRaw once: 1 with *len its length,
  // or 0 when none is waiting or *len (the capacity) is below its length.
  std::int32_t ReadRaw(std::uint8_t* buf, std::uint32_t* len) override;

  // The active protocol of the open connection (T=0 1, T=1 2); 0 when closed.
  std::uint32_t Protocol() const { return protocol_; }

 private:
  // Loads the library and establishes a context: true, or false with nothing
  // held.
  bool StartService();
  // Releases the context and the library.
  void StopService();
  // Reads the reader names: 0, or 60 with no names kept.
  std::int32_t CollectReaderNames();
  void ClearReaderNames();
  // Connects to `name` and takes the handle: the handle, or 0 with the
  // service stopped.
  ReaderHandle Connect(const char* name);
  // Whether the service reports `name` held by a connection (exclusive or
  // shared), or no longer knows it; false when its state cannot be had (the
  // connect then answers for itself).
  bool HeldByAnother(const char* name);
  // The answer of a reset of the card: its ATR and 90 00 in answer_.
  bool ResetCardAnswer();
  // With the service started, the reader the name's index picks: its name, or
  // null (no such reader, or the names cannot be read).
  const char* NameForIndex(const char* typeName, std::int32_t* result);
  // Picks the next value that no open reader holds and holds it: the value,
  // or 0 when every value is held.
  ReaderHandle ClaimHandle();
  // Gives the value back once the connection is gone.
  void ReleaseHandle();

  platform::PcscLibrary library_ = 0;
  platform::ScardContext context_ = 0;
  bool hasContext_ = false;
  platform::ScardHandle card_ = 0;
  bool connected_ = false;  // and then holding heldHandle_
  std::uint32_t protocol_ = 0;
  // The value held, and the next reader holding one; guarded by the lock of
  // the held values.
  ReaderHandle heldHandle_ = 0;
  PcscReader* nextHolder_ = nullptr;

  // The reader names: the multi-string as the library gave it, and a pointer
  // to each name in it, in the library's order.
  char* nameList_ = nullptr;
  const char** names_ = nullptr;
  std::size_t nameCount_ = 0;

  // The answer waiting for ReadRaw.
  std::uint8_t answer_[kPcscMaxAnswer] = {};
  std::uint32_t answerLength_ = 0;
  bool answerWaiting_ = false;
};

}  // namespace zelvar

#endif  // ZELVAR_TRANSPORTS_PCSC_PCSC_READER_H
