#include "platform/posix/posix_serial.h"

#include <errno.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

#if defined(__linux__)
#include <linux/serial.h>
#endif

#include <cstddef>

#include "platform/comm_mode.h"
#include "platform/lock.h"

namespace zelvar::platform::posix {
namespace {

struct Speed {
  std::uint32_t rate;
  speed_t code;
};
constexpr Speed kSpeeds[] = {
    {50, B50},         {75, B75},         {110, B110},       {134, B134},
    {150, B150},       {200, B200},       {300, B300},       {600, B600},
    {1200, B1200},     {1800, B1800},     {2400, B2400},     {4800, B4800},
    {9600, B9600},     {19200, B19200},   {38400, B38400},   {57600, B57600},
    {115200, B115200}, {230400, B230400},
#if defined(B460800)
    {460800, B460800}, {921600, B921600},
#endif
};

int LastErrno() { return errno != 0 ? errno : EIO; }

std::int64_t NowMs() {
  timespec now{};
  ::clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<std::int64_t>(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
}

#if defined(TIOCGICOUNT)
// The line counters of the open ttys whose driver keeps them, by descriptor,
// so that ClearCommError can report what changed since its previous call. A
// fixed table: the library allocates nothing here, and an open fails cleanly
// when every slot is taken. Descriptor 0 marks a free slot: it is never a
// handle (CreateFileA moves it).
struct CounterSlot {
  int fd;
  LineCounts counts;
};
constexpr int kFreeSlot = 0;
constexpr std::size_t kCounterSlots = 64;
CounterSlot g_counters[kCounterSlots] = {};
// Guards the table, shared by the calls of every thread; held for the table
// alone, never across a request to the driver.
Lock g_countersLock;

CounterSlot* FindSlot(int fd) {
  for (CounterSlot& slot : g_counters) {
    if (slot.fd == fd) return &slot;
  }
  return nullptr;
}

bool ReadCounts(int fd, LineCounts* counts) {
  serial_icounter_struct raw{};
  if (::ioctl(fd, TIOCGICOUNT, &raw) != 0) return false;
  counts->frame = static_cast<std::uint32_t>(raw.frame);
  counts->overrun = static_cast<std::uint32_t>(raw.overrun);
  counts->parity = static_cast<std::uint32_t>(raw.parity);
  counts->brk = static_cast<std::uint32_t>(raw.brk);
  counts->bufOverrun = static_cast<std::uint32_t>(raw.buf_overrun);
  return true;
}
#endif

int StartWatchingLine(int fd) {
#if defined(TIOCGICOUNT)
  LineCounts counts{};
  if (!ReadCounts(fd, &counts)) return 0;  // the driver counts nothing (a pty)
  LockGuard guard(g_countersLock);
  CounterSlot* slot = FindSlot(kFreeSlot);
  if (slot == nullptr) return EMFILE;
  slot->fd = fd;
  slot->counts = counts;
#else
  (void)fd;
#endif
  return 0;
}

void StopWatchingLine(int fd) {
#if defined(TIOCGICOUNT)
  if (fd <= kFreeSlot) return;
  LockGuard guard(g_countersLock);
  if (CounterSlot* slot = FindSlot(fd)) slot->fd = kFreeSlot;
#else
  (void)fd;
#endif
}

std::uint32_t NewLineErrors(int fd) {
#if defined(TIOCGICOUNT)
  LineCounts now{};
  if (fd <= kFreeSlot || !ReadCounts(fd, &now)) return 0;
  LockGuard guard(g_countersLock);
  CounterSlot* slot = FindSlot(fd);
  if (slot == nullptr) return 0;
  const std::uint32_t mask = LineErrorMask(slot->counts, now);
  slot->counts = now;
  return mask;
#else
  (void)fd;
  return 0;
#endif
}

bool SpeedCode(std::uint32_t rate, speed_t* code) {
  for (const Speed& speed : kSpeeds) {
    if (speed.rate == rate) {
      *code = speed.code;
      return true;
    }
  }
  return false;
}

std::uint32_t SpeedRate(speed_t code) {
  for (const Speed& speed : kSpeeds) {
    if (speed.code == code) return speed.rate;
  }
  return 0;
}

bool HungUp(int fd) {
  pollfd entry{fd, POLLIN, 0};
  int ready;
  do {
    ready = ::poll(&entry, 1, 0);
  } while (ready < 0 && errno == EINTR);
  return ready > 0 && (entry.revents & (POLLHUP | POLLERR | POLLNVAL)) != 0;
}

}  // namespace

std::uint32_t LineErrorMask(const LineCounts& before, const LineCounts& after) {
  std::uint32_t mask = 0;
  if (after.frame != before.frame) mask |= kCeFrame;
  if (after.overrun != before.overrun) mask |= kCeOverrun;
  if (after.parity != before.parity) mask |= kCeRxParity;
  if (after.brk != before.brk) mask |= kCeBreak;
  if (after.bufOverrun != before.bufOverrun) mask |= kCeRxOver;
  return mask;
}

int ClaimIfTty(int fd) {
  if (::isatty(fd) == 0) return 0;
  // The lock alone holds the port: it belongs to this open and goes with the
  // process however that ends. The tty's exclusive mode (TIOCEXCL) is not
  // used, as it stays on the tty after a holder that exits without closing
  // while another process keeps the tty open, and then refuses every open
  // by a user other than root.
  int locked;
  do {
    locked = ::flock(fd, LOCK_EX | LOCK_NB);
  } while (locked != 0 && errno == EINTR);
  if (locked != 0) return errno == EWOULDBLOCK ? EBUSY : LastErrno();
  const int watched = StartWatchingLine(fd);
  if (watched != 0) ReleaseIfTty(fd);
  return watched;
}

void ReleaseIfTty(int fd) {
  // A tty that has hung up answers no tty request any more; its slot is freed
  // all the same, and closing the descriptor drops its lock.
  StopWatchingLine(fd);
  if (::isatty(fd) == 0) return;
  ::flock(fd, LOCK_UN);
}

bool ReadNow(int fd, void* buffer, std::uint32_t toRead, std::uint32_t* read, int* error) {
  ssize_t n;
  do {
    n = ::read(fd, buffer, toRead);
  } while (n < 0 && errno == EINTR);
  if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) n = 0;  // nothing there
  if (n < 0) {
    *error = errno;
    return false;
  }
  if (read != nullptr) *read = static_cast<std::uint32_t>(n);
  return true;
}

bool WriteWithin(int fd, const void* buffer, std::uint32_t toWrite, std::uint32_t* written,
                 int* error) {
  const auto* bytes = static_cast<const std::uint8_t*>(buffer);
  std::uint32_t done = 0;
  std::int64_t until = -1;  // set at the first wait
  while (done < toWrite) {
    const ssize_t n = ::write(fd, bytes + done, toWrite - done);
    if (n > 0) {
      done += static_cast<std::uint32_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) {
      *error = errno;
      return false;
    }
    // Only a descriptor without blocking gets here: wait for room, within
    // the limit, and report what went out when it passes.
    const std::int64_t now = NowMs();
    if (until < 0) until = now + kTtyWriteLimitMs;
    if (now >= until) break;
    pollfd entry{fd, POLLOUT, 0};
    const int ready = ::poll(&entry, 1, static_cast<int>(until - now));
    if (ready < 0 && errno != EINTR) {
      *error = errno;
      return false;
    }
    if (ready > 0 && (entry.revents & (POLLERR | POLLHUP | POLLNVAL)) != 0) {
      *error = EIO;
      return false;
    }
  }
  if (written != nullptr) *written = done;
  return true;
}

int GetCommState(int fd, CommState* state) {
  if (state == nullptr) return EINVAL;
  termios attributes{};
  if (::tcgetattr(fd, &attributes) != 0) return LastErrno();
  CommState result = *state;  // members a tty has no word for stay as they are
  result.length = sizeof(CommState);
  result.baudRate = SpeedRate(::cfgetospeed(&attributes));
  switch (attributes.c_cflag & CSIZE) {
    case CS5: result.byteSize = 5; break;
    case CS6: result.byteSize = 6; break;
    case CS7: result.byteSize = 7; break;
    default: result.byteSize = 8; break;
  }
  if ((attributes.c_cflag & PARENB) == 0) {
    result.parity = kNoParity;
#if defined(CMSPAR)
  } else if ((attributes.c_cflag & CMSPAR) != 0) {
    result.parity = (attributes.c_cflag & PARODD) != 0 ? kMarkParity : kSpaceParity;
#endif
  } else {
    result.parity = (attributes.c_cflag & PARODD) != 0 ? kOddParity : kEvenParity;
  }
  result.stopBits = (attributes.c_cflag & CSTOPB) != 0 ? kTwoStopBits : kOneStopBit;
  const bool rtsCts = (attributes.c_cflag & CRTSCTS) != 0;
  std::uint32_t flags = kDcbBinary | (kDcbControlEnable << kDcbDtrControlShift);
  if ((attributes.c_iflag & INPCK) != 0) flags |= kDcbParity;
  if (rtsCts) flags |= kDcbOutxCtsFlow;
  flags |= (rtsCts ? kDcbRtsControlHandshake : kDcbControlEnable) << kDcbRtsControlShift;
  if ((attributes.c_iflag & IXON) != 0) flags |= kDcbOutX;
  if ((attributes.c_iflag & IXOFF) != 0) flags |= kDcbInX;
  result.flags = flags;
  result.xonChar = static_cast<char>(attributes.c_cc[VSTART]);
  result.xoffChar = static_cast<char>(attributes.c_cc[VSTOP]);
  *state = result;
  return 0;
}

int BuildCommDcb(const char* mode, CommState* state) {
  return ApplyCommMode(mode, state) ? 0 : EINVAL;
}

int SetCommState(int fd, const CommState* state) {
  if (state == nullptr) return EINVAL;
  termios original{};
  if (::tcgetattr(fd, &original) != 0) return LastErrno();
  termios attributes = original;
  speed_t speed{};
  if (!SpeedCode(state->baudRate, &speed)) return EINVAL;
  tcflag_t size;
  switch (state->byteSize) {
    case 5: size = CS5; break;
    case 6: size = CS6; break;
    case 7: size = CS7; break;
    case 8: size = CS8; break;
    default: return EINVAL;
  }
  tcflag_t parity;
  switch (state->parity) {
    case kNoParity: parity = 0; break;
    case kOddParity: parity = PARENB | PARODD; break;
    case kEvenParity: parity = PARENB; break;
#if defined(CMSPAR)
    case kMarkParity: parity = PARENB | CMSPAR | PARODD; break;
    case kSpaceParity: parity = PARENB | CMSPAR; break;
#endif
    default: return EINVAL;
  }
  tcflag_t stop;
  switch (state->stopBits) {
    case kOneStopBit: stop = 0; break;
    case kTwoStopBits: stop = CSTOPB; break;
    default: return EINVAL;  // one and a half: no tty setting
  }

  ::cfmakeraw(&attributes);
  attributes.c_iflag &= ~static_cast<tcflag_t>(IXON | IXOFF | IXANY | INPCK);
  if ((state->flags & kDcbParity) != 0) attributes.c_iflag |= INPCK;
  if ((state->flags & kDcbOutX) != 0) attributes.c_iflag |= IXON;
  if ((state->flags & kDcbInX) != 0) attributes.c_iflag |= IXOFF;
  tcflag_t control = CSTOPB | CSIZE | PARENB | PARODD | CRTSCTS;
#if defined(CMSPAR)
  control |= CMSPAR;
#endif
  attributes.c_cflag &= ~control;
  attributes.c_cflag |= size | parity | stop | CLOCAL | CREAD;
  if ((state->flags & kDcbOutxCtsFlow) != 0) attributes.c_cflag |= CRTSCTS;
  attributes.c_cc[VMIN] = 1;
  attributes.c_cc[VTIME] = 0;
  if (::cfsetispeed(&attributes, speed) != 0 || ::cfsetospeed(&attributes, speed) != 0) {
    return EINVAL;
  }
  int set;
  do {
    set = ::tcsetattr(fd, TCSANOW, &attributes);
  } while (set != 0 && errno == EINTR);
  if (set != 0) return LastErrno();

  // tcsetattr succeeds when any part of the change took (a pty, say, keeps
  // 8 data bits and no parity whatever it is told); the port is only
  // configured when all of it did, and is otherwise put back as it was.
  termios applied{};
  if (::tcgetattr(fd, &applied) != 0) return LastErrno();
  const tcflag_t checked = control | CLOCAL | CREAD;
  if ((applied.c_cflag & checked) != (attributes.c_cflag & checked) ||
      ::cfgetospeed(&applied) != speed || (applied.c_lflag & (ICANON | ECHO)) != 0) {
    ::tcsetattr(fd, TCSANOW, &original);
    return EINVAL;
  }
  return 0;
}

int ClearCommError(int fd, std::uint32_t* errors, CommStatus* status) {
  termios attributes{};
  if (::tcgetattr(fd, &attributes) != 0) return LastErrno();
  if (HungUp(fd)) return EIO;
  int queued = 0;
  if (::ioctl(fd, FIONREAD, &queued) != 0) return LastErrno();
  int pending = 0;
  if (::ioctl(fd, TIOCOUTQ, &pending) != 0) pending = 0;
  const std::uint32_t mask = NewLineErrors(fd);
  if (errors != nullptr) *errors = mask;
  if (status != nullptr) {
    status->flags = 0;
    status->inQueue = queued > 0 ? static_cast<std::uint32_t>(queued) : 0u;
    status->outQueue = pending > 0 ? static_cast<std::uint32_t>(pending) : 0u;
  }
  return 0;
}

void WaitForInput(int fd, std::uint32_t timeoutMs) {
  if (timeoutMs == 0) return;
  const int limit = timeoutMs > 0x7FFFFFFFu ? 0x7FFFFFFF : static_cast<int>(timeoutMs);
  pollfd entry{fd, POLLIN, 0};
  // One wait: a signal that cuts it short only makes the caller poll sooner.
  ::poll(&entry, 1, limit);
}

}  // namespace zelvar::platform::posix
