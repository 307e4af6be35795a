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

// Whether the file looks like a script of `zelvar script` (its first command
// line reads as one): a script given where the reader belongs.
bool LooksLikeScript(const std::string& file);

}  // namespace zelvar::cli

#endif  // ZELVAR_TOOLS_ZELVAR_DIAGNOSE_H
