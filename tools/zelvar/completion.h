// The bash completion of the tool, written from its own command table (the
// commands, options and arguments the command line is parsed with) and its
// table of reader types, so that it never lags behind either. The build
// runs `zelvar --bash-completion` and installs what it prints as
// share/bash-completion/completions/zelvar.
#ifndef ZELVAR_TOOLS_ZELVAR_COMPLETION_H
#define ZELVAR_TOOLS_ZELVAR_COMPLETION_H

#include <string>

namespace CLI {
class App;
}

namespace zelvar::cli {

// The script: a function _zelvar and `complete -F _zelvar zelvar`. It
// completes command names, each command's options and the global ones, and
// the arguments by kind: reader type names (the keys with index 1; a path
// for a word holding a slash), file names for FILE and PATH, the values of
// a closed set (encrypt, decrypt), nothing for hex and numbers.
std::string BashCompletion(CLI::App& app);

}  // namespace zelvar::cli

#endif  // ZELVAR_TOOLS_ZELVAR_COMPLETION_H
