/*
 * Explains answers to reset, as text lines or as JSON. RunAtr takes one answer from its arguments,
 * or one a line from standard input, and passes each to ExplainOne, which turns the hex into bytes
 * and picks PrintExplanation or AddExplanation by the output mode. Both of those parse the bytes
 * themselves and look the card up in the card list files, so a caller needs to hand them nothing
 * but the bytes. A malformed answer is still explained, and its fault then sets the exit code.
 */
#include "atr_command.h"
#include "run_state.h"

#include <cstdio>
#include <iostream>

#include "atr.h"
#include "card_list.h"
#include "command_output.h"
#include "commands.h"
#include "line_editor.h"
#include "script.h"
#include "system.h"

namespace zelvar::cli {
namespace {

using nlohmann::json;

std::string ObjectHex(const atr::HistoricalObject& object) {
  // The object as it stands in the answer: its tag-and-length byte (or the
  // 4F and length bytes of the PC/SC form), then its data.
  Bytes whole;
  if (object.tag == 0x4F) {
    whole = {0x4F, static_cast<std::uint8_t>(object.data.size())};
  } else if (!object.name.empty() && object.name != "DIR data reference") {
    // Tag and length share one byte, the tag in the high four bits: tag 3 with one data byte gives
    // 31. An object with no name, or a DIR data reference, gets no leading byte, so only its data
    // is shown.
    whole = {static_cast<std::uint8_t>((object.tag << 4) | object.data.size())};
  }
  whole.insert(whole.end(), object.data.begin(), object.data.end());
  return FormatHex(whole);
}

// Marks the fields that stand after the historical bytes in the answer, so that PrintExplanation
// can hold them back until those are printed.
bool IsTrailer(const atr::Field& field) { return field.name == "TCK" || field.name == "extra"; }

// Joins the protocol numbers in their order: 0 and 1 give "T=0, T=1", and an empty list gives an
// empty string.
std::string Protocols(const atr::Answer& answer) {
  std::string text;
  for (int protocol : answer.protocols) {
    text += (text.empty() ? "T=" : ", T=") + std::to_string(protocol);
  }
  return text;
}

void PrintField(const atr::Field& field) {
  std::printf("%-6s %s  %s\n", field.name.c_str(), atr::HexByte(field.value).c_str(),
              field.meaning.c_str());
}

// An empty file name means that no card list could be used, and card.missing then says why; that
// is kept apart from a list that was read but does not hold this answer.
void PrintCard(const Bytes& bytes) {
  const CardNames card = LookUpCard(FormatHex(bytes), CardListFiles());
  if (card.file.empty()) {
    std::printf("card   not named: %s\n", card.missing.c_str());
  } else if (card.names.empty()) {
    std::printf("card   not in %s\n", card.file.c_str());
  } else {
    for (const std::string& name : card.names) std::printf("card   %s\n", name.c_str());
    std::printf("       (from %s)\n", card.file.c_str());
  }
}

}  // namespace

void PrintExplanation(const Bytes& bytes) {
  const atr::Answer answer = atr::Parse(bytes);
  for (const atr::Field& field : answer.fields) {
    // The fields are walked twice, here without the trailers and below with them alone, so that
    // the output follows the byte order of the answer.
    if (!IsTrailer(field)) PrintField(field);
  }
  const atr::Historical& historical = answer.historical;
  if (!historical.bytes.empty()) {
    std::printf("hist   %s\n", FormatHex(historical.bytes).c_str());
    std::printf("       category %s\n", historical.category.c_str());
    for (const atr::HistoricalObject& object : historical.objects) {
      std::printf("       %s  %s%s%s\n", ObjectHex(object).c_str(), object.name.c_str(),
                  object.meaning.empty() ? "" : ": ", object.meaning.c_str());
    }
    // With category 00 the status indicator stands apart, after the objects.
    if (!historical.status.empty() && historical.bytes[0] == 0x00 && historical.bytes.size() >= 4) {
      // The indicator is the last three bytes. The size test of at least 4 keeps them clear of the
      // category byte: with 4 bytes they start at offset 1.
      std::printf("       %s  status indicator: %s\n",
                  FormatHex(historical.bytes.data() + historical.bytes.size() - 3, 3).c_str(),
                  historical.status.c_str());
    }
    for (const std::string& note : historical.notes) std::printf("       note: %s\n", note.c_str());
  }
  for (const atr::Field& field : answer.fields) {
    if (IsTrailer(field)) PrintField(field);
  }
  if (!answer.tckRequired) std::printf("TCK    none: only T=0 is offered, so it has no check byte\n");
  std::printf("proto  %s offered\n", Protocols(answer).c_str());
  if (answer.contactless) {
    std::printf("note   the form a PC/SC reader gives the answer of a contactless card\n");
  }
  for (const std::string& problem : answer.problems) std::printf("fault  %s\n", problem.c_str());
  if (answer.problems.empty()) std::printf("valid  the answer to reset is well formed\n");
  PrintCard(bytes);
}

// Adds its keys to the caller's object and leaves its other keys, such as "command" and "atr", in
// place. Values that do not apply are mostly null, so those keys can be read without a test; only
// "expected" under "tck" and "missing" under "card" are left out.
void AddExplanation(json& object, const Bytes& bytes) {
  const atr::Answer answer = atr::Parse(bytes);
  json fields = json::array();
  for (const atr::Field& field : answer.fields) {
    fields.push_back({{"name", field.name},
                      {"offset", field.offset},
                      {"byte", atr::HexByte(field.value)},
                      {"meaning", field.meaning}});
  }
  object["fields"] = fields;
  object["protocols"] = answer.protocols;
  json objects = json::array();
  for (const atr::HistoricalObject& item : answer.historical.objects) {
    json entry{{"name", item.name}, {"data", FormatHex(item.data)}, {"meaning", item.meaning}};
    // A DIR data reference has no tag byte of its own, so its tag is null.
    entry["tag"] = item.name == "DIR data reference" ? json(nullptr) : json(atr::HexByte(item.tag));
    objects.push_back(entry);
  }
  object["historical"] = {{"bytes", FormatHex(answer.historical.bytes)},
                          {"category", answer.historical.category},
                          {"objects", objects},
                          {"status", answer.historical.status.empty()
                                         ? json(nullptr)
                                         : json(answer.historical.status)},
                          {"notes", answer.historical.notes}};
  object["tck"] = {{"required", answer.tckRequired},
                   {"present", answer.tckPresent},
                   {"valid", answer.tckValid}};
  if (answer.tckPresent) object["tck"]["expected"] = atr::HexByte(answer.tckExpected);
  object["contactless"] = answer.contactless;
  object["valid"] = answer.problems.empty();
  object["problems"] = answer.problems;
  const CardNames card = LookUpCard(FormatHex(bytes), CardListFiles());
  object["card"] = {{"list", card.file.empty() ? json(nullptr) : json(card.file)},
                    {"names", card.names}};
  if (card.file.empty()) object["card"]["missing"] = card.missing;
}

namespace {

// Explains one answer; the exit code.
int ExplainOne(const Output& out, const std::string& text, int line) {
  Bytes bytes;
  std::string error;
  const std::string where = line > 0 ? "line " + std::to_string(line) + ": " : "";
  if (!ParseHex(text, bytes, error)) return ReportUsageError(out, where + error);
  if (bytes.empty()) return ReportUsageError(out, where + "no answer to reset given");
  // The fault is only noted here, so that the explanation still comes out before the usage exit
  // code is returned.
  const std::string problem = atr::Check(bytes);
  if (out.json) {
    json object{{"command", "atr"}};
    if (line > 0) object["line"] = line;
    object["atr"] = FormatHex(bytes);
    AddExplanation(object, bytes);
    if (!problem.empty()) {
      object["error"] = problem;
      object["exit"] = kExitUsage;
    }
    Emit(object);
  } else {
    std::printf("atr    %s\n", FormatHex(bytes).c_str());
    PrintExplanation(bytes);
    OutputWorks();  // flushes, and notes a failed write at once
  }
  if (problem.empty()) return kExitSuccess;
  // Written in JSON mode too, where the same fault is already in the object's "error".
  std::cerr << "zelvar: " << where << problem << std::endl;
  return kExitUsage;
}

}  // namespace

int RunAtr(const Output& out, const std::vector<std::string>& words) {
  if (!words.empty()) {
    std::string text;
    // The words are joined by blanks, so an answer may be given quoted as one argument or byte by
    // byte.
    for (const std::string& word : words) text += (text.empty() ? "" : " ") + word;
    return ExplainOne(out, text, 0);
  }
  // One answer a line; CR, LF and CR LF end a line. A line longer than any
  // answer in hex can be is refused without being held whole.
  constexpr std::size_t kMaxLine = 1024;
  if (StandardInputIsTerminal() && !out.json) {
    std::cerr << "zelvar: one answer to reset a line, in hex; end with " << EndOfInputKeys()
              << std::endl;
  }
  LineReader lines(std::cin, kMaxLine);
  int code = kExitSuccess;
  int explained = 0;
  std::string line;
  bool tooLong = false;
  while (lines.Next(line, tooLong)) {
    const int number = lines.LinesRead();
    const std::size_t first = line.find_first_not_of(" \t");
    // Tested before the length, so a comment line longer than kMaxLine is skipped and not refused.
    if (first == std::string::npos || line[first] == '#') continue;
    if (tooLong) {
      // The highest code seen is kept, so a good line later on cannot hide an earlier failure, and
      // reading goes on.
      code = std::max(code, ReportUsageError(out, "line " + std::to_string(number) +
                                                      " is longer than " + std::to_string(kMaxLine) +
                                                      " characters"));
      continue;
    }
    // Counts each line handed to ExplainOne, refused ones included; the blank line goes between
    // explanations, not ahead of the first.
    if (explained++ > 0 && !out.json) std::printf("\n");
    code = std::max(code, ExplainOne(out, line, number));
  }
  // Input of nothing but blank and comment lines is an error. If an over-long line has already set
  // the code, that report stands alone.
  if (explained == 0 && code == kExitSuccess) {
    return ReportUsageError(out, "standard input holds no answer to reset");
  }
  return code;
}

}  // namespace zelvar::cli
