#include "durations.h"

namespace zelvar::cli {

bool ParseSeconds(const std::string& text, double& seconds, std::string& error) {
  // Whole seconds and a fraction, each a run of digits; at least one digit.
  double whole = 0;
  double fraction = 0;
  double scale = 1;
  std::size_t digits = 0;
  std::size_t i = 0;
  bool valid = true;
  for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i, ++digits) {
    // Past the range already: the digits still count, the value is capped.
    if (whole <= kMaxSeconds) whole = whole * 10 + (text[i] - '0');
  }
  if (i < text.size() && text[i] == '.') {
    for (++i; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i, ++digits) {
      scale /= 10;
      fraction += (text[i] - '0') * scale;
    }
  }
  if (i != text.size() || digits == 0) valid = false;
  const std::string range = "a decimal number of seconds from 0 to " +
                            std::to_string(static_cast<long>(kMaxSeconds)) + ", e.g. 2.5";
  if (!valid) {
    error = "\"" + text + "\" is not " + range;
    return false;
  }
  if (whole + fraction > kMaxSeconds) {
    error = text + " s is more than the most, " + std::to_string(static_cast<long>(kMaxSeconds)) +
            " s (leave the option out for no limit)";
    return false;
  }
  seconds = whole + fraction;
  return true;
}

}  // namespace zelvar::cli
