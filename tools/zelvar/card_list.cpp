#include "card_list.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <regex>

namespace zelvar::cli {
namespace {

std::string Upper(std::string text) {
  for (char& c : text) {
    if (c >= 'a' && c <= 'f') c = static_cast<char>(c - 'a' + 'A');
  }
  return text;
}

std::string TrimEnd(std::string text) {
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\r')) {
    text.pop_back();
  }
  return text;
}

bool IsPlainHex(const std::string& pattern) {
  for (char c : pattern) {
    const bool hex = (c >= '0' && c <= '9') || (c >= 'A' && c <= 'F');
    if (!hex && c != ' ') return false;
  }
  return true;
}

bool EntryMatches(const std::string& pattern, const std::string& atr) {
  // Most entries are plain answers; only the others are compiled.
  if (IsPlainHex(pattern)) return pattern == atr;
  try {
    return std::regex_match(atr, std::regex(pattern, std::regex::ECMAScript | std::regex::icase));
  } catch (const std::regex_error&) {
    return false;
  }
}

}  // namespace

std::vector<std::string> MatchCardList(std::istream& list, const std::string& atrHex) {
  const std::string atr = Upper(TrimEnd(atrHex));
  std::vector<std::string> names;
  bool inMatch = false;
  std::string line;
  while (std::getline(list, line)) {
    line = TrimEnd(line);
    if (line.empty()) {
      inMatch = false;
      continue;
    }
    if (line[0] == '#') continue;
    if (line[0] == '\t') {
      if (inMatch) names.push_back(line.substr(line.find_first_not_of('\t')));
      continue;
    }
    inMatch = EntryMatches(Upper(line), atr);
  }
  return names;
}

std::vector<std::string> CardListFiles() {
  if (const char* chosen = std::getenv("ZELVAR_CARD_LIST")) return {chosen};
  std::vector<std::string> files;
  const char* cache = std::getenv("XDG_CACHE_HOME");
  const char* home = std::getenv("HOME");
  if (cache != nullptr && cache[0] != '\0') {
    files.push_back(std::string(cache) + "/smartcard_list.txt");
  } else if (home != nullptr && home[0] != '\0') {
    files.push_back(std::string(home) + "/.cache/smartcard_list.txt");
  }
#ifndef _WIN32
  files.push_back("/usr/share/pcsc/smartcard_list.txt");
#endif
  return files;
}

CardNames LookUpCard(const std::string& atrHex, const std::vector<std::string>& files) {
  CardNames result;
  std::string tried;
  for (const std::string& file : files) {
    std::ifstream in(file);
    if (!in) {
      tried += (tried.empty() ? "" : ", ") + file + " (" + std::strerror(errno) + ")";
      continue;
    }
    result.file = file;
    result.names = MatchCardList(in, atrHex);
    return result;
  }
  result.missing = "no list of known answers to reset (pcsc-tools installs one as "
                   "/usr/share/pcsc/smartcard_list.txt; ZELVAR_CARD_LIST names another): " +
                   (tried.empty() ? std::string("no place to look") : tried);
  return result;
}

}  // namespace zelvar::cli
