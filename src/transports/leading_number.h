// The number at the start of a piece of a type name or path, as the token and
// software card readers read it.
#ifndef ZELVAR_TRANSPORTS_LEADING_NUMBER_H
#define ZELVAR_TRANSPORTS_LEADING_NUMBER_H

#include <cstdint>

namespace zelvar {

// Reads the signed decimal number at the start of text: leading white space
// (space, \t, \n, \v, \f, \r) is skipped, then an optional sign, then digits
// up to the first other character; no digits read as 0. false, *number
// untouched, when the number lies outside the signed 32-bit range. Parsed with
// its own bounds check, so a digit string of any length is safe.
inline bool ReadLeadingNumber(const char* text, std::int32_t* number) {
  const char* p = text;
  while (*p == ' ' || *p == '\t' || *p == '\n' || *p == '\v' || *p == '\f' || *p == '\r') ++p;
  bool negative = false;
  if (*p == '+' || *p == '-') {
    negative = *p == '-';
    ++p;
  }
  // The magnitude never grows past 2^31, the magnitude of the most negative
  // 32-bit number: parsing gives up as soon as it would, since every larger
  // value is out of range whatever digits follow.
  constexpr std::int64_t kLimit = std::int64_t{1} << 31;
  std::int64_t magnitude = 0;
  for (; *p >= '0' && *p <= '9'; ++p) {
    magnitude = magnitude * 10 + (*p - '0');
    if (magnitude > kLimit) return false;
  }
  const std::int64_t value = negative ? -magnitude : magnitude;
  if (value > INT32_MAX) return false;
  *number = static_cast<std::int32_t>(value);
  return true;
}

}  // namespace zelvar

#endif  // ZELVAR_TRANSPORTS_LEADING_NUMBER_H
