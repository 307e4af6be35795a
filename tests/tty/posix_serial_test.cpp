// The POSIX backend's serial ports, on ptys that start cooked (canonical
// input, echo, XON/XOFF, newline translation) as a new pty does: the test
// holds the master as the far end and a descriptor of its own on the slave
// to look at the tty's settings.
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "platform/platform.h"
#include "platform/posix/posix_serial.h"
#include "support/temp_dir.h"
#include "zelvar_reader.h"

namespace zelvar::test {
namespace {

namespace pf = platform;
using Bytes = std::vector<std::uint8_t>;

constexpr std::uint32_t kReadWrite = pf::kGenericRead | pf::kGenericWrite;
constexpr const char kMode[] = "baud=9600 parity=N data=8 stop=1";
// The DCB flag bits the tests look at.
constexpr std::uint32_t kBinary = 1u << 0;
constexpr std::uint32_t kParityCheck = 1u << 1;
constexpr std::uint32_t kOutxCtsFlow = 1u << 2;
constexpr std::uint32_t kOutxDsrFlow = 1u << 3;
constexpr std::uint32_t kOutX = 1u << 8;
constexpr std::uint32_t kInX = 1u << 9;

// Control bytes that a cooked tty or XON/XOFF would swallow or change.
const Bytes kControlBytes = {0x11, 0x13, 0x0D, 0x0A, 0x03, 0x04, 0x1A, 0x7F, 0x00, 0xFF, 0x0A};

class CookedPty : public ::testing::Test {
 protected:
  void SetUp() override {
    master_ = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    ASSERT_GE(master_, 0);
    ASSERT_EQ(::grantpt(master_), 0);
    ASSERT_EQ(::unlockpt(master_), 0);
    path_ = ::ptsname(master_);
    watch_ = ::open(path_.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
    ASSERT_GE(watch_, 0);
    termios tio{};
    ASSERT_EQ(::tcgetattr(watch_, &tio), 0);
    ASSERT_NE(tio.c_lflag & ICANON, 0u) << "a new pty starts cooked";
    ASSERT_NE(tio.c_iflag & IXON, 0u);
  }
  void TearDown() override {
    for (pf::Handle handle : open_) os_.CloseHandle(handle);
    if (watch_ >= 0) ::close(watch_);
    CloseMaster();
  }

  pf::Handle Open(std::uint32_t access = kReadWrite) {
    const pf::Handle handle =
        os_.CreateFileA(path_.c_str(), access, 0, pf::kOpenExisting, pf::kFileAttributeNormal);
    if (handle != pf::kInvalidHandle) open_.push_back(handle);
    return handle;
  }
  bool Close(pf::Handle handle) {
    for (auto it = open_.begin(); it != open_.end(); ++it) {
      if (*it == handle) {
        open_.erase(it);
        break;
      }
    }
    return os_.CloseHandle(handle);
  }
  // The serial reader's open: GetCommState, BuildCommDCBA, SetCommState.
  pf::Handle OpenConfigured(const char* mode = kMode) {
    const pf::Handle handle = Open();
    pf::CommState state{};
    state.length = sizeof state;
    EXPECT_NE(handle, pf::kInvalidHandle);
    EXPECT_TRUE(os_.GetCommState(handle, &state));
    EXPECT_TRUE(os_.BuildCommDCBA(mode, &state));
    EXPECT_TRUE(os_.SetCommState(handle, &state));
    return handle;
  }
  termios Settings() const {
    termios tio{};
    EXPECT_EQ(::tcgetattr(watch_, &tio), 0);
    return tio;
  }
  bool Exclusive() const {
    int exclusive = 0;
    EXPECT_EQ(::ioctl(watch_, TIOCGEXCL, &exclusive), 0);
    return exclusive != 0;
  }
  void CloseMaster() {
    if (master_ >= 0) ::close(master_);
    master_ = -1;
  }
  // What the far end receives within `ms` milliseconds.
  Bytes ReadMaster(int ms) {
    Bytes got;
    pollfd entry{master_, POLLIN, 0};
    while (::poll(&entry, 1, ms) > 0) {
      std::uint8_t buffer[256];
      const ssize_t n = ::read(master_, buffer, sizeof buffer);
      if (n <= 0) break;
      got.insert(got.end(), buffer, buffer + n);
      ms = 50;
    }
    return got;
  }
  // Polls ClearCommError until `count` bytes are queued (at most ten seconds).
  std::uint32_t WaitForQueued(pf::Handle handle, std::uint32_t count) {
    pf::CommStatus status{};
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    do {
      std::uint32_t errors = 0xFFFFFFFFu;
      if (!os_.ClearCommError(handle, &errors, &status)) return 0xFFFFFFFFu;
      EXPECT_EQ(errors, 0u) << "a pty counts no line errors";
      if (status.inQueue >= count) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    } while (std::chrono::steady_clock::now() < until);
    return status.inQueue;
  }

  pf::Platform& os_ = pf::Native();
  int master_ = -1;
  int watch_ = -1;
  std::string path_;
  std::vector<pf::Handle> open_;
};

TEST_F(CookedPty, PortIsHeldExclusivelyUntilClosed) {
  const pf::Handle first = Open();
  ASSERT_NE(first, pf::kInvalidHandle);
  // Also refused in a process running as root, which the tty's exclusive
  // mode alone would let through.
  EXPECT_EQ(Open(), pf::kInvalidHandle);
  EXPECT_EQ(os_.GetLastError(), static_cast<std::uint32_t>(EBUSY));
  EXPECT_EQ(Open(pf::kGenericRead), pf::kInvalidHandle);
  // The tty's exclusive mode, which would stay behind a holder that never
  // closes, is not what holds it.
  EXPECT_FALSE(Exclusive());

  ASSERT_TRUE(Close(first));
  const pf::Handle again = Open();
  EXPECT_NE(again, pf::kInvalidHandle);
}

// A tty handle never blocks: a read with nothing there is an empty read at
// once, also when another descriptor of the tty took the bytes that the
// queue count reported.
TEST_F(CookedPty, ReadsReturnAtOnceWhenNothingIsThere) {
  const pf::Handle handle = OpenConfigured();
  // A blocking handle would hold the test in the reads below.
  ASSERT_NE(::fcntl(handle, F_GETFL) & O_NONBLOCK, 0);
  std::uint8_t buffer[16];
  std::uint32_t read = 99;
  ASSERT_TRUE(os_.ReadFile(handle, buffer, sizeof buffer, &read));
  EXPECT_EQ(read, 0u);

  const Bytes five = {1, 2, 3, 4, 5};
  ASSERT_EQ(::write(master_, five.data(), five.size()), 5);
  ASSERT_EQ(WaitForQueued(handle, 5), 5u);
  ASSERT_EQ(::read(watch_, buffer, sizeof buffer), 5) << "the other descriptor takes them";
  read = 99;
  const auto start = std::chrono::steady_clock::now();
  ASSERT_TRUE(os_.ReadFile(handle, buffer, 5, &read));
  EXPECT_EQ(read, 0u);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(1));
}

// A far end that reads nothing: the write waits a bounded time for room and
// reports the bytes that went out.
TEST_F(CookedPty, AWriteTheTtyDoesNotTakeEndsWithinItsLimit) {
  const pf::Handle handle = OpenConfigured();
  ASSERT_NE(::fcntl(handle, F_GETFL) & O_NONBLOCK, 0) << "a blocking write would never end";
  const Bytes lots(1 << 20, 0x55);
  std::uint32_t written = 0;
  const auto start = std::chrono::steady_clock::now();
  ASSERT_TRUE(os_.WriteFile(handle, lots.data(), static_cast<std::uint32_t>(lots.size()), &written));
  const auto took = std::chrono::steady_clock::now() - start;
  EXPECT_GT(written, 0u);
  EXPECT_LT(written, lots.size());
  EXPECT_GE(took, std::chrono::milliseconds(platform::posix::kTtyWriteLimitMs));
  EXPECT_LT(took, std::chrono::seconds(10));
}

TEST_F(CookedPty, GetCommStateReadsTheTtySettings) {
  // A pty keeps 8 data bits and no parity whatever it is told.
  termios tio = Settings();
  tio.c_cflag |= CSTOPB | CRTSCTS;
  tio.c_iflag |= IXON | IXOFF | INPCK;
  ASSERT_EQ(::cfsetospeed(&tio, B4800), 0);
  ASSERT_EQ(::cfsetispeed(&tio, B4800), 0);
  ASSERT_EQ(::tcsetattr(watch_, TCSANOW, &tio), 0);

  const pf::Handle handle = Open();
  ASSERT_NE(handle, pf::kInvalidHandle);
  pf::CommState state{};
  ASSERT_TRUE(os_.GetCommState(handle, &state));
  EXPECT_EQ(state.length, sizeof(pf::CommState));
  EXPECT_EQ(state.baudRate, 4800u);
  EXPECT_EQ(state.byteSize, 8);
  EXPECT_EQ(state.parity, 0);
  EXPECT_EQ(state.stopBits, 2);
  EXPECT_EQ(state.flags & (kBinary | kParityCheck | kOutxCtsFlow | kOutX | kInX),
            kBinary | kParityCheck | kOutxCtsFlow | kOutX | kInX);
}

// The serial reader's open sequence leaves a cooked tty raw at 9600 8N1.
TEST_F(CookedPty, OpenSequencePutsTheTtyInRawMode) {
  OpenConfigured();
  const termios tio = Settings();
  EXPECT_EQ(tio.c_lflag & (ICANON | ECHO | ECHONL | ISIG | IEXTEN), 0u);
  EXPECT_EQ(tio.c_iflag & (IXON | IXOFF | IXANY | ICRNL | INLCR | IGNCR | ISTRIP | INPCK), 0u);
  EXPECT_EQ(tio.c_oflag & OPOST, 0u);
  EXPECT_EQ(tio.c_cflag & (CSIZE | PARENB | CSTOPB | CRTSCTS), static_cast<tcflag_t>(CS8));
  EXPECT_EQ(tio.c_cflag & (CLOCAL | CREAD), static_cast<tcflag_t>(CLOCAL | CREAD));
  EXPECT_EQ(::cfgetospeed(&tio), static_cast<speed_t>(B9600));
  EXPECT_EQ(::cfgetispeed(&tio), static_cast<speed_t>(B9600));
  EXPECT_EQ(tio.c_cc[VMIN], 1);
}

TEST_F(CookedPty, OtherLineSettingsAreApplied) {
  OpenConfigured("baud=2400 parity=N data=8 stop=2");
  const termios tio = Settings();
  EXPECT_EQ(tio.c_cflag & (CSIZE | PARENB | CSTOPB), static_cast<tcflag_t>(CS8 | CSTOPB));
  EXPECT_EQ(::cfgetospeed(&tio), static_cast<speed_t>(B2400));
  EXPECT_EQ(tio.c_lflag & ICANON, 0u);
}

TEST_F(CookedPty, ControlBytesPassBothWaysUnchanged) {
  const pf::Handle handle = OpenConfigured();
  ASSERT_EQ(::write(master_, kControlBytes.data(), kControlBytes.size()),
            static_cast<ssize_t>(kControlBytes.size()));
  ASSERT_EQ(WaitForQueued(handle, static_cast<std::uint32_t>(kControlBytes.size())),
            kControlBytes.size());
  Bytes got(kControlBytes.size());
  std::uint32_t read = 0;
  ASSERT_TRUE(os_.ReadFile(handle, got.data(), static_cast<std::uint32_t>(got.size()), &read));
  EXPECT_EQ(read, kControlBytes.size());
  EXPECT_EQ(got, kControlBytes);
  EXPECT_TRUE(ReadMaster(50).empty()) << "nothing is echoed back";

  std::uint32_t written = 0;
  ASSERT_TRUE(os_.WriteFile(handle, kControlBytes.data(),
                            static_cast<std::uint32_t>(kControlBytes.size()), &written));
  EXPECT_EQ(written, kControlBytes.size());
  EXPECT_EQ(ReadMaster(2000), kControlBytes);
}

TEST_F(CookedPty, SettingsTheTtyCannotTakeAreRefusedAndLeaveItAsItWas) {
  const pf::Handle handle = Open();
  ASSERT_NE(handle, pf::kInvalidHandle);
  pf::CommState good{};
  ASSERT_TRUE(os_.GetCommState(handle, &good));
  ASSERT_TRUE(os_.BuildCommDCBA(kMode, &good));
  struct Case {
    const char* what;
    void (*spoil)(pf::CommState*);
  };
  const Case cases[] = {
      {"baud 9601", [](pf::CommState* s) { s->baudRate = 9601; }},
      {"baud 0", [](pf::CommState* s) { s->baudRate = 0; }},
      {"4 data bits", [](pf::CommState* s) { s->byteSize = 4; }},
      {"9 data bits", [](pf::CommState* s) { s->byteSize = 9; }},
      {"parity 5", [](pf::CommState* s) { s->parity = 5; }},
      {"1.5 stop bits", [](pf::CommState* s) { s->stopBits = 1; }},
      // Settings a pty drops while it answers success: the port is not what
      // was asked for.
      {"7 data bits", [](pf::CommState* s) { s->byteSize = 7; }},
      {"even parity", [](pf::CommState* s) { s->parity = 2; }},
  };
  for (const Case& c : cases) {
    pf::CommState state = good;
    c.spoil(&state);
    EXPECT_FALSE(os_.SetCommState(handle, &state)) << c.what;
    EXPECT_EQ(os_.GetLastError(), static_cast<std::uint32_t>(EINVAL)) << c.what;
    EXPECT_NE(Settings().c_lflag & ICANON, 0u) << c.what << ": the tty was changed";
  }
}

TEST_F(CookedPty, ClearCommErrorCountsQueuedBytesAndFailsOnceTheFarEndIsGone) {
  const pf::Handle handle = OpenConfigured();
  std::uint32_t errors = 0xFFFFFFFFu;
  pf::CommStatus status{0xFFFFFFFFu, 0xFFFFFFFFu, 0xFFFFFFFFu};
  ASSERT_TRUE(os_.ClearCommError(handle, &errors, &status));
  EXPECT_EQ(errors, 0u);
  EXPECT_EQ(status.inQueue, 0u);
  EXPECT_EQ(status.flags, 0u);

  const Bytes five = {1, 2, 3, 4, 5};
  ASSERT_EQ(::write(master_, five.data(), five.size()), 5);
  EXPECT_EQ(WaitForQueued(handle, 5), 5u);
  std::uint8_t two[2];
  std::uint32_t read = 0;
  ASSERT_TRUE(os_.ReadFile(handle, two, 2, &read));
  EXPECT_EQ(read, 2u);
  EXPECT_EQ(WaitForQueued(handle, 3), 3u) << "the queue shrinks by what was read";

  CloseMaster();
  EXPECT_FALSE(os_.ClearCommError(handle, &errors, &status));
  EXPECT_TRUE(Close(handle));
}

TEST(PosixSerial, FilesThatAreNoTtyAreNoPorts) {
  TempDirectory dir;
  WriteBytes("plain", Bytes{1, 2, 3});
  ASSERT_TRUE(MakeFifo("fifo"));
  pf::Platform& os = pf::Native();
  for (const char* name : {"plain", "fifo"}) {
    // Read-only, as a FIFO with no writer would hold a blocking open.
    const pf::Handle handle =
        os.CreateFileA(name, pf::kGenericRead, 0, pf::kOpenExisting, pf::kFileAttributeNormal);
    ASSERT_NE(handle, pf::kInvalidHandle) << name;
    EXPECT_EQ(::fcntl(handle, F_GETFL) & O_NONBLOCK, 0) << name;
    pf::CommState state{};
    std::uint32_t errors = 0;
    pf::CommStatus status{};
    EXPECT_FALSE(os.GetCommState(handle, &state)) << name;
    EXPECT_EQ(os.GetLastError(), static_cast<std::uint32_t>(ENOTTY)) << name;
    EXPECT_FALSE(os.SetCommState(handle, &state)) << name;
    EXPECT_FALSE(os.ClearCommError(handle, &errors, &status)) << name;
    EXPECT_TRUE(os.CloseHandle(handle)) << name;
  }
  // The serial reader closes such a file again and opens nothing.
  EXPECT_EQ(CT_open("plain"), 0);
}

// Windows device names, here the token driver's, open nothing, even where a
// file of that very name lies in the current directory.
TEST(PosixSerial, WindowsDeviceNamesOpenNothing) {
  TempDirectory dir;
  WriteBytes("\\\\.\\TevraUsbToken0", Bytes{0x90, 0x00});
  WriteBytes("\\\\.\\COM1", Bytes{0x90, 0x00});
  pf::Platform& os = pf::Native();
  for (const char* name : {"\\\\.\\TevraUsbToken0", "\\\\.\\COM1"}) {
    EXPECT_EQ(os.CreateFileA(name, kReadWrite, 0, pf::kOpenExisting, pf::kFileAttributeNormal),
              pf::kInvalidHandle)
        << name;
  }
  EXPECT_EQ(CT_open("QHV1"), 0);
  EXPECT_EQ(CT_OpenByPath("QHV", "1"), 0);
  std::uint32_t returned = 0;
  std::uint8_t buffer[8] = {};
  EXPECT_FALSE(os.DeviceIoControl(3, 0x222010, buffer, sizeof buffer, buffer, sizeof buffer,
                                  &returned));
}

TEST(PosixSerial, ModeStringsAreReadAsWindowsReadsThem) {
  struct Case {
    const char* mode;
    std::uint32_t baud;
    std::uint8_t parity, data, stop;
  };
  // The record starts at 1200 even parity, 7 data bits, 2 stop bits; what a
  // mode string does not name stays.
  const Case cases[] = {
      {"baud=9600 parity=N data=8 stop=1", 9600, 0, 8, 0},
      {"BAUD=19200 PARITY=o DATA=6 STOP=1.5", 19200, 1, 6, 1},
      {"  parity=M\tstop=2 ", 1200, 3, 7, 2},
      {"parity=s", 1200, 4, 7, 2},
      {"baud=96", 9600, 2, 7, 2},
      {"baud=19", 19200, 2, 7, 2},
      {"baud=115200", 115200, 2, 7, 2},
      {"data=5", 1200, 2, 5, 2},
  };
  for (const Case& c : cases) {
    pf::CommState state{};
    state.baudRate = 1200;
    state.parity = 2;
    state.byteSize = 7;
    state.stopBits = 2;
    state.flags = kOutX | kInX | kOutxCtsFlow | kOutxDsrFlow;
    ASSERT_EQ(platform::posix::BuildCommDcb(c.mode, &state), 0) << c.mode;
    EXPECT_EQ(state.baudRate, c.baud) << c.mode;
    EXPECT_EQ(state.parity, c.parity) << c.mode;
    EXPECT_EQ(state.byteSize, c.data) << c.mode;
    EXPECT_EQ(state.stopBits, c.stop) << c.mode;
    EXPECT_EQ(state.flags & (kOutX | kInX | kOutxCtsFlow | kOutxDsrFlow), 0u)
        << c.mode << ": flow control is turned off";
    EXPECT_NE(state.flags & kBinary, 0u) << c.mode;
  }

  const char* refused[] = {"",          "   ",        "baud=",         "baud=abc",
                           "baud=0",    "baud=-9600", "baud=1234567890", "parity=x",
                           "parity=NN", "data=4",     "data=9",        "stop=3",
                           "stop=1.0",  "xon=on",     "baud 9600",     "=9600",
                           "baud=9600 bogus",         "baud=9600,parity=N"};
  for (const char* mode : refused) {
    pf::CommState state{};
    std::memset(&state, 0x5A, sizeof state);
    pf::CommState before = state;
    EXPECT_NE(platform::posix::BuildCommDcb(mode, &state), 0) << "'" << mode << "'";
    EXPECT_EQ(std::memcmp(&state, &before, sizeof state), 0) << "'" << mode << "' changed it";
  }
}

TEST(PosixSerial, LineErrorMaskNamesEachCounterThatMoved) {
  using platform::posix::LineCounts;
  const LineCounts base{10, 20, 30, 40, 50};
  struct Case {
    LineCounts now;
    std::uint32_t mask;
  };
  const Case cases[] = {
      {{10, 20, 30, 40, 50}, 0},
      {{11, 20, 30, 40, 50}, pf::kCeFrame},
      {{10, 21, 30, 40, 50}, pf::kCeOverrun},
      {{10, 20, 31, 40, 50}, pf::kCeRxParity},
      {{10, 20, 30, 41, 50}, pf::kCeBreak},
      {{10, 20, 30, 40, 51}, pf::kCeRxOver},
      {{12, 20, 33, 40, 50}, pf::kCeFrame | pf::kCeRxParity},
  };
  for (const Case& c : cases) EXPECT_EQ(platform::posix::LineErrorMask(base, c.now), c.mask);
  // A counter that wrapped around still moved.
  EXPECT_EQ(platform::posix::LineErrorMask(LineCounts{0xFFFFFFFFu, 0, 0, 0, 0},
                                           LineCounts{0, 0, 0, 0, 0}),
            pf::kCeFrame);
}

}  // namespace
}  // namespace zelvar::test
