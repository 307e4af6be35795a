#include "card_table.h"

#include <cstddef>
#include <cstdint>
#include <utility>

#include "atr.h"

namespace zelvar::virtual_reader {
namespace {

constexpr std::size_t kMaxCommand = 255;  // LEN of a CommandBlock is one byte
constexpr std::size_t kMaxAnswer = 255;   // and so is LEN of a ResponseBlock
constexpr std::size_t kMaxAtr = 253;      // the reset answer adds 90 00

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::string Trim(const std::string& text) {
  const std::size_t first = text.find_first_not_of(" \t\r");
  if (first == std::string::npos) return std::string();
  const std::size_t last = text.find_last_not_of(" \t\r");
  return text.substr(first, last - first + 1);
}

bool IsBare61(const Bytes& answer) { return answer.size() == 2 && answer[0] == 0x61; }

// "atr" in either case, then optional blanks and the colon.
bool AtrLine(const std::string& line, std::string* rest) {
  if (line.size() < 3) return false;
  for (std::size_t i = 0; i < 3; ++i) {
    const char c = line[i];
    // Each letter is matched on its own, so mixed case such as "Atr" passes too.
    if (c != "atr"[i] && c != "ATR"[i]) return false;
  }
  const std::string after = Trim(line.substr(3));
  if (after.empty() || after[0] != ':') return false;
  *rest = after.substr(1);
  return true;
}

// One entry line into `entry`; an empty string, or what is wrong.
std::string ParseEntry(const std::string& line, CardEntry* entry) {
  // The first colon splits the line; a second one lands in the answers and fails there as non-hex.
  const std::size_t colon = line.find(':');
  if (colon == std::string::npos) return "expected COMMAND : ANSWER or atr: HEX";
  if (!ParseHex(line.substr(0, colon), &entry->command)) return "the command is not hex bytes";
  if (entry->command.size() > kMaxCommand) return "the command is longer than 255 bytes";
  const std::string answers = line.substr(colon + 1);
  std::size_t start = 0;
  for (;;) {
    const std::size_t bar = answers.find('|', start);
    Bytes answer;
    // A trailing | leaves an empty last piece, which ParseHex refuses, so a chain cannot end in a
    // bar.
    if (!ParseHex(answers.substr(start, bar == std::string::npos ? std::string::npos : bar - start),
                  &answer)) {
      return "an answer is not hex bytes";
    }
    if (answer.size() < 2) return "an answer needs at least SW1 SW2";
    if (answer.size() > kMaxAnswer) return "an answer is longer than 255 bytes";
    entry->answers.push_back(std::move(answer));
    if (bar == std::string::npos) break;
    start = bar + 1;
  }
  // The last answer is exempt: it may be data with a status word, or a bare status of any value.
  for (std::size_t i = 0; i + 1 < entry->answers.size(); ++i) {
    if (!IsBare61(entry->answers[i])) return "an answer followed by | must be a bare 61 xx";
  }
  return std::string();
}

}  // namespace

// The answer to reset passes CheckAnswerToReset: T0 8C announces 12 historical bytes and a TD, 80
// leads to a second TD, and 01 calls for a check byte, so 4 + 12 + 1 = 17 bytes, with 1E as their
// XOR.
CardSetup BuiltInCard() {
  CardSetup card;
  card.atr = {0x3B, 0x8C, 0x80, 0x01, 0x5A, 0x45, 0x4C, 0x56, 0x41,
              0x52, 0x52, 0x45, 0x41, 0x44, 0x45, 0x52, 0x1E};
  const Bytes select = {0x00, 0xA4, 0x04, 0x00, 0x07, 0xA0, 0x00, 0x00, 0x02, 0x47, 0x10, 0x01};
  Bytes fci = {0x6F, 0x10, 0x84, 0x07, 0xA0, 0x00, 0x00, 0x02, 0x47,
               0x10, 0x01, 0xA5, 0x05, 0x50, 0x03, 0x5A, 0x45, 0x4C};
  // Taken before 90 00 is appended, so that 61 12 announces the 18 data bytes without the status
  // word.
  const auto announced = static_cast<std::uint8_t>(fci.size());
  fci.push_back(0x90);
  fci.push_back(0x00);
  card.entries.push_back({select, {Bytes{0x61, announced}, fci}});
  Bytes contents;
  for (std::uint8_t i = 0; i < 16; ++i) contents.push_back(i);
  contents.push_back(0x90);
  contents.push_back(0x00);
  card.entries.push_back({Bytes{0x00, 0xB0, 0x00, 0x00, 0x10}, {contents}});
  return card;
}

// Pairs digits through `high`, which is -1 between bytes: "3B8C" and "3B 8C" both give two bytes,
// while "3 B", an odd digit count and blank text fail. `bytes` is written only on success.
bool ParseHex(const std::string& text, Bytes* bytes) {
  Bytes out;
  int high = -1;
  for (const char c : text) {
    if (c == ' ' || c == '\t' || c == '\r') {
      if (high >= 0) return false;  // blanks stand between bytes, not inside one
      continue;
    }
    const int digit = HexDigit(c);
    if (digit < 0) return false;
    if (high < 0) {
      high = digit;
    } else {
      out.push_back(static_cast<std::uint8_t>(high * 16 + digit));
      high = -1;
    }
  }
  if (high >= 0 || out.empty()) return false;
  *bytes = std::move(out);
  return true;
}

// Adds to `setup` in place: entries are appended in line order, duplicates included, and a later
// atr line replaces an earlier one. On failure the lines already read stay in `setup`. The error
// outputs are set only on failure, with lines counted from 1, blank and comment lines included.
bool ReadTable(std::istream& in, CardSetup* setup, int* errorLine, std::string* error) {
  std::string raw;
  int number = 0;
  while (std::getline(in, raw)) {
    ++number;
    const std::string line = Trim(raw.substr(0, raw.find('#')));
    if (line.empty()) continue;
    std::string problem;
    std::string atrText;
    if (AtrLine(line, &atrText)) {
      Bytes atr;
      if (!ParseHex(atrText, &atr)) {
        problem = "the answer to reset is not hex bytes";
      } else if (atr.size() > kMaxAtr) {
        problem = "the answer to reset is longer than 253 bytes";
      } else {
        setup->atr = std::move(atr);
      }
    } else {
      CardEntry entry;
      problem = ParseEntry(line, &entry);
      if (problem.empty()) setup->entries.push_back(std::move(entry));
    }
    if (!problem.empty()) {
      *errorLine = number;
      *error = problem;
      return false;
    }
  }
  return true;
}

std::string CheckAnswerToReset(const Bytes& atr) { return atr::Check(atr); }

void Configure(const CardSetup& setup, sim::DeviceModel* model) {
  model->SetAnswerToReset(setup.atr);
  for (const CardEntry& entry : setup.entries) model->AddCardCommand(entry.command, entry.answers);
}

}  // namespace zelvar::virtual_reader
