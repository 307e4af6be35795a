// zelvar-virtual-reader: a serial card reader with a card in it, served on a
// pty, for tests and for development without hardware.
//
//   host -> reader:  [DAD][00][LEN][LEN command bytes]     a CommandBlock
//   reader -> host:  [LEN][data ... SW1 SW2]               one ResponseBlock,
//                    whole or in pieces of --chunk bytes, each after --delay-ms;
//                    the answer to block K after MS more with --late K:MS,
//                    the answer to a card command CMD after MS more each time
//                    with --slow CMD:MS
//
// The faults of a hostile line, for testing applications against: bytes a
// moment after each answer (--stray), every answer late (--always-late),
// pauses between the pieces of an answer (--gap-ms), a block too short to be
// an answer ahead of every K-th answer (--short-block).
//
// The start of a block that is still unfinished 250 ms later is dropped when
// more bytes come (logged with -v as "! ...").
//
// The first line of standard output is the pty's path, printed once the pty
// is in raw mode at 9600 8N1; everything else goes to standard error. The
// program ends with status 0 on SIGINT or SIGTERM, after --exchanges answered
// blocks or after --seconds; 2 for a bad option or table file, 1 when no pty
// can be had or an answer cannot be written to it.
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "card_table.h"
#include "platform/sim/device_model.h"

namespace {

using zelvar::virtual_reader::Bytes;

// The destination byte of a block for the card.
constexpr std::uint8_t kCardDad = 0x02;

// The pause after which the unfinished start of a block is given up.
constexpr std::int64_t kBlockGapMs = 250;

constexpr const char kUsage[] =
    "usage: zelvar-virtual-reader [options]\n"
    "Serves a serial card reader with a card in it on a new pty and prints the\n"
    "pty's path on the first line of standard output.\n"
    "\n"
    "  --table FILE     add the card answers of FILE (see tools/virtual_reader/README.md);\n"
    "                   may be given more than once, later entries win\n"
    "  --atr HEX        the card's answer to reset (wins over the table files)\n"
    "  --exchanges N    exit 0 after N answered blocks\n"
    "  --seconds S      exit 0 after S seconds (a decimal number)\n"
    "  --chunk N        send each answer in pieces of N bytes\n"
    "  --delay-ms MS    pause MS milliseconds before each piece\n"
    "  --late K:MS      answer the K-th block (counted from 1) MS milliseconds late\n"
    "  --slow HEX:MS    answer the card command HEX MS milliseconds late, every time\n"
    "  --silent         read blocks and never answer\n"
    "  --stray HEX:MS   send the bytes HEX MS milliseconds after each answer\n"
    "                   (an echo, a trailing CR, noise)\n"
    "  --always-late MS answer every block MS milliseconds late\n"
    "  --gap-ms MS      with --chunk: pause MS milliseconds between the pieces\n"
    "                   of an answer (not before the first)\n"
    "  --short-block L:K  send a block of LEN L (0: 00, 1: 01 6F) ahead of every\n"
    "                   K-th answer, which then comes as it would alone\n"
    "  -v               log each block in hex on standard error\n"
    "  --help           this text\n";

struct Options {
  std::vector<std::string> tables;
  std::string atr;
  bool haveAtr = false;
  long exchanges = -1;  // -1: no limit
  double seconds = -1;  // below 0: no limit
  std::size_t chunk = 0;  // 0: whole answers
  long delayMs = 0;
  long lateBlock = 0;  // 0: none
  long lateMs = 0;
  Bytes slowCommand;  // empty: none
  long slowMs = 0;
  bool silent = false;
  bool verbose = false;
  Bytes stray;
  long strayMs = 0;
  long alwaysLateMs = 0;
  long gapMs = 0;
  long shortLen = -1;  // -1: none
  long shortEvery = 0;
};

volatile sig_atomic_t g_stop = 0;
void OnStopSignal(int) { g_stop = 1; }

bool WholeNumber(const std::string& text, long low, long high, long* value) {
  if (text.empty()) return false;
  char* end = nullptr;
  errno = 0;
  const long v = std::strtol(text.c_str(), &end, 10);
  if (errno != 0 || *end != '\0' || v < low || v > high) return false;
  *value = v;
  return true;
}

// Two whole numbers A:B within their ranges.
bool NumberPair(const std::string& text, long lowA, long highA, long lowB, long highB, long* a,
                long* b) {
  const std::size_t colon = text.find(':');
  return colon != std::string::npos && WholeNumber(text.substr(0, colon), lowA, highA, a) &&
         WholeNumber(text.substr(colon + 1), lowB, highB, b);
}

// A pause in milliseconds, up to an hour.
bool Milliseconds(const std::string& text, long* value) {
  return WholeNumber(text, 0, 3600000L, value);
}

// HEX:MS: 1 to 255 bytes, then a pause in milliseconds.
bool BytesAndPause(const std::string& text, Bytes* bytes, long* ms) {
  const std::size_t colon = text.find(':');
  Bytes parsed;
  if (colon == std::string::npos ||
      !zelvar::virtual_reader::ParseHex(text.substr(0, colon), &parsed) || parsed.empty() ||
      parsed.size() > 255 || !Milliseconds(text.substr(colon + 1), ms)) {
    return false;
  }
  *bytes = parsed;
  return true;
}

// Reads the options; false (after saying why) for anything it does not know.
// `--name value` and `--name=value` are both taken.
bool ParseOptions(int argc, char** argv, Options* options, bool* help) {
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    std::string value;
    bool haveValue = false;
    const std::size_t eq = arg.find('=');
    if (arg.rfind("--", 0) == 0 && eq != std::string::npos) {
      value = arg.substr(eq + 1);
      arg = arg.substr(0, eq);
      haveValue = true;
    }
    const auto next = [&](std::string* out) {
      if (haveValue) {
        *out = value;
        return true;
      }
      if (i + 1 >= argc) {
        std::fprintf(stderr, "zelvar-virtual-reader: %s needs a value\n", arg.c_str());
        return false;
      }
      *out = argv[++i];
      return true;
    };
    const auto bad = [&](const std::string& text) {
      std::fprintf(stderr, "zelvar-virtual-reader: bad value for %s: '%s'\n", arg.c_str(),
                   text.c_str());
      return false;
    };
    std::string text;
    long number = 0;
    if (arg == "--help" || arg == "-h") {
      *help = true;
    } else if (arg == "-v" || arg == "--verbose") {
      options->verbose = true;
    } else if (arg == "--silent") {
      options->silent = true;
    } else if (arg == "--table") {
      if (!next(&text)) return false;
      options->tables.push_back(text);
    } else if (arg == "--atr") {
      if (!next(&text)) return false;
      Bytes atr;
      if (!zelvar::virtual_reader::ParseHex(text, &atr) || atr.size() > 253) return bad(text);
      options->atr = text;
      options->haveAtr = true;
    } else if (arg == "--exchanges") {
      if (!next(&text)) return false;
      if (!WholeNumber(text, 1, 1000000000L, &options->exchanges)) return bad(text);
    } else if (arg == "--seconds") {
      if (!next(&text)) return false;
      char* end = nullptr;
      const double s = std::strtod(text.c_str(), &end);
      if (text.empty() || *end != '\0' || !(s >= 0) || s > 1e9) return bad(text);
      options->seconds = s;
    } else if (arg == "--chunk") {
      if (!next(&text)) return false;
      if (!WholeNumber(text, 1, 256, &number)) return bad(text);
      options->chunk = static_cast<std::size_t>(number);
    } else if (arg == "--delay-ms") {
      if (!next(&text)) return false;
      if (!Milliseconds(text, &options->delayMs)) return bad(text);
    } else if (arg == "--late") {
      if (!next(&text)) return false;
      if (!NumberPair(text, 1, 1000000000L, 0, 3600000L, &options->lateBlock, &options->lateMs)) {
        return bad(text);
      }
    } else if (arg == "--slow") {
      if (!next(&text)) return false;
      if (!BytesAndPause(text, &options->slowCommand, &options->slowMs)) return bad(text);
    } else if (arg == "--stray") {
      if (!next(&text)) return false;
      if (!BytesAndPause(text, &options->stray, &options->strayMs)) return bad(text);
    } else if (arg == "--always-late") {
      if (!next(&text)) return false;
      if (!Milliseconds(text, &options->alwaysLateMs)) return bad(text);
    } else if (arg == "--gap-ms") {
      if (!next(&text)) return false;
      if (!Milliseconds(text, &options->gapMs)) return bad(text);
    } else if (arg == "--short-block") {
      if (!next(&text)) return false;
      if (!NumberPair(text, 0, 1, 1, 1000000000L, &options->shortLen, &options->shortEvery)) {
        return bad(text);
      }
    } else {
      std::fprintf(stderr, "zelvar-virtual-reader: unknown option '%s' (see --help)\n",
                   argv[i]);
      return false;
    }
  }
  return true;
}

// Builds the card: the built-in one, then each table file in turn, then --atr.
bool BuildCard(const Options& options, zelvar::sim::DeviceModel* model) {
  zelvar::virtual_reader::CardSetup card = zelvar::virtual_reader::BuiltInCard();
  // An answer to reset that breaks its own format is served all the same,
  // with a warning naming where it came from.
  const auto checkAtr = [&card](const std::string& from) {
    const std::string problem = zelvar::virtual_reader::CheckAnswerToReset(card.atr);
    if (!problem.empty()) {
      std::fprintf(stderr, "zelvar-virtual-reader: warning: %s: %s\n", from.c_str(), problem.c_str());
    }
  };
  for (const std::string& name : options.tables) {
    const zelvar::virtual_reader::Bytes atrBefore = card.atr;
    std::ifstream in(name);
    if (!in) {
      std::fprintf(stderr, "zelvar-virtual-reader: cannot read %s\n", name.c_str());
      return false;
    }
    int line = 0;
    std::string problem;
    if (!zelvar::virtual_reader::ReadTable(in, &card, &line, &problem)) {
      std::fprintf(stderr, "%s:%d: %s\n", name.c_str(), line, problem.c_str());
      return false;
    }
    if (card.atr != atrBefore) checkAtr(name);
  }
  if (options.haveAtr) {
    zelvar::virtual_reader::ParseHex(options.atr, &card.atr);
    checkAtr("--atr");
  }
  zelvar::virtual_reader::Configure(card, model);
  return true;
}

std::int64_t NowMs() {
  timespec now{};
  ::clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<std::int64_t>(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
}

void LogBlock(char direction, const std::uint8_t* bytes, std::size_t length) {
  std::string line(1, direction);
  char hex[4];
  for (std::size_t i = 0; i < length; ++i) {
    std::snprintf(hex, sizeof hex, " %02X", bytes[i]);
    line += hex;
  }
  std::fprintf(stderr, "%s\n", line.c_str());
}

// The pty and the waits of the session. Every wait lets SIGINT and SIGTERM in
// (they are blocked elsewhere) and ends early at them or at the deadline.
class Session {
 public:
  Session(const Options& options, zelvar::sim::DeviceModel* model, sigset_t waitMask)
      : options_(options), model_(model), waitMask_(waitMask) {
    if (options.seconds >= 0) {
      deadline_ = NowMs() + static_cast<std::int64_t>(options.seconds * 1000.0);
    }
  }
  ~Session() {
    if (slave_ >= 0) ::close(slave_);
    if (master_ >= 0) ::close(master_);
  }
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  // Makes the pty and puts it in raw mode at 9600 8N1; its path, or empty.
  std::string OpenPty() {
    master_ = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (master_ < 0 || ::grantpt(master_) != 0 || ::unlockpt(master_) != 0) return Fail("pty");
    const char* name = ::ptsname(master_);
    if (name == nullptr) return Fail("ptsname");
    const std::string path = name;
    // The reader keeps the slave open for its whole life, so that the pty
    // stays up (reads of the master do not fail) while no host has it open.
    slave_ = ::open(path.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (slave_ < 0) return Fail(path.c_str());
    termios tio{};
    if (::tcgetattr(slave_, &tio) != 0) return Fail("tcgetattr");
    ::cfmakeraw(&tio);
    tio.c_iflag &= ~static_cast<tcflag_t>(IXON | IXOFF | IXANY);
    tio.c_cflag &= ~static_cast<tcflag_t>(CSIZE | PARENB | CSTOPB | CRTSCTS);
    tio.c_cflag |= CS8 | CLOCAL | CREAD;
    tio.c_cc[VMIN] = 1;
    tio.c_cc[VTIME] = 0;
    if (::cfsetispeed(&tio, B9600) != 0 || ::cfsetospeed(&tio, B9600) != 0 ||
        ::tcsetattr(slave_, TCSANOW, &tio) != 0) {
      return Fail("tcsetattr");
    }
    const int flags = ::fcntl(master_, F_GETFL);
    if (flags < 0 || ::fcntl(master_, F_SETFL, flags | O_NONBLOCK) != 0) return Fail("fcntl");
    return path;
  }

  // Serves blocks until a signal, the deadline or the exchange count ends it.
  void Run() {
    Bytes pending;
    std::int64_t lastByte = 0;
    while (!Over()) {
      if (!Wait(master_, POLLIN, -1)) continue;
      std::uint8_t buffer[512];
      const ssize_t n = ::read(master_, buffer, sizeof buffer);
      if (n < 0) {
        if (errno == EAGAIN || errno == EINTR) continue;
        // No host has the pty open just now (cannot happen while the slave is
        // held, but a pause keeps it from spinning if it does).
        Pause(50);
        continue;
      }
      // A block arrives in one go; the start of one that stopped short is
      // dropped when the next bytes come after a pause, so that the framing
      // recovers from a host that gave up in the middle of a block.
      const std::int64_t now = NowMs();
      if (!pending.empty() && now - lastByte > kBlockGapMs) {
        if (options_.verbose) LogBlock('!', pending.data(), pending.size());
        pending.clear();
      }
      lastByte = now;
      pending.insert(pending.end(), buffer, buffer + n);
      // Every complete CommandBlock: three header bytes and LEN more.
      while (pending.size() >= 3 && pending.size() >= 3u + pending[2] && !Over()) {
        const std::size_t length = 3u + pending[2];
        const Bytes block(pending.begin(), pending.begin() + static_cast<std::ptrdiff_t>(length));
        pending.erase(pending.begin(), pending.begin() + static_cast<std::ptrdiff_t>(length));
        if (options_.verbose) LogBlock('>', block.data(), block.size());
        if (options_.silent) continue;
        const Bytes response = model_->Answer(block);
        model_->ClearReceived();
        // Blocks are answered in order, so a late answer holds up the next.
        if (++taken_ == options_.lateBlock) Pause(options_.lateMs);
        if (!options_.slowCommand.empty() && block[0] == kCardDad &&
            Bytes(block.begin() + 3, block.end()) == options_.slowCommand) {
          Pause(options_.slowMs);
        }
        if (options_.alwaysLateMs > 0) Pause(options_.alwaysLateMs);
        if (options_.shortLen >= 0 && taken_ % options_.shortEvery == 0) {
          const Bytes shortBlock = options_.shortLen == 0 ? Bytes{0x00} : Bytes{0x01, 0x6F};
          if (options_.verbose) LogBlock('<', shortBlock.data(), shortBlock.size());
          if (!Write(shortBlock)) return;
        }
        if (options_.verbose) LogBlock('<', response.data(), response.size());
        if (!Send(response)) return;
        if (!options_.stray.empty()) {
          Pause(options_.strayMs);
          if (options_.verbose) LogBlock('<', options_.stray.data(), options_.stray.size());
          if (!Write(options_.stray)) return;
        }
        if (options_.exchanges >= 0 && ++answered_ >= options_.exchanges) {
          Drain();
          return;
        }
      }
    }
  }

  // Whether an answer could not be written (the session then ended early).
  bool Failed() const { return failed_; }

 private:
  std::string Fail(const char* what) {
    std::fprintf(stderr, "zelvar-virtual-reader: %s: %s\n", what, std::strerror(errno));
    return std::string();
  }

  bool Over() const { return g_stop != 0 || (deadline_ >= 0 && NowMs() >= deadline_); }

  // Waits until fd is ready for `events` (or reports a hang-up or an error),
  // at most `timeoutMs` (-1: no limit) and never past the deadline; true when
  // fd reported anything.
  bool Wait(int fd, short events, std::int64_t timeoutMs) {
    if (deadline_ >= 0) {
      const std::int64_t left = deadline_ - NowMs();
      if (left <= 0) return false;
      if (timeoutMs < 0 || left < timeoutMs) timeoutMs = left;
    }
    pollfd entry{fd, events, 0};
    timespec limit{static_cast<time_t>(timeoutMs / 1000),
                   static_cast<long>(timeoutMs % 1000) * 1000000L};
    const int ready = ::ppoll(fd >= 0 ? &entry : nullptr, fd >= 0 ? 1 : 0,
                              timeoutMs >= 0 ? &limit : nullptr, &waitMask_);
    // A hang-up or error counts as ready too: the read or write that follows
    // says what it is.
    return ready > 0 && fd >= 0;
  }

  void Pause(std::int64_t ms) {
    const std::int64_t until = NowMs() + ms;
    for (std::int64_t left = ms; left > 0 && g_stop == 0; left = until - NowMs()) {
      Wait(-1, 0, left);
    }
  }

  // Writes the answer in pieces, each after the pause; false when the pty
  // went away or a signal ended the program.
  bool Send(const Bytes& response) {
    const std::size_t piece = options_.chunk == 0 ? response.size() : options_.chunk;
    for (std::size_t at = 0; at < response.size();) {
      if (options_.delayMs > 0) Pause(options_.delayMs);
      if (at > 0 && options_.gapMs > 0) Pause(options_.gapMs);
      const std::size_t end = std::min(response.size(), at + piece);
      if (!WriteRange(response, &at, end)) return false;
    }
    return true;
  }

  // Writes bytes whole, at once.
  bool Write(const Bytes& bytes) {
    std::size_t at = 0;
    return WriteRange(bytes, &at, bytes.size());
  }

  // Writes bytes[*at, end); false when the pty went away or a signal came.
  bool WriteRange(const Bytes& response, std::size_t* cursor, std::size_t end) {
    std::size_t& at = *cursor;
    while (at < end) {
      if (g_stop != 0) return false;
      const ssize_t n = ::write(master_, response.data() + at, end - at);
      if (n > 0) {
        at += static_cast<std::size_t>(n);
      } else if (n < 0 && errno != EAGAIN && errno != EINTR) {
        std::fprintf(stderr, "zelvar-virtual-reader: writing an answer: %s\n",
                     std::strerror(errno));
        failed_ = true;
        return false;
      } else {
        Wait(master_, POLLOUT, 100);
      }
    }
    return true;
  }

  // Before ending after the last exchange: waits (at most two seconds) until
  // the host has read the answer, which closing the pty would throw away. The
  // bytes reach the host's queue a moment after the write, so an empty queue
  // only counts once the answer was seen in it, or after 200 ms.
  void Drain() {
    const std::int64_t start = NowMs();
    bool seen = false;
    int queued = 0;
    while (g_stop == 0 && NowMs() - start < 2000 && ::ioctl(slave_, FIONREAD, &queued) == 0) {
      if (queued > 0) {
        seen = true;
      } else if (seen || NowMs() - start >= 200) {
        return;
      }
      Wait(-1, 0, 5);
    }
  }

  const Options& options_;
  zelvar::sim::DeviceModel* model_;
  sigset_t waitMask_;
  std::int64_t deadline_ = -1;
  long answered_ = 0;
  long taken_ = 0;  // blocks answered or being answered
  bool failed_ = false;
  int master_ = -1;
  int slave_ = -1;
};

}  // namespace

int main(int argc, char** argv) {
  Options options;
  bool help = false;
  if (!ParseOptions(argc, argv, &options, &help)) return 2;
  if (help) {
    std::fputs(kUsage, stdout);
    return 0;
  }
  zelvar::sim::DeviceModel model;
  if (!BuildCard(options, &model)) return 2;

  // SIGINT and SIGTERM are let in only while the session waits, so that none
  // is lost between a test of the flag and the wait.
  sigset_t stopSignals;
  sigemptyset(&stopSignals);
  sigaddset(&stopSignals, SIGINT);
  sigaddset(&stopSignals, SIGTERM);
  sigset_t waitMask;
  sigprocmask(SIG_BLOCK, &stopSignals, &waitMask);
  sigdelset(&waitMask, SIGINT);
  sigdelset(&waitMask, SIGTERM);
  struct sigaction action {};
  action.sa_handler = OnStopSignal;
  sigemptyset(&action.sa_mask);
  sigaction(SIGINT, &action, nullptr);
  sigaction(SIGTERM, &action, nullptr);
  signal(SIGHUP, SIG_IGN);
  signal(SIGPIPE, SIG_IGN);

  Session session(options, &model, waitMask);
  const std::string path = session.OpenPty();
  if (path.empty()) return 1;
  std::printf("%s\n", path.c_str());
  std::fflush(stdout);
  if (options.verbose) std::fprintf(stderr, "zelvar-virtual-reader: serving %s\n", path.c_str());
  session.Run();
  return session.Failed() ? 1 : 0;
}
