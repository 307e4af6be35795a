#include "script.h"

#include <cstdio>
#include <sstream>

namespace zelvar::cli {
namespace {

// Returns 0 to 15 for a digit, -1 for the wildcard x and -2 for anything else, so callers must
// tell the two negative values apart.
int NibbleOrWildcard(char c) {
  if (c == 'x' || c == 'X') return -1;
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -2;
}

std::string Trim(const std::string& text) {
  // The carriage return is included so that lines ending in CR LF read the same as those ending in
  // LF.
  const auto first = text.find_first_not_of(" \t\r");
  if (first == std::string::npos) return "";
  const auto last = text.find_last_not_of(" \t\r");
  return text.substr(first, last - first + 1);
}

}  // namespace

bool ParseStatusPattern(const std::string& text, StatusPattern& pattern, std::string& error) {
  const std::string trimmed = Trim(text);
  std::string digits;
  for (std::size_t i = 0; i < trimmed.size(); ++i) {
    const char c = trimmed[i];
    if (c == ' ' || c == '\t') {
      // One gap, between the two bytes only.
      if (digits.size() != 2) {
        error = "status word \"" + trimmed + "\" is not two bytes";
        return false;
      }
      while (i + 1 < trimmed.size() && (trimmed[i + 1] == ' ' || trimmed[i + 1] == '\t')) ++i;
      continue;
    }
    if (NibbleOrWildcard(c) == -2) {
      error = std::string("'") + c + "' in status word \"" + trimmed + "\" is no hex digit or x";
      return false;
    }
    digits += c;
  }
  if (digits.size() != 4) {
    error = "status word \"" + trimmed + "\" must have four hex digits (x for any), like 90 00 or 6Cxx";
    return false;
  }
  StatusPattern result;
  result.value = 0;
  result.mask = 0;
  for (char c : digits) {
    const int nibble = NibbleOrWildcard(c);
    // Each digit moves both numbers up by four bits; a wildcard then leaves zeros in both. "6Cxx"
    // ends as value 0x6C00 and mask 0xFF00, so the value has no bits outside the mask.
    result.value = static_cast<std::uint16_t>(result.value << 4);
    result.mask = static_cast<std::uint16_t>(result.mask << 4);
    if (nibble >= 0) {
      result.value = static_cast<std::uint16_t>(result.value | static_cast<unsigned>(nibble));
      result.mask = static_cast<std::uint16_t>(result.mask | 0xFu);
    }
  }
  std::string shown;
  for (std::size_t i = 0; i < digits.size(); ++i) {
    const char c = digits[i];
    // Gives one spelling for display, with upper-case digits and a lower-case x: "6cXX" is shown
    // as "6C xx".
    shown += (c == 'X') ? 'x' : static_cast<char>((c >= 'a' && c <= 'f') ? c - 'a' + 'A' : c);
    if (i == 1) shown += ' ';
  }
  result.text = shown;
  pattern = result;
  return true;
}

namespace {

std::string HexByte(std::uint8_t byte) { return FormatHex(&byte, 1); }

// The length byte against the data after it (see ParseApdu).
bool CheckLengthByte(const Bytes& apdu, std::string& error) {
  if (apdu.size() <= kMinApdu + 1) return true;  // the header, and Le or nothing
  const std::size_t lc = apdu[kMinApdu];
  const std::size_t following = apdu.size() - kMinApdu - 1;
  if (lc != 0 && (following == lc || following == lc + 1)) return true;
  error = "its length byte " + HexByte(apdu[kMinApdu]) + " announces " +
          (lc == 0 ? std::string("no data") : std::to_string(lc) + " data byte" + (lc == 1 ? "" : "s")) +
          ", but " + std::to_string(following) + (following == 1 ? " byte follows" : " bytes follow") +
          " it (--raw sends an APDU as written)";
  return false;
}

}  // namespace

bool ParseApdu(const std::string& text, Bytes& apdu, std::string& error, bool raw) {
  Bytes bytes;
  if (!ParseHex(text, bytes, error)) return false;
  if (bytes.size() < kMinApdu) {
    error = bytes.empty() ? std::string("empty APDU")
                          : "APDU of " + std::to_string(bytes.size()) + " byte" +
                                (bytes.size() == 1 ? "" : "s") +
                                " is shorter than its header CLA INS P1 P2";
    return false;
  }
  if (bytes.size() > kMaxApdu) {
    error = "APDU of " + std::to_string(bytes.size()) + " bytes is longer than " +
            std::to_string(kMaxApdu) + " bytes";
    return false;
  }
  if (!raw && !CheckLengthByte(bytes, error)) return false;
  apdu = std::move(bytes);
  return true;
}

namespace {

// The colon that starts the expectation: the first one that is not inside a
// group of colon-joined hex pairs ("00:B0:00:00:10 : 90 00").
std::size_t ExpectationColon(const std::string& line) {
  std::size_t i = 0;
  while (i < line.size()) {
    if (line[i] == ' ' || line[i] == '\t' || line[i] == '\r') {
      ++i;
      continue;
    }
    const std::size_t start = i;
    while (i < line.size() && line[i] != ' ' && line[i] != '\t' && line[i] != '\r') ++i;
    const std::string group = line.substr(start, i - start);
    // In "00:B0:00:00:10 : 90 00" the first group is skipped here and the colon at index 15 is
    // found. In "00B0000010:9000" the group is no row of pairs, so its colon at index 10 is
    // returned.
    if (IsColonHexGroup(group)) continue;
    const std::size_t colon = group.find(':');
    if (colon != std::string::npos) return start + colon;
  }
  return std::string::npos;
}

// `word` must be in lower case, since only `text` is folded. The length test at the end keeps
// "resets" from matching "reset".
bool EqualsIgnoringCase(const std::string& text, const char* word) {
  std::size_t i = 0;
  for (; word[i] != '\0'; ++i) {
    if (i >= text.size()) return false;
    const char c = text[i];
    const char lower = (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
    if (lower != word[i]) return false;
  }
  return i == text.size();
}

}  // namespace

LineKind ParseScriptLine(const std::string& text, int number, ScriptLine& line, std::string& error,
                         bool raw) {
  std::string content = text;
  const auto hash = content.find('#');
  if (hash != std::string::npos) content.erase(hash);
  const std::string trimmed = Trim(content);
  if (trimmed.empty()) return LineKind::kBlank;
  ScriptLine entry;
  entry.number = number;
  if (EqualsIgnoringCase(trimmed, "reset")) {
    entry.reset = true;
    line = std::move(entry);
    return LineKind::kCommand;
  }
  std::string apduText = content;
  const auto colon = ExpectationColon(content);
  if (colon != std::string::npos) {
    apduText = content.substr(0, colon);
    if (!ParseStatusPattern(content.substr(colon + 1), entry.expected, error)) {
      error = "line " + std::to_string(number) + ": " + error;
      return LineKind::kBad;
    }
  }
  if (!ParseApdu(apduText, entry.apdu, error, raw)) {
    error = "line " + std::to_string(number) + ": " + error;
    return LineKind::kBad;
  }
  line = std::move(entry);
  return LineKind::kCommand;
}

bool LineReader::Next(std::string& text, bool& tooLong) {
  std::streambuf* source = in_.rdbuf();
  text.clear();
  tooLong = false;
  if (skipping_) {
    // The rest of an over-long line, read only when the caller goes on.
    int c = 0;
    do {
      c = source == nullptr ? EOF : source->sbumpc();
    } while (c != EOF && c != '\n' && c != '\r');
    skipping_ = false;
    afterCr_ = c == '\r';
    if (c == EOF) return false;
  }
  bool any = false;
  for (;;) {
    int c = source == nullptr ? EOF : source->sbumpc();
    if (afterCr_) {
      // The LF of a CR LF; looked at only now, so that a line that ends
      // at CR is taken without waiting for the next byte.
      afterCr_ = false;
      if (c == '\n') c = source->sbumpc();
    }
    if (c == EOF) break;
    any = true;
    if (c == '\n') break;
    if (c == '\r') {
      afterCr_ = true;
      break;
    }
    if (text.size() == limit_) {
      // No more is read now: a line that never ends (a device) stops here.
      tooLong = true;
      skipping_ = true;
      break;
    }
    text += static_cast<char>(c);
  }
  if (!any) return false;
  ++number_;
  return true;
}

ScriptReader::Result ScriptReader::Next(ScriptLine& line, std::string& error, void (*beforeLine)()) {
  for (;;) {
    if (beforeLine != nullptr) beforeLine();
    std::string text;
    bool tooLong = false;
    if (!lines_.Next(text, tooLong)) return kEnd;
    const int number = lines_.LinesRead();
    if (number == 1 && text.compare(0, 3, "\xEF\xBB\xBF") == 0) text.erase(0, 3);
    if (tooLong) {
      error = "line " + std::to_string(number) + " is longer than " +
              std::to_string(kMaxScriptLine) + " characters";
      return kError;
    }
    switch (ParseScriptLine(text, number, line, error, raw_)) {
      case LineKind::kCommand:
        return kLine;
      case LineKind::kBad:
        return kError;
      case LineKind::kBlank:
        break;
    }
  }
}

bool ParseScript(const std::string& text, std::vector<ScriptLine>& lines, std::string& error,
                 bool raw) {
  std::vector<ScriptLine> parsed;
  std::istringstream in(text);
  ScriptReader reader(in, raw);
  ScriptLine line;
  for (;;) {
    const ScriptReader::Result result = reader.Next(line, error);
    if (result == ScriptReader::kEnd) break;
    if (result == ScriptReader::kError) return false;
    parsed.push_back(std::move(line));
  }
  lines = std::move(parsed);
  return true;
}

}  // namespace zelvar::cli
