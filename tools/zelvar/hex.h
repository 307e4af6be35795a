// Hex text as the tool reads and writes it: bytes as pairs of hex digits,
// either case, groups separated by white space ("00 A4 04 00", "00A40400").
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
// instead of shifting every byte after it. On failure returns false and puts
// one line naming the fault in `error`.
bool ParseHex(const std::string& text, Bytes& bytes, std::string& error);

// Upper-case hex bytes separated by single spaces: "6F 10 84".
std::string FormatHex(const std::uint8_t* data, std::size_t length);
inline std::string FormatHex(const Bytes& bytes) { return FormatHex(bytes.data(), bytes.size()); }

// A status word as its two bytes: "90 00".
std::string FormatStatusWord(std::uint16_t sw);

}  // namespace zelvar::cli

#endif  // ZELVAR_TOOLS_ZELVAR_HEX_H
