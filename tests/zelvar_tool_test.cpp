// The command-line tool zelvar, run as a user runs it: its exit codes, its
// one-line complaints about bad input, and sessions with the software card
// (a card file in a temporary current directory), in text and in JSON.
// The text helpers it is built on (hex, status-word patterns, scripts) are
// tested directly as well.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <vector>

#include "device_paths.h"
#include "hex.h"
#include "script.h"
#include "status_words.h"
#include "support/process.h"
#include "support/temp_dir.h"

namespace zelvar {
namespace {

using cli::Bytes;
using test::ProcessResult;
using test::RunProcess;

const std::string kAtr = "3B 8C 80 01 5A 45 4C 56 41 52 52 45 41 44 45 52 14";

ProcessResult Zelvar(std::vector<std::string> args, const std::string& input = "") {
  args.insert(args.begin(), ZELVAR_TOOL_PATH);
  return RunProcess(args, input);
}

// A valid software card file: the length-prefixed answer to reset, padded to
// the card file's fixed size.
void WriteCardFile(const std::string& name, const std::string& atrHex) {
  Bytes atr;
  std::string error;
  ASSERT_TRUE(cli::ParseHex(atrHex, atr, error)) << error;
  std::vector<std::uint8_t> bytes(10656, 0);
  bytes[0] = 0;
  bytes[1] = static_cast<std::uint8_t>(atr.size());
  std::copy(atr.begin(), atr.end(), bytes.begin() + 2);
  test::WriteBytes(name, bytes);
}

std::vector<nlohmann::json> JsonLines(const std::string& text) {
  std::vector<nlohmann::json> objects;
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) objects.push_back(nlohmann::json::parse(line));
  return objects;
}

std::string ReadFile(const std::string& name) {
  std::ifstream in(name);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// ---- Exit codes and complaints ---------------------------------------------

struct ExitCase {
  const char* what;
  std::vector<std::string> args;
  int exitCode;
  const char* message;  // on standard error ("" for none expected)
};

TEST(ZelvarTool, ArgumentErrorsAndFailuresGiveTheirExitCodeAndOneLineNamingTheFault) {
  test::TempDirectory dir;  // no card files here
  const std::string longApdu(2 * 256, '0');
  const std::vector<ExitCase> cases = {
      {"no command", {}, 2, "subcommand is required"},
      {"unknown command", {"frobnicate", "X"}, 2, "unknown command \"frobnicate\""},
      {"unknown option", {"send", "--frob", "X", "00A40400"}, 2, "unknown option --frob"},
      {"unknown option after the arguments", {"reset", "X", "-q"}, 2, "unknown option -q"},
      {"command option before the command", {"--record", "x", "send", "X", "00A40400"}, 2,
       "unknown option --record"},
      {"missing type", {"reset"}, 2, "TYPE is required"},
      {"empty type", {"send", "", "00A40400"}, 2, "empty reader type name"},
      {"odd digits", {"send", "NOSUCHPORT", "00 A4 0"}, 2, "odd number of hex digits in \"0\""},
      {"no hex digit", {"send", "NOSUCHPORT", "00 A4 04 0G"}, 2, "'G' at position 11 is no hex digit"},
      {"too long", {"send", "NOSUCHPORT", longApdu}, 2, "APDU of 256 bytes is longer than 255"},
      {"split bytes", {"send", "NOSUCHPORT", "00", "A4", "04", "00"}, 2, "quote an APDU with spaces"},
      {"second APDU bad", {"send", "NOSUCHPORT", "00A40400", "00B0 0"}, 2, "APDU 2: odd number"},
      {"des key too short", {"des", "encrypt", "0123456789ABCD", "0000000000000000"}, 2,
       "key: 14 hex digits; a DES key has 16"},
      {"des block odd", {"des", "decrypt", "0123456789ABCDEF", "000"}, 2, "block: odd number"},
      {"des operation", {"des", "scramble", "0123456789ABCDEF", "0000000000000000"}, 2,
       "scramble not in"},
      {"missing script", {"script", "NOSUCHPORT", "no-such-script.txt"}, 2,
       "cannot read the script no-such-script.txt"},
      {"script of a directory", {"script", "NOSUCHPORT", "."}, 2, ". holds no command"},
      {"reader does not open", {"reset", "NOSUCHPORT"}, 3, "NOSUCHPORT did not open"},
      {"by path does not open", {"send", "NOSUCHPORT", "--path", "/no/such/tty", "00A40400"}, 3,
       "NOSUCHPORT on /no/such/tty did not open"},
      {"absent", {"status", "PALIMOR4"}, 3, ""},
      {"cannot count", {"list", "COM1"}, 3, "cannot count its devices"},
      {"no commands on the software card", {"send", "PALIMOR4", "00A40400"}, 4, ""},
      {"no card file", {"reset", "PALIMOR4"}, 4, ""},
      {"des", {"des", "encrypt", "0123456789ABCDEF", "4E6F772069732074"}, 0, ""},
      {"help", {"--help"}, 0, ""},
      {"help of a command", {"script", "--help"}, 0, ""},
  };
  for (const ExitCase& c : cases) {
    SCOPED_TRACE(c.what);
    const ProcessResult run = Zelvar(c.args);
    EXPECT_EQ(run.exitCode, c.exitCode) << run.err;
    EXPECT_NE(run.err.find(c.message), std::string::npos) << run.err;
    if (c.exitCode == 2) {
      EXPECT_EQ(run.out, "");
      EXPECT_EQ(std::count(run.err.begin(), run.err.end(), '\n'), 1) << run.err;
    }
  }
}

TEST(ZelvarTool, HelpDocumentsEveryExitCode) {
  const ProcessResult run = Zelvar({"--help"});
  for (const char* line : {"0  success", "1  a status word other than 90 00", "2  usage or input error",
                           "3  no such reader", "4  the exchange failed"}) {
    EXPECT_NE(run.out.find(line), std::string::npos) << line;
  }
}

TEST(ZelvarTool, BadInputOpensNothingAndRecordsNothing) {
  test::TempDirectory dir;
  WriteCardFile("Quendaris1", kAtr);
  // The reader would open; the bad second APDU stops the tool before that.
  const ProcessResult run =
      Zelvar({"send", "PALIMOR1", "--record", "session.table", "00A40400", "0"});
  EXPECT_EQ(run.exitCode, 2);
  EXPECT_FALSE(std::filesystem::exists("session.table"));
}

// ---- Sessions with the software card -----------------------------------------

TEST(ZelvarTool, ResetPrintsTheAnswerToResetAndTheTraceAndRecordsIt) {
  test::TempDirectory dir;
  WriteCardFile("Quendaris1", kAtr);
  const ProcessResult run = Zelvar({"-v", "reset", "PALIMOR1", "--record", "session.table"});
  EXPECT_EQ(run.exitCode, 0) << run.err;
  EXPECT_NE(run.out.find("atr    " + kAtr + "\n"), std::string::npos) << run.out;
  EXPECT_NE(run.err.find("> 20 00\n< " + kAtr + " 90 00  ("), std::string::npos) << run.err;
  EXPECT_NE(ReadFile("session.table").find("\natr: " + kAtr + "\n"), std::string::npos);
}

TEST(ZelvarTool, JsonResultsParseBackWithTheLibraryResults) {
  test::TempDirectory dir;
  WriteCardFile("Quendaris7", "3B 00");

  const auto reset = JsonLines(Zelvar({"--json", "reset", "PALIMOR9", "--path", "7"}).out);
  ASSERT_EQ(reset.size(), 1u);
  EXPECT_EQ(reset[0]["atr"], "3B 00");
  EXPECT_EQ(reset[0]["result"], 0x9000);
  EXPECT_EQ(reset[0]["outcome"], "success");
  EXPECT_EQ(reset[0]["path"], "7");

  const ProcessResult noFile = Zelvar({"reset", "--json", "PALIMOR2"});
  EXPECT_EQ(noFile.exitCode, 4);
  const auto failed = JsonLines(noFile.out);
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_EQ(failed[0]["result"], 0x6200);
  EXPECT_EQ(failed[0]["outcome"], "failed");
  EXPECT_FALSE(failed[0].contains("sw"));

  const auto status = JsonLines(Zelvar({"--json", "status", "PALIMOR7"}).out);
  ASSERT_EQ(status.size(), 1u);
  EXPECT_EQ(status[0]["status"], "present");
  EXPECT_EQ(status[0]["code"], 100);

  const auto types = JsonLines(Zelvar({"types", "--json"}).out);
  ASSERT_EQ(types.size(), 9u);
  EXPECT_EQ(types[0]["key"], "QHV");
  EXPECT_EQ(types[7]["key"], "PCSC");
  EXPECT_EQ(types[8]["key"], "");

  // A type name that is no UTF-8 still gives one valid JSON object.
  const ProcessResult latin1 = Zelvar({"--json", "reset", "Gr\xFC\xDF" "e"});
  EXPECT_EQ(latin1.exitCode, 3);
  const auto notOpened = JsonLines(latin1.out);
  ASSERT_EQ(notOpened.size(), 1u);
  EXPECT_EQ(notOpened[0]["type"], "Gr\uFFFD\uFFFDe");
  EXPECT_EQ(notOpened[0]["exit"], 3);

  const auto des = JsonLines(Zelvar({"--json", "des", "decrypt", "0123456789abcdef", "3FA40E8A984D4815"}).out);
  ASSERT_EQ(des.size(), 1u);
  EXPECT_EQ(des[0]["output"], "4E 6F 77 20 69 73 20 74");
}

TEST(ZelvarTool, ScriptStopsAtTheFailedExchangeAndSummarises) {
  test::TempDirectory dir;
  WriteCardFile("Quendaris1", kAtr);
  // The software card carries no commands: the first exchange fails (0xFFFF)
  // and the script goes no further, whatever it expects.
  const std::string script = "# two commands\n00 A4 04 00 00 : 61xx\n\n00 B0 00 00 10\n";
  const ProcessResult run = Zelvar({"--json", "script", "PALIMOR1", "-k"}, script);
  EXPECT_EQ(run.exitCode, 4);
  const auto lines = JsonLines(run.out);
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0]["line"], 2);
  EXPECT_EQ(lines[0]["expected"], "61 xx");
  EXPECT_EQ(lines[0]["result"], 0xFFFF);
  EXPECT_EQ(lines[1]["sent"], 1);
  EXPECT_EQ(lines[1]["not_sent"], 1);
  EXPECT_EQ(lines[1]["failed"], true);
}

// ---- Sessions with the virtual reader on a pty, through the serial path ------

class ZelvarVirtualReader : public ::testing::Test {
 protected:
  // Starts the virtual reader (-v: it logs every block) with extra arguments.
  void StartReader(std::vector<std::string> args = {}) {
    args.insert(args.begin(), {"-v", "--seconds", "60"});
    ASSERT_TRUE(reader_.Start(ZELVAR_VIRTUAL_READER_PATH, args)) << reader_.Log();
  }
  const std::string& Pty() const { return reader_.PtyPath(); }
  // The CommandBlocks the reader received, one hex string each.
  std::vector<std::string> Received() const {
    std::vector<std::string> blocks;
    std::istringstream in(reader_.Log());
    std::string line;
    while (std::getline(in, line)) {
      if (line.rfind("> ", 0) == 0) blocks.push_back(line.substr(2));
    }
    return blocks;
  }
  std::string Example(const std::string& name) const {
    return std::string(ZELVAR_EXAMPLES_DIR) + "/" + name;
  }

  test::TempDirectory dir_;
  test::VirtualReaderProcess reader_;
};

TEST_F(ZelvarVirtualReader, ExampleScriptRunsAsExpectedInText) {
  StartReader();
  const ProcessResult run = Zelvar({"script", Pty(), Example("session.script")});
  EXPECT_EQ(run.exitCode, 0) << run.out << run.err;
  EXPECT_NE(run.out.find("line 7: > 00 A4 04 00 07 A0 00 00 02 47 10 01\n"
                         "line 7: < 6F 10 84 07 A0 00 00 02 47 10 01 A5 05 50 03 5A 45 4C 90 00  ok\n"),
            std::string::npos)
      << run.out;
  EXPECT_NE(run.out.find("< 6D 00  ok: instruction code not supported or invalid"), std::string::npos)
      << run.out;
  EXPECT_NE(run.out.find("script: 3 of 3 commands sent, 3 as expected, 0 unexpected\n"),
            std::string::npos)
      << run.out;
  // The library fetched the FCI that the card announced with 61 12.
  const std::vector<std::string> received = Received();
  ASSERT_EQ(received.size(), 4u) << reader_.Log();
  EXPECT_EQ(received[1], "02 00 05 00 C0 00 00 12");
}

TEST_F(ZelvarVirtualReader, UnexpectedStatusWordStopsTheScriptUnlessToldToGoOn) {
  StartReader();
  const std::string script = "00 CA 00 00 00\n00 B0 00 00 10 : 61xx\n00 B0 00 00 10\n";
  const ProcessResult stopped = Zelvar({"--json", "script", Pty()}, script);
  EXPECT_EQ(stopped.exitCode, 1) << stopped.err;
  const auto lines = JsonLines(stopped.out);
  ASSERT_EQ(lines.size(), 2u) << stopped.out;
  EXPECT_EQ(lines[0]["sw"], "6D 00");
  EXPECT_EQ(lines[0]["outcome"], "card");
  EXPECT_EQ(lines[0]["as_expected"], false);
  EXPECT_EQ(lines[1]["stopped_at_line"], 1);
  EXPECT_EQ(lines[1]["not_sent"], 2);
  EXPECT_EQ(Received().size(), 1u) << reader_.Log();

  const ProcessResult goingOn = Zelvar({"--json", "script", "--keep-going", Pty()}, script);
  EXPECT_EQ(goingOn.exitCode, 1);
  const auto all = JsonLines(goingOn.out);
  ASSERT_EQ(all.size(), 4u) << goingOn.out;
  EXPECT_EQ(all[1]["as_expected"], false);  // 90 00 is no 61 xx
  EXPECT_EQ(all[2]["data"], "00 01 02 03 04 05 06 07 08 09 0A 0B 0C 0D 0E 0F");
  EXPECT_EQ(all[3]["unexpected"], 2);
  EXPECT_EQ(all[3]["as_expected"], 1);
}

TEST_F(ZelvarVirtualReader, SendTracesEachExchangeAndBadInputSendsNothing) {
  StartReader({"--atr", "3B 02 14 50"});
  const ProcessResult bad = Zelvar({"send", Pty(), "00 B0 00 00 10", "00 B0 00 00 1"});
  EXPECT_EQ(bad.exitCode, 2);
  EXPECT_TRUE(Received().empty()) << reader_.Log();

  const ProcessResult run = Zelvar({"-v", "send", Pty(), "00 b0 00 00 10", "00CA000000"});
  EXPECT_EQ(run.exitCode, 1) << run.err;
  EXPECT_NE(run.err.find("> 00 B0 00 00 10\n< 00 01 02 03 04 05 06 07 08 09 0A 0B 0C 0D 0E 0F 90 00  ("),
            std::string::npos)
      << run.err;
  EXPECT_NE(run.err.find(" ms)\n> 00 CA 00 00 00\n< 6D 00  ("), std::string::npos) << run.err;
  EXPECT_NE(run.out.find("sw     6D 00  the card says: instruction code not supported"),
            std::string::npos)
      << run.out;

  const auto reset = JsonLines(Zelvar({"--json", "reset", "--path", Pty(), "COM9"}).out);
  ASSERT_EQ(reset.size(), 1u);
  EXPECT_EQ(reset[0]["atr"], "3B 02 14 50");
}

TEST_F(ZelvarVirtualReader, SilentReaderIsAnExchangeFailureNotACardAnswer) {
  StartReader({"--silent"});
  const ProcessResult run = Zelvar({"send", Pty(), "00 B0 00 00 10"});
  EXPECT_EQ(run.exitCode, 4);
  EXPECT_NE(run.out.find("failed 0xFFFF"), std::string::npos) << run.out;
  EXPECT_NE(run.out.find("not a status word of the card"), std::string::npos) << run.out;
}

TEST_F(ZelvarVirtualReader, RecordedSessionReplaysWithoutTheOriginalCard) {
  // The "original" card: answers of a table, not the built-in ones.
  {
    std::ofstream table("original.table");
    table << "atr: 3B 88 01 02 03 04 05 06 07 08\n"
             "80 CA 9F 7F 00 : 9F 7F 02 11 22 90 00\n"
             "00 A4 04 00 02 3F 00 : 6A 82\n";
  }
  StartReader({"--table", "original.table"});
  const std::vector<std::string> session = {"80 CA 9F 7F 00", "00 A4 04 00 02 3F 00"};
  const ProcessResult first = Zelvar({"reset", Pty(), "--record", "session.table"});
  ASSERT_EQ(first.exitCode, 0) << first.err;
  std::vector<std::string> send = {"--json", "send", "-k", Pty(), "--record", "more.table"};
  send.insert(send.end(), session.begin(), session.end());
  const ProcessResult original = Zelvar(send);
  EXPECT_EQ(original.exitCode, 1) << original.err;
  reader_.Stop();

  // Replay: a fresh virtual reader that knows only the recorded tables.
  test::VirtualReaderProcess replay;
  ASSERT_TRUE(replay.Start(ZELVAR_VIRTUAL_READER_PATH,
                           {"--table", "session.table", "--table", "more.table", "--seconds", "60"}))
      << replay.Log();
  send[3] = replay.PtyPath();
  send.erase(send.begin() + 4, send.begin() + 6);  // no --record this time
  const ProcessResult replayed = Zelvar(send);
  EXPECT_EQ(replayed.exitCode, 1) << replayed.err;
  const auto before = JsonLines(original.out);
  const auto after = JsonLines(replayed.out);
  ASSERT_EQ(before.size(), 2u);
  ASSERT_EQ(after.size(), 2u);
  for (std::size_t i = 0; i < 2; ++i) {
    EXPECT_EQ(after[i]["data"], before[i]["data"]);
    EXPECT_EQ(after[i]["sw"], before[i]["sw"]);
  }
  EXPECT_EQ(before[0]["data"], "9F 7F 02 11 22");
  const auto atr = JsonLines(Zelvar({"--json", "reset", replay.PtyPath()}).out);
  ASSERT_EQ(atr.size(), 1u);
  EXPECT_EQ(atr[0]["atr"], "3B 88 01 02 03 04 05 06 07 08");
}

// ---- The text helpers ---------------------------------------------------------

TEST(ZelvarToolText, HexReadsGroupsOfPairsAndWritesUpperCaseBytes) {
  Bytes bytes;
  std::string error;
  ASSERT_TRUE(cli::ParseHex(" 00a4 04\t00 ", bytes, error));
  EXPECT_EQ(bytes, (Bytes{0x00, 0xA4, 0x04, 0x00}));
  EXPECT_EQ(cli::FormatHex(Bytes{0x6f, 0x0a, 0xff}), "6F 0A FF");
  EXPECT_EQ(cli::FormatStatusWord(0x6A82), "6A 82");
  ASSERT_TRUE(cli::ParseHex("", bytes, error));
  EXPECT_TRUE(bytes.empty());
  // A lost digit in one group is caught even when the total count is even.
  EXPECT_FALSE(cli::ParseHex("00 A 40 0", bytes, error));
  EXPECT_EQ(error, "odd number of hex digits in \"A\"");
  EXPECT_FALSE(cli::ParseHex("00\x01", bytes, error));
  EXPECT_EQ(error, "byte 0x01 at position 3 is no hex digit");
}

TEST(ZelvarToolText, StatusPatternsMatchTheirWildcardDigitsOnly) {
  struct Case {
    const char* text;
    std::int32_t result;
    bool matches;
  };
  const Case cases[] = {
      {"9000", 0x9000, true},  {"90 00", 0x9000, true},  {"9000", 0x9001, false},
      {"61xx", 0x6110, true},  {"61XX", 0x61FF, true},   {"61xx", 0x6210, false},
      {"6Cx0", 0x6C10, true},  {"6cx0", 0x6C11, false},  {"xxxx", 0x0000, true},
      {"xxxx", 0x10000, false}, {"xxxx", -1, false},
  };
  for (const Case& c : cases) {
    cli::StatusPattern pattern;
    std::string error;
    ASSERT_TRUE(cli::ParseStatusPattern(c.text, pattern, error)) << c.text << ": " << error;
    EXPECT_EQ(pattern.Matches(c.result), c.matches) << c.text << " against " << c.result;
  }
  for (const char* bad : {"900", "90000", "9 000", "90 0 0", "9g00", ""}) {
    cli::StatusPattern pattern;
    std::string error;
    EXPECT_FALSE(cli::ParseStatusPattern(bad, pattern, error)) << bad;
    EXPECT_FALSE(error.empty());
  }
}

TEST(ZelvarToolText, ScriptsSkipCommentsAndBlankLinesAndNameTheBadLine) {
  std::vector<cli::ScriptLine> lines;
  std::string error;
  ASSERT_TRUE(cli::ParseScript("# head\n\n00 A4 04 00 00 : 61xx # a comment\r\n  00B0000010\n",
                               lines, error))
      << error;
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0].number, 3);
  EXPECT_EQ(lines[0].apdu, (Bytes{0x00, 0xA4, 0x04, 0x00, 0x00}));
  EXPECT_EQ(lines[0].expected.text, "61 xx");
  EXPECT_EQ(lines[1].number, 4);
  EXPECT_TRUE(lines[1].expected.Matches(0x9000));
  EXPECT_FALSE(lines[1].expected.Matches(0x6D00));

  const struct {
    const char* script;
    const char* error;
  } bad[] = {
      {"00A40400\n00 B0 0\n", "line 2: odd number of hex digits"},
      {"00A40400 : 9\n", "line 1: status word"},
      {"\n\n : 9000\n", "line 3: empty APDU"},
      {"00A404\n", "line 1: APDU of 3 bytes is shorter"},
  };
  for (const auto& b : bad) {
    lines.clear();
    EXPECT_FALSE(cli::ParseScript(b.script, lines, error)) << b.script;
    EXPECT_EQ(error.rfind(b.error, 0), 0u) << error;
    EXPECT_TRUE(lines.empty());
  }
}

TEST(ZelvarToolText, ResultsAreToldApartAsTheCardsOrAFailureOnTheWay) {
  EXPECT_EQ(cli::JudgeCommandResult(0x9000).outcome, cli::Outcome::kSuccess);
  EXPECT_EQ(cli::JudgeCommandResult(0x6A82).outcome, cli::Outcome::kCardStatus);
  EXPECT_EQ(cli::JudgeCommandResult(0x6A82).meaning, "file or application not found");
  EXPECT_EQ(cli::JudgeCommandResult(0xFFFF).outcome, cli::Outcome::kNotDelivered);
  EXPECT_EQ(cli::JudgeCommandResult(0x6201).outcome, cli::Outcome::kNotDelivered);
  EXPECT_EQ(cli::JudgeCommandResult(-1).outcome, cli::Outcome::kNotDelivered);
  // 62 00 and 61 80 are a card's from a device, the library's from the software card.
  EXPECT_EQ(cli::JudgeResetResult(0x6200, false).outcome, cli::Outcome::kCardStatus);
  EXPECT_EQ(cli::JudgeResetResult(0x6200, true).outcome, cli::Outcome::kNotDelivered);
  EXPECT_EQ(cli::JudgeResetResult(0x6180, true).outcome, cli::Outcome::kNotDelivered);
  EXPECT_EQ(cli::StatusWordMeaning(0x6112), "18 more bytes available (GET RESPONSE)");
  EXPECT_EQ(cli::StatusWordMeaning(0x6C08), "wrong Le field; 8 is the exact length");
  EXPECT_EQ(cli::StatusWordMeaning(0x63C2), "warning: verification failed, 2 tries left");
  EXPECT_EQ(cli::StatusWordMeaning(0x6999), "command not allowed");
  EXPECT_EQ(cli::StatusWordMeaning(0x1234), "");
}

// ---- The device paths, against stand-ins for CT_EnumDeviceByType -------------

// What the stand-in answers: the paths present at each call (a device may come
// between two calls), and every call's buffer size as offered.
struct FakeDevices {
  std::vector<std::vector<std::string>> perCall;
  std::vector<std::uint32_t> offered;
  bool reportOfferedSizeOnly = false;  // a library that never says more than it was given
  std::int32_t failure = 0;            // answered instead, when not 0
};
FakeDevices g_devices;

// Behaves as the header says CT_EnumDeviceByType does.
std::int32_t ZR_CALL FakeEnum(const char*, char* buf, std::uint32_t* bufLen, std::int32_t* count) {
  const std::size_t call = g_devices.offered.size();
  g_devices.offered.push_back(*bufLen);
  if (g_devices.failure != 0) return g_devices.failure;
  const auto& paths = g_devices.perCall[std::min(call, g_devices.perCall.size() - 1)];
  *count = static_cast<std::int32_t>(paths.size());
  if (paths.empty()) return ZR_OK;
  std::size_t needed = 0;
  for (const std::string& path : paths) needed += std::max<std::size_t>(260, path.size() + 1);
  if (buf == nullptr || *bufLen < needed) {
    *bufLen = g_devices.reportOfferedSizeOnly ? *bufLen : static_cast<std::uint32_t>(needed);
    return ZR_SW_BUFFER_TOO_SMALL;
  }
  for (const std::string& path : paths) {
    std::memcpy(buf, path.c_str(), path.size() + 1);
    buf += path.size() + 1;
  }
  return ZR_OK;
}

TEST(ZelvarToolPaths, TheBufferGrowsUntilEveryPathFitsEvenWhenDevicesCome) {
  const std::vector<std::string> two = {"\\\\?\\hid#vid_1a56&pid_ee01#1", "\\\\?\\hid#vid_1a56&pid_ee01#2"};
  std::vector<std::string> three = two;
  three.push_back(std::string(300, 'p'));  // longer than the room of one path
  g_devices = FakeDevices{{two, three, three}, {}, false, 0};
  std::vector<std::string> paths;
  EXPECT_EQ(cli::ListDevicePaths(FakeEnum, "KR4501", paths), ZR_OK);
  EXPECT_EQ(paths, three);
  // Asked with no buffer, then with what was asked for, then again after the
  // third device came.
  EXPECT_EQ(g_devices.offered, (std::vector<std::uint32_t>{0, 520, 821}));
}

TEST(ZelvarToolPaths, NoDeviceAFailureAndALibraryThatNeverSaysEnough) {
  std::vector<std::string> paths = {"left over"};
  g_devices = FakeDevices{{{}}, {}, false, 0};
  EXPECT_EQ(cli::ListDevicePaths(FakeEnum, "TX8301", paths), ZR_OK);
  EXPECT_TRUE(paths.empty());
  EXPECT_EQ(g_devices.offered.size(), 1u);

  paths = {"kept"};
  g_devices = FakeDevices{{{"a"}}, {}, false, ZR_E_DISCOVERY};
  EXPECT_EQ(cli::ListDevicePaths(FakeEnum, "TX8301", paths), ZR_E_DISCOVERY);
  EXPECT_EQ(paths, (std::vector<std::string>{"kept"}));

  // The size written back never grows: the buffer grows anyway, and the
  // tool gives up after a few rounds instead of looping.
  g_devices = FakeDevices{{{std::string(5000, 'x')}}, {}, true, 0};
  EXPECT_EQ(cli::ListDevicePaths(FakeEnum, "TX8301", paths), ZR_SW_BUFFER_TOO_SMALL);
  ASSERT_GT(g_devices.offered.size(), 2u);
  EXPECT_LT(g_devices.offered.size(), 20u);
  for (std::size_t i = 1; i < g_devices.offered.size(); ++i) {
    EXPECT_GT(g_devices.offered[i], g_devices.offered[i - 1]);
  }
}

std::int32_t ZR_CALL UnterminatedEnum(const char*, char* buf, std::uint32_t* bufLen, std::int32_t* count) {
  *count = 3;
  if (buf == nullptr) {
    *bufLen = 260;
    return ZR_SW_BUFFER_TOO_SMALL;
  }
  std::memset(buf, 'x', *bufLen);  // no terminator anywhere
  return ZR_OK;
}

TEST(ZelvarToolPaths, PathsAreReadWithinTheBufferOnly) {
  std::vector<std::string> paths;
  EXPECT_EQ(cli::ListDevicePaths(UnterminatedEnum, "KR4501", paths), ZR_OK);
  ASSERT_EQ(paths.size(), 1u);
  EXPECT_EQ(paths[0], std::string(260, 'x'));
}

}  // namespace
}  // namespace zelvar
