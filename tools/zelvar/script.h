// The script format of `zelvar script`: one command a line,
//
//   # a comment, to the end of the line
//   00 A4 04 00 07 A0 00 00 02 47 10 01 : 90 00   an APDU and the status word expected
//   00 B0 00 00 10                               no expectation: 90 00 is expected
//   00 B0 00 00 20 : 6Cxx                        x stands for any hex digit
//   00:B0:00:00:10 : 90 00                       colon-joined pairs, as other tools print them
//   reset                                        reset the card (its answer to reset is shown)
//
// Lines end at LF, CR or CR LF. Blank lines and comment lines are skipped; a
// UTF-8 byte order mark at the start of the first line is dropped. The expectation starts at the first
// colon that does not join two pairs of hex digits (write a blank before it).
#ifndef ZELVAR_TOOLS_ZELVAR_SCRIPT_H
#define ZELVAR_TOOLS_ZELVAR_SCRIPT_H

#include <cstdint>
#include <istream>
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
  bool reset = false;  // a `reset` line: reset the card, no APDU
  Bytes apdu;
  StatusPattern expected;
};

// The longest line a script may have, in bytes without the line end: far
// more than a 255-byte APDU in spaced hex with a comment needs, and a bound on
// what a line that never ends (a device, a binary file) can make the tool hold.
constexpr std::size_t kMaxScriptLine = 4096;

// The fewest and the most bytes of one command: the header CLA INS P1 P2, and
// what one length byte can count.
constexpr std::size_t kMinApdu = 4;
constexpr std::size_t kMaxApdu = 255;

// Reads one APDU from hex text, refusing one shorter than its header or
// longer than 255 bytes and, unless `raw`, one whose length byte disagrees
// with its data. An APDU of the short form is the header alone, the header
// and Le, the header, Lc and Lc data bytes, or those and Le: a fifth byte
// followed by more bytes is Lc, and the bytes after it must be Lc or Lc + 1.
bool ParseApdu(const std::string& text, Bytes& apdu, std::string& error, bool raw = false);

// Reads one line of a script (without its line end) as line `number`.
// Returns kCommand with `line` filled, kBlank for a blank or comment line, or
// kBad with "line N: what is wrong" in `error`.
enum class LineKind { kCommand, kBlank, kBad };
LineKind ParseScriptLine(const std::string& text, int number, ScriptLine& line, std::string& error,
                         bool raw = false);

// Reads a stream one line at a time. A line ends at LF, at CR or at CR LF (one
// line end, not two); the LF after a CR is looked for only when the next line
// is asked for, so that a line that ends at CR is taken without waiting for
// another byte (a pipe, a terminal).
class LineReader {
 public:
  LineReader(std::istream& in, std::size_t limit) : in_(in), limit_(limit) {}
  // The next line, without its end, in `text`; false at the end of the
  // stream. Of a line longer than the limit only the first `limit`
  // characters are held and `tooLong` is set; no more of it is read until
  // the next call drops the rest (a line that never ends, a device, stops the
  // reading here).
  bool Next(std::string& text, bool& tooLong);
  // The lines read so far, blank ones included: the number of the last one.
  int LinesRead() const { return number_; }

 private:
  std::istream& in_;
  std::size_t limit_;
  int number_ = 0;
  bool skipping_ = false;  // the rest of an over-long line is still to be dropped
  bool afterCr_ = false;   // the last line ended at CR: an LF next belongs to it
};

// Reads a script from a stream one line at a time, holding one line at most:
// each command can be sent before the next line is read (a pipe, a terminal).
// A line ends at LF, at CR or at CR LF (one line end, not two). `raw` leaves
// the length bytes of its APDUs unchecked.
class ScriptReader {
 public:
  explicit ScriptReader(std::istream& in, bool raw = false) : lines_(in, kMaxScriptLine), raw_(raw) {}
  enum Result { kLine, kEnd, kError };
  // The next command line, skipping blank and comment lines; kError with
  // "line N: ..." in `error` for a bad or an over-long line (the reader stays
  // usable: the next call reads the line after it; of an over-long line no
  // more than the bound is read until then). `beforeLine` is called
  // before each line is read (a terminal's prompt).
  Result Next(ScriptLine& line, std::string& error, void (*beforeLine)() = nullptr);
  int LinesRead() const { return lines_.LinesRead(); }

 private:
  LineReader lines_;
  bool raw_ = false;
};

// Reads a whole script. On failure returns false with "LINE: what is wrong"
// in `error`, and no line is taken.
bool ParseScript(const std::string& text, std::vector<ScriptLine>& lines, std::string& error,
                 bool raw = false);

}  // namespace zelvar::cli

#endif  // ZELVAR_TOOLS_ZELVAR_SCRIPT_H
