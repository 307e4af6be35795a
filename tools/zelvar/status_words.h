// What a result of the card calls (ICC_reset, ICC_tsi_api) means to the user:
// the card's own status word, or a failure on the way to the card (the
// library, the reader or the line), which no status word of the card explains.
#ifndef ZELVAR_TOOLS_ZELVAR_STATUS_WORDS_H
#define ZELVAR_TOOLS_ZELVAR_STATUS_WORDS_H

#include <cstdint>
#include <string>

namespace zelvar::cli {

enum class Outcome {
  kSuccess,      // 90 00
  kCardStatus,   // the card answered with another status word
  kNotDelivered  // no answer from the card: the exchange or the call failed
};

struct Verdict {
  Outcome outcome;
  std::string meaning;  // one phrase, for the user
};

// `result` is what ICC_tsi_api returned; `softCard` says the reader is the
// software card, whose reset codes are the library's own, not a card's.
Verdict JudgeCommandResult(std::int32_t result);
Verdict JudgeResetResult(std::int32_t result, bool softCard);

// The meaning of a status word after ISO 7816-4 ("" when it has none there).
std::string StatusWordMeaning(std::uint16_t sw);

}  // namespace zelvar::cli

#endif  // ZELVAR_TOOLS_ZELVAR_STATUS_WORDS_H
