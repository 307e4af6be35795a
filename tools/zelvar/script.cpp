#include "script.h"

#include <sstream>

namespace zelvar::cli {
namespace {

int NibbleOrWildcard(char c) {
  if (c == 'x' || c == 'X') return -1;
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -2;
}

std::string Trim(const std::string& text) {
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
    error = "status word \"" + trimmed + "\" must have four hex digits (x for any), like 90 00 or 61xx";
    return false;
  }
  StatusPattern result;
  result.value = 0;
  result.mask = 0;
  for (char c : digits) {
    const int nibble = NibbleOrWildcard(c);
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
    shown += (c == 'X') ? 'x' : static_cast<char>((c >= 'a' && c <= 'f') ? c - 'a' + 'A' : c);
    if (i == 1) shown += ' ';
  }
  result.text = shown;
  pattern = result;
  return true;
}

bool ParseApdu(const std::string& text, Bytes& apdu, std::string& error) {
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
  apdu = std::move(bytes);
  return true;
}

bool ParseScript(const std::string& text, std::vector<ScriptLine>& lines, std::string& error) {
  std::vector<ScriptLine> parsed;
  std::istringstream in(text);
  std::string line;
  int number = 0;
  while (std::getline(in, line)) {
    ++number;
    const auto hash = line.find('#');
    if (hash != std::string::npos) line.erase(hash);
    if (Trim(line).empty()) continue;
    ScriptLine entry;
    entry.number = number;
    std::string apduText = line;
    const auto colon = line.find(':');
    if (colon != std::string::npos) {
      apduText = line.substr(0, colon);
      if (!ParseStatusPattern(line.substr(colon + 1), entry.expected, error)) {
        error = "line " + std::to_string(number) + ": " + error;
        return false;
      }
    }
    if (!ParseApdu(apduText, entry.apdu, error)) {
      error = "line " + std::to_string(number) + ": " + error;
      return false;
    }
    parsed.push_back(std::move(entry));
  }
  lines = std::move(parsed);
  return true;
}

}  // namespace zelvar::cli
