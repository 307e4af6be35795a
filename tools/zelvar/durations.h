// Durations on the tool's command line: decimal seconds, as people write
// them ("30", "0.5", "2.", ".25"), within a stated range. No sign, no
// exponent, no hex, no "inf" or "nan": a limit that means for ever is the
// option left out.
#ifndef ZELVAR_TOOLS_ZELVAR_DURATIONS_H
#define ZELVAR_TOOLS_ZELVAR_DURATIONS_H

#include <string>

namespace zelvar::cli {

// The longest duration taken, in seconds (about eleven and a half days).
constexpr double kMaxSeconds = 1000000;

// Reads `text` as seconds, 0 to kMaxSeconds. False with one phrase in
// `error` ("\"nan\" is not a decimal number of seconds ...").
bool ParseSeconds(const std::string& text, double& seconds, std::string& error);

}  // namespace zelvar::cli

#endif  // ZELVAR_TOOLS_ZELVAR_DURATIONS_H
