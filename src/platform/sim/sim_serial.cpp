/*
 * Opens, reads, writes and polls simulated serial ports against a virtual clock, with answers
 * supplied by a device model. A write collects bytes until a block is complete, Answer turns the
 * model's reply into timed arrivals, and LetIn moves due arrivals into the queue that polls and
 * reads look at. Object numbers index the world's list of opens, which leads to a port or to an
 * empty read-only file. The world reaches into each port's private counters and fault settings, so
 * a fault fires when the matching call counter reaches its number. Time moves only in stalled
 * reads, empty polls and waits here, so a write costs no virtual time.
 */
#include "platform/sim/sim_serial.h"

#include <algorithm>
#include <cstring>
#include <utility>

#include "platform/comm_mode.h"

namespace zelvar::sim {
namespace {

// Stores the error and returns false, so a failing call can do both in one return statement. The
// error pointer must not be null.
bool Refuse(std::uint32_t* error, std::uint32_t value) {
  *error = value;
  return false;
}

}  // namespace

// ---- SimSerialPort --------------------------------------------------------------

SimSerialPort::SimSerialPort(std::string name) : name_(std::move(name)) {
  // These starting values pass the range checks in SetCommStateObject, so a caller can write back
  // the settings it has just read.
  state_.length = sizeof state_;
  state_.baudRate = 19200;
  state_.flags = platform::kDcbBinary;  // a real port always reports it set
  state_.byteSize = 7;
  state_.parity = 2;
  state_.stopBits = 2;
  state_.xonLimit = 2048;
  state_.xoffLimit = 512;
  state_.xonChar = 0x11;
  state_.xoffChar = 0x13;
}

// Affects only blocks answered later: arrivals already made keep the times they were given.
SimSerialPort& SimSerialPort::SetArrival(std::vector<SerialChunk> schedule) {
  schedule_ = std::move(schedule);
  return *this;
}

// With afterMs 0 the bytes are joined to the answer before it is cut into chunks; otherwise they
// form an arrival of their own.
SimSerialPort& SimSerialPort::SetTrailingBytes(Bytes trailing, std::uint32_t afterMs) {
  trailing_ = std::move(trailing);
  trailingAfter_ = afterMs;
  return *this;
}

SimSerialPort& SimSerialPort::SetSilent(bool silent) {
  silent_ = silent;
  return *this;
}

void SimSerialPort::Deliver(Bytes bytes, std::uint32_t atMs) {
  arrivals_.push_back(Arrival{atMs, std::move(bytes)});
}

SimSerialPort& SimSerialPort::SetPollStep(std::uint32_t ms) {
  pollStep_ = ms;
  return *this;
}

SimSerialPort& SimSerialPort::SetBackToBack(bool backToBack) {
  backToBack_ = backToBack;
  return *this;
}

SimSerialPort& SimSerialPort::SetPollLimit(std::size_t polls) {
  pollLimit_ = polls;
  return *this;
}

// An error of 0 lifts the fault, since OpenObject takes 0 as no failure.
SimSerialPort& SimSerialPort::FailOpen(std::uint32_t error) {
  failOpen_ = error;
  return *this;
}

SimSerialPort& SimSerialPort::FailGetCommState(bool fail) {
  failGetState_ = fail;
  return *this;
}

SimSerialPort& SimSerialPort::FailSetCommState(bool fail) {
  failSetState_ = fail;
  return *this;
}

SimSerialPort& SimSerialPort::FailPollAt(std::uint32_t k) {
  failPollAt_ = k;
  return *this;
}

// A k of 0 never fires, because the poll counter is raised before it is compared.
SimSerialPort& SimSerialPort::LineErrorAt(std::uint32_t k, std::uint32_t mask) {
  lineErrorAt_ = k;
  lineErrorMask_ = mask;
  return *this;
}

SimSerialPort& SimSerialPort::FailReadAt(std::uint32_t k) {
  failReadAt_ = k;
  return *this;
}

SimSerialPort& SimSerialPort::ShortReadAt(std::uint32_t k) {
  shortReadAt_ = k;
  return *this;
}

SimSerialPort& SimSerialPort::StallReadsFrom(std::uint32_t k, std::uint32_t ms) {
  stallReadsFrom_ = k;
  stallMs_ = ms;
  return *this;
}

SimSerialPort& SimSerialPort::FailWriteAt(std::uint32_t k) {
  failWriteAt_ = k;
  return *this;
}

SimSerialPort& SimSerialPort::ShortWriteAt(std::uint32_t k) {
  shortWriteAt_ = k;
  return *this;
}

// Also counts bytes whose time has passed but which no poll, read or wait has let in yet.
std::size_t SimSerialPort::ScheduledBytes() const {
  std::size_t n = 0;
  for (const Arrival& a : arrivals_) n += a.bytes.size();
  return n;
}

void SimSerialPort::LetIn(std::uint32_t now) {
  // Times are ticks of a wrapping 32-bit clock: an arrival is due when it lies
  // no later than now, told by the signed difference, and they are taken
  // earliest first, those of one time in the order they were made.
  auto dueIn = [now](const Arrival& a) { return static_cast<std::int32_t>(a.at - now); };
  // Sorting by distance from now keeps the order right across a clock wrap: at now 5, an arrival
  // at 0xFFFFFFFE has distance -7 and goes before one at 5. This holds while arrivals lie within
  // half the clock's range of now.
  std::stable_sort(arrivals_.begin(), arrivals_.end(),
                   [&](const Arrival& a, const Arrival& b) { return dueIn(a) < dueIn(b); });
  auto due = arrivals_.begin();
  for (; due != arrivals_.end() && dueIn(*due) <= 0; ++due) {
    queue_.insert(queue_.end(), due->bytes.begin(), due->bytes.end());
  }
  arrivals_.erase(arrivals_.begin(), due);
}

// With a limit of 50 and arrivals 30 and 80 ahead the result is 30; with none scheduled it is the
// limit. An arrival already due gives 0.
std::uint32_t SimSerialPort::UntilNextArrival(std::uint32_t now, std::uint32_t limit) const {
  std::uint32_t until = limit;
  for (const Arrival& a : arrivals_) {
    const auto ahead = static_cast<std::int32_t>(a.at - now);
    if (ahead <= 0) return 0;
    until = std::min(until, static_cast<std::uint32_t>(ahead));
  }
  return until;
}

// Turns one complete block into arrivals. Nothing enters the queue here; even an answer due at
// once waits for the next LetIn.
void SimSerialPort::Answer(const Bytes& block, std::uint32_t now) {
  // The model gets the block before the silence check, so a silent port still runs it through the
  // model.
  Bytes line = model_.Answer(block);
  if (silent_) return;
  if (trailingAfter_ == 0) line.insert(line.end(), trailing_.begin(), trailing_.end());
  // The reader answers in order: it takes up a block once it has sent the
  // answer before, so the schedule counts from then when that is later.
  const std::uint32_t from =
      answered_ && static_cast<std::int32_t>(busyUntil_ - now) > 0 ? busyUntil_ : now;
  std::uint32_t lastAt = from;
  std::size_t at = 0;
  for (std::size_t i = 0; i < schedule_.size() && at < line.size(); ++i) {
    const bool last = i + 1 == schedule_.size();
    const std::size_t left = line.size() - at;
    // The last chunk takes whatever is left. With chunks of 2 bytes after 10 ms and 1 byte after
    // 30 ms, a 5-byte line arrives as 2 bytes at from + 10 and 3 at from + 30.
    const std::size_t n =
        last || schedule_[i].count == 0 ? left : std::min<std::size_t>(schedule_[i].count, left);
    // Each delay counts from the start of the answer, not from the chunk before.
    lastAt = from + schedule_[i].afterMs;
    Deliver(Bytes(line.begin() + static_cast<std::ptrdiff_t>(at),
                  line.begin() + static_cast<std::ptrdiff_t>(at + n)),
            lastAt);
    at += n;
  }
  if (at < line.size()) {  // no schedule: all at once, at once
    Deliver(Bytes(line.begin() + static_cast<std::ptrdiff_t>(at), line.end()), from);
  }
  if (trailingAfter_ != 0 && !trailing_.empty()) {
    // The delay runs from the last chunk used, and the later time also holds back the next answer
    // through busyUntil_.
    lastAt += trailingAfter_;
    Deliver(trailing_, lastAt);
  }
  busyUntil_ = lastAt;
  // Needed because a busyUntil_ of 0 is itself a valid time: at now 0xFFFFFFF0 it would look 16 ms
  // ahead and delay the first answer.
  answered_ = true;
}

// ---- SimSerialWorld --------------------------------------------------------------

SimSerialPort& SimSerialWorld::AddPort(std::string name) {
  // Each port has its own allocation, so the returned reference stays valid when later ports make
  // the vector grow.
  ports_.push_back(std::make_unique<SimSerialPort>(std::move(name)));
  return *ports_.back();
}

std::int32_t SimSerialWorld::FindPort(const char* name) const {
  if (name == nullptr) return -1;
  // Skips the four-character device prefix if present. strncmp stops at the terminator, so shorter
  // names are not read past their end.
  const char* bare = std::strncmp(name, "\\\\.\\", 4) == 0 ? name + 4 : name;
  for (std::size_t i = 0; i < ports_.size(); ++i) {
    if (EqualNoCase(bare, ports_[i]->Name())) return static_cast<std::int32_t>(i);
  }
  return -1;
}

bool SimSerialWorld::IsFile(const char* name) const {
  if (name == nullptr) return false;
  return std::any_of(files_.begin(), files_.end(),
                     [&](const std::string& f) { return EqualNoCase(name, f); });
}

bool SimSerialWorld::IsOpen(std::int32_t object) const {
  return object >= 0 && static_cast<std::size_t>(object) < instances_.size() &&
         instances_[static_cast<std::size_t>(object)].open;
}

// Null means either a file or an object that is not open, so callers that must tell these apart
// check IsOpen first.
SimSerialPort* SimSerialWorld::PortOf(std::int32_t object) {
  if (!IsOpen(object)) return nullptr;
  const std::int32_t port = instances_[static_cast<std::size_t>(object)].port;
  return port >= 0 ? ports_[static_cast<std::size_t>(port)].get() : nullptr;
}

bool SimSerialWorld::Serves(const char* name) const { return FindPort(name) >= 0 || IsFile(name); }

std::int32_t SimSerialWorld::OpenObject(const char* name, std::uint32_t access,
                                        std::uint32_t shareMode, std::uint32_t creation,
                                        std::uint32_t flagsAndAttributes, std::uint32_t* error) {
  // Ports are looked up before files, so a port wins when both have the same name.
  const std::int32_t port = FindPort(name);
  OpenRecord record{name != nullptr ? name : "", access, shareMode, creation,
                    flagsAndAttributes, false, 0};
  std::uint32_t failure = 0;
  if (port < 0 && !IsFile(name)) {
    failure = kErrorFileNotFound;
  } else if (port >= 0) {
    const SimSerialPort& p = *ports_[static_cast<std::size_t>(port)];
    // The fault set on demand comes first, so its error is reported even if the port is already
    // open or the creation mode is wrong.
    if (p.failOpen_ != 0) {
      failure = p.failOpen_;
    } else if (creation != platform::kOpenExisting) {
      failure = kErrorAccessDenied;  // a port can be opened, never created
    } else if (p.openHandles_ > 0) {
      failure = kErrorAccessDenied;  // a port is never shared
    }
  }
  record.error = failure;
  record.opened = failure == 0;
  // Refused opens are recorded too, with their error, so this must come before the early return.
  opens_.push_back(record);
  if (failure != 0) {
    *error = failure;
    return -1;
  }
  // Entries are never removed, only marked closed, so an object number is not given out twice.
  instances_.push_back(Instance{port, true});
  if (port >= 0) ++ports_[static_cast<std::size_t>(port)]->openHandles_;
  return static_cast<std::int32_t>(instances_.size() - 1);
}

bool SimSerialWorld::ReadObject(std::int32_t object, void* buffer, std::uint32_t toRead,
                                std::uint32_t* read, std::uint32_t* error) {
  if (!IsOpen(object)) return Refuse(error, kErrorInvalidHandle);
  *read = 0;
  SimSerialPort* p = PortOf(object);
  if (p == nullptr) return true;  // the file is empty
  // Counted before the fault checks, so refused and stalled reads use up a number as well.
  ++p->reads_;
  if (p->reads_ == p->failReadAt_) return Refuse(error, kErrorGenFailure);
  if (buffer == nullptr) return Refuse(error, kErrorInvalidUserBuffer);
  // The test for 0 is needed here because the comparison is at-or-after: without it an unset fault
  // would stall every read.
  if (p->stallReadsFrom_ != 0 && p->reads_ >= p->stallReadsFrom_) {
    platform_.Advance(p->stallMs_);
    return true;
  }
  p->LetIn(platform_.Now());
  // Such a read is only counted; it does not block but returns what is queued, possibly nothing.
  if (toRead > p->queue_.size()) ++p->readsBeyondQueue_;
  std::size_t n = std::min<std::size_t>(toRead, p->queue_.size());
  // The byte held back stays in the queue for the next read: asking for 5 of 8 queued bytes gives
  // 4 and leaves 4.
  if (p->reads_ == p->shortReadAt_ && n > 0) --n;
  auto* out = static_cast<std::uint8_t*>(buffer);
  std::copy(p->queue_.begin(), p->queue_.begin() + static_cast<std::ptrdiff_t>(n), out);
  p->queue_.erase(p->queue_.begin(), p->queue_.begin() + static_cast<std::ptrdiff_t>(n));
  *read = static_cast<std::uint32_t>(n);
  return true;
}

bool SimSerialWorld::WriteObject(std::int32_t object, const void* buffer, std::uint32_t toWrite,
                                 std::uint32_t* written, std::uint32_t* error) {
  if (!IsOpen(object)) return Refuse(error, kErrorInvalidHandle);
  SimSerialPort* p = PortOf(object);
  if (p == nullptr) return Refuse(error, kErrorAccessDenied);  // the file is read only
  ++p->writes_;
  // Set before the fault checks, so a refused write also updates the time.
  p->lastWriteAt_ = platform_.Now();
  if (p->writes_ == p->failWriteAt_) return Refuse(error, kErrorGenFailure);
  if (buffer == nullptr) return Refuse(error, kErrorInvalidUserBuffer);
  // The dropped byte reaches neither buffer, so a block cut short stays incomplete until further
  // bytes are written.
  const std::uint32_t n = p->writes_ == p->shortWriteAt_ && toWrite > 0 ? toWrite - 1 : toWrite;
  const auto* in = static_cast<const std::uint8_t*>(buffer);
  // written_ keeps the full history, while assembling_ holds only bytes not yet part of an
  // answered block.
  p->written_.insert(p->written_.end(), in, in + n);
  p->assembling_.insert(p->assembling_.end(), in, in + n);
  // Every complete CommandBlock is answered as soon as its last byte is in.
  while (p->assembling_.size() >= 3 && p->assembling_.size() >= p->assembling_[2] + 3u) {
    // The third byte gives the command length after a 3-byte header. If it is 2 the block has 5
    // bytes, so with 7 collected the first 5 are answered and 2 wait for a later write.
    const std::size_t length = p->assembling_[2] + 3u;
    const Bytes block(p->assembling_.begin(),
                      p->assembling_.begin() + static_cast<std::ptrdiff_t>(length));
    p->assembling_.erase(p->assembling_.begin(),
                         p->assembling_.begin() + static_cast<std::ptrdiff_t>(length));
    p->Answer(block, platform_.Now());
  }
  *written = n;
  return true;
}

// Closing twice has no effect, which keeps openHandles_ from dropping below zero. Queued,
// scheduled and half-assembled bytes stay with the port and meet the next open.
void SimSerialWorld::CloseObject(std::int32_t object) {
  if (!IsOpen(object)) return;
  SimSerialPort* p = PortOf(object);
  if (p != nullptr) --p->openHandles_;
  instances_[static_cast<std::size_t>(object)].open = false;
}

bool SimSerialWorld::GetCommStateObject(std::int32_t object, platform::CommState* state,
                                        std::uint32_t* error) {
  SimSerialPort* p = PortOf(object);
  // Files and objects that are not open fall through to the base class, as in the other two comm
  // calls that report an error.
  if (p == nullptr) return SimFileArea::GetCommStateObject(object, state, error);
  if (p->failGetState_) return Refuse(error, kErrorGenFailure);
  *state = p->state_;
  return true;
}

bool SimSerialWorld::SetCommStateObject(std::int32_t object, const platform::CommState* state,
                                        std::uint32_t* error) {
  SimSerialPort* p = PortOf(object);
  if (p == nullptr) return SimFileArea::SetCommStateObject(object, state, error);
  if (p->failSetState_) return Refuse(error, kErrorGenFailure);
  // A port runs at a positive rate with 5 to 8 data bits, as the system checks.
  if (state->baudRate == 0 || state->byteSize < 5 || state->byteSize > 8 || state->parity > 4 ||
      state->stopBits > 2) {
    return Refuse(error, kErrorInvalidParameter);
  }
  // Reached only after all checks, so a refused call leaves the old settings and the count of
  // calls unchanged.
  p->state_ = *state;
  ++p->setStates_;
  return true;
}

bool SimSerialWorld::ClearCommErrorObject(std::int32_t object, std::uint32_t* errors,
                                          platform::CommStatus* status, std::uint32_t* error) {
  SimSerialPort* p = PortOf(object);
  if (p == nullptr) return SimFileArea::ClearCommErrorObject(object, errors, status, error);
  const std::size_t poll = ++p->polls_;
  p->LetIn(platform_.Now());
  // Taken before the clock moves, so bytes that fall due during the poll step show up at the next
  // poll.
  const std::uint32_t queued = static_cast<std::uint32_t>(p->queue_.size());
  std::uint32_t mask = 0;
  if (poll == p->lineErrorAt_) mask = p->lineErrorMask_;
  if (errors != nullptr) *errors = mask;
  if (status != nullptr) *status = platform::CommStatus{0, queued, 0};
  // Happens before the failure test, so a failing poll on an empty queue takes its step too.
  if (queued == 0) platform_.Advance(p->pollStep_);
  // With a limit of 3, polls 1 to 3 are answered and the fourth and all later ones fail.
  if (poll == p->failPollAt_ || poll > p->pollLimit_) {
    // What the outputs hold after a failed call is not defined; they show no
    // error and the real queue, which a caller must not take for an answer.
    return Refuse(error, kErrorGenFailure);
  }
  return true;
}

void SimSerialWorld::WaitCommInputObject(std::int32_t object, std::uint32_t timeoutMs) {
  SimSerialPort* p = PortOf(object);
  if (p == nullptr) return;
  ++p->waits_;
  // The call is still counted, but nothing is let in; the next poll or read does that.
  if (p->backToBack_) return;
  const std::uint32_t now = platform_.Now();
  p->LetIn(now);
  if (!p->queue_.empty()) return;
  // LetIn has just removed everything due, so what remains lies ahead. With a timeout of 50 and an
  // arrival in 20 ms the clock moves 20, and the bytes enter the queue at the next poll or read.
  const std::uint32_t ms = p->UntilNextArrival(now, timeoutMs);
  p->waitedMs_ += ms;
  platform_.Advance(ms);
}

}  // namespace zelvar::sim
