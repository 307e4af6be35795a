// SoftCardReader: a software card kept in a local file, the card file. It can
// be opened, closed, reset (it answers with the answer to reset stored in the
// card file) and asked for presence, but carries no commands: it sends no
// CommandBlock and receives no ResponseBlock, and has no devices to count or
// list.
//
// No file stays open between calls: every operation that needs the card file
// opens it through the platform seam, reads what it needs and closes it again
// before it returns, so the file may be replaced or removed while the reader
// is open and the next operation sees the change.
#ifndef ZELVAR_TRANSPORTS_SOFT_CARD_SOFT_CARD_READER_H
#define ZELVAR_TRANSPORTS_SOFT_CARD_SOFT_CARD_READER_H

#include <cstddef>
#include <cstdint>

#include "platform/platform.h"
#include "protocol/reader.h"

namespace zelvar {

// The card file name: "Quendaris" followed by a suffix, used unchanged (a name
// without a directory part is resolved against the current directory).
inline constexpr char kCardFileNamePrefix[] = "Quendaris";
inline constexpr std::size_t kCardFileNamePrefixLength = sizeof kCardFileNamePrefix - 1;
// Room for a card file name: 511 characters and the terminating NUL. A suffix
// of more than kMaxCardFileSuffixLength (502) characters does not fit.
inline constexpr std::size_t kCardFileNameSize = 512;
inline constexpr std::size_t kMaxCardFileSuffixLength =
    kCardFileNameSize - 1 - kCardFileNamePrefixLength;
// Characters of the type key (PALIMOR) in front of the suffix of a type name.
inline constexpr std::size_t kSoftCardKeyLength = 7;
// A valid card file is exactly this long.
inline constexpr long kCardFileSize = 10656;
// The longest answer to reset a valid card file holds.
inline constexpr std::uint32_t kMaxAnswerToResetLength = 100;
// The handle is the card number plus this.
inline constexpr std::int32_t kCardHandleBase = 100;

class SoftCardReader : public Reader {
 public:
  SoftCardReader() = default;
  // Nothing to release: no file is held open between calls.
  ~SoftCardReader() override = default;

  // Presence of the card file that typeName names ("Quendaris" followed by
  // the type name less its first 7 characters): writes 100 when a file of
  // that name exists, 200 when not, and answers 0. Existence only: the file
  // is not opened, and its size and content do not matter. Uses no state of
  // the object.
  // 50, status untouched: null typeName or status, or a suffix longer than
  // 502 characters (the name would not fit the 511-character card file name).
  std::int32_t QueryStatus(const char* typeName, std::int32_t* status) override;

  // Not supported: answers 0xFFFF and touches no argument.
  std::int32_t Transmit(std::uint8_t len, const std::uint8_t* cmd, std::uint8_t* respLen,
                        std::uint8_t* resp, std::uint8_t dad) override;

  // The answer to reset: reads the first record of the card file afresh and
  // copies it to resp, its length to *respLen (which holds the capacity of
  // resp on entry), and answers 0x9000. The file's size is not checked again:
  // a file replaced after the open serves as long as its first record can be
  // read whole.
  //   null respLen or resp                       -> 0x6180
  //   no card file attached                      -> 0x6200
  //   file cannot be opened; first record short,
  //   empty or longer than 100 bytes; capacity
  //   smaller than the record                    -> 0x6180
  // On every failure *respLen and resp are left exactly as they were.
  std::int32_t ResetCard(std::uint8_t* respLen, std::uint8_t* resp) override;

  // Answers 0x9000 and does nothing else.
  std::int32_t ResetTerminal() override;

  // Detaches the card file and answers 0. The handle is left unchanged.
  std::int32_t Close() override;

  // Attaches the card file named by the type name (PALIMOR1 -> Quendaris1)
  // and answers the handle: the number at the start of the suffix plus 100.
  // When no file of that name exists the open succeeds without a card file
  // (ResetCard then answers 0x6200 until Close, even if the file appears).
  // Answers 0 (no handle) for: a null name; a name of fewer than 8
  // characters; a suffix longer than 502 characters; a suffix number outside
  // the signed 32-bit range or one that overflows when 100 is added; a number
  // of -100 (handle 0); a file that exists but cannot be opened or is not a
  // valid card file. A failed open leaves the object as it was.
  ReaderHandle Open(const char* typeName) override;

  // As Open, with the whole path as the suffix and no length test: any
  // non-null path is taken, the empty one too (file "Quendaris", handle 100).
  ReaderHandle OpenPath(const char* path) override;

  // The name of the attached card file; empty when none is attached.
  const char* CardFileName() const { return cardFileName_; }

  // Writes "Quendaris" followed by the type name less its first 7 characters
  // (fewer when the name is shorter: no byte after its terminator is read)
  // into output, which holds kCardFileNameSize bytes. Answers 0; 50 when a
  // pointer is null or the suffix is longer than 502 characters, and then
  // output is untouched. No byte is written past kCardFileNameSize.
  static std::int32_t MakeCardFileName(const char* typeName, char* output);

  // Reads the record at offset (from the start of the file): a 2-byte
  // big-endian length L followed by L bytes, which land in buffer. *length
  // holds the capacity of buffer on entry and L afterwards (once the two
  // length bytes were read). Answers 0 when the whole record was read; 50 for
  // a null file, buffer or length, a capacity of 0, a failed seek, a short
  // read, L = 0 or L greater than the capacity. Nothing is written past the
  // capacity.
  static std::int32_t ReadCardRecord(platform::File* file, std::int32_t offset,
                                     std::uint8_t* buffer, std::uint32_t* length);

  // 0 when the open file is a valid card file (exactly 10656 bytes, first
  // record 1 to 100 bytes long and whole), 50 otherwise.
  static std::int32_t CheckCardFile(platform::File* file);

 private:
  // Open and OpenPath after their own argument tests.
  ReaderHandle Attach(const char* suffix);

  char cardFileName_[kCardFileNameSize] = {};
};

}  // namespace zelvar

#endif  // ZELVAR_TRANSPORTS_SOFT_CARD_SOFT_CARD_READER_H
