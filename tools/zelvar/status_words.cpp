/*
 * Turns the 32-bit result of a card call into an outcome and a phrase for the user.
 * JudgeResetResult picks out the results that need a wording of their own after a reset and hands
 * the others to JudgeCommandResult. That one separates success, library codes and values wider
 * than 16 bits before it takes the result as a status word, whose phrase comes from
 * StatusWordMeaning. Both the judging and the lookup go from the specific to the general, so the
 * order of the tests matters.
 */
#include "status_words.h"

#include "zelvar_reader.h"

namespace zelvar::cli {
namespace {

// In kKnown `sw` is a whole status word, in kGroups it is SW1 alone, so an entry cannot move from
// one table to the other unchanged.
struct Known {
  std::uint16_t sw;
  const char* meaning;
};

// Status words with a fixed meaning; the groups with a count in SW2 (61 xx,
// 63 Cx, 6C xx) are handled in StatusWordMeaning.
constexpr Known kKnown[] = {
    {0x9000, "success"},
    {0x6200, "warning: no information given"},
    {0x6281, "warning: part of the returned data may be corrupted"},
    {0x6282, "warning: end of file or record reached before reading Le bytes"},
    {0x6283, "warning: selected file deactivated"},
    {0x6284, "warning: file control information not formatted"},
    {0x6285, "warning: selected file in termination state"},
    {0x6300, "warning: verification failed"},
    {0x6381, "warning: file filled up by the last write"},
    {0x6400, "execution error: memory unchanged"},
    {0x6581, "execution error: memory failure"},
    {0x6700, "wrong length"},
    {0x6881, "logical channel not supported"},
    {0x6882, "secure messaging not supported"},
    {0x6883, "last command of the chain expected"},
    {0x6884, "command chaining not supported"},
    {0x6981, "command incompatible with file structure"},
    {0x6982, "security status not satisfied"},
    {0x6983, "authentication method blocked"},
    {0x6984, "reference data not usable"},
    {0x6985, "conditions of use not satisfied"},
    {0x6986, "command not allowed (no current elementary file)"},
    {0x6987, "expected secure messaging data objects missing"},
    {0x6988, "incorrect secure messaging data objects"},
    {0x6A80, "incorrect parameters in the command data field"},
    {0x6A81, "function not supported"},
    {0x6A82, "file or application not found"},
    {0x6A83, "record not found"},
    {0x6A84, "not enough memory space in the file"},
    {0x6A85, "command length inconsistent with TLV structure"},
    {0x6A86, "incorrect parameters P1-P2"},
    {0x6A87, "command length inconsistent with P1-P2"},
    {0x6A88, "referenced data not found"},
    {0x6A89, "file already exists"},
    {0x6A8A, "DF name already exists"},
    {0x6B00, "wrong parameters P1-P2"},
    {0x6D00, "instruction code not supported or invalid"},
    {0x6E00, "class not supported"},
    {0x6F00, "no precise diagnosis"},
};

// Meanings of a whole SW1 group, when SW2 is not one listed above.
constexpr Known kGroups[] = {
    {0x62, "warning: memory unchanged"},
    {0x63, "warning: memory changed"},
    {0x64, "execution error: memory unchanged"},
    {0x65, "execution error: memory changed"},
    {0x66, "security-related issue"},
    {0x67, "wrong length"},
    {0x68, "functions in CLA not supported"},
    {0x69, "command not allowed"},
    {0x6A, "wrong parameters P1-P2"},
};

// Keeps the phrase from being empty: 0x9101 has SW1 0x91, which no table or group covers, and gets
// the general wording.
std::string CardVerdictMeaning(std::uint16_t sw) {
  const std::string meaning = StatusWordMeaning(sw);
  return meaning.empty() ? "status word of the card" : meaning;
}

// Guards the narrowing cast in JudgeCommandResult; without it 0x19000 would be cut to 0x9000 and
// described as "success".
bool IsStatusWord(std::int32_t result) { return result >= 0 && result <= 0xFFFF; }

}  // namespace

// The exact table comes first, so 0x6300 gets its own phrase and not the wider one of group 0x63.
std::string StatusWordMeaning(std::uint16_t sw) {
  for (const Known& k : kKnown) {
    if (k.sw == sw) return k.meaning;
  }
  const unsigned sw1 = sw >> 8;
  const unsigned sw2 = sw & 0xFFu;
  if (sw1 == 0x61) return std::to_string(sw2) + " more bytes available (GET RESPONSE)";
  if (sw1 == 0x6C) return "wrong Le field; " + std::to_string(sw2) + " is the exact length";
  // 0x63C2 has the high half-byte C in SW2 and gives "2 tries left"; 0x6312 fails this test and
  // falls to the group table.
  if (sw1 == 0x63 && (sw2 & 0xF0u) == 0xC0u) {
    return "warning: verification failed, " + std::to_string(sw2 & 0x0Fu) + " tries left";
  }
  for (const Known& g : kGroups) {
    if (g.sw == sw1) return g.meaning;
  }
  return "";
}

// The named codes are tested before the range check, so they get their own phrase even if their
// value would pass as a status word.
Verdict JudgeCommandResult(std::int32_t result) {
  if (result == ZR_SW_SUCCESS) return {Outcome::kSuccess, "success"};
  if (result == ZR_NO_ANSWER) {
    return {Outcome::kNotDelivered,
            "no usable answer: the exchange with the reader failed, or the reader type carries "
            "no commands"};
  }
  if (result == ZR_SW_MISSING_ARGUMENT) {
    return {Outcome::kNotDelivered, "the library refused the call (no open reader has the handle)"};
  }
  if (!IsStatusWord(result)) {
    return {Outcome::kNotDelivered, "the library answered " + std::to_string(result) +
                                        ", which is no status word"};
  }
  return {Outcome::kCardStatus, CardVerdictMeaning(static_cast<std::uint16_t>(result))};
}

// With `softCard` false the two software card codes are not singled out and go through the common
// judgement below.
Verdict JudgeResetResult(std::int32_t result, bool softCard) {
  if (softCard && result == ZR_SW_NO_CARD_FILE) {
    return {Outcome::kNotDelivered,
            "no card file was there when the software card was opened"};
  }
  if (softCard && result == ZR_SW_NO_ANSWER_TO_RESET) {
    return {Outcome::kNotDelivered,
            "the software card's answer to reset cannot be read (card file unreadable or changed)"};
  }
  // JudgeCommandResult knows this code too, but words it for commands, so it has to be caught here
  // first.
  if (result == ZR_NO_ANSWER) {
    return {Outcome::kNotDelivered,
            "no usable answer to reset: the exchange with the reader failed or the answer did "
            "not fit"};
  }
  return JudgeCommandResult(result);
}

}  // namespace zelvar::cli
