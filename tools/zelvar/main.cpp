// zelvar: the command-line tool of the library. It is a client of the public
// header and the shared library only, as any application is.
#include <CLI/CLI.hpp>
#include <iostream>
#include <optional>
#include <string>
#include <vector>

#include "commands.h"
#include "completion.h"
#include "durations.h"
#include "run_state.h"

namespace {

constexpr char kExitCodes[] =
    "Exit codes:\n"
    "  0  success\n"
    "  1  a status word other than 90 00 (in a script: one the script did not expect)\n"
    "  2  usage or input error; nothing was sent (a script read from a stream:\n"
    "     nothing from the bad line on)\n"
    "  3  no such reader, or it did not open (wait: the time limit passed first)\n"
    "  4  the exchange failed (the library answered 0xFFFF, 0x6201 and the like):\n"
    "     a failure of the reader or the line, not a status word of the card\n"
    "  5  standard output or standard error could not be written\n"
    "  130, 143  stopped by SIGINT (Ctrl-C) or SIGTERM after the current exchange\n";

// Added to each command's footer, because the flags are registered on the main app and not on the
// commands. Keep it in step with the add_flag calls in main and with IsGlobalFlag.
constexpr char kGlobalOptions[] =
    "Global options (before or after the command):\n"
    "  --json        one JSON object a line for each result (and each error)\n"
    "  -v,--verbose  trace each exchange on standard error: > command, < answer, the time\n"
    "  -x,--dump     data as hex and ASCII, 16 bytes a line\n"
    "  --version     the tool's version and the library file it runs with\n"
    "  -h,--help     this text\n";

// The flags that main's search for the command word steps over. Help is not among them: at -h the
// search stops and the parser takes over. A new global flag belongs here too, or an unknown
// command after it is no longer named as such.
bool IsGlobalFlag(const std::string& word) {
  return word == "--json" || word == "-v" || word == "--verbose" || word == "-x" ||
         word == "--dump" || word == "--version";
}

// The command line's command, run; the exit code before FinishProcess.
int Run(int argc, char** argv) {
  using namespace zelvar::cli;

  CLI::App app{"zelvar: talk to smart-card readers and tokens through ZelvarReader.", "zelvar"};
  app.footer(std::string("\nRun zelvar COMMAND --help for the options of one command.\n\n") +
             kExitCodes);
  app.require_subcommand(0, 1);
  app.fallthrough();
  // Options start with - on every system; /dev/ttyS0 and /x are arguments.
  app.allow_windows_style_options(false);

  Output out;
  bool verbose = false;
  app.add_flag("--json", out.json, "one JSON object a line for each result");
  app.add_flag("-v,--verbose", verbose,
               "trace each exchange on standard error: > command, < answer, and the time it took");
  app.add_flag("-x,--dump", out.dump, "data as hex and ASCII, 16 bytes a line");
  bool showVersion = false;
  bool printCompletion = false;  // for the build: the bash completion script (completion.h)
  app.add_flag("--bash-completion", printCompletion)->group("");
  app.add_flag("--version", showVersion, "the tool's version and the library file it runs with");

  SessionOptions session;
  std::string path;
  std::string record;
  SendOptions sending;
  std::vector<std::string> apdus;
  std::string scriptFile;
  std::string operation;
  std::string key;
  std::string block;

  auto addType = [&](CLI::App* command) {
    command->add_option("TYPE", session.type, "reader type name, e.g. KR4501, PALIMOR1, COM1 (see zelvar types)")
        ->required();
  };
  // The options of every command that opens a reader.
  auto addOpening = [&](CLI::App* command) {
    addType(command);
    command->add_option("--path", path,
                        "open the device that PATH names (CT_OpenByPath): a HID device path, a "
                        "serial port, a token number, a card file suffix")
        ->type_name("PATH");
    command->add_option("--record", record,
                        "write the session's exchanges to FILE in the virtual reader's table format")
        ->type_name("FILE");
  };

  CLI::App* types = app.add_subcommand("types", "the reader type names and what each reaches");
  CLI::App* list = app.add_subcommand(
      "list",
      "count the present devices of a type and list their paths; without TYPE every reader the "
      "tool can find (HID devices, serial ports, software cards here)");
  list->add_option("TYPE", session.type, "reader type name, e.g. KR4501 (see zelvar types)");
  CLI::App* status = app.add_subcommand("status", "is the device that TYPE picks present?");
  addType(status);
  CLI::App* reset = app.add_subcommand("reset", "reset the card and print its answer to reset");
  addOpening(reset);
  reset->add_flag("--explain", out.explainAtr, "explain the answer to reset byte by byte, as zelvar atr does");
  std::vector<std::string> atrWords;
  CLI::App* atr = app.add_subcommand(
      "atr", "explain an answer to reset byte by byte (TS, T0, the interface bytes, the historical "
             "bytes), check its check byte TCK and name the card from the user's smartcard_list.txt "
             "(ZELVAR_CARD_LIST, ~/.cache or /usr/share/pcsc); exit 2 for a malformed answer");
  atr->add_option("HEX", atrWords, "the answer to reset in hex; absent: one answer a line from standard input");
  CLI::App* resetReader = app.add_subcommand("reset-reader", "reset the reader itself");
  addOpening(resetReader);
  CLI::App* send = app.add_subcommand("send", "send APDUs to the card, one exchange each");
  addOpening(send);
  send->add_option("APDU", apdus, "hex APDU, one argument each (quote one with spaces: \"00 A4 04 00 00\")")
      ->required();
  send->add_flag("-k,--keep-going", sending.keepGoing, "go on after a status word other than 90 00");
  send->add_flag("--raw", sending.raw,
                 "send each APDU as written, without checking its length byte against its data");
  CLI::App* script = app.add_subcommand(
      "script",
      "run a script: one hex APDU a line, # comments, an optional expected status word after a "
      "colon (00 B0 00 00 10 : 90 00, or a pattern such as 6Cxx), or reset; 90 00 is expected "
      "when none is given. Each line is sent as it is read; a script file is checked whole first. "
      "On a terminal: an apdu> prompt with line editing and a history (see the manual page)");
  addOpening(script);
  script->add_option("FILE", scriptFile, "the script (standard input when absent or -)");
  script->add_flag("-k,--keep-going", sending.keepGoing,
                   "go on after an unexpected status word (on a terminal it always goes on)");
  script->add_flag("--raw", sending.raw,
                   "send each APDU as written, without checking its length byte against its data");
  bool gone = false;
  std::string secondsText;
  double seconds = -1;
  CLI::App* wait = app.add_subcommand(
      "wait", "wait until the device that TYPE picks is present (or gone, with --gone); for a PC/SC "
              "reader (PCSC<d>) until a card is in it (or out)");
  addType(wait);
  wait->add_flag("--gone", gone, "wait until it is absent");
  CLI::App* monitor = app.add_subcommand(
      "monitor", "print the presence of the device that TYPE picks and each change (connected, "
                 "disconnected); for a PC/SC reader its card's (inserted, removed); until stopped");
  addType(monitor);
  for (CLI::App* watching : {wait, monitor}) {
    watching->add_option("-t,--timeout", secondsText,
                         "stop after SECONDS (a decimal number, 0 to 1000000); no limit when absent")
        ->type_name("SECONDS");
  }
  CLI::App* des = app.add_subcommand("des", "single-block DES with the library's DesEncrypt/DesDecrypt");
  des->add_option("OPERATION", operation, "encrypt or decrypt")
      ->required()
      ->check(CLI::IsMember({"encrypt", "decrypt"}));
  des->add_option("KEY", key, "the key, 16 hex digits")->required();
  des->add_option("BLOCK", block, "the block, 16 hex digits")->required();

  for (CLI::App* command : app.get_subcommands({})) {
    command->footer(std::string("\n") + kGlobalOptions + "\n" + kExitCodes);
  }

  // --json holds for the complaints about the command line too; the first
  // word that is no option names the command, and an unknown one is named as
  // such (the parser would only say that a command is missing).
  for (int i = 1; i < argc; ++i) out.json = out.json || std::string(argv[i]) == "--json";
  for (int i = 1; i < argc; ++i) {
    const std::string word = argv[i];
    if (IsGlobalFlag(word)) continue;
    if (!word.empty() && word[0] == '-') break;  // the parser names it
    bool known = false;
    for (const CLI::App* command : app.get_subcommands({})) known = known || command->get_name() == word;
    if (!known) return ReportUsageError(out, "unknown command \"" + word + "\" (see zelvar --help)");
    out.command = word;
    break;
  }

  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError& e) {
    if (e.get_exit_code() == 0) return app.exit(e);  // --help
    // An unknown option can leave a required argument unfilled; name the
    // option, which is the real fault.
    for (const std::string& word : app.remaining(true)) {
      if (word.size() > 1 && word[0] == '-') {
        return ReportUsageError(out, "unknown option " + word + " (see zelvar --help)");
      }
    }
    std::string message = e.what();
    while (!message.empty() && message.back() == '\n') message.pop_back();
    return ReportUsageError(out, message + " (see zelvar --help)");
  }

  if (printCompletion) {
    std::cout << BashCompletion(app);
    return kExitSuccess;
  }
  if (showVersion) return RunVersion(out, ZELVAR_VERSION);
  if (app.get_subcommands().empty()) {
    // A bare zelvar: what it can do, and a usage error all the same.
    if (out.json) return ReportUsageError(out, "a command is required (see zelvar --help)");
    std::cout << app.help();
    return kExitUsage;
  }

  for (CLI::App* command : app.get_subcommands({})) {
    if (command->parsed() && NamesReader(command->get_name()) && command->count("TYPE") != 0) {
      out.type = session.type;
    }
  }
  const bool needsType = !types->parsed() && !des->parsed() && !list->parsed() && !atr->parsed();
  if (needsType && session.type.empty()) return ReportUsageError(out, "empty reader type name");
  session.verbose = verbose;
  session.record = record;
  for (CLI::App* opening : {reset, resetReader, send, script}) {
    if (!opening->parsed()) continue;
    if (opening->count("--path") != 0) session.path = path;
    if (opening->count("--record") != 0 && record.empty()) {
      return ReportUsageError(out, "--record: empty file name");
    }
  }
  if (script->parsed() && script->count("FILE") != 0 && scriptFile.empty()) {
    return ReportUsageError(out, "empty script file name (- reads standard input)");
  }
  for (CLI::App* watching : {wait, monitor}) {
    std::string error;
    if (watching->parsed() && watching->count("--timeout") != 0 &&
        !ParseSeconds(secondsText, seconds, error)) {
      return ReportUsageError(out, "--timeout: " + error);
    }
  }

  if (types->parsed()) return RunTypes(out);
  if (atr->parsed()) return RunAtr(out, atrWords);
  if (list->parsed()) {
    if (list->count("TYPE") != 0 && session.type.empty()) {
      return ReportUsageError(out, "empty reader type name");
    }
    return RunList(out, session.type);
  }
  if (wait->parsed()) return RunWait(out, session.type, gone, seconds);
  if (monitor->parsed()) return RunMonitor(out, session.type, seconds);
  if (status->parsed()) return RunStatus(out, session.type);
  if (reset->parsed()) return RunReset(out, session);
  if (resetReader->parsed()) return RunResetReader(out, session);
  if (send->parsed()) return RunSend(out, session, apdus, sending);
  if (script->parsed()) return RunScript(out, session, scriptFile, sending);
  return RunDes(out, operation, key, block);
}
}  // namespace

int main(int argc, char** argv) {
  zelvar::cli::InstallStopHandlers();
  return zelvar::cli::FinishProcess(Run(argc, argv));
}
