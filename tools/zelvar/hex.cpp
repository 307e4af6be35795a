#include "hex.h"

namespace zelvar::cli {
namespace {

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

std::string Printable(char c) {
  const auto u = static_cast<unsigned char>(c);
  if (u >= 0x20 && u < 0x7F) return std::string("'") + c + "'";
  static const char kDigits[] = "0123456789ABCDEF";
  return std::string("byte 0x") + kDigits[u >> 4] + kDigits[u & 0xFu];
}

}  // namespace

bool ParseHex(const std::string& text, Bytes& bytes, std::string& error) {
  Bytes out;
  std::size_t i = 0;
  while (i < text.size()) {
    if (IsSpace(text[i])) {
      ++i;
      continue;
    }
    const std::size_t start = i;
    while (i < text.size() && !IsSpace(text[i])) {
      if (HexValue(text[i]) < 0) {
        error = Printable(text[i]) + " at position " + std::to_string(i + 1) + " is no hex digit";
        return false;
      }
      ++i;
    }
    if ((i - start) % 2 != 0) {
      error = "odd number of hex digits in \"" + text.substr(start, i - start) + "\"";
      return false;
    }
    for (std::size_t k = start; k < i; k += 2) {
      out.push_back(static_cast<std::uint8_t>(HexValue(text[k]) * 16 + HexValue(text[k + 1])));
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

std::string FormatStatusWord(std::uint16_t sw) {
  const std::uint8_t bytes[2] = {static_cast<std::uint8_t>(sw >> 8),
                                 static_cast<std::uint8_t>(sw & 0xFFu)};
  return FormatHex(bytes, 2);
}

}  // namespace zelvar::cli
