// The command-line tool zelvar, run as a user runs it: its exit codes, its
// one-line complaints about bad input, and sessions with the software card
// (a card file in a temporary current directory), in text and in JSON.
// The text helpers it is built on (hex, status-word patterns, scripts) are
// tested directly as well.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <fstream>
#include <thread>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <vector>

#include "device_paths.h"
#include "durations.h"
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

// A 17-byte answer to reset, in the spaced upper-case form the tool prints, so tests can search
// output for it as it stands. The low digit C of 8C announces twelve historical bytes, 5A to 52,
// which read ZELVARREADER in ASCII. The last byte, 1E, is the exclusive or of the bytes between 3B
// and itself, so changing one of those needs a new last byte.
const std::string kAtr = "3B 8C 80 01 5A 45 4C 56 41 52 52 45 41 44 45 52 1E";

// Takes the arguments by value because the tool's path is put in front of them as argv[0]; the
// caller's list stays as it was. Card files and records are given by relative names, so a test
// needs its TempDirectory before it calls this.
ProcessResult Zelvar(std::vector<std::string> args, const std::string& input = "") {
  args.insert(args.begin(), ZELVAR_TOOL_PATH);
  return RunProcess(args, input);
}

// A valid software card file whose answer to reset is given in hex.
void WriteCardFile(const std::string& name, const std::string& atrHex) {
  Bytes atr;
  std::string error;
  // ASSERT needs a function that returns void, and it leaves only this function: bad hex fails the
  // test and writes no card file, but the calling test runs on.
  ASSERT_TRUE(cli::ParseHex(atrHex, atr, error)) << error;
  test::WriteCardFile(name, atr);
}

// Each line must be a whole JSON value by itself. The parser throws on anything else, a blank line
// included, so a stray text line in the tool's JSON output fails the calling test. Empty output
// gives an empty list, which is why callers check the size before they index.
std::vector<nlohmann::json> JsonLines(const std::string& text) {
  std::vector<nlohmann::json> objects;
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) objects.push_back(nlohmann::json::parse(line));
  return objects;
}

// A file that cannot be opened reads as empty text. A test that looks for a record line with find
// therefore fails on a missing record too, without a separate check that the file exists.
std::string ReadFile(const std::string& name) {
  std::ifstream in(name);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// ---- Exit codes and complaints ---------------------------------------------

struct ExitCase {
  const char* what;
  // The arguments without the tool's own path, which Zelvar puts in front.
  std::vector<std::string> args;
  int exitCode;
  const char* message;  // on standard error ("" for none expected)
};

// Runs a table of command lines in a folder without card files. Many of the bad inputs name a
// reader that does not exist and still expect code 2, not 3: this shows that the tool checks its
// arguments, scripts and record name before it tries to open a reader.
TEST(ZelvarTool, ArgumentErrorsAndFailuresGiveTheirExitCodeAndOneLineNamingTheFault) {
  test::TempDirectory dir;  // no card files here
  // 512 hex digits make 256 bytes, one more than the longest APDU the tool takes.
  const std::string longApdu(2 * 256, '0');
  // Positions in the messages count characters from 1, blanks included: in "00 A4 04 0G" the G is
  // the eleventh. An entry whose message is "" checks the exit code alone.
  const std::vector<ExitCase> cases = {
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
       "cannot read the script no-such-script.txt (No such file or directory)"},
      {"empty script name", {"script", "PALIMOR1", ""}, 2, "empty script file name"},
      {"empty record name", {"reset", "PALIMOR1", "--record", ""}, 2, "--record: empty file name"},
      {"record in no folder", {"reset", "PALIMOR1", "--record", "no/such/x.table"}, 2,
       "cannot write the record file no/such/x.table (No such file or directory)"},
      {"time limit nan", {"wait", "PALIMOR1", "-t", "nan"}, 2,
       "--timeout: \"nan\" is not a decimal number of seconds from 0 to 1000000"},
      {"time limit too long", {"monitor", "PALIMOR1", "-t", "1e400"}, 2, "\"1e400\" is not a decimal"},
      {"script of a directory", {"script", "NOSUCHPORT", "."}, 2, ". is a folder, not a script"},
      {"reader does not open", {"reset", "NOSUCHPORT"}, 3, "NOSUCHPORT did not open"},
      {"by path does not open", {"send", "NOSUCHPORT", "--path", "/no/such/tty", "00A40400"}, 3,
       "NOSUCHPORT on /no/such/tty did not open: no such path \"/no/such/tty\""},
      {"empty type to list", {"list", ""}, 2, "empty reader type name"},
      {"negative time limit", {"wait", "PALIMOR1", "--timeout", "-1"}, 2, "--timeout"},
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
    // An empty message is found at position 0 of any text, so this line passes by itself for the
    // entries that expect no message.
    EXPECT_NE(run.err.find(c.message), std::string::npos) << run.err;
    // Only usage and input errors promise an empty standard output and exactly one line on
    // standard error. The other codes come with results or longer texts, so they are not held to
    // it.
    if (c.exitCode == 2) {
      EXPECT_EQ(run.out, "");
      EXPECT_EQ(std::count(run.err.begin(), run.err.end(), '\n'), 1) << run.err;
    }
  }
}

// Runs the tool through /bin/sh with `redirect` applied to it ("> /dev/full").
ProcessResult ZelvarRedirected(const std::string& redirect, std::vector<std::string> args,
                               const std::string& input = "") {
  // With sh -c, the first word after the command text becomes $0 and the rest become "$@". The
  // tool's path and its arguments thus reach the shell as separate quoted words, so blanks and
  // empty arguments survive; only the redirection is read as shell text.
  args.insert(args.begin(), {"/bin/sh", "-c", "\"$0\" \"$@\" " + redirect, ZELVAR_TOOL_PATH});
  return RunProcess(args, input);
}

// Writing to /dev/full fails with "No space left on device", which makes lost output repeatable.
// The cases cover plain text, a JSON error, help, a complaint on standard error and a running
// script, and after them comes a pipe whose reader leaves early.
TEST(ZelvarTool, FailedWritesEndTheToolWithCodeFiveAndAClosedPipeQuietly) {
  test::TempDirectory dir;
  WriteCardFile("Quendaris1", kAtr);
  std::string resets;
  // Far more commands than the tool may get through: if it went on after a lost line, the record
  // checked below would grow with them. Every case gets this input, but only the script case reads
  // commands from it.
  for (int i = 0; i < 2000; ++i) resets += "reset\n";
  const std::string full = "zelvar: cannot write to standard output (No space left on device)\n";
  const struct {
    const char* what;
    const char* redirect;
    std::vector<std::string> args;
    // The whole of standard error that is expected, or null where it cannot be compared in full:
    // the JSON error case has another complaint before this one, and in the standard error case
    // the text itself is what gets lost.
    const char* err;
  } cases[] = {
      {"types", "> /dev/full", {"types"}, full.c_str()},
      {"json error", "> /dev/full", {"--json", "reset", "NOSUCHPORT"}, nullptr},
      {"help", "> /dev/full", {"--help"}, full.c_str()},
      {"standard error", "2> /dev/full", {"reset", "NOSUCHPORT"}, nullptr},
      {"script", "> /dev/full", {"script", "PALIMOR1", "--record", "r.table"}, full.c_str()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const ProcessResult run = ZelvarRedirected(c.redirect, c.args, resets);
    EXPECT_EQ(run.exitCode, 5) << run.err;
    if (c.err != nullptr) {
      EXPECT_EQ(run.err, c.err);
    } else if (std::string(c.redirect) == "> /dev/full") {
      // The complaint about the reader comes first on standard error, so only the tail is compared
      // with the message about the failed write.
      EXPECT_EQ(run.err.substr(run.err.size() - full.size()), full) << run.err;
    }
  }
  // The script stopped at its first lost line instead of sending the rest;
  // what it sent is recorded.
  const std::string record = ReadFile("r.table");
  // Three lines in the whole record, against 2000 resets offered, show that the tool stopped
  // sending once its output was lost and still put the record in place.
  EXPECT_EQ(std::count(record.begin(), record.end(), '\n'), 3) << record;

  // A reader of the output that has seen enough: the tool ends, quietly.
  const ProcessResult piped = RunProcess(
      {"/bin/sh", "-c", "{ \"$0\" script PALIMOR1 2>err; echo $? >rc; } | head -1", ZELVAR_TOOL_PATH},
      resets);
  EXPECT_EQ(piped.out, "line 1: reset\n");
  // The exit status of a pipeline is that of head, its last command, so the shell group writes the
  // tool's own status to the file rc.
  EXPECT_EQ(ReadFile("rc"), "5\n");
  EXPECT_EQ(ReadFile("err"), "");
}

TEST(ZelvarTool, HelpDocumentsEveryExitCode) {
  const ProcessResult run = Zelvar({"--help"});
  // These are pieces of the help text word for word, so a change to the wording of an exit code in
  // the help needs the same change here.
  for (const char* line : {"0  success", "1  a status word other than 90 00", "2  usage or input error",
                           "3  no such reader", "4  the exchange failed",
                           "5  standard output or standard error could not be written",
                           "130, 143  stopped by SIGINT (Ctrl-C) or SIGTERM"}) {
    EXPECT_NE(run.out.find(line), std::string::npos) << line;
  }
}

// The first APDU is good and the card file is there, so only a check of every argument ahead of
// the opening can keep the reader closed and the record file from being made.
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
  // -v belongs to the tool as a whole and may stand before the command, while --record belongs to
  // reset and must follow it; the table of argument errors above has the wrong order as a case.
  const ProcessResult run = Zelvar({"-v", "reset", "PALIMOR1", "--record", "session.table"});
  EXPECT_EQ(run.exitCode, 0) << run.err;
  EXPECT_NE(run.out.find("atr    " + kAtr + "\n"), std::string::npos) << run.out;
  // The software card answers from its file: the trace shows no bytes sent.
  EXPECT_NE(run.err.find("= " + kAtr + " 90 00  (the software card's own answer; nothing was sent)"),
            std::string::npos)
      << run.err;
  // The trace marks bytes sent with "> ", so its absence from all of standard error means that no
  // command went out.
  EXPECT_EQ(run.err.find("> "), std::string::npos) << run.err;
  // The newline in front makes sure that the atr entry starts a line of its own, and that at least
  // one line comes before it in the record.
  EXPECT_NE(ReadFile("session.table").find("\natr: " + kAtr + "\n"), std::string::npos);

  const ProcessResult send = Zelvar({"-v", "send", "PALIMOR1", "00 A4 04 00 00"});
  // The reader opens, since its card file is usable, and then the exchange fails: that is code 4,
  // where a reader that does not open gives 3.
  EXPECT_EQ(send.exitCode, 4);
  EXPECT_EQ(send.err.find("> "), std::string::npos) << send.err;
  EXPECT_NE(send.err.find("(nothing was sent: the software card carries no commands; the library "
                          "returned 0xFFFF)"),
            std::string::npos)
      << send.err;

  // -x: the data as hex and ASCII.
  const ProcessResult dump = Zelvar({"reset", "-x", "PALIMOR1"});
  // 17 bytes fill one row of sixteen and leave 1E for a second row at offset 0010. The short row
  // is padded so that its ASCII column lines up, and bytes without a printable character, such as
  // 8C, 80 and 01, show as dots.
  EXPECT_NE(dump.out.find("atr\n  0000  3B 8C 80 01 5A 45 4C 56 41 52 52 45 41 44 45 52  ;...ZELVARREADER\n"
                          "  0010  1E                                               .\n"),
            std::string::npos)
      << dump.out;
}

// Walks through the ways a session can come to nothing, with one earlier recording in place all
// along: a reader that does not open, an exchange that fails, a script without commands and a
// record name in a missing folder. Only after those does a reset that succeeds replace the file.
TEST(ZelvarTool, RecordFileIsReplacedOnlyByASessionThatRan) {
  test::TempDirectory dir;
  WriteCardFile("Quendaris1", kAtr);
  // Differs from what a reset of this card would record, so any write to the file shows up in the
  // comparison below.
  const std::string earlier = "# recorded from real hardware\natr: 3B 00\n";
  test::WriteBytes("session.table", Bytes(earlier.begin(), earlier.end()));
  // A typo in the reader's name: the earlier recording stays as it was.
  for (const char* reader : {"NOSUCHPORT", "/no/such/tty"}) {
    const ProcessResult typo = Zelvar({"reset", reader, "--record", "session.table"});
    EXPECT_NE(typo.exitCode, 0) << reader;
  }
  // A reader that opens but gives no answer, and a script with no command.
  EXPECT_EQ(Zelvar({"send", "PALIMOR1", "00A40400", "--record", "session.table"}).exitCode, 4);
  // A script of comments alone counts as an input error, not as a success with nothing done.
  EXPECT_EQ(Zelvar({"script", "PALIMOR1", "--record", "session.table"}, "# nothing\n").exitCode, 2);
  EXPECT_EQ(ReadFile("session.table"), earlier);
  // A record file that cannot be written: nothing is sent, rc 2.
  const ProcessResult unwritable = Zelvar({"reset", "PALIMOR1", "--record", "no/such/folder/x.table"});
  EXPECT_EQ(unwritable.exitCode, 2);
  EXPECT_NE(unwritable.err.find("cannot write the record file no/such/folder/x.table"),
            std::string::npos)
      << unwritable.err;
  EXPECT_EQ(unwritable.out, "");

  const ProcessResult run = Zelvar({"reset", "PALIMOR1", "--record", "session.table"});
  EXPECT_EQ(run.exitCode, 0) << run.err;
  EXPECT_NE(ReadFile("session.table").find("\natr: " + kAtr + "\n"), std::string::npos);
  // Nothing is left beside it.
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(".")) {
    names.push_back(entry.path().filename().string());
  }
  std::sort(names.begin(), names.end());
  // The exact list proves that neither the failed sessions nor the good one left a temporary file.
  // Upper case sorts before lower case here, hence Quendaris1 first.
  EXPECT_EQ(names, (std::vector<std::string>{"Quendaris1", "session.table"}));
}

// The names in the current directory, sorted.
std::vector<std::string> DirectoryNames() {
  std::vector<std::string> names;
  // The iterator does not enter subfolders, leaves out the dot entries and promises no order. The
  // sort below is what lets callers compare the result with a fixed list.
  for (const auto& entry : std::filesystem::directory_iterator(".")) {
    names.push_back(entry.path().filename().string());
  }
  std::sort(names.begin(), names.end());
  return names;
}

// Sets up one entry of each kind that must not be replaced, then asks for a record on each. Every
// case must fail with code 2, print one exact line and leave the folder just as it was.
TEST(ZelvarTool, RecordRefusesWhatIsNoRegularFileBeforeAnythingIsSent) {
  test::TempDirectory dir;
  WriteCardFile("Quendaris1", kAtr);
  // Opening a FIFO for writing waits until somebody reads it. Nobody does here, so a tool that
  // opened the target before looking at its type could hang in this case.
  ASSERT_EQ(::mkfifo("fifo", 0644), 0);
  std::filesystem::create_directory("folder");
  // A link to something that is there is judged by its target, so this one is called a device; the
  // dangling link below has no target to judge and gets a message of its own.
  std::filesystem::create_symlink("/dev/null", "to-device");
  std::filesystem::create_symlink("no-such-target", "dangling");
  const int unixSocket = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strcpy(address.sun_path, "socket");
  // Binding is what creates the socket's entry in the folder. The relative name puts it in the
  // temporary directory and is short enough for sun_path, which holds only about a hundred
  // characters.
  ASSERT_EQ(::bind(unixSocket, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  // Taken after every special entry exists and before the tool first runs, so the comparison at
  // the end sees only what the tool changed.
  const std::vector<std::string> before = DirectoryNames();
  const struct {
    const char* target;
    const char* says;
    // The type of the entry itself, without following a link: the links must still be links
    // afterwards.
    std::filesystem::file_type stays;
  } cases[] = {
      {"fifo", "the record file fifo is a FIFO, not a regular file", std::filesystem::file_type::fifo},
      {"folder", "the record file folder is a folder, not a regular file",
       std::filesystem::file_type::directory},
      {"socket", "the record file socket is a socket, not a regular file",
       std::filesystem::file_type::socket},
      {"to-device", "the record file to-device is a device, not a regular file",
       std::filesystem::file_type::symlink},
      {"dangling", "the record file dangling is a symbolic link to a file that does not exist",
       std::filesystem::file_type::symlink},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    const ProcessResult run = Zelvar({"-v", "reset", "PALIMOR1", "--record", c.target});
    EXPECT_EQ(run.exitCode, 2);
    EXPECT_EQ(run.out, "");
    // One line, and no trace: nothing was sent.
    EXPECT_EQ(run.err, std::string("zelvar: ") + c.says +
                           (std::strstr(c.says, "regular") != nullptr
                                ? " (a record replaces only a regular file)\n"
                                : "\n"));
    EXPECT_EQ(std::filesystem::symlink_status(c.target).type(), c.stays);
  }
  // The type check above would also pass for a new link with another target, so the target is
  // compared as well.
  EXPECT_EQ(std::filesystem::read_symlink("to-device"), "/dev/null");
  EXPECT_EQ(DirectoryNames(), before);  // no part file left
  ::close(unixSocket);
}

// Checks three cases in one folder: a new record gets mode 0600, a replaced one keeps the mode and
// owner it had, and a record through a symbolic link lands in the link's target. The listing at
// the end covers all three for leftovers.
TEST(ZelvarTool, RecordKeepsModeAndOwnerAndFollowsALinkToItsTarget) {
  test::TempDirectory dir;
  WriteCardFile("Quendaris1", kAtr);
  // A new record is the owner's only, whatever the umask.
  const mode_t umaskBefore = ::umask(0);
  const ProcessResult fresh = Zelvar({"reset", "PALIMOR1", "--record", "new.table"});
  ::umask(umaskBefore);
  ASSERT_EQ(fresh.exitCode, 0) << fresh.err;
  struct stat info {};
  ASSERT_EQ(::stat("new.table", &info), 0);
  // 07777 keeps the permission, set-id and sticky bits and drops the file type, which st_mode
  // holds in its upper bits.
  EXPECT_EQ(info.st_mode & 07777, 0600u);

  // An earlier one keeps its mode (and, where the tests run as root, its owner).
  test::WriteBytes("kept.table", Bytes{'#', '\n'});
  // Set with chmod because the umask would cut the mode given at creation. 0640 differs from the
  // 0600 of a new record, so a file made afresh without copying the mode would be noticed.
  ASSERT_EQ(::chmod("kept.table", 0640), 0);
  const bool root = ::geteuid() == 0;
  if (root) {
    // Only root may give a file away. The two numbers differ from each other, so swapping user and
    // group would show, and they need no entry in the user database.
    ASSERT_EQ(::chown("kept.table", 1234, 5678), 0);
  }
  ASSERT_EQ(Zelvar({"reset", "PALIMOR1", "--record", "kept.table"}).exitCode, 0);
  ASSERT_EQ(::stat("kept.table", &info), 0);
  EXPECT_EQ(info.st_mode & 07777, 0640u);
  if (root) {
    EXPECT_EQ(info.st_uid, 1234u);
    EXPECT_EQ(info.st_gid, 5678u);
  }
  EXPECT_NE(ReadFile("kept.table").find("atr: " + kAtr), std::string::npos);

  // A link stays a link; its target gets the record.
  std::filesystem::create_directory("records");
  test::WriteBytes("records/target.table", Bytes{'#', '\n'});
  // A relative target is looked up from the folder that holds the link, which here is the current
  // directory too.
  std::filesystem::create_symlink("records/target.table", "link.table");
  ASSERT_EQ(Zelvar({"reset", "PALIMOR1", "--record", "link.table"}).exitCode, 0);
  EXPECT_TRUE(std::filesystem::is_symlink("link.table"));
  EXPECT_NE(ReadFile("records/target.table").find("atr: " + kAtr), std::string::npos);
  EXPECT_EQ(DirectoryNames(), (std::vector<std::string>{"Quendaris1", "kept.table", "link.table",
                                                        "new.table", "records"}));
  // One entry in the target's folder: no part file stays next to the real file either, where the
  // check of the current directory would not see it.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator("records"),
                          std::filesystem::directory_iterator()),
            1);
}

// Starts the tool with `out` as its standard output and error; `input` runs
// in the child first and gives the descriptor of its standard input. The
// caller's other descriptors are close-on-exec.
template <typename Input>
pid_t SpawnZelvar(const std::vector<std::string>& args, Input input, int out) {
  std::vector<std::string> argv = args;
  argv.insert(argv.begin(), ZELVAR_TOOL_PATH);
  std::vector<char*> cargs;
  // execv wants pointers to writable characters. These point into the strings of argv, so argv
  // must not change from here on. The list is finished before the fork, and the child only uses
  // it.
  for (std::string& arg : argv) cargs.push_back(arg.data());
  cargs.push_back(nullptr);
  const pid_t pid = ::fork();
  // Only the child runs this block. dup2 gives descriptors 0, 1 and 2 without the close-on-exec
  // flag, so they survive execv while the pipe ends they were copied from are closed by it.
  if (pid == 0) {
    ::dup2(input(), 0);
    ::dup2(out, 1);
    ::dup2(out, 2);
    ::execv(cargs[0], cargs.data());
    // Reached only if execv failed. _exit leaves without running the test program's exit handlers
    // or flushing its copied output buffers a second time; 127 is what a shell reports for a
    // command it cannot run.
    _exit(127);
  }
  return pid;
}

// Runs the tool with a pipe on standard input that stays open, writes
// `input` to it, sends `signal` once `seen` is on standard output, and
// waits for the tool to end.
ProcessResult ZelvarSignalledAfter(const std::vector<std::string>& args, const std::string& input,
                                   const std::string& seen, int signal) {
  ProcessResult result;
  int in[2];
  int out[2];
  if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) return result;
  // After the start the parent closes its copies of the child's ends. Without that, reading the
  // output would never come to an end, because the parent itself would still hold the pipe open
  // for writing.
  const pid_t pid = SpawnZelvar(args, [&] { return in[0]; }, out[1]);
  ::close(in[0]);
  ::close(out[1]);
  (void)!::write(in[1], input.data(), input.size());
  bool sent = false;
  // Bounds the whole exchange. If the tool hangs, the loop ends here and the SIGKILL below lets
  // waitpid return, so the test fails instead of standing still.
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  char buffer[4096];
  while (std::chrono::steady_clock::now() < until) {
    pollfd fd{out[0], POLLIN, 0};
    if (::poll(&fd, 1, 100) < 0) break;
    // Any event counts, not just POLLIN: when the tool ends, poll may report only a hang-up, and
    // the read then returns 0 and ends the loop.
    if (fd.revents != 0) {
      const ssize_t n = ::read(out[0], buffer, sizeof buffer);
      if (n <= 0) break;
      result.out.append(buffer, static_cast<std::size_t>(n));
    }
    // Searches everything read so far, because the awaited text may arrive split over two reads.
    // The flag keeps the signal from being sent again on later rounds, when the text is still
    // there.
    if (!sent && result.out.find(seen) != std::string::npos) {
      ::kill(pid, signal);
      sent = true;
    }
  }
  ::close(in[1]);
  ::close(out[0]);
  int status = 0;
  ::kill(pid, SIGKILL);  // a no-op once it has ended
  ::waitpid(pid, &status, 0);
  // A tool that dies of the signal instead of handling it gives -1 here, so a test that expects
  // 130 or 143 proves that the tool ended by its own exit.
  result.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return result;
}

// Standard input stays open after one reset line, so the tool is waiting for more when the signal
// arrives. It must still write its summary, name the signal, move the record into place and leave
// no other file.
TEST(ZelvarTool, StopSignalPutsWhatWasRecordedInPlaceAndEndsWithItsCode) {
  test::TempDirectory dir;
  WriteCardFile("Quendaris1", kAtr);
  const struct {
    int signal;
    // By the shell's custom this is 128 plus the signal number: SIGINT is 2, which gives 130, and
    // SIGTERM is 15, which gives 143.
    int exitCode;
    const char* name;
  } cases[] = {{SIGINT, 130, "SIGINT"}, {SIGTERM, 143, "SIGTERM"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The script waits for its second line when the signal comes.
    const ProcessResult stopped = ZelvarSignalledAfter(
        {"script", "PALIMOR1", "--record", "s.table"}, "reset\n", "line 1: atr", c.signal);
    EXPECT_EQ(stopped.exitCode, c.exitCode) << stopped.out;
#if !defined(__SANITIZE_THREAD__)
    // Under ThreadSanitizer a signal that interrupts a read inside the C
    // library reaches the tool's handler only at its next intercepted call,
    // after the read has returned: the summary may be written before the tool
    // knows of the signal. The kernel runs the handler first.
    EXPECT_NE(stopped.out.find("script: 1 command sent, 1 as expected, 0 unexpected; stopped by a "
                               "signal\n"),
              std::string::npos)
        << stopped.out;
#endif
    EXPECT_NE(stopped.out.find(std::string("zelvar: stopped by ") + c.name + "\n"), std::string::npos)
        << stopped.out;
    EXPECT_NE(ReadFile("s.table").find("atr: " + kAtr), std::string::npos);
    EXPECT_EQ(DirectoryNames(), (std::vector<std::string>{"Quendaris1", "s.table"}));
    // The next case must find no record, or it could pass on the one left by this case.
    std::filesystem::remove("s.table");
  }
}

TEST(ZelvarTool, JsonResultsParseBackWithTheLibraryResults) {
  test::TempDirectory dir;
  WriteCardFile("Quendaris7", "3B 00");

  // The path wins over the number in the type name: PALIMOR9 with path 7 reads the file
  // Quendaris7, and there is no Quendaris9.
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
  // The number looks like a status word, but on the software card it is the library's own result
  // for a missing card file. That is why the outcome is "failed" and the object has no sw field.
  EXPECT_EQ(failed[0]["result"], 0x6200);
  EXPECT_EQ(failed[0]["outcome"], "failed");
  EXPECT_FALSE(failed[0].contains("sw"));

  const auto status = JsonLines(Zelvar({"--json", "status", "PALIMOR7"}).out);
  ASSERT_EQ(status.size(), 1u);
  EXPECT_EQ(status[0]["status"], "present");
  EXPECT_EQ(status[0]["code"], 100);

  const auto types = JsonLines(Zelvar({"types", "--json"}).out);
  // The count and the places below pin the order of the list: a new reader type, or another order,
  // has to be entered here as well.
  ASSERT_EQ(types.size(), 9u);
  EXPECT_EQ(types[0]["key"], "QHV");
  EXPECT_EQ(types[7]["key"], "PCSC");
  EXPECT_EQ(types[8]["key"], "");

  // A type name that is no UTF-8 still gives one valid JSON object.
  const ProcessResult latin1 = Zelvar({"--json", "reset", "Gr\xFC\xDF" "e"});
  EXPECT_EQ(latin1.exitCode, 3);
  const auto notOpened = JsonLines(latin1.out);
  ASSERT_EQ(notOpened.size(), 1u);
  // Each of the two bytes that are no UTF-8 turns into one replacement character, U+FFFD, so the
  // line stays valid JSON and the rest of the name stays readable.
  EXPECT_EQ(notOpened[0]["type"], "Gr\uFFFD\uFFFDe");
  EXPECT_EQ(notOpened[0]["exit"], 3);

  // The key is given in lower case and must be taken all the same. The result is the block that
  // the exit code table encrypts with this key, so the two operations are each other's reverse.
  const auto des = JsonLines(Zelvar({"--json", "des", "decrypt", "0123456789abcdef", "3FA40E8A984D4815"}).out);
  ASSERT_EQ(des.size(), 1u);
  EXPECT_EQ(des[0]["output"], "4E 6F 77 20 69 73 20 74");
}

TEST(ZelvarTool, JsonUsageAndInputErrorsAreObjectsToo) {
  test::TempDirectory dir;
  const struct {
    std::vector<std::string> args;
    // Null where no known command was given, as for an unknown word or for --json alone.
    nlohmann::json command;
    const char* error;
  } cases[] = {
      {{"--json", "send", "X", "00 A4 0"}, "send", "APDU 1: odd number of hex digits"},
      {{"--json", "frobnicate"}, nullptr, "unknown command \"frobnicate\""},
      {{"reset", "--json"}, "reset", "TYPE is required"},
      {{"--json"}, nullptr, "a command is required"},
      {{"--json", "script", "X", "no-such.script"}, "script", "cannot read the script"},
  };
  for (const auto& c : cases) {
    const ProcessResult run = Zelvar(c.args);
    EXPECT_EQ(run.exitCode, 2) << c.error;
    const auto objects = JsonLines(run.out);
    ASSERT_EQ(objects.size(), 1u) << run.out;
    EXPECT_EQ(objects[0]["command"], c.command);
    EXPECT_EQ(objects[0]["exit"], 2);
    // An ASSERT, because get_ref in the next check throws when the field is not a string.
    ASSERT_TRUE(objects[0]["error"].is_string()) << run.out;
    EXPECT_NE(objects[0]["error"].get_ref<const std::string&>().find(c.error), std::string::npos)
        << run.out;
    EXPECT_NE(run.err.find(c.error), std::string::npos) << run.err;  // and the line as ever
  }

  // The errors of a command that takes a TYPE name it (null when none was
  // given); a bad line of a script names its line, piped or in a file.
  WriteCardFile("Quendaris1", kAtr);
  {
    // The stream is a temporary that is closed at the end of the statement, so the file is
    // complete before the tool reads it.
    std::ofstream("bad.script") << "# head\nreset\n00 B0 0\n";
  }
  const struct {
    std::vector<std::string> args;
    nlohmann::json type;
    nlohmann::json line;
  } named[] = {
      {{"--json", "reset"}, nullptr, nullptr},
      {{"--json", "send", "X", "00 A4 0"}, "X", nullptr},
      {{"--json", "script", "PALIMOR1", "bad.script"}, "PALIMOR1", 3},
      {{"--json", "script", "PALIMOR1"}, "PALIMOR1", 3},
  };
  for (const auto& c : named) {
    SCOPED_TRACE(c.args.back());
    const auto objects = JsonLines(Zelvar(c.args, "# head\nreset\n00 B0 0\n").out);
    ASSERT_FALSE(objects.empty());
    // The object with an exit field is the error. It need not be the first: a piped script runs
    // its good reset line, and prints that result, before it meets the bad line, while a script
    // file is refused as a whole.
    const auto error = std::find_if(objects.begin(), objects.end(),
                                    [](const nlohmann::json& o) { return o.contains("exit"); });
    ASSERT_NE(error, objects.end());
    EXPECT_EQ((*error)["type"], c.type);
    EXPECT_EQ(error->contains("line") ? (*error)["line"] : nlohmann::json(nullptr), c.line);
  }
}

TEST(ZelvarTool, BareZelvarVersionAndHelpOfEachCommand) {
  // No arguments at all is a usage error with code 2, yet the help goes to standard output, unlike
  // the one-line complaints of the other usage errors.
  const ProcessResult bare = Zelvar({});
  EXPECT_EQ(bare.exitCode, 2);
  EXPECT_NE(bare.out.find("Usage: zelvar"), std::string::npos) << bare.out;
  EXPECT_NE(bare.out.find("Exit codes:"), std::string::npos);

  const ProcessResult version = Zelvar({"--version"});
  EXPECT_EQ(version.exitCode, 0);
  // rfind with position 0 can only match at the very start, so this asks whether the output begins
  // with the text.
  EXPECT_EQ(version.out.rfind("zelvar 1.", 0), 0u) << version.out;
  EXPECT_NE(version.out.find("\nlibrary /"), std::string::npos) << version.out;
  EXPECT_NE(version.out.find("libZelvarReader.so"), std::string::npos) << version.out;

  for (const char* command : {"types", "list", "status", "reset", "reset-reader", "send", "script",
                              "wait", "monitor", "des"}) {
    const ProcessResult help = Zelvar({command, "--help"});
    EXPECT_EQ(help.exitCode, 0) << command;
    for (const char* option : {"--json", "-v,--verbose", "-x,--dump", "--version", "Exit codes:"}) {
      EXPECT_NE(help.out.find(option), std::string::npos) << command << " " << option;
    }
  }
}

// The words of a help text's option and command lists: the first word of each
// line that starts with two blanks, within the section that `title` opens.
std::vector<std::string> HelpEntries(const std::string& help, const std::string& title) {
  std::vector<std::string> words;
  const auto start = help.find(title);
  // A missing section gives an empty list, which the caller's check of the count turns into a
  // failure.
  if (start == std::string::npos) return words;
  std::istringstream in(help.substr(start + title.size()));
  std::string line;
  // Drops whatever is left of the title's own line; the entries begin on the next one and run to
  // the first blank line.
  std::getline(in, line);
  while (std::getline(in, line) && !line.empty()) {
    // An entry has exactly two blanks in front; a third one marks the continuation of a
    // description. Reading line[2] is in range even for a line of just two blanks, where it gives
    // the terminating null.
    if (line.rfind("  ", 0) != 0 || line[2] == ' ') continue;
    std::istringstream first(line);
    std::string word;
    first >> word;
    words.push_back(word);
  }
  return words;
}

// In roff source a plain hyphen may be set as a typographic one, so the manual page writes options
// with "\-". For example, --json is looked for as \-\-json.
std::string ManEscaped(const std::string& text) {
  std::string out;
  for (char c : text) out += c == '-' ? std::string("\\-") : std::string(1, c);
  return out;
}

// Holds the manual page against the tool's own help: the commands come from zelvar --help and the
// options from each command's help, so something new in the tool fails here until the page
// describes it.
TEST(ZelvarTool, ManPageFormatsCleanlyAndHasEveryCommandAndOption) {
  const std::string page = std::string(ZELVAR_SOURCE_DIR) + "/tools/zelvar/zelvar.1";
  // Skipping ends the whole test, so without groff the search for commands and options below is
  // left out too.
  if (::access("/usr/bin/groff", X_OK) != 0) GTEST_SKIP() << "no /usr/bin/groff to format the page";
  // -ww: every warning; -z: no output but the warnings.
  const ProcessResult groff = RunProcess({"/usr/bin/groff", "-t", "-man", "-ww", "-z", "-Tutf8", page});
  EXPECT_EQ(groff.exitCode, 0);
  EXPECT_EQ(groff.err, "");
  const std::string text = ReadFile(page);
  const std::vector<std::string> commands = HelpEntries(Zelvar({"--help"}).out, "Subcommands:");
  // Checked before the loop: if the help's heading changed, the list would be empty and the loop
  // would pass without having compared anything.
  ASSERT_EQ(commands.size(), 11u);  // atr among them
  for (const std::string& command : commands) {
    const std::string name = ManEscaped(command);
    EXPECT_TRUE(text.find("\n.B " + name) != std::string::npos ||
                text.find("\n.BR " + name + " ") != std::string::npos)
        << command;
    // Each option of the command, in its long form where it has one.
    for (const std::string& entry : HelpEntries(Zelvar({command, "--help"}).out, "Options:")) {
      // Takes what follows the last comma: "-v,--verbose" becomes "--verbose", and an entry
      // without a comma is used whole.
      const std::string option = entry.substr(entry.rfind(',') == std::string::npos ? 0 : entry.rfind(',') + 1);
      EXPECT_NE(text.find(ManEscaped(option)), std::string::npos) << command << " " << option;
    }
  }
  for (const char* global : {"--json", "--verbose", "--dump", "--version", "--help"}) {
    EXPECT_NE(text.find(ManEscaped(global)), std::string::npos) << global;
  }
}

// Every case ends with code 3, so what is tested is the reason in the message: a wrong path, a
// type key in the wrong case, swapped arguments, or a file, folder or device that is no serial
// port.
TEST(ZelvarTool, OpenFailuresSayWhatTheToolFound) {
  test::TempDirectory dir;
  {
    std::ofstream("session.script") << "# a script\n00 A4 04 00 00 : 90 00\n";
    std::ofstream("notes.txt") << "not a script\n";
  }
  std::filesystem::create_directory("folder");
  const struct {
    std::vector<std::string> args;
    const char* says;
  } cases[] = {
      {{"reset", "/no/such/tty"}, "did not open: no such path \"/no/such/tty\""},
      {{"reset", "kr4501"},
       "\"kr4501\" was taken as a serial port name: did you mean KR4501? (type keys are "
       "case-sensitive)"},
      {{"reset", "Kr450m2"}, ": did you mean KR450M2? (type"},
      {{"script", "session.script", "/dev/null"},
       "\"session.script\" is a script file, not a reader (the reader comes first"},
      {{"reset", "notes.txt"}, "\"notes.txt\" is a plain file, not a serial device"},
      {{"reset", "folder"}, "\"folder\" is a folder, not a serial device"},
      {{"reset", "/dev/null"}, "\"/dev/null\" is not a serial device"},
      // No hidraw device of the model here.
      {{"reset", "KR4501"}, "no KR450 device is present (see zelvar list)"},
      {{"reset", "TX8301", "--path", "/dev/no-hidraw#vid_1a56&pid_dd04"}, "no such path \"/dev/no-hidraw\""},
  };
  for (const auto& c : cases) {
    const ProcessResult run = Zelvar(c.args);
    EXPECT_EQ(run.exitCode, 3) << c.says;
    EXPECT_NE(run.err.find(c.says), std::string::npos) << run.err;
  }
  // A PC/SC reader: none there, or no PC/SC service to ask, as this machine has it.
  const ProcessResult pcsc = Zelvar({"reset", "PCSC1"});
  EXPECT_EQ(pcsc.exitCode, 3);
  // Either message is right, depending on whether the machine that runs the test has a PC/SC
  // service.
  EXPECT_TRUE(pcsc.err.find("did not open: no PCSC device is present") != std::string::npos ||
              pcsc.err.find("did not open: discovery of the present devices failed") != std::string::npos)
      << pcsc.err;
}

TEST(ZelvarTool, EveryCommandThatTakesATypeHintsAtAKeyInTheWrongCase) {
  test::TempDirectory dir;
  const std::string hint = "did you mean KR4501? (type keys are case-sensitive)";
  const struct {
    std::vector<std::string> args;
    // A name that is no known key is taken as a serial port. For wait and monitor the hint comes
    // with a usage error, code 2; the other commands report a reader that is not there, code 3.
    int exitCode;
  } cases[] = {
      {{"status", "kr4501"}, 3},
      {{"list", "kr4501"}, 3},
      {{"wait", "kr4501", "-t", "0.1"}, 2},
      {{"monitor", "Kr4501", "-t", "0.1"}, 2},
      {{"reset", "kr4501"}, 3},
      {{"reset-reader", "kr4501"}, 3},
      {{"send", "kr4501", "00A40400"}, 3},
      {{"script", "kr4501", "-"}, 3},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args[0]);
    // The input matters only to the script case, whose "-" makes it read standard input.
    const ProcessResult run = Zelvar(c.args, "reset\n");
    EXPECT_EQ(run.exitCode, c.exitCode) << run.out << run.err;
    // Status reports the absence as its result on standard output, while other commands complain
    // on standard error, so the hint may be in either.
    EXPECT_NE((run.out + run.err).find(hint), std::string::npos) << run.out << run.err;
    // The message appears once: a command that prints on standard output leaves standard error
    // empty, and one that prints nothing there writes exactly one line of complaint.
    EXPECT_EQ(std::count(run.err.begin(), run.err.end(), '\n'), run.out.empty() ? 1 : 0) << run.err;
  }
  EXPECT_EQ(Zelvar({"status", "kr4501"}).out, "kr4501: absent (no such path); " + hint + "\n");
  // A name that exists is a port, whatever it looks like: no hint.
  test::WriteBytes("kr4501", Bytes{});
  EXPECT_EQ(Zelvar({"status", "kr4501"}).out,
            "kr4501: cannot tell (this reader type does not report presence)\n");
}

// Four entries with a card file's name but not its form must be refused with the same wording by
// list, status and reset. One good file beside them shows that list goes on and still ends with
// code 0.
TEST(ZelvarTool, CardFilesAreCheckedByListStatusAndReset) {
  test::TempDirectory dir;
  WriteCardFile("Quendaris1", kAtr);
  test::WriteBytes("Quendaris3", Bytes(10, 0));
  test::WriteBytes("Quendaris4", Bytes(10656, 0));  // an answer to reset of length 0
  Bytes tooLong(10656, 0);
  // The size is right, so only the length is at fault: setting the byte at offset 1 makes the
  // answer to reset 101 bytes long, one above the limit of 100.
  tooLong[1] = 101;
  test::WriteBytes("Quendaris5", tooLong);
  std::filesystem::create_directory("Quendaris6");
  const struct {
    const char* type;
    std::string problem;
  } cases[] = {
      {"PALIMOR3", "Quendaris3 is not a card file: 10 bytes, a card file has 10656"},
      {"PALIMOR4", "Quendaris4 is not a card file: its answer to reset has length 0, not 1 to 100"},
      {"PALIMOR5", "Quendaris5 is not a card file: its answer to reset has length 101, not 1 to 100"},
      {"PALIMOR6", "Quendaris6 is a folder, not a card file"},
  };
  const ProcessResult list = Zelvar({"list"});
  EXPECT_EQ(list.exitCode, 0) << list.err;
  EXPECT_NE(list.out.find("software cards in the current directory: 1\n  PALIMOR1"), std::string::npos)
      << list.out;
  const auto listed = JsonLines(Zelvar({"--json", "list"}).out);
  const auto softCards = std::find_if(listed.begin(), listed.end(),
                                      [](const nlohmann::json& line) { return line["kind"] == "soft-card"; });
  ASSERT_NE(softCards, listed.end());
  EXPECT_EQ((*softCards)["names"], (std::vector<std::string>{"PALIMOR1"}));
  ASSERT_EQ((*softCards)["unusable"].size(), 4u);
  for (std::size_t i = 0; i < 4; ++i) {
    // Relies on the unusable files being listed in the order of their numbers, 3 to 6, like the
    // table above.
    const auto& c = cases[i];
    SCOPED_TRACE(c.type);
    EXPECT_NE(list.out.find("  (" + c.problem + ")\n"), std::string::npos) << list.out;
    EXPECT_EQ((*softCards)["unusable"][i]["problem"], c.problem);
    const ProcessResult status = Zelvar({"status", c.type});
    EXPECT_EQ(status.exitCode, 3);
    EXPECT_EQ(status.out, std::string(c.type) + ": unusable (" + c.problem + ")\n");
    const ProcessResult reset = Zelvar({"reset", c.type});
    EXPECT_EQ(reset.exitCode, 3);
    EXPECT_EQ(reset.err, "zelvar: the reader " + std::string(c.type) + " did not open: " + c.problem + "\n");
  }
  EXPECT_EQ(Zelvar({"status", "PALIMOR1"}).out, "PALIMOR1: present\n");
}

TEST(ZelvarTool, StatusOfAMissingSerialPathIsAbsent) {
  const ProcessResult missing = Zelvar({"status", "/dev/ttyNOSUCH0"});
  EXPECT_EQ(missing.exitCode, 3);
  EXPECT_EQ(missing.out, "/dev/ttyNOSUCH0: absent (no such path)\n");
  const auto json = JsonLines(Zelvar({"--json", "status", "/dev/ttyNOSUCH0"}).out);
  ASSERT_EQ(json.size(), 1u);
  EXPECT_EQ(json[0]["status"], "absent");
  // The library's number for absent; the software card that is there gives 100 in the test of the
  // JSON results.
  EXPECT_EQ(json[0]["code"], 200);
  // A path that is there still cannot tell: only an open says more.
  const ProcessResult there = Zelvar({"status", "/dev/null"});
  // Being unable to tell is no failure: the path exists, so the code is 0, where an absent one
  // gives 3.
  EXPECT_EQ(there.exitCode, 0);
  EXPECT_NE(there.out.find("cannot tell"), std::string::npos) << there.out;
}

TEST(ZelvarTool, ListWithoutATypeShowsEveryKindOfReader) {
  test::TempDirectory dir;
  WriteCardFile("Quendaris1", kAtr);
  WriteCardFile("Quendaris12", kAtr);
  // Must not turn up in the paths or names below: only files that pass as cards are listed as
  // such.
  test::WriteBytes("Quendaris3", Bytes(10, 0));  // not a card file: wrong size
  const ProcessResult run = Zelvar({"--json", "list"});
  EXPECT_EQ(run.exitCode, 0) << run.err;
  const auto objects = JsonLines(run.out);
  std::vector<std::string> kinds;
  for (const auto& object : objects) {
    EXPECT_EQ(object["command"], "list");
    EXPECT_TRUE(object["type"].is_string()) << object;  // one field name for every kind
    kinds.push_back(object.contains("kind") ? object["kind"].get_ref<const std::string&>() : "");
    if (object["kind"] == "soft-card") {
      EXPECT_EQ(object["paths"], (std::vector<std::string>{"Quendaris1", "Quendaris12"}));
      // Names and paths go together by position: the number in the file's name becomes the number
      // of the type.
      EXPECT_EQ(object["names"], (std::vector<std::string>{"PALIMOR1", "PALIMOR12"}));
      EXPECT_EQ(object["type"], "PALIMOR");
    }
    if (object["kind"] == "hid") {
      EXPECT_EQ(object["count"], object["paths"].size());
    }
  }
  // The PC/SC readers are there with a count, or with why they cannot be
  // found (no PC/SC service here): never a failure of the listing.
  for (const char* kind : {"hid", "soft-card", "serial", "pcsc"}) {
    EXPECT_NE(std::find(kinds.begin(), kinds.end(), kind), kinds.end()) << kind;
  }
  EXPECT_EQ(std::count(kinds.begin(), kinds.end(), "hid"), 5);  // the five HID models
  const ProcessResult text = Zelvar({"list"});
  // Holds only on a machine without such a reader plugged in.
  EXPECT_NE(text.out.find("KR450: 0 devices\n"), std::string::npos) << text.out;
  EXPECT_NE(text.out.find("  PALIMOR12                Quendaris12\n"), std::string::npos) << text.out;
}

// Runs the tool while `change` happens on another thread `ms` milliseconds
// after the start.
ProcessResult ZelvarWhile(int ms, void (*change)(), std::vector<std::string> args) {
  // The thread shares the process's current directory, so the file names used by the change are
  // those the tool sees. The change is a plain function pointer, which means that a lambda given
  // for it cannot capture anything.
  std::thread changer([ms, change] {
    std::this_thread::sleep_for(std::chrono::milliseconds(ms));
    change();
  });
  ProcessResult result = Zelvar(std::move(args));
  // Must come before the return: destroying a thread that has not been joined ends the program.
  changer.join();
  return result;
}

TEST(ZelvarTool, WaitEndsWhenTheDeviceComesOrAtItsTimeLimit) {
  test::TempDirectory dir;
  // Nothing comes: the limit ends the wait with rc 3, well before a second.
  auto start = std::chrono::steady_clock::now();
  const ProcessResult none = Zelvar({"wait", "PALIMOR7", "--timeout", "0.2"});
  EXPECT_EQ(none.exitCode, 3);
  EXPECT_NE(none.err.find("PALIMOR7 did not appear within 0.2 s"), std::string::npos) << none.err;
  // A generous bound for slow machines; it only tells a wait that ends at its limit from one that
  // goes on without end.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(20));

  // The card file comes while the tool waits.
  start = std::chrono::steady_clock::now();
  // The wait starts with no card file and has to notice the one written 300 ms later. Its limit of
  // 60 s lies above the 30 s allowed below, so a wait that only ends by its time-out fails the
  // test.
  const ProcessResult came = ZelvarWhile(300, [] { WriteCardFile("Quendaris7", "3B 00"); },
                                         {"--json", "wait", "PALIMOR7", "--timeout", "60"});
  EXPECT_EQ(came.exitCode, 0) << came.err;
  const auto objects = JsonLines(came.out);
  ASSERT_EQ(objects.size(), 1u) << came.out;
  EXPECT_EQ(objects[0]["status"], "present");
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(30));

  // --gone, with the card there: the limit passes.
  const ProcessResult stays = Zelvar({"wait", "--gone", "PALIMOR7", "-t", "0.1"});
  EXPECT_EQ(stays.exitCode, 3);
  EXPECT_NE(stays.err.find("PALIMOR7 is still present within 0.1 s"), std::string::npos) << stays.err;

  // monitor: the first look and each change, until its limit.
  const ProcessResult watched = ZelvarWhile(700, [] { std::filesystem::remove("Quendaris7"); },
                                            {"--json", "monitor", "PALIMOR7", "--timeout", "1.5"});
  EXPECT_EQ(watched.exitCode, 0) << watched.err;
  const auto changes = JsonLines(watched.out);
  ASSERT_EQ(changes.size(), 2u) << watched.out;
  EXPECT_EQ(changes[0]["status"], "present");
  EXPECT_EQ(changes[1]["status"], "absent");

  // A serial port counts as present while its device path is there.
  const ProcessResult port = Zelvar({"wait", "/dev/null", "--gone", "-t", "0.1"});
  EXPECT_EQ(port.exitCode, 3) << port.err;
  EXPECT_NE(port.err.find("is still present"), std::string::npos) << port.err;
}

// Expects one result line and one summary line: the first command fails on the way, the second is
// never sent. The same script then comes through a pipe, where the tool cannot know how many
// commands will follow.
TEST(ZelvarTool, ScriptStopsAtTheFailedExchangeAndSummarises) {
  test::TempDirectory dir;
  WriteCardFile("Quendaris1", kAtr);
  // The software card carries no commands: the first exchange fails (0xFFFF)
  // and the script goes no further, whatever it expects.
  const std::string script = "# two commands\n00 A4 04 00 00 : 6Cxx\n\n00 B0 00 00 10\n";
  {
    std::ofstream("two.script") << script;
  }
  // -k makes a script go on after an unexpected status word, but not after an exchange that
  // failed.
  const ProcessResult run = Zelvar({"--json", "script", "PALIMOR1", "-k", "two.script"});
  EXPECT_EQ(run.exitCode, 4);
  const auto lines = JsonLines(run.out);
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0]["line"], 2);
  EXPECT_EQ(lines[0]["type"], "PALIMOR1");
  // The expectation is written back in its normal form: "6Cxx" in the script becomes "6C xx".
  EXPECT_EQ(lines[0]["expected"], "6C xx");
  EXPECT_EQ(lines[0]["result"], 0xFFFF);
  EXPECT_EQ(lines[0]["as_expected"], false);
  EXPECT_EQ(lines[1]["summary"], true);
  EXPECT_EQ(lines[1]["type"], "PALIMOR1");
  EXPECT_EQ(lines[1]["commands"], 2);
  // The failed command counts as sent, so of two commands one is sent and one is not; it does not
  // count as matched.
  EXPECT_EQ(lines[1]["sent"], 1);
  EXPECT_EQ(lines[1]["matched"], 0);
  EXPECT_EQ(lines[1]["not_sent"], 1);
  EXPECT_EQ(lines[1]["failed"], true);
  EXPECT_EQ(lines[1]["stopped_at_line"], 2);

  // From standard input the lines are sent as they come: no count ahead.
  const ProcessResult piped = Zelvar({"--json", "script", "PALIMOR1", "--path", "1"}, script);
  EXPECT_EQ(piped.exitCode, 4);
  const auto streamed = JsonLines(piped.out);
  ASSERT_EQ(streamed.size(), 2u);
  EXPECT_EQ(streamed[0]["path"], "1");
  EXPECT_FALSE(streamed[1].contains("commands"));
  EXPECT_FALSE(streamed[1].contains("not_sent"));
  EXPECT_EQ(streamed[1]["sent"], 1);

  // A script's reset line resets the card, with its answer to reset.
  const ProcessResult reset = Zelvar({"--json", "script", "PALIMOR1"}, "\xEF\xBB\xBFreset\n");
  EXPECT_EQ(reset.exitCode, 0) << reset.err;
  const auto answered = JsonLines(reset.out);
  ASSERT_EQ(answered.size(), 2u);
  EXPECT_EQ(answered[0]["reset"], true);
  EXPECT_EQ(answered[0]["atr"], kAtr);
  EXPECT_EQ(answered[0]["as_expected"], true);
  EXPECT_FALSE(answered[0].contains("apdu"));
  EXPECT_EQ(answered[1]["matched"], 1);
}

// Streams are run line by line, files are checked as a whole first. So a bad second line leaves
// the first one done when it comes from a stream, and leaves nothing done when it comes from a
// file.
TEST(ZelvarTool, ScriptFromAStreamIsReadALineAtATimeWithinABound) {
  test::TempDirectory dir;
  WriteCardFile("Quendaris1", kAtr);
  // A line that never ends (a device, a binary file): refused at its bound
  // instead of growing until memory runs out.
  const ProcessResult zero = Zelvar({"script", "PALIMOR1", "/dev/zero"});
  EXPECT_EQ(zero.exitCode, 2) << zero.err;
  EXPECT_NE(zero.err.find("/dev/zero: line 1 is longer than 4096 characters"), std::string::npos)
      << zero.err;
  // The reset on line 1 is done before line 2, which is far too long, is read.
  const std::string input = "reset\n" + std::string(100000, '0') + "\n00 A4 04 00 00\n";
  const ProcessResult tooLong = Zelvar({"script", "PALIMOR1"}, input);
  EXPECT_EQ(tooLong.exitCode, 2);
  EXPECT_NE(tooLong.out.find("line 1: atr " + kAtr + " 90 00  ok"), std::string::npos) << tooLong.out;
  EXPECT_NE(tooLong.err.find("standard input: line 2 is longer than 4096 characters; stopped, 1 "
                             "command(s) sent before it"),
            std::string::npos)
      << tooLong.err;
  EXPECT_EQ(tooLong.out.find("line 3"), std::string::npos) << tooLong.out;
  // A script file is checked whole before the reader opens: its bad line
  // sends nothing.
  {
    std::ofstream("bad.script") << "reset\n00 A4 04\n";
  }
  const ProcessResult bad = Zelvar({"script", "PALIMOR1", "bad.script"});
  EXPECT_EQ(bad.exitCode, 2);
  EXPECT_EQ(bad.out, "");
  EXPECT_NE(bad.err.find("bad.script: line 2: APDU of 3 bytes"), std::string::npos) << bad.err;
}

// Runs the tool with a terminal (a new pty) on standard input; `input` is
// typed at it and then Ctrl-D. Standard output and error come back together.
ProcessResult ZelvarOnATerminal(const std::vector<std::string>& args, const std::string& input) {
  ProcessResult result;
  // O_NOCTTY keeps the new terminal from becoming the controlling terminal of the test program
  // itself.
  const int master = ::posix_openpt(O_RDWR | O_NOCTTY);
  if (master < 0 || ::grantpt(master) != 0 || ::unlockpt(master) != 0) return result;
  // ptsname returns a buffer that its next call may overwrite, so the name is copied. The other
  // side can be opened only after grantpt and unlockpt have succeeded.
  const std::string slave = ::ptsname(master);
  int out[2];
  if (::pipe2(out, O_CLOEXEC) != 0) return result;
  const pid_t pid = SpawnZelvar(
      args,
      [&] {
        ::setsid();  // the pty becomes the child's controlling terminal
        // Opened without O_NOCTTY by a process that has just started its own session, which is
        // what makes the terminal its controlling one on Linux.
        return ::open(slave.c_str(), O_RDWR);
      },
      out[1]);
  ::close(out[1]);
  // Types each line once the prompt for it is there, then Ctrl-D.
  std::string seen;
  std::size_t prompts = 0;
  std::istringstream lines(input);
  std::string line;
  bool ended = false;
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  // Each round waits for output or echo, collects it and types at most one line. The loop ends
  // when the tool closes its output, when a call fails or after 20 seconds.
  while (std::chrono::steady_clock::now() < until) {
    pollfd fds[2] = {{out[0], POLLIN, 0}, {master, POLLIN, 0}};
    if (::poll(fds, 2, 100) < 0) break;
    char buffer[4096];
    // The echo is thrown away, but it has to be read, or it would pile up in the terminal's
    // buffer.
    if (fds[1].revents & POLLIN) (void)!::read(master, buffer, sizeof buffer);  // the echo
    if (fds[0].revents != 0) {
      const ssize_t n = ::read(out[0], buffer, sizeof buffer);
      if (n <= 0) break;
      seen.append(buffer, static_cast<std::size_t>(n));
    }
    std::size_t count = 0;
    // Counts the prompts in everything seen so far instead of in the last piece, since one prompt
    // may arrive split over two reads.
    for (std::size_t at = seen.find("apdu> "); at != std::string::npos; at = seen.find("apdu> ", at + 1)) {
      ++count;
    }
    // More prompts than at the last typing means that the tool waits for input again. Typing ahead
    // of the prompt would not show that each line gets one.
    if (count > prompts && !ended) {
      prompts = count;
      if (std::getline(lines, line)) {
        // getline has removed the line end, and the terminal hands a line to the tool only once it
        // is ended.
        line += "\n";
      } else {
        // The Ctrl-D character. On an empty line the terminal turns it into an end of file, which
        // is how a user ends the session.
        line = "\x04";
        ended = true;
      }
      (void)!::write(master, line.data(), line.size());
    }
  }
  ::close(out[0]);
  int status = 0;
  ::kill(pid, SIGKILL);  // a no-op once it has ended
  ::waitpid(pid, &status, 0);
  ::close(master);
  result.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  result.out = seen;
  return result;
}

TEST(ZelvarTool, ScriptOnATerminalPromptsForEachLineAndSkipsABadOne) {
  test::TempDirectory dir;
  WriteCardFile("Quendaris1", kAtr);
  const ProcessResult run = ZelvarOnATerminal({"script", "PALIMOR1"}, "reset\n00 A4 0\nreset\n");
  EXPECT_EQ(run.exitCode, 0) << run.out;
  EXPECT_NE(run.out.find("end with Ctrl-D"), std::string::npos) << run.out;
  EXPECT_NE(run.out.find("line 2: odd number of hex digits in \"0\" (not sent; type it again)"),
            std::string::npos)
      << run.out;
  EXPECT_NE(run.out.find("line 3: atr " + kAtr + " 90 00  ok"), std::string::npos) << run.out;
  EXPECT_NE(run.out.find("script: 2 commands sent, 2 as expected"), std::string::npos) << run.out;
}

// The card and the record are given by relative names, so the script has to leave the current
// directory alone. It learns the build folder from the environment variable instead.
TEST(ZelvarTool, RunShRunsTheToolInTheCallersDirectory) {
  test::TempDirectory dir;
  WriteCardFile("Quendaris1", kAtr);
  const ProcessResult run =
      RunProcess({"/usr/bin/env", std::string("ZELVAR_RUN_BUILD=") + ZELVAR_BUILD_DIR, "/bin/sh",
                  std::string(ZELVAR_SOURCE_DIR) + "/scripts/run.sh", "reset", "PALIMOR1", "--record",
                  "my.table"});
  EXPECT_EQ(run.exitCode, 0) << run.out << run.err;
  EXPECT_NE(run.out.find("atr    " + kAtr), std::string::npos) << run.out;
  EXPECT_NE(ReadFile("my.table").find("atr: " + kAtr), std::string::npos);
}

// ---- Sessions with the virtual reader on a pty, through the serial path ------

class ZelvarVirtualReader : public ::testing::Test {
 protected:
  // Starts the virtual reader (-v: it logs every block) with extra arguments.
  void StartReader(std::vector<std::string> args = {}) {
    // The fixed arguments go in front of the caller's. The 60 seconds are there so that a reader
    // does not outlive a test that went wrong.
    args.insert(args.begin(), {"-v", "--seconds", "60"});
    // A failure here leaves only this function, so the calling test goes on with a reader that did
    // not start.
    ASSERT_TRUE(reader_.Start(ZELVAR_VIRTUAL_READER_PATH, args)) << reader_.Log();
  }
  const std::string& Pty() const { return reader_.PtyPath(); }
  // The CommandBlocks the reader received, one hex string each.
  std::vector<std::string> Received() const {
    // Reads the log from the beginning on every call, so the blocks add up over all runs of the
    // tool in one test; tests compare growing totals such as 3 and then 4.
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

  // Declared before the reader, so it is made first and destroyed last: the folder is still there
  // while the reader is being taken down.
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
  // Three commands in the script, but four blocks at the reader: the additional one is the GET
  // RESPONSE sent after the first command.
  ASSERT_EQ(received.size(), 4u) << reader_.Log();
  // The last five bytes are the GET RESPONSE command 00 C0 00 00 12. Its length 12 is hexadecimal
  // for 18, the size of the FCI above: 6F 10 and the 16 bytes they announce.
  EXPECT_EQ(received[1], "02 00 05 00 C0 00 00 12");
}

TEST_F(ZelvarVirtualReader, UnexpectedStatusWordStopsTheScriptUnlessToldToGoOn) {
  StartReader();
  {
    // Neither of the first two commands gets what it expects: the first is answered 6D 00 where 90
    // 00 is the default, the second 90 00 where 6C xx is asked for. Only the third matches.
    std::ofstream("three.script") << "00 CA 00 00 00\n00 B0 00 00 10 : 6Cxx\n00 B0 00 00 10\n";
  }
  const std::string script = "three.script";
  const ProcessResult stopped = Zelvar({"--json", "script", Pty(), script});
  EXPECT_EQ(stopped.exitCode, 1) << stopped.err;
  const auto lines = JsonLines(stopped.out);
  ASSERT_EQ(lines.size(), 2u) << stopped.out;
  EXPECT_EQ(lines[0]["sw"], "6D 00");
  EXPECT_EQ(lines[0]["outcome"], "card");
  EXPECT_EQ(lines[0]["as_expected"], false);
  EXPECT_EQ(lines[1]["stopped_at_line"], 1);
  EXPECT_EQ(lines[1]["not_sent"], 2);
  // The reader's own log confirms that the two later commands were held back and not just left out
  // of the report.
  EXPECT_EQ(Received().size(), 1u) << reader_.Log();

  const ProcessResult goingOn = Zelvar({"--json", "script", "--keep-going", Pty(), script});
  EXPECT_EQ(goingOn.exitCode, 1);
  const auto all = JsonLines(goingOn.out);
  ASSERT_EQ(all.size(), 4u) << goingOn.out;
  EXPECT_EQ(all[1]["as_expected"], false);  // 90 00 is no 6C xx
  EXPECT_EQ(all[2]["data"], "00 01 02 03 04 05 06 07 08 09 0A 0B 0C 0D 0E 0F");
  EXPECT_EQ(all[2]["type"], Pty());
  // Going on changes how much is sent, not the verdict: two unexpected answers still give exit
  // code 1.
  EXPECT_EQ(all[3]["unexpected"], 2);
  EXPECT_EQ(all[3]["matched"], 1);
  EXPECT_FALSE(all[3].contains("as_expected"));
}

TEST_F(ZelvarVirtualReader, ScriptLinesEndAtCrAndABadLengthByteSendsNothing) {
  StartReader();
  // Three line ends, three commands (not one APDU of 15 bytes).
  const ProcessResult cr = Zelvar({"script", Pty()}, "00B0000010\r00B0000010\r\n00B0000010\n");
  EXPECT_EQ(cr.exitCode, 0) << cr.out << cr.err;
  EXPECT_NE(cr.out.find("script: 3 commands sent, 3 as expected"), std::string::npos) << cr.out;
  // The running total of the test. It must still be 3 after the refused send and script below and
  // become 4 with the raw one.
  EXPECT_EQ(Received().size(), 3u) << reader_.Log();

  // Lc 07 with three data bytes: refused before the reader opens, from the
  // command line and from a script file, and sent as written with --raw.
  const std::string shortData = "00 A4 04 00 07 A0 00 00";
  const ProcessResult refused = Zelvar({"send", Pty(), shortData});
  EXPECT_EQ(refused.exitCode, 2);
  EXPECT_EQ(refused.err, "zelvar: APDU 1: its length byte 07 announces 7 data bytes, but 3 bytes "
                         "follow it (--raw sends an APDU as written)\n");
  {
    std::ofstream("short.script") << "00B0000010\n" << shortData << "\n";
  }
  const ProcessResult script = Zelvar({"script", Pty(), "short.script"});
  EXPECT_EQ(script.exitCode, 2);
  EXPECT_NE(script.err.find("short.script: line 2: its length byte 07"), std::string::npos) << script.err;
  EXPECT_EQ(Received().size(), 3u) << reader_.Log();
  const ProcessResult raw = Zelvar({"send", "--raw", Pty(), shortData});
  // With --raw the length check is off, so whatever else happens, the command is no longer an
  // input error.
  EXPECT_NE(raw.exitCode, 2) << raw.err;
  ASSERT_EQ(Received().size(), 4u) << reader_.Log();
  EXPECT_NE(Received()[3].find("00 A4 04 00 07 A0 00 00"), std::string::npos) << Received()[3];
}

// A user at a terminal can see an unexpected answer and decide, so the session goes on without -k,
// where a script from a file stops. The exit code still reports the one unexpected answer.
TEST_F(ZelvarVirtualReader, TerminalSessionGoesOnAfterACardErrorAndCountsIt) {
  StartReader();
  const ProcessResult run =
      ZelvarOnATerminal({"script", Pty()}, "00 CA 00 00 00\n00 B0 00 00 10\n");
  EXPECT_EQ(run.exitCode, 1) << run.out;
  EXPECT_NE(run.out.find("line 1: < 6D 00  UNEXPECTED"), std::string::npos) << run.out;
  EXPECT_NE(run.out.find("line 2: < 00 01 02"), std::string::npos) << run.out;
  EXPECT_NE(run.out.find("script: 2 commands sent, 1 as expected, 1 unexpected\n"), std::string::npos)
      << run.out;
  EXPECT_EQ(Received().size(), 2u) << reader_.Log();
}

TEST_F(ZelvarVirtualReader, SendTracesEachExchangeAndBadInputSendsNothing) {
  StartReader({"--atr", "3B 02 14 50"});
  const ProcessResult bad = Zelvar({"send", Pty(), "00 B0 00 00 10", "00 B0 00 00 1"});
  EXPECT_EQ(bad.exitCode, 2);
  // The first APDU is good, and the reader still received nothing: all of them are checked before
  // the first is sent.
  EXPECT_TRUE(Received().empty()) << reader_.Log();

  const ProcessResult run = Zelvar({"-v", "send", Pty(), "00 b0 00 00 10", "00CA000000"});
  EXPECT_EQ(run.exitCode, 1) << run.err;
  // The command was typed in lower case and the trace shows it in upper case. The open bracket
  // begins the time taken, which differs from run to run and so is not compared.
  EXPECT_NE(run.err.find("> 00 B0 00 00 10\n< 00 01 02 03 04 05 06 07 08 09 0A 0B 0C 0D 0E 0F 90 00  ("),
            std::string::npos)
      << run.err;
  EXPECT_NE(run.err.find(" ms)\n> 00 CA 00 00 00\n< 6D 00  ("), std::string::npos) << run.err;
  EXPECT_NE(run.out.find("sw     6D 00  the card says: instruction code not supported"),
            std::string::npos)
      << run.out;

  // With --path the type only says what kind of reader it is and the path says where, so COM9
  // opens the pty.
  const auto reset = JsonLines(Zelvar({"--json", "reset", "--path", Pty(), "COM9"}).out);
  ASSERT_EQ(reset.size(), 1u);
  EXPECT_EQ(reset[0]["atr"], "3B 02 14 50");
}

TEST_F(ZelvarVirtualReader, SilentReaderIsAnExchangeFailureNotACardAnswer) {
  StartReader({"--silent"});
  const ProcessResult run = Zelvar({"send", Pty(), "00 B0 00 00 10"});
  // A missing answer gives 4, a failure on the way; code 1 is kept for a status word that a card
  // really sent.
  EXPECT_EQ(run.exitCode, 4);
  EXPECT_NE(run.out.find("failed 0xFFFF"), std::string::npos) << run.out;
  EXPECT_NE(run.out.find("not a status word of the card"), std::string::npos) << run.out;

  // The trace names the result as the result line does.
  const ProcessResult traced = Zelvar({"-v", "send", Pty(), "00 B0 00 00 10"});
  EXPECT_NE(traced.err.find("> 00 B0 00 00 10\n< (no answer: the library returned 0xFFFF)  ("),
            std::string::npos)
      << traced.err;
}

TEST_F(ZelvarVirtualReader, ColonHexIsReadAsOtherToolsPrintIt) {
  StartReader();
  const auto run = JsonLines(Zelvar({"--json", "send", Pty(), "00:b0:00:00:10"}).out);
  ASSERT_EQ(run.size(), 1u);
  EXPECT_EQ(run[0]["apdu"], "00 B0 00 00 10");
  EXPECT_EQ(run[0]["sw"], "90 00");
  {
    // In the second line the blank before the last colon is what starts the expectation; joined
    // directly, 6D would be read as one more byte of the command.
    std::ofstream("colon.script") << "00:B0:00:00:10 : 90 00\n00:CA:00:00:00 :6D00\n";
  }
  const ProcessResult script = Zelvar({"script", Pty(), "colon.script"});
  EXPECT_EQ(script.exitCode, 0) << script.out << script.err;
  EXPECT_NE(script.out.find("2 of 2 commands sent, 2 as expected"), std::string::npos) << script.out;
}

TEST_F(ZelvarVirtualReader, ScriptGivenAsTheReaderIsNamedAtOnce) {
  StartReader();
  // The arguments swapped: the pty would be read as the script for ever.
  const auto start = std::chrono::steady_clock::now();
  const ProcessResult run = Zelvar({"script", Example("session.script"), Pty()});
  EXPECT_EQ(run.exitCode, 3);
  EXPECT_NE(run.err.find("is a script file, not a reader (the reader comes first: zelvar script "
                         "READER "),
            std::string::npos)
      << run.err;
  // A tool that opened the pty as a script would wait for a line that never comes, so ending in
  // time is part of what is tested.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(20));
  EXPECT_TRUE(Received().empty()) << reader_.Log();
}

TEST_F(ZelvarVirtualReader, BusyAndForbiddenPortsAreToldApart) {
  StartReader();
  {
    // Another program holds the port as the library holds what it opens.
    const int fd = ::open(Pty().c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
    ASSERT_GE(fd, 0);
    // flock locks belong to one opening of a file, so the tool's own open of the same pty meets
    // this lock as a stranger's would. Closing the descriptor gives the lock up.
    ASSERT_EQ(::flock(fd, LOCK_EX | LOCK_NB), 0);
    const ProcessResult busy = Zelvar({"reset", Pty()});
    ::close(fd);
    EXPECT_EQ(busy.exitCode, 3);
    EXPECT_NE(busy.err.find("\"" + Pty() + "\" is busy: another program holds it open"),
              std::string::npos)
        << busy.err;
  }
  // A user without access to the pty (it belongs to root, mode 620).
  if (::geteuid() != 0 || ::access("/usr/bin/setpriv", X_OK) != 0) {
    // By now the busy half has run; only the half about permissions is skipped.
    GTEST_SKIP() << "permission denied needs root (to become nobody) and setpriv";
  }
  const std::vector<std::string> asNobody = {"/usr/bin/setpriv", "--reuid=65534", "--regid=65534",
                                             "--clear-groups", ZELVAR_TOOL_PATH};
  std::vector<std::string> version = asNobody;
  version.push_back("--version");
  // Tries the tool as that user first. If it cannot even be run, the failure would come from
  // setpriv and say nothing about how the tool reports a forbidden port.
  if (RunProcess(version).exitCode != 0) {
    GTEST_SKIP() << "the user nobody cannot run " << ZELVAR_TOOL_PATH << " (a private build folder)";
  }
  std::vector<std::string> reset = asNobody;
  reset.insert(reset.end(), {"reset", Pty()});
  const ProcessResult denied = RunProcess(reset);
  EXPECT_EQ(denied.exitCode, 3) << denied.err;
  EXPECT_NE(denied.err.find("permission denied on \"" + Pty() + "\""), std::string::npos)
      << denied.err;
}

TEST_F(ZelvarVirtualReader, OneRecordedScriptReplaysTheWholeSessionWithItsAnswerToReset) {
  {
    // Gives the answer to reset and one command. 00 B0 00 00 10 is not in this table, so its
    // answer comes from the virtual reader itself and has to be in the recording as well for the
    // replay to give it.
    std::ofstream("original.table") << "atr: 3B 02 14 50\n80 CA 9F 7F 00 : 9F 7F 02 11 22 90 00\n";
    std::ofstream("session.script") << "reset\n80 CA 9F 7F 00\n00 B0 00 00 10\n";
  }
  StartReader({"--table", "original.table"});
  const ProcessResult original =
      Zelvar({"--json", "script", Pty(), "session.script", "--record", "session.table"});
  EXPECT_EQ(original.exitCode, 0) << original.err;
  // The first reader is gone before the replay starts, so the answers below can only come from the
  // second one.
  reader_.Stop();

  test::VirtualReaderProcess replay;
  ASSERT_TRUE(replay.Start(ZELVAR_VIRTUAL_READER_PATH, {"--table", "session.table", "--seconds", "60"}))
      << replay.Log();
  const ProcessResult replayed = Zelvar({"--json", "script", replay.PtyPath(), "session.script"});
  EXPECT_EQ(replayed.exitCode, 0) << replayed.err;
  const auto before = JsonLines(original.out);
  const auto after = JsonLines(replayed.out);
  ASSERT_EQ(before.size(), 4u);
  ASSERT_EQ(after.size(), 4u);
  EXPECT_EQ(before[0]["atr"], "3B 02 14 50");
  EXPECT_EQ(after[0]["atr"], before[0]["atr"]);
  // Entry 0 is the reset, compared by its answer above, and entry 3 is the summary; 1 and 2 are
  // the two commands.
  for (std::size_t i = 1; i < 3; ++i) {
    EXPECT_EQ(after[i]["data"], before[i]["data"]) << i;
    EXPECT_EQ(after[i]["sw"], before[i]["sw"]) << i;
  }
  EXPECT_EQ(replay.Log().find("warning"), std::string::npos) << replay.Log();
}

TEST_F(ZelvarVirtualReader, RecordedSessionReplaysWithoutTheOriginalCard) {
  // The "original" card: answers of a table, not the built-in ones.
  {
    // The stream lives in a block of its own so that the file is written out and closed before the
    // reader loads it.
    std::ofstream table("original.table");
    table << "atr: 3B 88 01 02 03 04 05 06 07 08\n"
             "80 CA 9F 7F 00 : 9F 7F 02 11 22 90 00\n"
             "00 A4 04 00 02 3F 00 : 6A 82\n";
  }
  StartReader({"--table", "original.table"});
  const std::vector<std::string> session = {"80 CA 9F 7F 00", "00 A4 04 00 02 3F 00"};
  const ProcessResult first = Zelvar({"reset", Pty(), "--record", "session.table"});
  ASSERT_EQ(first.exitCode, 0) << first.err;
  // The order matters: the replay below reuses this list by position, with the reader at index 3
  // and --record and its file name at 4 and 5.
  std::vector<std::string> send = {"--json", "send", "-k", Pty(), "--record", "more.table"};
  send.insert(send.end(), session.begin(), session.end());
  const ProcessResult original = Zelvar(send);
  // The second command is answered 6A 82, so the code is 1; -k is what lets the session end
  // normally with both results recorded.
  EXPECT_EQ(original.exitCode, 1) << original.err;
  reader_.Stop();

  // Replay: a fresh virtual reader that knows only the recorded tables.
  test::VirtualReaderProcess replay;
  ASSERT_TRUE(replay.Start(ZELVAR_VIRTUAL_READER_PATH,
                           {"--table", "session.table", "--table", "more.table", "--seconds", "60"}))
      << replay.Log();
  // First the new reader's path, then the erasing: entries 4 and 5 go, and the two APDUs move up
  // behind the path.
  send[3] = replay.PtyPath();
  send.erase(send.begin() + 4, send.begin() + 6);  // no --record this time
  const ProcessResult replayed = Zelvar(send);
  EXPECT_EQ(replayed.exitCode, 1) << replayed.err;
  const auto before = JsonLines(original.out);
  const auto after = JsonLines(replayed.out);
  // One line for each APDU and no summary, which only a script prints.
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

// Every --json line of every command, results and errors, is one that the
// schema in the repository describes.
TEST_F(ZelvarVirtualReader, JsonLinesOfEveryCommandMatchTheSchema) {
  StartReader();
  WriteCardFile("Quendaris1", kAtr);
  test::WriteBytes("Quendaris3", Bytes(10, 0));
  {
    std::ofstream("good.script") << "reset\n00 A4 04 00 07 A0 00 00 02 47 10 01\n00 CA 00 00 00 : 6D 00\n"
                                    "00 B0 00 00 10 : 6Cxx\n";
    std::ofstream("bad.script") << "reset\n00 A4 04\n";
  }
  const std::string pty = Pty();
  // One run for each shape of output: results, absent or unusable readers, usage errors and failed
  // exchanges. A new command or a new field needs a run here to be held against the schema.
  const std::vector<std::vector<std::string>> runs = {
      {"version"},
      {"types"},
      {"list"},
      {"list", "KR4501"},
      {"list", "COM1"},
      {"list", "kr450"},
      {"status", "PALIMOR1"},
      {"status", "PALIMOR3"},
      {"status", "PALIMOR7"},
      {"status", "kr4501"},
      {"status", pty},
      {"wait", "PALIMOR1", "-t", "1"},
      {"wait", "PALIMOR7", "-t", "0.1"},
      {"wait", "--gone", "PALIMOR7", "-t", "1"},
      {"wait", "QHV1", "-t", "1"},
      {"monitor", "PALIMOR1", "-t", "0.1"},
      {"monitor", "kr4501"},
      {"reset", "PALIMOR1", "--path", "1"},
      {"reset", "PALIMOR7"},
      {"reset", "PALIMOR3"},
      {"reset", pty},
      {"reset", pty, "--explain"},
      {"reset", "NOSUCHPORT"},
      {"reset"},
      {"reset", "PALIMOR1", "--record", "."},
      {"reset-reader", pty},
      {"reset-reader", "NOSUCHPORT"},
      {"send", pty, "00 A4 04 00 07 A0 00 00 02 47 10 01", "00CA000000", "00B0000010"},
      {"send", "-k", pty, "00CA000000", "00B0000010"},
      {"send", "PALIMOR1", "00A40400"},
      {"send", pty, "00 A4 0"},
      {"send", pty, "00 A4 04 00 07 A0"},
      {"script", pty, "good.script"},
      {"script", "-k", pty, "good.script"},
      {"script", pty, "bad.script"},
      {"script", pty, "no-such.script"},
      {"script", pty, "-"},
      {"script", "PALIMOR1"},
      {"atr", "3B8F8001804F0CA000000306030001000000006A"},
      {"atr", "3B8F80"},
      {"atr", "3BZZ"},
      {"atr"},
      {"des", "encrypt", "0123456789ABCDEF", "4E6F772069732074"},
      {"des", "encrypt", "01", "4E6F772069732074"},
      {"frobnicate"},
      {"--frob"},
      {},
      {"wait", "PALIMOR1", "-t", "nan"},
  };
  std::string lines;
  for (const auto& args : runs) {
    std::vector<std::string> withJson = args;
    withJson.insert(withJson.begin(), "--json");
    // Standard input for the scripts that read it: a good line, then a bad one.
    const ProcessResult run = Zelvar(withJson, "reset\n00B0000010\n00 B0 0\n");
    std::string command;
    for (const std::string& arg : args) command += arg + " ";
    EXPECT_FALSE(run.out.empty()) << command;
    // The outputs are joined into one file below, so each must end with a line end, or two objects
    // would meet on one line.
    EXPECT_FALSE(run.out.back() != '\n') << command;
    // Each error line on standard output has its line on standard error too.
    for (const auto& object : JsonLines(run.out)) {
      // Only error objects have an exit field; result lines are not repeated on standard error.
      if (object.contains("exit")) {
        EXPECT_NE(run.err.find(object["error"].get<std::string>()), std::string::npos)
            << command << run.err;
      }
    }
    lines += run.out;
  }
  test::WriteBytes("lines.jsonl", Bytes(lines.begin(), lines.end()));
  // What the schema must refuse: the faults it is there to catch.
  const std::string wrong =
      R"({"command":"reset","error":"x","exit":3})" "\n"                          // no type
      R"({"command":"list","count":1,"kind":"serial","paths":["/dev/ttyS0"],"types":["/dev/ttyS0"]})" "\n"
      R"({"command":"status","type":"X","status":"gone","code":200})" "\n"
      R"({"command":"send","type":"X","apdu":"00 A4","result":36864,"outcome":"success","meaning":"m","sw":"90 00","ms":1})" "\n"
      R"({"command":"send","type":"X","apdu":"00 A4 04 00","result":65535,"outcome":"failed","meaning":"m","sw":"FF FF","ms":1})" "\n"
      R"({"command":"script","type":"X","summary":true,"sent":1,"matched":1,"unexpected":0})" "\n"
      R"({"command":"frobnicate","error":"x","exit":2})" "\n"
      R"({"command":null,"error":"two\nlines","exit":2})" "\n";
  // In the raw string, the \n inside an error text reaches the file as a JSON escape. The object
  // stays on one line, and it is the decoded text that has the line break the schema must refuse.
  test::WriteBytes("wrong.jsonl", Bytes(wrong.begin(), wrong.end()));
  const ProcessResult check =
      RunProcess({"/usr/bin/env", "python3", std::string(ZELVAR_SOURCE_DIR) + "/tests/check_json_lines.py",
                  std::string(ZELVAR_SOURCE_DIR) + "/tools/zelvar/zelvar-json.schema.json", "lines.jsonl",
                  "wrong.jsonl"});
  EXPECT_EQ(check.exitCode, 0) << check.out << check.err;
  EXPECT_NE(check.out.find(", 0 wrong"), std::string::npos) << check.out << check.err;
}

// ---- The text helpers ---------------------------------------------------------

TEST(ZelvarToolText, HexReadsGroupsOfPairsAndWritesUpperCaseBytes) {
  Bytes bytes;
  std::string error;
  // Blanks and tabs may stand at both ends and between groups, and either case of digit is taken.
  ASSERT_TRUE(cli::ParseHex(" 00a4 04\t00 ", bytes, error));
  EXPECT_EQ(bytes, (Bytes{0x00, 0xA4, 0x04, 0x00}));
  EXPECT_EQ(cli::FormatHex(Bytes{0x6f, 0x0a, 0xff}), "6F 0A FF");
  EXPECT_EQ(cli::FormatStatusWord(0x6A82), "6A 82");
  // Empty text is valid and clears the bytes left by the call before; refusing an empty APDU is
  // left to the callers.
  ASSERT_TRUE(cli::ParseHex("", bytes, error));
  EXPECT_TRUE(bytes.empty());
  // A lost digit in one group is caught even when the total count is even.
  EXPECT_FALSE(cli::ParseHex("00 A 40 0", bytes, error));
  EXPECT_EQ(error, "odd number of hex digits in \"A\"");
  // A control character would garble the message, so it is shown by its value. The position counts
  // from 1.
  EXPECT_FALSE(cli::ParseHex("00\x01", bytes, error));
  EXPECT_EQ(error, "byte 0x01 at position 3 is no hex digit");
  // Colon-joined pairs, as other smart-card tools print bytes.
  ASSERT_TRUE(cli::ParseHex("00:B0:00:00:10 6f:0a", bytes, error)) << error;
  EXPECT_EQ(bytes, (Bytes{0x00, 0xB0, 0x00, 0x00, 0x10, 0x6F, 0x0A}));
  // A colon must join exactly two pairs: refused are a half pair, a doubled, trailing or leading
  // colon and a group of three digits. The semicolon is no separator at all.
  for (const char* bad : {"00:B", "00::B0", "00:B0:", ":00:B0", "000:B0", "00;B0"}) {
    EXPECT_FALSE(cli::ParseHex(bad, bytes, error)) << bad;
  }
  EXPECT_FALSE(cli::ParseHex("00B0:10", bytes, error));
  EXPECT_EQ(error, "':' at position 5 is no hex digit (colons join pairs of hex digits: 00:A4:04:00)");
}

TEST(ZelvarToolText, DumpShowsHexAndAsciiSixteenBytesALine) {
  Bytes bytes;
  // The bytes 40 to 51 are the characters @ to Q, so the ASCII column can be checked by eye. The
  // two set below have no printable character and must show as dots; 18 bytes leave a second row
  // of two.
  for (int i = 0; i < 18; ++i) bytes.push_back(static_cast<std::uint8_t>(0x40 + i));
  bytes[1] = 0x00;
  bytes[2] = 0x7F;
  EXPECT_EQ(cli::FormatDump(bytes, "> "),
            "> 0000  40 00 7F 43 44 45 46 47 48 49 4A 4B 4C 4D 4E 4F  @..CDEFGHIJKLMNO\n"
            "> 0010  50 51                                            PQ\n");
  EXPECT_EQ(cli::FormatDump({}, ""), "");
  EXPECT_EQ(cli::FormatResult(0xFFFF), "0xFFFF");
  EXPECT_EQ(cli::FormatResult(0x6201), "0x6201");
  // A negative number is no 16-bit result and is written in decimal.
  EXPECT_EQ(cli::FormatResult(-1), "-1");
}

TEST(ZelvarToolText, StatusPatternsMatchTheirWildcardDigitsOnly) {
  struct Case {
    const char* text;
    std::int32_t result;
    bool matches;
  };
  // Each x stands for one hex digit: 6Cx0 takes 6C10 but not 6C11. The last two cases check the
  // range: 0x10000 and -1 are outside 16 bits, and even a pattern of wildcards must refuse them.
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
  // Four digits with at most one blank between the two bytes: "90 00" is taken, while "9 000" and
  // "90 0 0" are not.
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
  // Comments and blank lines give no entry but are counted, so the number is the one an editor
  // shows for the line.
  EXPECT_EQ(lines[0].number, 3);
  EXPECT_EQ(lines[0].apdu, (Bytes{0x00, 0xA4, 0x04, 0x00, 0x00}));
  EXPECT_EQ(lines[0].expected.text, "61 xx");
  EXPECT_EQ(lines[1].number, 4);
  // A line without an expectation expects 90 00.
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
    // A script is taken whole or not at all: the good first line of a bad script is not handed
    // out.
    EXPECT_TRUE(lines.empty());
  }
}

TEST(ZelvarToolText, ScriptsTakeAByteOrderMarkResetLinesAndColonHex) {
  std::vector<cli::ScriptLine> lines;
  std::string error;
  // The byte order mark that Windows editors write at the start of the file.
  ASSERT_TRUE(cli::ParseScript("\xEF\xBB\xBF" "00 A4 04 00 00\r\nRESET # again\n"
                               "00:B0:00:00:10 : 6Cxx\n00B0000010:6A82\n00:B0:00:00:10:90:00\n",
                               lines, error, true))
      << error;
  ASSERT_EQ(lines.size(), 5u);
  EXPECT_EQ(lines[0].apdu, (Bytes{0x00, 0xA4, 0x04, 0x00, 0x00}));
  EXPECT_TRUE(lines[1].reset);
  EXPECT_TRUE(lines[1].apdu.empty());
  // A reset line has no bytes and no expectation written out, so it gets the same 90 00 as a
  // command without one.
  EXPECT_EQ(lines[1].expected.text, "90 00");
  EXPECT_EQ(lines[2].apdu, (Bytes{0x00, 0xB0, 0x00, 0x00, 0x10}));
  EXPECT_EQ(lines[2].expected.text, "6C xx");
  // A colon that joins no pairs starts the expectation, as it always did.
  EXPECT_EQ(lines[3].apdu, (Bytes{0x00, 0xB0, 0x00, 0x00, 0x10}));
  EXPECT_EQ(lines[3].expected.text, "6A 82");
  // Pairs joined all the way are bytes: write the blank before the colon.
  // (Sent raw only: their length byte 10 disagrees with the two after it.)
  EXPECT_EQ(lines[4].apdu, (Bytes{0x00, 0xB0, 0x00, 0x00, 0x10, 0x90, 0x00}));
  EXPECT_FALSE(cli::ParseScript("00:B0:00:00:10:90:00\n", lines, error));
  // The same line without raw: after the header 00 B0 00 00 the byte 10 is taken as a length of
  // 16, but only 90 and 00 follow.
  EXPECT_EQ(error, "line 1: its length byte 10 announces 16 data bytes, but 2 bytes follow it "
                   "(--raw sends an APDU as written)");
  // Only at the start of the file.
  EXPECT_FALSE(cli::ParseScript("00A40400\n\xEF\xBB\xBF" "00A40400\n", lines, error));
  // Further down, the mark is ordinary text, and its first byte is no hex digit.
  EXPECT_EQ(error.rfind("line 2: byte 0xEF", 0), 0u) << error;
  EXPECT_FALSE(cli::ParseScript("reset now\n", lines, error));
  // 4097 characters, one above the limit: the length is judged before the content, as the message
  // shows.
  EXPECT_FALSE(cli::ParseScript(std::string(cli::kMaxScriptLine + 1, '0'), lines, error));
  EXPECT_EQ(error, "line 1 is longer than 4096 characters");
}

TEST(ZelvarToolText, CrAndLfAndCrLfEachEndOneLine) {
  const struct {
    const char* what;
    std::string script;
  } cases[] = {
      {"LF", "00B0000010\n00B0000020\n# c\n00B0000030"},
      {"CR", "00B0000010\r00B0000020\r# c\r00B0000030\r"},
      {"CR LF", "00B0000010\r\n00B0000020\r\n# c\r\n00B0000030\r\n"},
      {"mixed", "00B0000010\r00B0000020\n# c\r\n00B0000030"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<cli::ScriptLine> lines;
    std::string error;
    ASSERT_TRUE(cli::ParseScript(c.script, lines, error)) << error;
    ASSERT_EQ(lines.size(), 3u);
    for (std::size_t i = 0; i < 3; ++i) {
      // The last byte is 10, 20 and 30 in turn, so a line that was lost or joined to another would
      // be noticed.
      EXPECT_EQ(lines[i].apdu, (Bytes{0x00, 0xB0, 0x00, 0x00, static_cast<std::uint8_t>(0x10 * (i + 1))}));
    }
    EXPECT_EQ(lines[2].number, 4);  // line numbers count one line end each
  }
  // CR CR is a blank line between two; a bad line is named by its number.
  std::vector<cli::ScriptLine> lines;
  std::string error;
  EXPECT_FALSE(cli::ParseScript("00B0000010\r\r00 B0 0\r", lines, error));
  EXPECT_EQ(error.rfind("line 3: odd number", 0), 0u) << error;

  // A line ended by CR is taken at once: the reader does not wait for the
  // byte after it (a pipe that sends one command and waits for its answer).
  std::istringstream in("reset\r");
  cli::ScriptReader reader(in);
  cli::ScriptLine line;
  EXPECT_EQ(reader.Next(line, error), cli::ScriptReader::kLine);
  EXPECT_TRUE(line.reset);
  // The CR has ended the first line, and no empty line is reported between it and the end of the
  // input.
  EXPECT_EQ(reader.Next(line, error), cli::ScriptReader::kEnd);
}

TEST(ZelvarToolText, ApduLengthByteMustAgreeWithItsDataUnlessRaw) {
  const struct {
    const char* apdu;
    const char* error;  // "" when it is a well-formed APDU
  } cases[] = {
      {"00A40400", ""},                              // header only
      {"00B0000010", ""},                            // header and Le
      {"00 A4 04 00 00", ""},                        // Le 00: 256 bytes
      {"00 A4 04 00 07 A0 00 00 02 47 10 01", ""},     // Lc and its 7 bytes
      {"00 A4 04 00 07 A0 00 00 02 47 10 01 00", ""},  // and Le
      {"00 A4 04 00 07 A0 00 00", "its length byte 07 announces 7 data bytes, but 3 bytes follow it"},
      {"00 A4 04 00 02 A0 00 00 00", "its length byte 02 announces 2 data bytes, but 4 bytes follow it"},
      {"00 A4 04 00 00 A0", "its length byte 00 announces no data, but 1 byte follows it"},
      {"00 B0 00 00 10 00", "its length byte 10 announces 16 data bytes, but 1 byte follows it"},
  };
  // The fifth byte is Le when nothing follows it. Otherwise it is Lc, and exactly that many bytes
  // may follow, or one more for Le: 07 goes with 7 or 8 bytes, and 02 followed by 4 bytes is
  // refused.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.apdu);
    Bytes apdu;
    std::string error;
    EXPECT_EQ(cli::ParseApdu(c.apdu, apdu, error), *c.error == '\0') << error;
    if (*c.error != '\0') {
      EXPECT_EQ(error.rfind(c.error, 0), 0u) << error;
      EXPECT_NE(error.find("(--raw sends an APDU as written)"), std::string::npos);
    }
    // Raw: the bytes as written.
    Bytes written;
    ASSERT_TRUE(cli::ParseHex(c.apdu, written, error));
    EXPECT_TRUE(cli::ParseApdu(c.apdu, apdu, error, true)) << error;
    EXPECT_EQ(apdu, written);
  }
}

TEST(ZelvarToolText, DurationsAreFiniteDecimalSecondsWithinTheRange) {
  const struct {
    const char* text;
    // The table includes both ends of the range and 1000000.5, which is just past it. Names such
    // as nan, exponents, hexadecimal, signs and blanks are refused although C's own number reader
    // would take them.
    double seconds;  // below 0: refused
  } cases[] = {
      {"0", 0},        {"30", 30},     {"0.5", 0.5},   {"2.", 2},     {".25", 0.25},
      {"007", 7},      {"1000000", 1e6}, {"1000000.5", -1}, {"99999999999999999999", -1},
      {"nan", -1},     {"inf", -1},    {"1e400", -1},  {"1e3", -1},   {"0x10", -1},
      {"-1", -1},      {"+1", -1},     {"", -1},       {".", -1},     {" 1", -1},
      {"1 ", -1},      {"1,5", -1},    {"1.2.3", -1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    // No case expects -2, so a call that reports success without setting the value is noticed.
    double seconds = -2;
    std::string error;
    const bool taken = cli::ParseSeconds(c.text, seconds, error);
    EXPECT_EQ(taken, c.seconds >= 0) << error;
    if (taken) {
      EXPECT_DOUBLE_EQ(seconds, c.seconds);
    } else {
      EXPECT_EQ(error.find('\n'), std::string::npos);
      EXPECT_NE(error.find(std::string(c.text)), std::string::npos) << error;
      EXPECT_LT(error.size(), 120u) << error;  // one short line, no 309-digit number
    }
  }
}

TEST(ZelvarToolText, ResultsAreToldApartAsTheCardsOrAFailureOnTheWay) {
  EXPECT_EQ(cli::JudgeCommandResult(0x9000).outcome, cli::Outcome::kSuccess);
  EXPECT_EQ(cli::JudgeCommandResult(0x6A82).outcome, cli::Outcome::kCardStatus);
  EXPECT_EQ(cli::JudgeCommandResult(0x6A82).meaning, "file or application not found");
  EXPECT_EQ(cli::JudgeCommandResult(0xFFFF).outcome, cli::Outcome::kNotDelivered);
  // The number alone decides: 0x6201 counts as a failure on the way although it has the form of a
  // status word.
  EXPECT_EQ(cli::JudgeCommandResult(0x6201).outcome, cli::Outcome::kNotDelivered);
  EXPECT_EQ(cli::JudgeCommandResult(-1).outcome, cli::Outcome::kNotDelivered);
  // 62 00 and 61 80 are a card's from a device, the library's from the software card.
  EXPECT_EQ(cli::JudgeResetResult(0x6200, false).outcome, cli::Outcome::kCardStatus);
  EXPECT_EQ(cli::JudgeResetResult(0x6200, true).outcome, cli::Outcome::kNotDelivered);
  EXPECT_EQ(cli::JudgeResetResult(0x6180, true).outcome, cli::Outcome::kNotDelivered);
  // The second byte is a count in hexadecimal: 12 is 18 bytes.
  EXPECT_EQ(cli::StatusWordMeaning(0x6112), "18 more bytes available (GET RESPONSE)");
  EXPECT_EQ(cli::StatusWordMeaning(0x6C08), "wrong Le field; 8 is the exact length");
  // The last digit of 63 Cx is the number of tries left, here 2.
  EXPECT_EQ(cli::StatusWordMeaning(0x63C2), "warning: verification failed, 2 tries left");
  // No meaning is known for 69 99 itself, so the general one for 69 is given; an unknown first
  // byte gives empty text.
  EXPECT_EQ(cli::StatusWordMeaning(0x6999), "command not allowed");
  EXPECT_EQ(cli::StatusWordMeaning(0x1234), "");
}

// ---- The device paths, against stand-ins for CT_EnumDeviceByType -------------

// What the stand-in answers: the paths present at each call (a device may come
// between two calls), and every call's buffer size as offered.
struct FakeDevices {
  // The last entry answers all later calls too, so the list needs at least one entry, which may
  // itself be empty for no devices.
  std::vector<std::vector<std::string>> perCall;
  // Its length is also the number of calls made so far, which picks the entry of perCall for the
  // next one.
  std::vector<std::uint32_t> offered;
  bool reportOfferedSizeOnly = false;  // a library that never says more than it was given
  std::int32_t failure = 0;            // answered instead, when not 0
};
FakeDevices g_devices;

// Behaves as the header says CT_EnumDeviceByType does.
std::int32_t ZR_CALL FakeEnum(const char*, char* buf, std::uint32_t* bufLen, std::int32_t* count) {
  const std::size_t call = g_devices.offered.size();
  g_devices.offered.push_back(*bufLen);
  // Returns before the count, the buffer or the size is touched, so the caller gets nothing but
  // the code.
  if (g_devices.failure != 0) return g_devices.failure;
  const auto& paths = g_devices.perCall[std::min(call, g_devices.perCall.size() - 1)];
  *count = static_cast<std::int32_t>(paths.size());
  if (paths.empty()) return ZR_OK;
  std::size_t needed = 0;
  // Each path is allowed at least 260 bytes, and more when the path with its terminator is longer.
  // Two short paths need 520.
  for (const std::string& path : paths) needed += std::max<std::size_t>(260, path.size() + 1);
  if (buf == nullptr || *bufLen < needed) {
    *bufLen = g_devices.reportOfferedSizeOnly ? *bufLen : static_cast<std::uint32_t>(needed);
    return ZR_SW_BUFFER_TOO_SMALL;
  }
  // The paths are packed one behind the other, each with its terminator, and not spread over slots
  // of 260 bytes.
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
  // The first call sees two devices and asks for 2 x 260 = 520 bytes. By the second call the third
  // has come, whose path takes 301 with its terminator, so 260 + 260 + 301 = 821 are asked for,
  // and the third call fits.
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
  // What the list held before must go, or a caller would take an old path for a present device.
  EXPECT_TRUE(paths.empty());
  EXPECT_EQ(g_devices.offered.size(), 1u);

  paths = {"kept"};
  g_devices = FakeDevices{{{"a"}}, {}, false, ZR_E_DISCOVERY};
  EXPECT_EQ(cli::ListDevicePaths(FakeEnum, "TX8301", paths), ZR_E_DISCOVERY);
  // On a failure the caller's list is left alone, unlike the case of no devices above.
  EXPECT_EQ(paths, (std::vector<std::string>{"kept"}));

  // The size written back never grows: the buffer grows anyway, and the
  // tool gives up after a few rounds instead of looping.
  g_devices = FakeDevices{{{std::string(5000, 'x')}}, {}, true, 0};
  EXPECT_EQ(cli::ListDevicePaths(FakeEnum, "TX8301", paths), ZR_SW_BUFFER_TOO_SMALL);
  // More than two calls show that the tool tries again, and fewer than twenty that it gives up.
  // The loop below checks that every try offers a larger buffer than the one before.
  ASSERT_GT(g_devices.offered.size(), 2u);
  EXPECT_LT(g_devices.offered.size(), 20u);
  for (std::size_t i = 1; i < g_devices.offered.size(); ++i) {
    EXPECT_GT(g_devices.offered[i], g_devices.offered[i - 1]);
  }
}

// Claims three paths but fills the whole buffer with x, so a reader that trusted the count or
// looked for a terminator without a limit would run past the end.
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
  // The 260 bytes without an end are taken as one path that stops with the buffer, and the two
  // others that were announced are dropped.
  ASSERT_EQ(paths.size(), 1u);
  EXPECT_EQ(paths[0], std::string(260, 'x'));
}

}  // namespace
}  // namespace zelvar
