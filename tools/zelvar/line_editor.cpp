#include "line_editor.h"

#include <cstdlib>
#include <iostream>
#include <streambuf>

#include "hex.h"
#include "script.h"

#ifdef ZELVAR_HAVE_LIBEDIT
#include <fcntl.h>
#include <histedit.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#endif

namespace zelvar::cli {

const char* EndOfInputKeys() {
#ifdef _WIN32
  return "Ctrl-Z and Enter";
#else
  return "Ctrl-D";
#endif
}

std::string HistoryFile() {
  if (const char* chosen = std::getenv("ZELVAR_HISTORY")) return chosen;
  const char* state = std::getenv("XDG_STATE_HOME");
  if (state != nullptr && state[0] == '/') return std::string(state) + "/zelvar/history";
  const char* home = std::getenv("HOME");
  if (home != nullptr && home[0] != '\0') return std::string(home) + "/.local/state/zelvar/history";
  return std::string();
}

bool CarriesSecret(const std::string& line) {
  ScriptLine parsed;
  std::string error;
  if (ParseScriptLine(line, 1, parsed, error) != LineKind::kCommand || parsed.reset) return false;
  const std::uint8_t ins = parsed.apdu.size() >= 2 ? parsed.apdu[1] : 0;
  return ins == 0x20 || ins == 0x24 || ins == 0x2C;
}

#ifdef ZELVAR_HAVE_LIBEDIT

namespace {

constexpr int kHistoryLines = 500;

// Makes the folders of `file` that are missing, for the user alone.
void MakeFolders(const std::string& file) {
  for (std::size_t slash = file.find('/', 1); slash != std::string::npos;
       slash = file.find('/', slash + 1)) {
    ::mkdir(file.substr(0, slash).c_str(), 0700);
  }
}

}  // namespace

// libedit behind a stream buffer: each underflow reads one edited line.
class PromptInput::Editor : public std::streambuf {
 public:
  Editor(const char* prompt, std::string file) : prompt_(prompt), file_(std::move(file)) {
    editor_ = el_init("zelvar", stdin, stderr, stderr);
    history_ = history_init();
    saved_ = history_init();
    if (!Ready()) return;
    HistEvent event;
    for (History* list : {history_, saved_}) {
      history(list, &event, H_SETSIZE, kHistoryLines);
      history(list, &event, H_SETUNIQUE, 1);
      if (!file_.empty()) history(list, &event, H_LOAD, file_.c_str());
    }
    el_set(editor_, EL_CLIENTDATA, this);
    el_set(editor_, EL_PROMPT, &Editor::PromptOf);
    el_set(editor_, EL_EDITOR, "emacs");
    // The terminal is put back as it was when a signal ends the tool.
    el_set(editor_, EL_SIGNAL, 1);
    el_set(editor_, EL_HIST, history, history_);
    el_source(editor_, nullptr);
  }
  ~Editor() override {
    if (editor_ != nullptr) el_end(editor_);
    if (history_ != nullptr) history_end(history_);
    if (saved_ != nullptr) history_end(saved_);
  }
  Editor(const Editor&) = delete;
  Editor& operator=(const Editor&) = delete;

  bool Ready() const { return editor_ != nullptr && history_ != nullptr && saved_ != nullptr; }

 protected:
  int_type underflow() override {
    if (gptr() < egptr()) return traits_type::to_int_type(*gptr());
    int count = 0;
    const char* text = el_gets(editor_, &count);
    if (text == nullptr || count <= 0) return traits_type::eof();
    line_.assign(text, static_cast<std::size_t>(count));
    // A line ended by Ctrl-D rather than Enter still ends here.
    if (line_.back() != '\n') line_ += '\n';
    Remember(line_.substr(0, line_.size() - 1));
    setg(line_.data(), line_.data(), line_.data() + line_.size());
    return traits_type::to_int_type(*gptr());
  }

 private:
  static char* PromptOf(EditLine* editor) {
    void* self = nullptr;
    el_get(editor, EL_CLIENTDATA, &self);
    return const_cast<char*>(static_cast<Editor*>(self)->prompt_);
  }

  void Remember(const std::string& line) {
    if (line.find_first_not_of(" \t\r") == std::string::npos) return;
    HistEvent event;
    history(history_, &event, H_ENTER, line.c_str());
    if (file_.empty() || CarriesSecret(line)) return;
    history(saved_, &event, H_ENTER, line.c_str());
    // Made for the user alone before anything is written to it; the file is
    // written whole after each line, so an interrupted session keeps it.
    MakeFolders(file_);
    const int fd = ::open(file_.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
    if (fd >= 0) ::close(fd);
    history(saved_, &event, H_SAVE, file_.c_str());
  }

  const char* prompt_;
  std::string file_;
  EditLine* editor_ = nullptr;
  History* history_ = nullptr;
  History* saved_ = nullptr;
  std::string line_;
};

PromptInput::PromptInput(const char* prompt) {
  if (prompt == nullptr || ::isatty(0) == 0 || ::isatty(2) == 0) return;
  auto editor = std::make_unique<Editor>(prompt, HistoryFile());
  if (!editor->Ready()) return;
  editor_ = std::move(editor);
  stream_ = std::make_unique<std::istream>(editor_.get());
}

#else

class PromptInput::Editor {};

PromptInput::PromptInput(const char*) {}

#endif

PromptInput::~PromptInput() = default;

std::istream& PromptInput::Stream() { return stream_ ? *stream_ : std::cin; }

}  // namespace zelvar::cli
