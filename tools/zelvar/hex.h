// Hex text as the tool reads and writes it: bytes as pairs of hex digits,
// either case, groups separated by white space ("00 A4 04 00", "00A40400"),
// or pairs joined by colons as other smart-card tools print them
// ("00:A4:04:00").
#ifndef ZELVAR_TOOLS_ZELVAR_HEX_H
#define ZELVAR_TOOLS_ZELVAR_HEX_H

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace zelvar::cli {

using Bytes = std::vector<std::uint8_t>;

// Reads hex text into bytes. Each white-space-separated group must hold an
// even number of hex digits, so that a lost digit ("00 A 40") is caught
// instead of shifting every byte after it; a group with colons must be pairs
// joined by single colons ("00:A4:04"). On failure returns false and puts one
// line naming the fault in `error`.
bool ParseHex(const std::string& text, Bytes& bytes, std::string& error);

// Whether `group` (no white space in it) is pairs of hex digits joined by
// colons, at least two of them: "00:B0", "3B:8C:80".
bool IsColonHexGroup(const std::string& group);

// Upper-case hex bytes separated by single spaces: "6F 10 84".
std::string FormatHex(const std::uint8_t* data, std::size_t length);
inline std::string FormatHex(const Bytes& bytes) { return FormatHex(bytes.data(), bytes.size()); }

// A dump of hex and ASCII, 16 bytes a line, each line starting with `indent`
// and the offset and ending in a newline:
//   "0000  6F 10 84 07 A0 00 00 02 47 10 01 A5 05 50 03 5A  o.......G....P.Z"
// Bytes outside 0x20..0x7E show as '.'. Nothing for no bytes.
std::string FormatDump(const Bytes& bytes, const std::string& indent);

// A result of the library as the tool shows it: four hex digits for a value
// a status word can have ("0xFFFF", "0x6201"), a decimal number otherwise.
std::string FormatResult(std::int32_t result);

// A status word as its two bytes: "90 00".
std::string FormatStatusWord(std::uint16_t sw);

}  // namespace zelvar::cli

#endif  // ZELVAR_TOOLS_ZELVAR_HEX_H
