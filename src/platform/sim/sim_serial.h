// The simulated serial world: ports opened by name, each with a reader
// (DeviceModel) at the far end of its line, and ordinary files that open but
// are no ports. Attach it to a SimPlatform with Attach; it reads and moves the
// platform's virtual clock.
//
// The line as the port sees it:
//
//   host -> port:  bytes written; each complete [DAD][00][LEN][cmd] goes to
//                  the model the moment its last byte is written
//   port -> host:  the model's [LEN][data SW1 SW2], then any trailing bytes,
//                  arriving in chunks on the virtual clock (all at once and at
//                  once unless a schedule is set; trailing bytes with the last
//                  chunk or a set time after it); arrived bytes wait in the
//                  input queue that ClearCommError reports and ReadFile takes.
//                  Answers come in the order of their blocks, as from a real
//                  reader: one whose block was written while the answer
//                  before was still on its way starts when that one is in.
//
// Each ClearCommError is a poll: it first lets in the bytes whose time has
// come, reports (and clears) a line error set for that poll, reports the
// queue, and when the queue is empty advances the clock by the port's poll
// step, so a polling loop runs through virtual time without waiting. A poll
// limit stops a loop that would never end: past it ClearCommError fails.
//
// WaitCommInput blocks as the POSIX backend's poll(2) does: with nothing
// queued it moves the clock to the next arrival or to the end of its time
// limit, whichever comes first, so a wait costs one call and the clock stays
// exact. A port set to poll back to back (as on Windows) returns at once.
//
// Faults on demand, counted from 1 over the port's life: the open, GetCommState
// and SetCommState refused; the k-th poll failing or reporting a line error;
// the k-th ReadFile or WriteFile failing or moving one byte less; reads that
// stall from the k-th on.
#ifndef ZELVAR_PLATFORM_SIM_SIM_SERIAL_H
#define ZELVAR_PLATFORM_SIM_SIM_SERIAL_H

#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <string>
#include <vector>

#include "platform/platform.h"
#include "platform/sim/device_model.h"
#include "platform/sim/sim_platform.h"

namespace zelvar::sim {

// One piece of an answer's arrival: `count` bytes (0: all that are left)
// arrive `afterMs` after the write that completed the CommandBlock. Bytes left
// over after the last chunk arrive with it.
struct SerialChunk {
  std::uint32_t afterMs;
  std::uint32_t count;
};

class SimSerialPort {
 public:
  // Polls a port answers before its poll limit stops them, unless set.
  static constexpr std::size_t kDefaultPollLimit = 100000;

  explicit SimSerialPort(std::string name);

  const std::string& Name() const { return name_; }
  DeviceModel& Model() { return model_; }

  // ---- How the far end answers ----------------------------------------------
  // The arrival of every answer from now on, counted from the write that
  // completed its block (or from the last arrival of the answer before, when
  // that is later); empty means all at once, at once.
  SimSerialPort& SetArrival(std::vector<SerialChunk> schedule);
  // Bytes the reader sends after every answer, arriving afterMs after its
  // last chunk.
  SimSerialPort& SetTrailingBytes(Bytes trailing, std::uint32_t afterMs = 0);
  // A silent reader takes the blocks and never answers.
  SimSerialPort& SetSilent(bool silent);
  // Bytes that arrive at virtual time atMs whatever is written (leftovers, noise).
  void Deliver(Bytes bytes, std::uint32_t atMs);

  // ---- The polling loop ---------------------------------------------------------
  // Every poll that finds the queue empty advances the clock by ms (0 unless set).
  SimSerialPort& SetPollStep(std::uint32_t ms);
  // WaitCommInput returns at once, leaving the clock alone (false unless set).
  SimSerialPort& SetBackToBack(bool backToBack);
  SimSerialPort& SetPollLimit(std::size_t polls);

  // ---- Settings -------------------------------------------------------------------
  // The settings GetCommState reports before any SetCommState: 19200 baud,
  // even parity, 7 data bits, 2 stop bits, so that a change shows, and queue
  // limits and XON/XOFF characters that no mode string touches.
  const platform::CommState& State() const { return state_; }
  std::size_t SetCommStateCalls() const { return setStates_; }

  // ---- Faults --------------------------------------------------------------------
  SimSerialPort& FailOpen(std::uint32_t error = kErrorAccessDenied);
  SimSerialPort& FailGetCommState(bool fail = true);
  SimSerialPort& FailSetCommState(bool fail = true);
  // The k-th poll fails (its outputs then show no error and the real queue,
  // which a caller must not believe); 0 clears the fault.
  SimSerialPort& FailPollAt(std::uint32_t k);
  // The k-th poll reports the line error mask (once: the poll clears it).
  SimSerialPort& LineErrorAt(std::uint32_t k, std::uint32_t mask);
  SimSerialPort& FailReadAt(std::uint32_t k);
  SimSerialPort& ShortReadAt(std::uint32_t k);
  // From the k-th ReadFile on, every read brings no byte although bytes are
  // queued, and takes ms of virtual time (a driver that reports bytes it does
  // not hand over); 0 clears the fault.
  SimSerialPort& StallReadsFrom(std::uint32_t k, std::uint32_t ms);
  SimSerialPort& FailWriteAt(std::uint32_t k);
  SimSerialPort& ShortWriteAt(std::uint32_t k);

  // ---- What happened -------------------------------------------------------------
  // Every byte the port took from the host, in order.
  const Bytes& Written() const { return written_; }
  std::size_t Polls() const { return polls_; }
  // WaitCommInput calls, and the virtual time they spent blocked.
  std::size_t Waits() const { return waits_; }
  std::uint64_t WaitedMs() const { return waitedMs_; }
  // The virtual time of the latest WriteFile (0 before any).
  std::uint32_t LastWriteTime() const { return lastWriteAt_; }
  std::size_t Reads() const { return reads_; }
  // Reads that asked for more than the queue held (a real port would block).
  std::size_t ReadsBeyondQueue() const { return readsBeyondQueue_; }
  bool PollLimitReached() const { return polls_ > pollLimit_; }
  // Bytes arrived and not read, and bytes still to arrive.
  std::size_t QueuedBytes() const { return queue_.size(); }
  std::size_t ScheduledBytes() const;
  std::uint32_t OpenHandles() const { return openHandles_; }

 private:
  friend class SimSerialWorld;
  struct Arrival {
    std::uint32_t at;  // virtual time, ms
    Bytes bytes;
  };
  // Moves the bytes whose time has come into the queue.
  void LetIn(std::uint32_t now);
  // The time until the next arrival after now, or `limit` when that is sooner.
  std::uint32_t UntilNextArrival(std::uint32_t now, std::uint32_t limit) const;
  void Answer(const Bytes& block, std::uint32_t now);

  std::string name_;
  DeviceModel model_;
  std::vector<SerialChunk> schedule_;
  Bytes trailing_;
  std::uint32_t trailingAfter_ = 0;
  bool silent_ = false;
  std::uint32_t pollStep_ = 0;
  bool backToBack_ = false;
  std::size_t waits_ = 0;
  std::uint64_t waitedMs_ = 0;
  std::size_t pollLimit_ = kDefaultPollLimit;
  platform::CommState state_{};
  std::size_t setStates_ = 0;

  std::uint32_t failOpen_ = 0;
  bool failGetState_ = false;
  bool failSetState_ = false;
  std::uint32_t failPollAt_ = 0;
  std::uint32_t lineErrorAt_ = 0;
  std::uint32_t lineErrorMask_ = 0;
  std::uint32_t failReadAt_ = 0;
  std::uint32_t shortReadAt_ = 0;
  std::uint32_t stallReadsFrom_ = 0;
  std::uint32_t stallMs_ = 0;
  std::uint32_t failWriteAt_ = 0;
  std::uint32_t shortWriteAt_ = 0;

  Bytes assembling_;
  Bytes written_;
  std::vector<Arrival> arrivals_;  // in no particular order
  bool answered_ = false;
  std::uint32_t busyUntil_ = 0;  // when the latest answer's last piece arrives
  std::deque<std::uint8_t> queue_;
  std::size_t polls_ = 0;
  std::size_t reads_ = 0;
  std::size_t writes_ = 0;
  std::uint32_t lastWriteAt_ = 0;
  std::size_t readsBeyondQueue_ = 0;
  std::uint32_t openHandles_ = 0;
};

class SimSerialWorld : public SimFileArea {
 public:
  // The world keeps time on `platform`'s virtual clock.
  explicit SimSerialWorld(SimPlatform& platform) : platform_(platform) {}
  SimSerialWorld(const SimSerialWorld&) = delete;
  SimSerialWorld& operator=(const SimSerialWorld&) = delete;

  // A port named `name`; it also answers to \\.\name. Names compare without
  // regard to case. A port opens only once at a time (ERROR_ACCESS_DENIED
  // while it is open), whatever share mode is asked.
  SimSerialPort& AddPort(std::string name);
  SimSerialPort& Port(std::size_t index) { return *ports_[index]; }
  // An ordinary file: it opens, reads nothing and refuses the port calls.
  void AddFile(std::string name) { files_.push_back(std::move(name)); }

  const std::vector<OpenRecord>& Opens() const { return opens_; }

  bool Serves(const char* name) const override;
  std::int32_t OpenObject(const char* name, std::uint32_t access, std::uint32_t shareMode,
                          std::uint32_t creation, std::uint32_t flagsAndAttributes,
                          std::uint32_t* error) override;
  bool ReadObject(std::int32_t object, void* buffer, std::uint32_t toRead, std::uint32_t* read,
                  std::uint32_t* error) override;
  bool WriteObject(std::int32_t object, const void* buffer, std::uint32_t toWrite,
                   std::uint32_t* written, std::uint32_t* error) override;
  void CloseObject(std::int32_t object) override;
  bool GetCommStateObject(std::int32_t object, platform::CommState* state,
                          std::uint32_t* error) override;
  bool SetCommStateObject(std::int32_t object, const platform::CommState* state,
                          std::uint32_t* error) override;
  bool ClearCommErrorObject(std::int32_t object, std::uint32_t* errors,
                            platform::CommStatus* status, std::uint32_t* error) override;
  void WaitCommInputObject(std::int32_t object, std::uint32_t timeoutMs) override;

 private:
  struct Instance {  // one open of a port (port >= 0) or a file (port -1)
    std::int32_t port;
    bool open;
  };
  // The port `name` names, or -1.
  std::int32_t FindPort(const char* name) const;
  bool IsFile(const char* name) const;
  // The open port behind `object`, or null (also for a file).
  SimSerialPort* PortOf(std::int32_t object);
  bool IsOpen(std::int32_t object) const;

  SimPlatform& platform_;
  std::vector<std::unique_ptr<SimSerialPort>> ports_;
  std::vector<std::string> files_;
  std::vector<Instance> instances_;
  std::vector<OpenRecord> opens_;
};

}  // namespace zelvar::sim

#endif  // ZELVAR_PLATFORM_SIM_SIM_SERIAL_H
