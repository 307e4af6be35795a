// The answer to reset of a card, read byte by byte: TS, T0, the interface
// bytes each TDi announces, the historical bytes and the check byte TCK.
// One reader for the project: the tool's explanation (zelvar atr, reset
// --explain) and the virtual reader's check of the answer it serves both use
// it.
//
//   TS  T0  [TA1 TB1 TC1 TD1]  [TA2 TB2 TC2 TD2] ...  T1 ... TK  [TCK]
//
// T0's high nibble says which of TA1 TB1 TC1 TD1 follow, its low nibble how
// many historical bytes (K) there are; each TDi does the same for the next
// group and names a protocol in its low nibble. TCK is there when any TDi
// names a protocol other than T=0, and makes the XOR of T0 to TCK zero.
#ifndef ZELVAR_TOOLS_ATR_ATR_H
#define ZELVAR_TOOLS_ATR_ATR_H

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace zelvar::atr {

using Bytes = std::vector<std::uint8_t>;

// The longest answer to reset: TS and 32 more bytes.
constexpr std::size_t kMaxLength = 33;

// One byte of the answer and what it says.
struct Field {
  std::string name;  // "TS", "T0", "TA1" ... "TD3", "TCK"
  std::size_t offset = 0;
  std::uint8_t value = 0;
  std::string meaning;
};

// One object of the historical bytes (compact-TLV: the tag in the high
// nibble of its first byte, the length in the low one).
struct HistoricalObject {
  unsigned tag = 0;  // 0x4F for the PC/SC application identifier form
  std::string name;
  Bytes data;
  std::string meaning;  // "" when there is nothing more to say than the data
};

struct Historical {
  Bytes bytes;
  std::string category;  // what the category indicator (the first byte) says; "" with no bytes
  std::vector<HistoricalObject> objects;
  std::string status;    // the status indicator (life cycle, status word); "" when none
  std::vector<std::string> notes;  // objects that run past the end and the like
};

struct Answer {
  Bytes bytes;
  std::vector<Field> fields;  // TS, T0, the interface bytes in order, TCK: those present
  std::vector<int> protocols;  // offered, in the order the TDi name them; T=0 when no TD1
  Historical historical;
  bool tckRequired = false;  // a protocol other than T=0 is named
  bool tckPresent = false;
  bool tckValid = false;     // present and right (false when absent)
  std::uint8_t tckExpected = 0;  // the XOR of T0 to the last historical byte
  // A contactless card as a PC/SC reader presents it (3B 8n 80 01 ...).
  bool contactless = false;
  // What breaks the format (a wrong TS, bytes missing or left over, a wrong
  // check byte), the worst first; empty when the answer is well formed.
  std::vector<std::string> problems;
};

// Reads an answer to reset; never fails: what cannot be read is a problem.
Answer Parse(const Bytes& atr);

// The first problem of the answer, or "" when it is well formed.
std::string Check(const Bytes& atr);

// Two upper-case hex digits.
std::string HexByte(unsigned value);

}  // namespace zelvar::atr

#endif  // ZELVAR_TOOLS_ATR_ATR_H
