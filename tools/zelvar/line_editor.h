// The input of the interactive prompt (`zelvar script TYPE` on a terminal).
// Built with libedit (ZELVAR_LINE_EDITING, on where libedit-dev is found) and
// when standard input and standard error are both terminals, lines are read
// with line editing (the user's ~/.editrc applies) and a history that the
// Up and Down keys walk, kept per user in a file:
//
//   $ZELVAR_HISTORY when it is set ("" keeps no file), else
//   $XDG_STATE_HOME/zelvar/history, else ~/.local/state/zelvar/history
//
// The file and its folder are made for the user alone (0600, 0700); it holds
// the last 500 lines. Lines that carry a PIN or a secret code (VERIFY 20,
// CHANGE REFERENCE DATA 24, RESET RETRY COUNTER 2C) stay in the session's
// history but are never written to the file.
//
// Elsewhere (no libedit, or a redirected standard error) input is plain:
// the caller prints its prompt and reads standard input as it is.
#ifndef ZELVAR_TOOLS_ZELVAR_LINE_EDITOR_H
#define ZELVAR_TOOLS_ZELVAR_LINE_EDITOR_H

#include <istream>
#include <memory>
#include <string>

namespace zelvar::cli {

class PromptInput {
 public:
  // `prompt` nullptr: plain input whatever standard input is.
  explicit PromptInput(const char* prompt);
  ~PromptInput();
  PromptInput(const PromptInput&) = delete;
  PromptInput& operator=(const PromptInput&) = delete;

  // The lines typed, one after the other, each ending in '\n'.
  std::istream& Stream();
  // Whether lines are edited here (the prompt is then this object's); false:
  // plain standard input, and the caller prompts.
  bool Edits() const { return editor_ != nullptr; }

 private:
  class Editor;
  std::unique_ptr<Editor> editor_;
  std::unique_ptr<std::istream> stream_;
};

// The keys that end input typed at a terminal: "Ctrl-D" ("Ctrl-Z and Enter"
// on Windows).
const char* EndOfInputKeys();

// Where the history is kept ("" for nowhere), as described above.
std::string HistoryFile();

// Whether a line is an APDU whose data is a PIN or another secret code.
bool CarriesSecret(const std::string& line);

}  // namespace zelvar::cli

#endif  // ZELVAR_TOOLS_ZELVAR_LINE_EDITOR_H
