// zelvar atr and reset --explain, run as a user runs them: the explanation in
// text and JSON, the exit code of a malformed answer, answers read from
// standard input, and the card's name from a list of known answers (the
// list named by ZELVAR_CARD_LIST here, so that the test does not depend on
// what the machine has installed).
#include <gtest/gtest.h>
#include <stdlib.h>

#include <algorithm>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <vector>

#include "support/process.h"
#include "support/temp_dir.h"

namespace zelvar {
namespace {

using test::ProcessResult;

ProcessResult Zelvar(std::vector<std::string> args, const std::string& input = "") {
  args.insert(args.begin(), ZELVAR_TOOL_PATH);
  return test::RunProcess(args, input);
}

// ZELVAR_CARD_LIST for the length of one test.
class CardListVariable {
 public:
  explicit CardListVariable(const std::string& file) { setenv("ZELVAR_CARD_LIST", file.c_str(), 1); }
  ~CardListVariable() { unsetenv("ZELVAR_CARD_LIST"); }
};

const char kList[] =
    "# test list\n"
    "3B 8C 80 01 5A 45 4C 56 41 52 52 45 41 44 45 52 1E\n"
    "\tThe virtual reader's card\n"
    "\n"
    "3B 02 14 ..\n"
    "\tA T=0 card of the test list\n";

void WriteList(const std::string& name) {
  std::ofstream(name) << kList;
}

TEST(ZelvarAtr, ExplainsEachByteChecksTheCheckByteAndNamesTheCard) {
  test::TempDirectory dir;
  WriteList("cards.txt");
  CardListVariable list("cards.txt");
  const ProcessResult good = Zelvar({"atr", "3B 8C 80 01 5A 45 4C 56 41 52 52 45 41 44 45 52 1E"});
  EXPECT_EQ(good.exitCode, 0) << good.err;
  for (const char* line :
       {"atr    3B 8C 80 01 5A 45 4C 56 41 52 52 45 41 44 45 52 1E\n", "TS     3B  direct convention\n",
        "T0     8C  TD1 follows; 12 historical bytes\n", "TD2    01  T=1; no more interface bytes\n",
        "hist   5A 45 4C 56 41 52 52 45 41 44 45 52\n",
        "TCK    1E  right: the XOR of T0 to TCK is 00\n", "proto  T=0, T=1 offered\n",
        "valid  the answer to reset is well formed\n", "card   The virtual reader's card\n",
        "       (from cards.txt)\n"}) {
    EXPECT_NE(good.out.find(line), std::string::npos) << line << good.out;
  }

  // Words joined, colons accepted; a T=0 answer has no check byte.
  const ProcessResult words = Zelvar({"atr", "3B", "02", "14:50"});
  EXPECT_EQ(words.exitCode, 0) << words.err;
  EXPECT_NE(words.out.find("TCK    none: only T=0 is offered"), std::string::npos) << words.out;
  EXPECT_NE(words.out.find("card   A T=0 card of the test list\n"), std::string::npos) << words.out;

  // A wrong check byte and a truncated answer: explained, the fault said
  // once on standard error, exit 2.
  for (const char* bad : {"3B 8C 80 01 5A 45 4C 56 41 52 52 45 41 44 45 52 14",
                          "3B 8C 80 01 5A 45"}) {
    SCOPED_TRACE(bad);
    const ProcessResult run = Zelvar({"atr", bad});
    EXPECT_EQ(run.exitCode, 2);
    EXPECT_NE(run.out.find("fault  the "), std::string::npos) << run.out;
    EXPECT_EQ(run.out.find("valid  "), std::string::npos) << run.out;
    EXPECT_EQ(run.err.rfind("zelvar: the ", 0), 0u) << run.err;
    EXPECT_EQ(std::count(run.err.begin(), run.err.end(), '\n'), 1) << run.err;
  }
  // Hex that is no hex, and nothing at all: nothing explained.
  for (const std::vector<std::string>& args :
       std::vector<std::vector<std::string>>{{"atr", "3B 0"}, {"atr", ""}}) {
    const ProcessResult run = Zelvar(args);
    EXPECT_EQ(run.exitCode, 2);
    EXPECT_EQ(run.out, "");
  }
}

TEST(ZelvarAtr, SaysPlainlyWhenNoListOfKnownAnswersIsThere) {
  test::TempDirectory dir;
  CardListVariable list("no-such-list.txt");
  const ProcessResult run = Zelvar({"atr", "3B 02 14 50"});
  EXPECT_EQ(run.exitCode, 0) << run.err;
  EXPECT_NE(run.out.find("card   not named: no list of known answers to reset (pcsc-tools installs "
                         "one as /usr/share/pcsc/smartcard_list.txt; ZELVAR_CARD_LIST names "
                         "another): no-such-list.txt (No such file or directory)\n"),
            std::string::npos)
      << run.out;
  const ProcessResult json = Zelvar({"--json", "atr", "3B 02 14 50"});
  const nlohmann::json object = nlohmann::json::parse(json.out);
  EXPECT_TRUE(object["card"]["list"].is_null());
  EXPECT_NE(object["card"]["missing"].get<std::string>().find("no-such-list.txt"), std::string::npos);

  // An answer the list does not hold.
  WriteList("cards.txt");
  CardListVariable other("cards.txt");
  EXPECT_NE(Zelvar({"atr", "3B 00"}).out.find("card   not in cards.txt\n"), std::string::npos);
}

TEST(ZelvarAtr, JsonHoldsEveryFieldTheProtocolsTheCheckAndTheCard) {
  test::TempDirectory dir;
  WriteList("cards.txt");
  CardListVariable list("cards.txt");
  const ProcessResult run =
      Zelvar({"--json", "atr", "3B 6E 00 00 80 31 80 66 B0 84 0C 01 6E 01 83 00 90 00"});
  EXPECT_EQ(run.exitCode, 0) << run.err;
  const nlohmann::json object = nlohmann::json::parse(run.out);
  EXPECT_EQ(object["command"], "atr");
  EXPECT_EQ(object["atr"], "3B 6E 00 00 80 31 80 66 B0 84 0C 01 6E 01 83 00 90 00");
  ASSERT_EQ(object["fields"].size(), 4u);
  EXPECT_EQ(object["fields"][2], (nlohmann::json{{"name", "TB1"},
                                                 {"offset", 2},
                                                 {"byte", "00"},
                                                 {"meaning", "no programming voltage (VPP not connected)"}}));
  EXPECT_EQ(object["protocols"], nlohmann::json::array({0}));
  EXPECT_EQ(object["tck"], (nlohmann::json{{"required", false}, {"present", false}, {"valid", false}}));
  EXPECT_EQ(object["valid"], true);
  EXPECT_EQ(object["problems"], nlohmann::json::array());
  const nlohmann::json& historical = object["historical"];
  EXPECT_EQ(historical["bytes"], "80 31 80 66 B0 84 0C 01 6E 01 83 00 90 00");
  ASSERT_EQ(historical["objects"].size(), 3u);
  EXPECT_EQ(historical["objects"][2]["name"], "status indicator");
  EXPECT_EQ(historical["objects"][2]["tag"], "08");
  EXPECT_EQ(historical["objects"][2]["data"], "00 90 00");
  EXPECT_EQ(historical["status"],
            "life cycle status 00 (no information given), status word 90 00 (normal processing)");
  EXPECT_EQ(object["card"], (nlohmann::json{{"list", "cards.txt"}, {"names", nlohmann::json::array()}}));

  // A faulty answer carries the error and the exit code in its object.
  const nlohmann::json bad =
      nlohmann::json::parse(Zelvar({"--json", "atr", "3B 81 80 01 80 81"}).out);
  EXPECT_EQ(bad["valid"], false);
  EXPECT_EQ(bad["exit"], 2);
  EXPECT_EQ(bad["tck"]["expected"], "80");
  EXPECT_EQ(bad["error"], bad["problems"][0]);
}

TEST(ZelvarAtr, ReadsOneAnswerALineFromStandardInput) {
  test::TempDirectory dir;
  CardListVariable list("none.txt");
  // CR, LF and CR LF each end a line; comments and blank lines are skipped;
  // a bad line is reported with its number and the others still explained.
  const ProcessResult run =
      Zelvar({"--json", "atr"}, "3B 02 14 50\r3B 00\r\n# a comment\n\n3B 80 80\n3B 0\n");
  EXPECT_EQ(run.exitCode, 2);
  std::vector<nlohmann::json> objects;
  std::istringstream lines(run.out);
  for (std::string line; std::getline(lines, line);) objects.push_back(nlohmann::json::parse(line));
  ASSERT_EQ(objects.size(), 4u) << run.out;
  EXPECT_EQ(objects[0]["atr"], "3B 02 14 50");
  EXPECT_EQ(objects[0]["line"], 1);
  EXPECT_EQ(objects[1]["atr"], "3B 00");
  EXPECT_EQ(objects[2]["line"], 5);
  EXPECT_EQ(objects[2]["valid"], false);
  EXPECT_EQ(objects[3]["exit"], 2);
  EXPECT_NE(run.err.find("zelvar: line 6: odd number of hex digits"), std::string::npos) << run.err;

  const ProcessResult empty = Zelvar({"atr"}, "# nothing\n");
  EXPECT_EQ(empty.exitCode, 2);
  EXPECT_NE(empty.err.find("standard input holds no answer to reset"), std::string::npos);
}

// The software card's answer to reset, explained after a reset.
TEST(ZelvarAtr, ResetExplainExplainsTheCardsAnswer) {
  test::TempDirectory dir;
  WriteList("cards.txt");
  CardListVariable list("cards.txt");
  const std::vector<std::uint8_t> atr = {0x3B, 0x8C, 0x80, 0x01, 0x5A, 0x45, 0x4C, 0x56, 0x41,
                                         0x52, 0x52, 0x45, 0x41, 0x44, 0x45, 0x52, 0x1E};
  std::vector<std::uint8_t> file(10656, 0);
  file[1] = static_cast<std::uint8_t>(atr.size());
  std::copy(atr.begin(), atr.end(), file.begin() + 2);
  test::WriteBytes("Quendaris1", file);

  const ProcessResult text = Zelvar({"reset", "PALIMOR1", "--explain"});
  EXPECT_EQ(text.exitCode, 0) << text.err;
  EXPECT_NE(text.out.find("atr    3B 8C 80 01 5A 45 4C 56 41 52 52 45 41 44 45 52 1E\nTS     3B  "),
            std::string::npos)
      << text.out;
  EXPECT_NE(text.out.find("TCK    1E  right"), std::string::npos) << text.out;
  EXPECT_NE(text.out.find("card   The virtual reader's card\n"), std::string::npos) << text.out;
  EXPECT_NE(text.out.find("\nsw     90 00"), std::string::npos) << text.out;
  // Without --explain the answer stays one line.
  EXPECT_EQ(Zelvar({"reset", "PALIMOR1"}).out.find("TS "), std::string::npos);

  const ProcessResult json = Zelvar({"--json", "reset", "PALIMOR1", "--explain"});
  const nlohmann::json object = nlohmann::json::parse(json.out);
  EXPECT_EQ(object["command"], "reset");
  EXPECT_EQ(object["explained"]["valid"], true);
  EXPECT_EQ(object["explained"]["contactless"], true);
  EXPECT_EQ(object["explained"]["card"]["names"], nlohmann::json::array({"The virtual reader's card"}));
}

}  // namespace
}  // namespace zelvar
