// One opened reader for the length of one command of the tool: opens it by
// type name (or by path), carries every exchange through the library's
// exports, traces it (-v) and records it (--record), and closes it again.
#ifndef ZELVAR_TOOLS_ZELVAR_READER_SESSION_H
#define ZELVAR_TOOLS_ZELVAR_READER_SESSION_H

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "hex.h"
#include "record_file.h"
#include "zelvar_reader.h"

namespace zelvar::cli {

struct SessionOptions {
  std::string type;
  std::optional<std::string> path;  // --path: open with CT_OpenByPath
  bool verbose = false;             // -v: trace each exchange on standard error
  std::string record;               // --record FILE ("" for none)
};

// What one exchange gave: the library's result and the data placed.
struct Exchange {
  std::int32_t result = 0;
  Bytes data;
  double milliseconds = 0;
};

class ReaderSession {
 public:
  explicit ReaderSession(SessionOptions options) : options_(std::move(options)) {}
  ~ReaderSession();
  ReaderSession(const ReaderSession&) = delete;
  ReaderSession& operator=(const ReaderSession&) = delete;

  // Checks and creates (when asked for) the record first, then opens the
  // reader. The record is a new file beside the record file (see
  // RecordFile), which takes the record file's name only when the session
  // ends with an answer recorded, so that a reader that does not open or a
  // session that got no answer leaves an earlier record file as it was.
  // Returns false with one line in `error`; `openFailed` then says it was
  // the reader (not the record file) that did not open.
  bool Open(std::string& error, bool& openFailed);
  // Closes the reader and puts the record in place; false when the library
  // refused to close (the handle stays registered in the library, and the
  // process ends soon anyway).
  bool Close();
  // Whether the record could not be written or put in place (said on
  // standard error when it happened).
  bool RecordFailed() const { return recordFailed_; }

  Exchange ResetCard();
  Exchange ResetReader();
  Exchange Transmit(const Bytes& apdu);

  ReaderHandle Handle() const { return handle_; }
  bool IsSoftCard() const;

 private:
  void Trace(const Bytes& sent, const Exchange& answer, bool delivered) const;
  bool FinishRecord();
  void Record(const std::string& line);

  SessionOptions options_;
  ReaderHandle handle_ = 0;
  RecordFile record_;
  bool recordFailed_ = false;
  int recordedLines_ = 0;  // answers written to the record
};

}  // namespace zelvar::cli

#endif  // ZELVAR_TOOLS_ZELVAR_READER_SESSION_H
