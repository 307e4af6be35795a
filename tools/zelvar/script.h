// The script format of `zelvar script`: one command a line,
//
//   # a comment, to the end of the line
//   00 A4 04 00 07 A0 00 00 02 47 10 01 : 90 00   an APDU and the status word expected
//   00 B0 00 00 10                               no expectation: 90 00 is expected
//   00 C0 00 00 12 : 61xx                        x stands for any hex digit
//
// Blank lines and comment lines are skipped.
#ifndef ZELVAR_TOOLS_ZELVAR_SCRIPT_H
#define ZELVAR_TOOLS_ZELVAR_SCRIPT_H

#include <cstdint>
#include <string>
#include <vector>

#include "hex.h"

namespace zelvar::cli {

// A status word with wildcard digits: it matches when (sw & mask) == value.
struct StatusPattern {
  std::uint16_t value = 0x9000;
  std::uint16_t mask = 0xFFFF;
  std::string text = "90 00";  // as the user wrote it, or the default

  bool Matches(std::int32_t result) const {
    return result >= 0 && result <= 0xFFFF && (static_cast<std::uint16_t>(result) & mask) == value;
  }
};

// Reads "9000", "90 00", "61xx", "6C XX": four hex digits or x, spaces
// allowed between the two bytes.
bool ParseStatusPattern(const std::string& text, StatusPattern& pattern, std::string& error);

struct ScriptLine {
  int number = 0;  // in the file, from 1
  Bytes apdu;
  StatusPattern expected;
};

// The fewest and the most bytes of one command: the header CLA INS P1 P2, and
// what one length byte can count.
constexpr std::size_t kMinApdu = 4;
constexpr std::size_t kMaxApdu = 255;

// Reads one APDU from hex text, refusing one shorter than its header or
// longer than 255 bytes.
bool ParseApdu(const std::string& text, Bytes& apdu, std::string& error);

// Reads a whole script. On failure returns false with "LINE: what is wrong"
// in `error`, and no line is taken.
bool ParseScript(const std::string& text, std::vector<ScriptLine>& lines, std::string& error);

}  // namespace zelvar::cli

#endif  // ZELVAR_TOOLS_ZELVAR_SCRIPT_H
