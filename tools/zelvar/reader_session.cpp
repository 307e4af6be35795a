#include "reader_session.h"

#include <chrono>
#include <cstdio>
#include <iostream>

#include "diagnose.h"
#include "status_words.h"
#include "system.h"

namespace zelvar::cli {
namespace {

// The software card's type key; its reset results are the library's own codes.
constexpr char kSoftCardKey[] = "PALIMOR";

// Starts when constructed, so it is declared right before the call it measures. The steady clock
// keeps a change of the system time out of the figure.
class Stopwatch {
 public:
  double Milliseconds() const {
    const auto elapsed = std::chrono::steady_clock::now() - start_;
    return std::chrono::duration<double, std::milli>(elapsed).count();
  }

 private:
  std::chrono::steady_clock::time_point start_ = std::chrono::steady_clock::now();
};

// Appends the low 16 bits of the result, high byte first: 0x9000 adds 90 00. Meant for delivered
// answers, since the upper half of any other code would be lost.
Bytes WithStatusWord(const Bytes& data, std::int32_t result) {
  Bytes answer = data;
  answer.push_back(static_cast<std::uint8_t>((result >> 8) & 0xFF));
  answer.push_back(static_cast<std::uint8_t>(result & 0xFF));
  return answer;
}

}  // namespace

ReaderSession::~ReaderSession() {
  // Close sets handle_ to 0, so a session closed explicitly is not closed twice. The result of a
  // close made here is dropped.
  if (handle_ != 0) Close();
}

bool ReaderSession::IsSoftCard() const {
  // A prefix test: sizeof counts the terminating zero, so 8 - 1 = 7 characters are compared and
  // "PALIMOR1" matches.
  return options_.type.compare(0, sizeof kSoftCardKey - 1, kSoftCardKey) == 0;
}

bool ReaderSession::Open(std::string& error, bool& openFailed) {
  openFailed = false;
  // The record file is checked before anything opens: a record that cannot
  // be written sends nothing.
  if (!options_.record.empty()) {
    if (!record_.Create(options_.record, error)) return false;
    std::string header = "# zelvar session with " + options_.type;
    if (options_.path) header += " on " + *options_.path;
    header += ", in the virtual reader's table format\n"
              "# (a later line for the same command replaces an earlier one)\n";
    Record(header);
  }
  handle_ = options_.path ? CT_OpenByPath(options_.type.c_str(), options_.path->c_str())
                          : CT_open(options_.type.c_str());
  if (handle_ == 0) {
    record_.Discard();
    openFailed = true;
    error = "the reader " + options_.type + (options_.path ? " on " + *options_.path : "") +
            " did not open: " + DiagnoseOpenFailure(options_.type, options_.path);
    return false;
  }
  return true;
}

void ReaderSession::Record(const std::string& line) {
  if (record_.IsOpen()) record_.Write(line);
}

bool ReaderSession::FinishRecord() {
  if (!record_.IsOpen()) return true;
  if (recordedLines_ == 0) {
    // Nothing was exchanged: an earlier record file stays as it was.
    record_.Discard();
    return true;
  }
  std::string why;
  std::string kept;
  if (record_.Commit(why, kept)) return true;
  std::cerr << "zelvar: the record could not be written to " << options_.record << " (" << why
            << (kept.empty() ? ")" : "); it is in " + kept) << std::endl;
  return false;
}

bool ReaderSession::Close() {
  const ReaderHandle handle = handle_;
  // Cleared before the call, so that a refused close is not tried again by the destructor.
  handle_ = 0;
  const bool closed = CT_close(handle) == ZR_OK;
  if (!FinishRecord()) recordFailed_ = true;
  return closed;
}

void ReaderSession::Trace(const Bytes& sent, const Exchange& answer, bool delivered) const {
  if (!options_.verbose) return;
  std::fflush(stdout);  // results so far before the trace, also into one file
  char took[32];
  std::snprintf(took, sizeof took, "  (%.1f ms)", answer.milliseconds);
  if (IsSoftCard()) {
    // The software card answers from its file: nothing goes to a device.
    if (delivered) {
      std::cerr << "= " << FormatHex(WithStatusWord(answer.data, answer.result))
                << "  (the software card's own answer; nothing was sent)" << took << std::endl;
    } else {
      std::cerr << "(nothing was sent: the software card carries no commands; the library "
                   "returned "
                << FormatResult(answer.result) << ")" << took << std::endl;
    }
    return;
  }
  std::string line = "< ";
  if (delivered) {
    line += FormatHex(WithStatusWord(answer.data, answer.result));
  } else {
    line += "(no answer: the library returned " + FormatResult(answer.result) + ")";
  }
  std::cerr << "> " << FormatHex(sent) << '\n' << line << took << std::endl;
}

Exchange ReaderSession::ResetCard() {
  Exchange answer;
  std::uint8_t resp[255] = {};
  std::uint8_t respLen = sizeof resp;
  const Stopwatch watch;
  answer.result = ICC_reset(handle_, &respLen, resp);
  answer.milliseconds = watch.Milliseconds();
  // The data of any answer that came (the software card leaves the buffers
  // untouched on its failures).
  const bool delivered = JudgeResetResult(answer.result, IsSoftCard()).outcome != Outcome::kNotDelivered;
  if (delivered) answer.data.assign(resp, resp + respLen);
  Trace({0x20, 0x00}, answer, delivered);
  if (answer.result == ZR_SW_SUCCESS) {
    Record("atr: " + FormatHex(answer.data) + "\n");
    ++recordedLines_;
  } else {
    Record("# card reset: no answer to reset (result " + std::to_string(answer.result) + ")\n");
  }
  return answer;
}

// Writes nothing to the record, so a session with nothing but this call leaves an earlier record
// file alone.
Exchange ReaderSession::ResetReader() {
  Exchange answer;
  const Stopwatch watch;
  answer.result = CT_reset(handle_);
  answer.milliseconds = watch.Milliseconds();
  Trace({0x10, 0x00}, answer, JudgeCommandResult(answer.result).outcome != Outcome::kNotDelivered);
  return answer;
}

Exchange ReaderSession::Transmit(const Bytes& apdu) {
  Exchange answer;
  std::uint8_t resp[255] = {};
  std::uint8_t respLen = sizeof resp;
  const Stopwatch watch;
  answer.result = ICC_tsi_api(handle_, static_cast<std::uint32_t>(apdu.size()), apdu.data(),
                              &respLen, resp);
  answer.milliseconds = watch.Milliseconds();
  const bool delivered = JudgeCommandResult(answer.result).outcome != Outcome::kNotDelivered;
  if (delivered) answer.data.assign(resp, resp + respLen);
  Trace(apdu, answer, delivered);
  if (delivered) {
    Record(FormatHex(apdu) + " : " + FormatHex(WithStatusWord(answer.data, answer.result)) + "\n");
    ++recordedLines_;
  } else {
    Record("# " + FormatHex(apdu) + " : no answer (result " + std::to_string(answer.result) + ")\n");
  }
  return answer;
}

}  // namespace zelvar::cli
