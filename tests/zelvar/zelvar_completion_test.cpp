// The bash completion that the build writes from the tool's command table:
// bash sources it, `complete -p zelvar` names its function, and the function
// is called as bash's programmable completion calls it (COMP_WORDS,
// COMP_CWORD), for a table of half-typed command lines.
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "support/process.h"
#include "support/temp_dir.h"

namespace zelvar {
namespace {

const std::string kScript = std::string(ZELVAR_BUILD_DIR) + "/tools/zelvar/zelvar.bash-completion";

// Runs the completion for each line (its words, the last one the word being
// completed) and gives the sorted candidates of each.
std::vector<std::vector<std::string>> Complete(const std::vector<std::vector<std::string>>& lines) {
  std::string program =
      "source \"$1\" || exit 3\n"
      "line=$(complete -p zelvar) || exit 4\n"
      "fn=${line#*-F }; fn=${fn%% *}\n"
      "run() {\n"
      "  COMP_WORDS=(\"$@\"); COMP_CWORD=$(( $# - 1 ))\n"
      "  COMP_LINE=\"$*\"; COMP_POINT=${#COMP_LINE}; COMPREPLY=()\n"
      "  \"$fn\" zelvar \"${COMP_WORDS[COMP_CWORD]}\" \"${COMP_WORDS[COMP_CWORD-1]}\"\n"
      "  printf '%s\\n' \"${COMPREPLY[*]}\"\n"
      "}\n";
  for (const std::vector<std::string>& words : lines) {
    program += "run";
    for (const std::string& word : words) program += " '" + word + "'";
    program += "\n";
  }
  const test::ProcessResult run = test::RunProcess({"/bin/bash", "--norc", "--noprofile", "-c", program, "bash", kScript});
  EXPECT_EQ(run.exitCode, 0) << run.err;
  EXPECT_EQ(run.err, "");
  std::vector<std::vector<std::string>> results;
  std::istringstream out(run.out);
  for (std::string line; std::getline(out, line);) {
    std::vector<std::string> words;
    std::istringstream split(line);
    for (std::string word; split >> word;) words.push_back(word);
    std::sort(words.begin(), words.end());
    results.push_back(words);
  }
  return results;
}

struct CompletionCase {
  std::vector<std::string> words;
  std::vector<std::string> expected;  // sorted
};

TEST(ZelvarCompletion, CompletesCommandsOptionsAndArgumentsByKind) {
  test::TempDirectory dir;
  for (const char* name : {"session.table", "script.txt", "other"}) std::ofstream{name} << "";
  const std::vector<std::string> globals = {"--dump", "--help", "--json", "--verbose",
                                            "--version"};
  const std::vector<CompletionCase> cases = {
      {{"zelvar", "re"}, {"reset", "reset-reader"}},
      {{"zelvar", "--json", "st"}, {"status"}},
      {{"zelvar", "-v", "a"}, {"atr"}},
      {{"zelvar", "--"}, globals},
      {{"zelvar", "reset", "K"}, {"KR4501", "KR450M1"}},
      {{"zelvar", "--json", "monitor", "PC"}, {"PCSC1"}},
      {{"zelvar", "reset", "KR4501", "--"},
       {"--dump", "--explain", "--help", "--json", "--path", "--record", "--verbose", "--version"}},
      {{"zelvar", "script", "KR4501", "--record", "s"}, {"script.txt", "session.table"}},
      // The value of --path is no argument: the next word is the script.
      {{"zelvar", "script", "--path", "/dev/x", "KR4501", "scr"}, {"script.txt"}},
      {{"zelvar", "script", "KR4501", "-k", "o"}, {"other"}},
      {{"zelvar", "des", ""}, {"decrypt", "encrypt"}},
      {{"zelvar", "des", "encrypt", ""}, {}},
      {{"zelvar", "wait", "KR4501", "-t", ""}, {}},
      {{"zelvar", "send", "KR4501", "00A4", ""}, {}},
      {{"zelvar", "frobnicate", ""}, {}},
      // A type name with a slash is a path.
      {{"zelvar", "reset", "./sc"}, {"./script.txt"}},
  };
  std::vector<std::vector<std::string>> lines;
  for (const CompletionCase& c : cases) lines.push_back(c.words);
  const std::vector<std::vector<std::string>> results = Complete(lines);
  ASSERT_EQ(results.size(), cases.size());
  for (std::size_t i = 0; i < cases.size(); ++i) {
    std::string line;
    for (const std::string& word : cases[i].words) line += word + " ";
    EXPECT_EQ(results[i], cases[i].expected) << line;
  }
}

TEST(ZelvarCompletion, EveryCommandIsCompletedAndTheBuiltScriptIsCurrent) {
  // Every command the tool's help lists is offered after "zelvar ".
  const test::ProcessResult help = test::RunProcess({ZELVAR_TOOL_PATH, "--help"});
  std::vector<std::string> commands;
  std::istringstream lines(help.out.substr(help.out.find("Subcommands:")));
  std::string line;
  std::getline(lines, line);
  while (std::getline(lines, line) && line.rfind("  ", 0) == 0) {
    std::istringstream words(line);
    std::string word;
    words >> word;
    commands.push_back(word);
  }
  ASSERT_GE(commands.size(), 10u) << help.out;
  const std::vector<std::string> offered = Complete({{"zelvar", ""}}).at(0);
  for (const std::string& command : commands) {
    EXPECT_NE(std::find(offered.begin(), offered.end(), command), offered.end()) << command;
  }
  // The file the build installs is what the tool prints now.
  std::ifstream in(kScript);
  std::stringstream built;
  built << in.rdbuf();
  EXPECT_EQ(built.str(), test::RunProcess({ZELVAR_TOOL_PATH, "--bash-completion"}).out);
}

}  // namespace
}  // namespace zelvar
