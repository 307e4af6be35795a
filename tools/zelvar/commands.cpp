#include "commands.h"

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <nlohmann/json.hpp>
#include <sstream>

#include "device_paths.h"
#include "script.h"
#include "status_words.h"
#include "zelvar_reader.h"

namespace zelvar::cli {
namespace {

using nlohmann::json;

// One object a line. Type names and device paths are the caller's and the
// system's bytes, not always UTF-8: bytes that are no UTF-8 become U+FFFD.
void Emit(const json& object) {
  std::cout << object.dump(-1, ' ', false, json::error_handler_t::replace) << std::endl;
}

// A failure that is a result (a reader that did not open, a failed call): in
// JSON mode an object on standard output, in text one line on standard error.
int ReportFailure(const Output& out, json object, const std::string& message, int code) {
  if (out.json) {
    object["error"] = message;
    object["exit"] = code;
    Emit(object);
  } else {
    std::cerr << "zelvar: " << message << std::endl;
  }
  return code;
}

const char* OutcomeName(Outcome outcome) {
  switch (outcome) {
    case Outcome::kSuccess:
      return "success";
    case Outcome::kCardStatus:
      return "card";
    case Outcome::kNotDelivered:
      return "failed";
  }
  return "failed";
}

int ExitFor(Outcome outcome) {
  switch (outcome) {
    case Outcome::kSuccess:
      return kExitSuccess;
    case Outcome::kCardStatus:
      return kExitStatusWord;
    case Outcome::kNotDelivered:
      return kExitExchangeFailed;
  }
  return kExitExchangeFailed;
}

std::string Hex4(std::int32_t value) {
  char text[16];
  std::snprintf(text, sizeof text, "0x%04X", static_cast<unsigned>(value));
  return text;
}

// The text line of a result of a card call: the status word and whose it is.
std::string VerdictLine(std::int32_t result, const Verdict& verdict) {
  if (verdict.outcome == Outcome::kNotDelivered) {
    return "failed " + Hex4(result) + "  " + verdict.meaning +
           " (the library's or the reader's failure, not a status word of the card)";
  }
  const std::string sw = FormatStatusWord(static_cast<std::uint16_t>(result));
  if (verdict.outcome == Outcome::kSuccess) return "sw     " + sw + "  " + verdict.meaning;
  return "sw     " + sw + "  the card says: " + verdict.meaning;
}

json ResultObject(const char* command, const SessionOptions& session) {
  json object{{"command", command}, {"type", session.type}};
  if (session.path) object["path"] = *session.path;
  return object;
}

void AddVerdict(json& object, const Exchange& answer, const Verdict& verdict) {
  object["result"] = answer.result;
  object["outcome"] = OutcomeName(verdict.outcome);
  object["meaning"] = verdict.meaning;
  if (verdict.outcome != Outcome::kNotDelivered) {
    object["sw"] = FormatStatusWord(static_cast<std::uint16_t>(answer.result));
  }
  object["ms"] = answer.milliseconds;
}

// Opens the session's reader; on failure reports it and gives the exit code.
int OpenOrReport(const Output& out, const char* command, const SessionOptions& options,
                 ReaderSession& session) {
  std::string error;
  bool openFailed = false;
  if (session.Open(error, openFailed)) return kExitSuccess;
  return ReportFailure(out, ResultObject(command, options), error,
                       openFailed ? kExitNoReader : kExitUsage);
}

// Closes the reader; a refused close turns success into an exchange failure.
int CloseAndFinish(ReaderSession& session, int code) {
  if (session.Close()) return code;
  std::cerr << "zelvar: the library refused to close the reader" << std::endl;
  return code == kExitSuccess ? kExitExchangeFailed : code;
}

struct TypeInfo {
  const char* key;
  const char* name;
  const char* reaches;
  const char* path;  // what --path names for this type
};

// In the order in which the library tries the keys.
constexpr TypeInfo kTypes[] = {
    {"QHV", "QHV<n>", "the USB token behind its own kernel driver; n = 1 is the first token",
     "a token number"},
    {"DORVANIK", "DORVANIK<d>", "USB HID reader, vendor 1A56 product DD02", "a HID device path"},
    {"MZR", "MZR<d>", "USB HID reader, vendor 1A56 product EE02 (the devices of KR450M)",
     "a HID device path"},
    {"KR450M", "KR450M<d>", "USB HID reader, vendor 1A56 product EE02", "a HID device path"},
    {"KR450", "KR450<d>", "USB HID token, vendor 1A56 product EE01", "a HID device path"},
    {"PALIMOR", "PALIMOR<n>",
     "the software card in the file Quendaris<n> of the current directory (no commands)",
     "the suffix of the card file name"},
    {"TX830", "TX830<d>", "USB HID reader, vendor 1A56 product DD04", "a HID device path"},
    {"PCSC", "PCSC<d>", "a reader of the system's PC/SC service (pcscd, or Windows' own)",
     "a PC/SC reader's full name"},
    {"", "any other name", "a reader on the serial port of that name (COM1, /dev/ttyUSB0), 9600 8N1",
     "a serial port name"},
};

bool ReadWholeFile(const std::string& file, std::string& text) {
  std::ostringstream content;
  if (file.empty() || file == "-") {
    content << std::cin.rdbuf();
  } else {
    std::ifstream in(file, std::ios::binary);
    if (!in) return false;
    content << in.rdbuf();
  }
  text = content.str();
  return true;
}

}  // namespace

int ReportUsageError(const std::string& message) {
  std::cerr << "zelvar: " << message << std::endl;
  return kExitUsage;
}

int RunTypes(const Output& out) {
  for (const TypeInfo& type : kTypes) {
    if (out.json) {
      Emit({{"key", type.key}, {"name", type.name}, {"reaches", type.reaches}, {"path", type.path}});
    } else {
      std::printf("%-16s %s\n%-16s --path: %s\n", type.name, type.reaches, "", type.path);
    }
  }
  if (!out.json) {
    std::printf(
        "\n<d> is an index digit: 1 picks the first present device of the model (see zelvar list).\n"
        "Keys are compared case-sensitively at the start of the name.\n");
  }
  return kExitSuccess;
}

int RunList(const Output& out, const std::string& type) {
  json object{{"command", "list"}, {"type", type}};
  std::int32_t count = 0;
  const std::int32_t counted = EnumReaders(type.c_str(), &count);
  if (counted == ZR_NO_ANSWER) {
    return ReportFailure(out, object, type + ": this reader type cannot count its devices",
                         kExitNoReader);
  }
  if (counted == ZR_E_DISCOVERY) {
    return ReportFailure(out, object, type + ": discovery of the present devices failed (60)",
                         kExitExchangeFailed);
  }
  if (counted != ZR_OK) {
    return ReportFailure(out, object, type + ": the library refused the query (" +
                                          std::to_string(counted) + ")",
                         kExitUsage);
  }

  std::vector<std::string> paths;
  const std::int32_t result = ListDevicePaths(CT_EnumDeviceByType, type, paths);
  if (result != ZR_OK) {
    return ReportFailure(out, object,
                         type + ": the device paths cannot be listed (" + std::to_string(result) +
                             ")",
                         result == ZR_E_DISCOVERY ? kExitExchangeFailed : kExitNoReader);
  }
  if (out.json) {
    object["count"] = count;
    object["paths"] = paths;
    Emit(object);
  } else {
    std::printf("%s: %d device%s\n", type.c_str(), count, count == 1 ? "" : "s");
    for (const std::string& path : paths) std::printf("  %s\n", path.c_str());
  }
  return kExitSuccess;
}

int RunStatus(const Output& out, const std::string& type) {
  json object{{"command", "status"}, {"type", type}};
  std::int32_t status = 0;
  const std::int32_t result = GetReaderStatus(type.c_str(), &status);
  if (result != ZR_OK) {
    return ReportFailure(out, object,
                         type + ": the library refused the query (" + std::to_string(result) + ")",
                         kExitUsage);
  }
  const char* text = status == ZR_STATUS_PRESENT  ? "present"
                     : status == ZR_STATUS_ABSENT ? "absent"
                                                  : "cannot tell";
  if (out.json) {
    object["status"] = text;
    object["code"] = status;
    Emit(object);
  } else {
    std::printf("%s: %s", type.c_str(), text);
    if (status == ZR_STATUS_UNKNOWN) std::printf(" (this reader type does not report presence)");
    std::printf("\n");
  }
  return status == ZR_STATUS_ABSENT ? kExitNoReader : kExitSuccess;
}

int RunReset(const Output& out, const SessionOptions& options) {
  ReaderSession session(options);
  if (const int code = OpenOrReport(out, "reset", options, session)) return code;
  const Exchange answer = session.ResetCard();
  const Verdict verdict = JudgeResetResult(answer.result, session.IsSoftCard());
  if (out.json) {
    json object = ResultObject("reset", options);
    AddVerdict(object, answer, verdict);
    if (verdict.outcome != Outcome::kNotDelivered) object["atr"] = FormatHex(answer.data);
    Emit(object);
  } else {
    if (verdict.outcome != Outcome::kNotDelivered) {
      std::printf("atr    %s\n", FormatHex(answer.data).c_str());
    }
    std::printf("%s\n", VerdictLine(answer.result, verdict).c_str());
  }
  return CloseAndFinish(session, ExitFor(verdict.outcome));
}

int RunResetReader(const Output& out, const SessionOptions& options) {
  ReaderSession session(options);
  if (const int code = OpenOrReport(out, "reset-reader", options, session)) return code;
  const Exchange answer = session.ResetReader();
  Verdict verdict = JudgeCommandResult(answer.result);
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
            bool keepGoing) {
  // Every APDU is read before the reader opens: bad input sends nothing.
  std::vector<Bytes> apdus;
  for (std::size_t i = 0; i < apduTexts.size(); ++i) {
    Bytes apdu;
    std::string error;
    if (!ParseApdu(apduTexts[i], apdu, error)) {
      // Bytes given as separate arguments are separate APDUs: say so.
      const bool split = apduTexts.size() > 1 && apduTexts[i].size() <= 2;
      return ReportUsageError("APDU " + std::to_string(i + 1) + ": " + error +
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
      if (!answer.data.empty()) std::printf("data   %s\n", FormatHex(answer.data).c_str());
      std::printf("%s\n", VerdictLine(answer.result, verdict).c_str());
    }
    // The worst outcome counts: a failed exchange over a status word over success.
    code = std::max(code, ExitFor(verdict.outcome));
    const bool stop = verdict.outcome == Outcome::kNotDelivered ||
                      (verdict.outcome == Outcome::kCardStatus && !keepGoing);
    if (stop && i + 1 < apdus.size()) {
      std::cerr << "zelvar: stopped; " << apdus.size() - i - 1 << " APDU(s) not sent" << std::endl;
      break;
    }
  }
  return CloseAndFinish(session, code);
}

int RunScript(const Output& out, const SessionOptions& options, const std::string& file,
              bool keepGoing) {
  std::string text;
  const std::string name = (file.empty() || file == "-") ? "standard input" : file;
  if (!ReadWholeFile(file, text)) return ReportUsageError("cannot read the script " + name);
  std::vector<ScriptLine> lines;
  std::string error;
  if (!ParseScript(text, lines, error)) return ReportUsageError(name + ": " + error);
  // Nothing to send is a mistake (a wrong file, a directory): said, not passed.
  if (lines.empty()) return ReportUsageError(name + " holds no command");

  ReaderSession session(options);
  if (const int code = OpenOrReport(out, "script", options, session)) return code;
  std::size_t sent = 0;
  std::size_t expected = 0;
  std::size_t unexpected = 0;
  int stoppedAt = 0;
  bool failed = false;
  for (const ScriptLine& line : lines) {
    const Exchange answer = session.Transmit(line.apdu);
    ++sent;
    const Verdict verdict = JudgeCommandResult(answer.result);
    const bool delivered = verdict.outcome != Outcome::kNotDelivered;
    const bool asExpected = delivered && line.expected.Matches(answer.result);
    if (out.json) {
      json object{{"command", "script"}, {"line", line.number}, {"apdu", FormatHex(line.apdu)},
                  {"expected", line.expected.text}, {"as_expected", asExpected}};
      if (delivered) object["data"] = FormatHex(answer.data);
      AddVerdict(object, answer, verdict);
      Emit(object);
    } else {
      std::printf("line %d: > %s\n", line.number, FormatHex(line.apdu).c_str());
      if (delivered) {
        Bytes whole = answer.data;
        whole.push_back(static_cast<std::uint8_t>(answer.result >> 8));
        whole.push_back(static_cast<std::uint8_t>(answer.result & 0xFF));
        std::printf("line %d: < %s  %s%s\n", line.number, FormatHex(whole).c_str(),
                    asExpected ? "ok" : ("UNEXPECTED (expected " + line.expected.text + ")").c_str(),
                    verdict.outcome == Outcome::kSuccess ? "" : (": " + verdict.meaning).c_str());
      } else {
        std::printf("line %d: %s\n", line.number, VerdictLine(answer.result, verdict).c_str());
      }
    }
    if (!delivered) {
      failed = true;
      stoppedAt = line.number;
      break;
    }
    if (asExpected) {
      ++expected;
    } else {
      ++unexpected;
      if (!keepGoing) {
        stoppedAt = line.number;
        break;
      }
    }
  }
  const std::size_t notSent = lines.size() - sent;
  if (out.json) {
    json summary{{"command", "script"}, {"summary", true}, {"commands", lines.size()},
                 {"sent", sent}, {"as_expected", expected}, {"unexpected", unexpected},
                 {"failed", failed}, {"not_sent", notSent}};
    if (stoppedAt != 0) summary["stopped_at_line"] = stoppedAt;
    Emit(summary);
  } else {
    std::printf("script: %zu of %zu commands sent, %zu as expected, %zu unexpected", sent,
                lines.size(), expected, unexpected);
    if (failed) std::printf(", the exchange failed");
    if (stoppedAt != 0 && notSent != 0) std::printf("; stopped at line %d, %zu not sent", stoppedAt, notSent);
    std::printf("\n");
  }
  const int code = failed ? kExitExchangeFailed : unexpected != 0 ? kExitStatusWord : kExitSuccess;
  return CloseAndFinish(session, code);
}

int RunDes(const Output& out, const std::string& operation, const std::string& keyText,
           const std::string& blockText) {
  Bytes key;
  Bytes block;
  std::string error;
  if (!ParseHex(keyText, key, error)) return ReportUsageError("key: " + error);
  if (key.size() != 8) {
    return ReportUsageError("key: " + std::to_string(key.size() * 2) +
                            " hex digits; a DES key has 16");
  }
  if (!ParseHex(blockText, block, error)) return ReportUsageError("block: " + error);
  if (block.size() != 8) {
    return ReportUsageError("block: " + std::to_string(block.size() * 2) +
                            " hex digits; a DES block has 16");
  }
  std::uint8_t output[8] = {};
  if (operation == "encrypt") {
    DesEncrypt(output, block.data(), key.data());
  } else {
    DesDecrypt(output, block.data(), key.data());
  }
  const std::string result = FormatHex(output, sizeof output);
  if (out.json) {
    Emit({{"command", "des"}, {"operation", operation}, {"key", FormatHex(key)},
          {"input", FormatHex(block)}, {"output", result}});
  } else {
    std::printf("%s\n", result.c_str());
  }
  return kExitSuccess;
}

}  // namespace zelvar::cli
