// The commands that open a reader and exchange with it: reset, reset-reader
// and send.
#include <algorithm>
#include <cstdio>
#include <iostream>

#include "command_output.h"
#include "run_state.h"
#include "script.h"
#include "zelvar_reader.h"

namespace zelvar::cli {

// Each command here builds a ReaderSession from its options, has OpenOrReport open it, and returns
// that function's code at once if it is nonzero. The exchange's result is then judged into a
// Verdict, which shapes the printed answer and, through ExitFor, the exit code that CloseAndFinish
// receives with the session. RunSend also parses its whole input before the session exists and
// folds several verdicts into one code.
int RunReset(const Output& out, const SessionOptions& options) {
  ReaderSession session(options);
  if (const int code = OpenOrReport(out, "reset", options, session)) return code;
  const Exchange answer = session.ResetCard();
  const Verdict verdict = JudgeResetResult(answer.result, session.IsSoftCard());
  if (out.json) {
    json object = ResultObject("reset", options);
    AddVerdict(object, answer, verdict);
    // An undelivered exchange leaves out the atr key altogether instead of giving an empty one,
    // and the explanation goes with it.
    if (verdict.outcome != Outcome::kNotDelivered) object["atr"] = FormatHex(answer.data);
    if (out.explainAtr && verdict.outcome != Outcome::kNotDelivered) AddExplanation(object["explained"], answer.data);
    Emit(object);
  } else {
    if (verdict.outcome != Outcome::kNotDelivered) PrintData(out, "atr", answer.data);
    if (out.explainAtr && verdict.outcome != Outcome::kNotDelivered) PrintExplanation(answer.data);
    std::printf("%s\n", VerdictLine(answer.result, verdict).c_str());
  }
  return CloseAndFinish(session, ExitFor(verdict.outcome));
}

int RunResetReader(const Output& out, const SessionOptions& options) {
  ReaderSession session(options);
  if (const int code = OpenOrReport(out, "reset-reader", options, session)) return code;
  const Exchange answer = session.ResetReader();
  Verdict verdict = JudgeCommandResult(answer.result);
  // Only the wording changes; the outcome stays kCardStatus, so the exit code is still the one for
  // a status word.
  if (verdict.outcome == Outcome::kCardStatus) {
    // The reader's own answer, not a card's.
    verdict.meaning = "the reader answered this status word";
  }
  if (out.json) {
    json object = ResultObject("reset-reader", options);
    AddVerdict(object, answer, verdict);
    Emit(object);
  } else {
    std::printf("%s\n", VerdictLine(answer.result, verdict).c_str());
  }
  return CloseAndFinish(session, ExitFor(verdict.outcome));
}

int RunSend(const Output& out, const SessionOptions& options, const std::vector<std::string>& apduTexts,
            const SendOptions& send) {
  // Every APDU is read before the reader opens: bad input sends nothing.
  std::vector<Bytes> apdus;
  for (std::size_t i = 0; i < apduTexts.size(); ++i) {
    Bytes apdu;
    std::string error;
    if (!ParseApdu(apduTexts[i], apdu, error, send.raw)) {
      // Bytes given as separate arguments are separate APDUs: say so.
      const bool split = apduTexts.size() > 1 && apduTexts[i].size() <= 2;
      // Given the arguments 00 A4 04, a refusal of the first finds three texts and one of two
      // characters, so the quoting hint is added; a lone 00 gets the bare error.
      return ReportUsageError(out, "APDU " + std::to_string(i + 1) + ": " + error +
                              (split ? " (quote an APDU with spaces: \"00 A4 04 00 00\")" : ""));
    }
    apdus.push_back(std::move(apdu));
  }
  ReaderSession session(options);
  if (const int code = OpenOrReport(out, "send", options, session)) return code;
  int code = kExitSuccess;
  for (std::size_t i = 0; i < apdus.size(); ++i) {
    const Exchange answer = session.Transmit(apdus[i]);
    const Verdict verdict = JudgeCommandResult(answer.result);
    if (out.json) {
      json object = ResultObject("send", options);
      object["apdu"] = FormatHex(apdus[i]);
      if (verdict.outcome != Outcome::kNotDelivered) object["data"] = FormatHex(answer.data);
      AddVerdict(object, answer, verdict);
      Emit(object);
    } else {
      if (apdus.size() > 1) std::printf("apdu   %s\n", FormatHex(apdus[i]).c_str());
      if (!answer.data.empty()) PrintData(out, "data", answer.data);
      std::printf("%s\n", VerdictLine(answer.result, verdict).c_str());
    }
    // The worst outcome counts: a failed exchange over a status word over success.
    code = std::max(code, ExitFor(verdict.outcome));
    // The -k option lifts only the stop after a status word; an undelivered APDU ends the run
    // regardless.
    const bool stop = verdict.outcome == Outcome::kNotDelivered ||
                      (verdict.outcome == Outcome::kCardStatus && !send.keepGoing) || ShouldStop();
    // Stopping at the first of three APDUs reports 3 - 0 - 1 = 2 not sent; after the last one
    // there is nothing to report.
    if (stop && i + 1 < apdus.size()) {
      std::cerr << "zelvar: stopped; " << apdus.size() - i - 1 << " APDU(s) not sent" << std::endl;
      break;
    }
  }
  return CloseAndFinish(session, code);
}

}  // namespace zelvar::cli
