// The software card: a card file on the local disk instead of a device.
//
//   card file "Quendaris<suffix>", exactly 10656 (0x29A0) bytes
//   +--------+--------+----------------------+--------------------------+
//   | L high | L low  | L bytes: the answer  | 10654 - L further bytes, |
//   |        |        | to reset, 1..100     | not read by this reader  |
//   +--------+--------+----------------------+--------------------------+
//   0        1        2                      2 + L                  10656
//   The 2-byte length and its L bytes are the first record.
//
//   type name PALIMOR<suffix> (Open) or path <suffix> (OpenPath)
//   handle = 100 + the signed decimal number at the start of the suffix
//
// Every file is opened for one operation, through the platform seam, and
// closed before that operation returns.
#include "transports/soft_card/soft_card_reader.h"

#include <cstring>

#include "transports/leading_number.h"

namespace zelvar {
namespace {

// The failure answer of the card file operations and of QueryStatus (the
// same 50 as Reader's QueryStatus gives for a null status).
constexpr std::int32_t kRefused = 50;

// The whole card file operation's hold on one open file: closes it on every
// way out, through the backend that opened it.
class OpenCardFile {
 public:
  explicit OpenCardFile(const char* name)
      : backend_(platform::Active()), file_(backend_.FileOpenForReading(name)) {}
  ~OpenCardFile() {
    if (file_ != nullptr) backend_.FileClose(file_);
  }
  OpenCardFile(const OpenCardFile&) = delete;
  OpenCardFile& operator=(const OpenCardFile&) = delete;

  platform::File* get() const { return file_; }

 private:
  platform::Platform& backend_;
  platform::File* file_;
};

// Length of s, but at most limit: stops at the terminator or after limit
// characters, whichever comes first, so an overlong name is not walked to
// its end.
std::size_t BoundedLength(const char* s, std::size_t limit) {
  std::size_t n = 0;
  while (n < limit && s[n] != '\0') ++n;
  return n;
}

// "Quendaris" followed by suffix into output (kCardFileNameSize bytes).
// false, output untouched, when the name would not fit.
bool BuildCardFileName(const char* suffix, char* output) {
  const std::size_t length = BoundedLength(suffix, kMaxCardFileSuffixLength + 1);
  if (length > kMaxCardFileSuffixLength) return false;
  std::memcpy(output, kCardFileNamePrefix, kCardFileNamePrefixLength);
  std::memcpy(output + kCardFileNamePrefixLength, suffix, length);
  output[kCardFileNamePrefixLength + length] = '\0';
  return true;
}

// The handle rule: the signed decimal number at the start of suffix plus 100.
// false when the number lies outside the signed 32-bit range or the sum
// would: the card then gets no handle.
bool CardHandle(const char* suffix, ReaderHandle* handle) {
  std::int32_t number = 0;
  if (!ReadLeadingNumber(suffix, &number)) return false;
  const std::int64_t sum = std::int64_t{number} + kCardHandleBase;
  if (sum > INT32_MAX) return false;
  *handle = static_cast<ReaderHandle>(sum);
  return true;
}

}  // namespace

std::int32_t SoftCardReader::MakeCardFileName(const char* typeName, char* output) {
  if (typeName == nullptr || output == nullptr) return kRefused;
  const char* suffix = typeName + BoundedLength(typeName, kSoftCardKeyLength);
  return BuildCardFileName(suffix, output) ? 0 : kRefused;
}

std::int32_t SoftCardReader::ReadCardRecord(platform::File* file, std::int32_t offset,
                                            std::uint8_t* buffer, std::uint32_t* length) {
  if (file == nullptr || buffer == nullptr || length == nullptr || *length == 0) {
    return kRefused;
  }
  platform::Platform& backend = platform::Active();
  if (!backend.FileSeek(file, offset, platform::SeekOrigin::kBegin)) return kRefused;
  std::uint8_t head[2];
  if (backend.FileRead(file, head, sizeof head) != sizeof head) return kRefused;
  const std::uint32_t recordLength = static_cast<std::uint32_t>(head[0]) * 256u + head[1];
  const std::uint32_t capacity = *length;
  *length = recordLength;
  if (recordLength == 0 || recordLength > capacity) return kRefused;
  return backend.FileRead(file, buffer, recordLength) == recordLength ? 0 : kRefused;
}

std::int32_t SoftCardReader::CheckCardFile(platform::File* file) {
  if (file == nullptr) return kRefused;
  platform::Platform& backend = platform::Active();
  if (!backend.FileSeek(file, 0, platform::SeekOrigin::kEnd)) return kRefused;
  if (backend.FileTell(file) != kCardFileSize) return kRefused;
  std::uint8_t record[kMaxAnswerToResetLength];
  std::uint32_t length = kMaxAnswerToResetLength;
  // ReadCardRecord already refuses L = 0; the valid range is 1 to 100.
  return ReadCardRecord(file, 0, record, &length);
}

ReaderHandle SoftCardReader::Attach(const char* suffix) {
  ReaderHandle handle = 0;
  if (!CardHandle(suffix, &handle) || handle == 0) return 0;
  char name[kCardFileNameSize];
  if (!BuildCardFileName(suffix, name)) return 0;
  // The name and the handle reach the object only once the open has
  // succeeded: a failed open leaves it as it was.
  if (!platform::Active().FileExists(name)) {
    cardFileName_[0] = '\0';
    SetHandle(handle);
    return handle;
  }
  {
    OpenCardFile file(name);
    if (file.get() == nullptr || CheckCardFile(file.get()) != 0) return 0;
  }
  std::memcpy(cardFileName_, name, sizeof name);
  SetHandle(handle);
  return handle;
}

ReaderHandle SoftCardReader::Open(const char* typeName) {
  if (typeName == nullptr) return 0;
  if (BoundedLength(typeName, kSoftCardKeyLength + 1) < kSoftCardKeyLength + 1) return 0;
  return Attach(typeName + kSoftCardKeyLength);
}

ReaderHandle SoftCardReader::OpenPath(const char* path) {
  if (path == nullptr) return 0;
  return Attach(path);
}

std::int32_t SoftCardReader::Close() {
  cardFileName_[0] = '\0';
  return 0;
}

std::int32_t SoftCardReader::QueryStatus(const char* typeName, std::int32_t* status) {
  if (typeName == nullptr || status == nullptr) return kRefused;
  char name[kCardFileNameSize];
  if (MakeCardFileName(typeName, name) != 0) return kRefused;
  *status = platform::Active().FileExists(name) ? ZR_STATUS_PRESENT : ZR_STATUS_ABSENT;
  return ZR_OK;
}

std::int32_t SoftCardReader::Transmit(std::uint8_t /*len*/, const std::uint8_t* /*cmd*/,
                                      std::uint8_t* /*respLen*/, std::uint8_t* /*resp*/,
                                      std::uint8_t /*dad*/) {
  return ZR_NO_ANSWER;
}

std::int32_t SoftCardReader::ResetCard(std::uint8_t* respLen, std::uint8_t* resp) {
  if (respLen == nullptr || resp == nullptr) return ZR_SW_NO_ANSWER_TO_RESET;
  if (cardFileName_[0] == '\0') return ZR_SW_NO_CARD_FILE;
  std::uint8_t record[kMaxAnswerToResetLength];
  std::uint32_t length = kMaxAnswerToResetLength;
  {
    OpenCardFile file(cardFileName_);
    if (file.get() == nullptr || ReadCardRecord(file.get(), 0, record, &length) != 0) {
      return ZR_SW_NO_ANSWER_TO_RESET;
    }
  }
  // The record sits in this call's own buffer until it is known to fit, so
  // the caller's buffers stay as they were on every failure.
  if (*respLen < length) return ZR_SW_NO_ANSWER_TO_RESET;
  std::memcpy(resp, record, length);
  *respLen = static_cast<std::uint8_t>(length);
  return ZR_SW_SUCCESS;
}

std::int32_t SoftCardReader::ResetTerminal() { return ZR_SW_SUCCESS; }

}  // namespace zelvar
