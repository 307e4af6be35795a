// Line settings in the system's mode-string syntax, applied to a CommState as
// BuildCommDCBA applies them to a DCB. The backends that stand in for that call
// (POSIX, simulated) share this one reading of the syntax:
//
//   key=value words separated by white space, keys and letters in either case
//     baud=B      bits per second, or the two-digit short forms
//                 11 15 30 60 12 24 48 96 19 (110 ... 19200)
//     parity=P    N none, O odd, E even, M mark, S space
//     data=D      5 to 8 data bits
//     stop=S      1, 1.5 or 2 stop bits
//
// As the system call does, it also turns XON/XOFF and hardware flow control
// off, with DTR and RTS on, and binary mode set. Any other word, an empty
// string or a value outside these is refused and the record left untouched.
// No system call is made here.
#ifndef ZELVAR_PLATFORM_COMM_MODE_H
#define ZELVAR_PLATFORM_COMM_MODE_H

#include <cstdint>

#include "platform/platform.h"

namespace zelvar::platform {

// The DCB's packed flag bits that the line settings touch.
inline constexpr std::uint32_t kDcbBinary = 1u << 0;
inline constexpr std::uint32_t kDcbParity = 1u << 1;
inline constexpr std::uint32_t kDcbOutxCtsFlow = 1u << 2;
inline constexpr std::uint32_t kDcbOutxDsrFlow = 1u << 3;
inline constexpr std::uint32_t kDcbDtrControlShift = 4;  // two bits
inline constexpr std::uint32_t kDcbOutX = 1u << 8;
inline constexpr std::uint32_t kDcbInX = 1u << 9;
inline constexpr std::uint32_t kDcbRtsControlShift = 12;  // two bits
inline constexpr std::uint32_t kDcbControlMask = 3u;
inline constexpr std::uint32_t kDcbControlEnable = 1u;
inline constexpr std::uint32_t kDcbRtsControlHandshake = 2u;

inline constexpr std::uint8_t kOddParity = 1;
inline constexpr std::uint8_t kEvenParity = 2;
inline constexpr std::uint8_t kMarkParity = 3;
inline constexpr std::uint8_t kSpaceParity = 4;
inline constexpr std::uint8_t kOneAndHalfStopBits = 1;
inline constexpr std::uint8_t kTwoStopBits = 2;

namespace comm_mode {

inline char Lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

inline bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

// Whether [begin, end) spells `word`, in either case.
inline bool Spells(const char* begin, const char* end, const char* word) {
  for (; begin != end; ++begin, ++word) {
    if (*word == '\0' || Lower(*begin) != *word) return false;
  }
  return *word == '\0';
}

// A decimal number of at most nine digits (so it cannot overflow).
inline bool Decimal(const char* begin, const char* end, std::uint32_t* value) {
  if (begin == end || end - begin > 9) return false;
  std::uint32_t v = 0;
  for (; begin != end; ++begin) {
    if (*begin < '0' || *begin > '9') return false;
    v = v * 10u + static_cast<std::uint32_t>(*begin - '0');
  }
  *value = v;
  return true;
}

inline bool ParseBaud(const char* begin, const char* end, std::uint32_t* rate) {
  // The baud values of the short forms ("baud=96" is 9600).
  struct ShortBaud {
    std::uint32_t written;
    std::uint32_t rate;
  };
  constexpr ShortBaud kShortBauds[] = {{11, 110},  {15, 150},  {30, 300},  {60, 600},  {12, 1200},
                                       {24, 2400}, {48, 4800}, {96, 9600}, {19, 19200}};
  std::uint32_t value = 0;
  if (!Decimal(begin, end, &value) || value == 0) return false;
  if (end - begin == 2) {
    for (const ShortBaud& shortForm : kShortBauds) {
      if (shortForm.written == value) value = shortForm.rate;
    }
  }
  *rate = value;
  return true;
}

inline bool ParseParity(const char* begin, const char* end, std::uint8_t* parity) {
  if (end - begin != 1) return false;
  switch (Lower(*begin)) {
    case 'n': *parity = kNoParity; return true;
    case 'o': *parity = kOddParity; return true;
    case 'e': *parity = kEvenParity; return true;
    case 'm': *parity = kMarkParity; return true;
    case 's': *parity = kSpaceParity; return true;
    default: return false;
  }
}

inline bool ParseData(const char* begin, const char* end, std::uint8_t* bits) {
  std::uint32_t value = 0;
  if (!Decimal(begin, end, &value) || value < 5 || value > 8) return false;
  *bits = static_cast<std::uint8_t>(value);
  return true;
}

inline bool ParseStop(const char* begin, const char* end, std::uint8_t* stop) {
  if (Spells(begin, end, "1")) {
    *stop = kOneStopBit;
  } else if (Spells(begin, end, "1.5")) {
    *stop = kOneAndHalfStopBits;
  } else if (Spells(begin, end, "2")) {
    *stop = kTwoStopBits;
  } else {
    return false;
  }
  return true;
}

}  // namespace comm_mode

// Applies `mode` to *state: true, or false with *state untouched (also for a
// null argument).
inline bool ApplyCommMode(const char* mode, CommState* state) {
  using namespace comm_mode;
  if (mode == nullptr || state == nullptr) return false;
  CommState result = *state;
  bool any = false;
  const char* p = mode;
  for (;;) {
    while (IsSpace(*p)) ++p;
    if (*p == '\0') break;
    const char* key = p;
    while (*p != '\0' && *p != '=' && !IsSpace(*p)) ++p;
    if (*p != '=') return false;
    const char* keyEnd = p++;
    const char* value = p;
    while (*p != '\0' && !IsSpace(*p)) ++p;
    bool understood = false;
    if (Spells(key, keyEnd, "baud")) {
      understood = ParseBaud(value, p, &result.baudRate);
    } else if (Spells(key, keyEnd, "parity")) {
      understood = ParseParity(value, p, &result.parity);
      if (understood) {
        result.flags = result.parity == kNoParity ? result.flags & ~kDcbParity
                                                  : result.flags | kDcbParity;
      }
    } else if (Spells(key, keyEnd, "data")) {
      understood = ParseData(value, p, &result.byteSize);
    } else if (Spells(key, keyEnd, "stop")) {
      understood = ParseStop(value, p, &result.stopBits);
    }
    if (!understood) return false;
    any = true;
  }
  if (!any) return false;
  result.flags |= kDcbBinary;
  result.flags &= ~(kDcbOutX | kDcbInX | kDcbOutxCtsFlow | kDcbOutxDsrFlow |
                    (kDcbControlMask << kDcbDtrControlShift) |
                    (kDcbControlMask << kDcbRtsControlShift));
  result.flags |=
      (kDcbControlEnable << kDcbDtrControlShift) | (kDcbControlEnable << kDcbRtsControlShift);
  *state = result;
  return true;
}

}  // namespace zelvar::platform

#endif  // ZELVAR_PLATFORM_COMM_MODE_H
