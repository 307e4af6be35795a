/*
 * Converts hex text to bytes and bytes back to text for display. ParseHex splits its input at
 * white space, asks IsColonHexGroup which of the two notations a group uses, and decodes the group
 * pair by pair. It collects into a local buffer and hands that over at the end, so a failed call
 * leaves the caller's bytes as they were. The formatters keep no state between calls.
 */
#include "hex.h"

#include <cstdio>

namespace zelvar::cli {
namespace {

// The -1 lets callers test for a bad digit first; the value must not go into the pair arithmetic
// before that test.
int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

std::string Printable(char c) {
  // Where char is signed, a byte such as 0xC3 would be negative and index before kDigits; as
  // unsigned it gives "byte 0xC3".
  const auto u = static_cast<unsigned char>(c);
  if (u >= 0x20 && u < 0x7F) return std::string("'") + c + "'";
  static const char kDigits[] = "0123456789ABCDEF";
  return std::string("byte 0x") + kDigits[u >> 4] + kDigits[u & 0xFu];
}

}  // namespace

bool IsColonHexGroup(const std::string& group) {
  // n pairs with n - 1 colons take 3n - 1 characters, hence the remainder 2. The minimum of 5 is
  // two pairs, so a lone "00" counts as plain digits.
  if (group.size() < 5 || group.size() % 3 != 2) return false;
  for (std::size_t i = 0; i < group.size(); ++i) {
    const bool colonPlace = i % 3 == 2;
    if (colonPlace ? group[i] != ':' : HexValue(group[i]) < 0) return false;
  }
  return true;
}

bool ParseHex(const std::string& text, Bytes& bytes, std::string& error) {
  Bytes out;
  std::size_t i = 0;
  while (i < text.size()) {
    if (IsSpace(text[i])) {
      ++i;
      continue;
    }
    const std::size_t start = i;
    while (i < text.size() && !IsSpace(text[i])) ++i;
    const std::string group = text.substr(start, i - start);
    if (IsColonHexGroup(group)) {
      for (std::size_t k = 0; k < group.size(); k += 3) {
        out.push_back(static_cast<std::uint8_t>(HexValue(group[k]) * 16 + HexValue(group[k + 1])));
      }
      continue;
    }
    // Digits are checked before the count, so "0G4" is reported for its G, not for its odd length.
    for (std::size_t k = 0; k < group.size(); ++k) {
      if (HexValue(group[k]) < 0) {
        // Positions count from 1 over the whole text, not within the group.
        error = Printable(group[k]) + " at position " + std::to_string(start + k + 1) +
                " is no hex digit";
        if (group[k] == ':') error += " (colons join pairs of hex digits: 00:A4:04:00)";
        return false;
      }
    }
    if (group.size() % 2 != 0) {
      error = "odd number of hex digits in \"" + group + "\"";
      return false;
    }
    for (std::size_t k = 0; k < group.size(); k += 2) {
      out.push_back(static_cast<std::uint8_t>(HexValue(group[k]) * 16 + HexValue(group[k + 1])));
    }
  }
  bytes = std::move(out);
  return true;
}

std::string FormatHex(const std::uint8_t* data, std::size_t length) {
  static const char kDigits[] = "0123456789ABCDEF";
  std::string text;
  text.reserve(length * 3);
  for (std::size_t i = 0; i < length; ++i) {
    if (i != 0) text += ' ';
    text += kDigits[data[i] >> 4];
    text += kDigits[data[i] & 0xFu];
  }
  return text;
}

std::string FormatDump(const Bytes& bytes, const std::string& indent) {
  static const char kDigits[] = "0123456789ABCDEF";
  std::string text;
  for (std::size_t line = 0; line < bytes.size(); line += 16) {
    char offset[32];
    std::snprintf(offset, sizeof offset, "%04zX  ", line);
    text += indent + offset;
    std::string ascii;
    // The loop runs over all 16 columns even on a short last line, so that the padding keeps the
    // ASCII column aligned.
    for (std::size_t i = line; i < line + 16; ++i) {
      if (i < bytes.size()) {
        text += kDigits[bytes[i] >> 4];
        text += kDigits[bytes[i] & 0xFu];
        text += ' ';
        ascii += (bytes[i] >= 0x20 && bytes[i] < 0x7F) ? static_cast<char>(bytes[i]) : '.';
      } else {
        text += "   ";
      }
    }
    text += ' ' + ascii + '\n';
  }
  return text;
}

std::string FormatResult(std::int32_t result) {
  if (result < 0 || result > 0xFFFF) return std::to_string(result);
  char text[16];
  std::snprintf(text, sizeof text, "0x%04X", static_cast<unsigned>(result));
  return text;
}

std::string FormatStatusWord(std::uint16_t sw) {
  const std::uint8_t bytes[2] = {static_cast<std::uint8_t>(sw >> 8),
                                 static_cast<std::uint8_t>(sw & 0xFFu)};
  return FormatHex(bytes, 2);
}

}  // namespace zelvar::cli
