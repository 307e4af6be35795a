// Card names for an answer to reset, from the list of known answers that
// pcsc-tools installs (smartcard_list.txt): entries of one line holding the
// answer as a regular expression over its spaced upper-case hex ("3B 8F 80
// 01 80 4F 0C A0 00 00 03 06 03 00 01 00 00 00 00 6A", "3B .. 00 31 [89]."),
// each followed by lines that start with a tab and describe the card, up to a
// blank line; '#' starts a comment line. The tool only reads such a list
// where the user has one; it never fetches it.
#ifndef ZELVAR_TOOLS_ZELVAR_CARD_LIST_H
#define ZELVAR_TOOLS_ZELVAR_CARD_LIST_H

#include <istream>
#include <string>
#include <vector>

namespace zelvar::cli {

// The description lines of every entry whose answer matches `atrHex`
// (spaced hex; either case), in the list's order. An entry whose expression
// cannot be read is skipped.
std::vector<std::string> MatchCardList(std::istream& list, const std::string& atrHex);

struct CardNames {
  std::string file;                // the list that was read; "" when none could be
  std::vector<std::string> names;  // the matching descriptions
  std::string missing;             // when no list was read: where the tool looked and why not
};

// The lists looked in: the one environment variable ZELVAR_CARD_LIST names
// when it is set, else the copy pcsc_scan's updates keep in the user's cache
// folder ($XDG_CACHE_HOME or ~/.cache) and then the one pcsc-tools installs
// (/usr/share/pcsc/smartcard_list.txt). The first that can be read is used.
std::vector<std::string> CardListFiles();

CardNames LookUpCard(const std::string& atrHex, const std::vector<std::string>& files);

}  // namespace zelvar::cli

#endif  // ZELVAR_TOOLS_ZELVAR_CARD_LIST_H
