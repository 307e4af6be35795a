// The answer to reset explained: `zelvar atr [HEX]`, and `reset --explain`,
// which explains the answer of the card just reset. Each byte and what it
// says, the historical bytes, the check byte, the protocols offered, and the
// card's name from the user's list of known answers (see card_list.h).
#ifndef ZELVAR_TOOLS_ZELVAR_ATR_COMMAND_H
#define ZELVAR_TOOLS_ZELVAR_ATR_COMMAND_H

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "hex.h"

namespace zelvar::cli {

struct Output;

// The fields an explanation adds to a JSON object: see the manual page.
void AddExplanation(nlohmann::json& object, const Bytes& atr);
// The explanation as text lines on standard output (without the atr line).
void PrintExplanation(const Bytes& atr);

// `words` are joined into one answer to reset; none: one answer a line from
// standard input. Exit 0 when every answer is well formed, 2 when one is not
// (it is explained all the same) or cannot be read as hex.
int RunAtr(const Output& out, const std::vector<std::string>& words);

}  // namespace zelvar::cli

#endif  // ZELVAR_TOOLS_ZELVAR_ATR_COMMAND_H
