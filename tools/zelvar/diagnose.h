// Why a reader did not open. The library answers a failed open with 0 and
// nothing else; the tool looks for itself afterwards (the type name, the
// devices the library counts, the device node) and says what it found.
#ifndef ZELVAR_TOOLS_ZELVAR_DIAGNOSE_H
#define ZELVAR_TOOLS_ZELVAR_DIAGNOSE_H

#include <optional>
#include <string>

namespace zelvar::cli {

// One phrase, after "the reader X did not open: ".
std::string DiagnoseOpenFailure(const std::string& type, const std::optional<std::string>& path);

// For a name that the library takes as a serial port but that is a type key
// in another case and names no existing device ("kr4501"): "did you mean
// KR4501? (type keys are case-sensitive)"; "" otherwise.
std::string CaseHint(const std::string& type);

// The card file of a software-card type name ("Quendaris" and the name less
// its key) or, with --path, of a path ("Quendaris" and the path).
std::string CardFileName(const std::string& type, const std::optional<std::string>& path);

// What the tool finds in a card file, as the library checks it when it opens
// the card: exactly 10656 bytes, beginning with an answer to reset of 1 to
// 100 bytes behind its 2-byte length.
enum class CardFile { kMissing, kValid, kInvalid };
// kInvalid with one phrase in `problem` ("Quendaris3 is not a card file:
// 10 bytes, a card file has 10656").
CardFile CheckCardFile(const std::string& file, std::string& problem);

// Whether the file looks like a script of `zelvar script` (its first command
// line reads as one): a script given where the reader belongs.
bool LooksLikeScript(const std::string& file);

}  // namespace zelvar::cli

#endif  // ZELVAR_TOOLS_ZELVAR_DIAGNOSE_H
