// The library's locking primitives, behind the platform seam: a plain
// mutual-exclusion lock that is not recursive, and a condition that threads
// holding such a lock wait on until another thread wakes them. Neither needs
// a handle of the system. The build's backend implements them
// (posix/posix_lock.cpp: a pthread mutex and condition variable;
// win32/win32_lock.cpp: an SRW lock and a condition variable, which the
// system neither allocates nor needs released, so a DLL that is loaded and
// unloaded any number of times leaves nothing behind). No operation can fail.
//
// The state lives inside each object, in storage sized for the largest system
// object the backends use, so nothing above the seam holds a system type. An
// object may be placed anywhere (static, member, heap) and must not be copied
// or moved; a lock must be unlocked, and a condition have no waiter, when it is
// destroyed.
#ifndef ZELVAR_PLATFORM_LOCK_H
#define ZELVAR_PLATFORM_LOCK_H

#include <cstddef>

namespace zelvar::platform {

class Lock {
 public:
  // Room for the system lock: 64 bytes covers a pthread mutex on every
  // system the POSIX backend builds for (40 bytes on 64-bit Linux) and the
  // pointer-sized SRW lock of Windows; the backends check it when compiled.
  static constexpr std::size_t kStateSize = 64;
  // Its alignment: 8 bytes, enough for either system lock. (No more: a
  // 32-bit Windows heap hands out blocks aligned to 8 only, so a larger
  // alignment would make every heap object holding a lock misaligned.)
  static constexpr std::size_t kStateAlignment = 8;

  Lock() noexcept;
  ~Lock();
  Lock(const Lock&) = delete;
  Lock& operator=(const Lock&) = delete;

  // Waits until the lock is free and takes it. The holder must not take it
  // again before releasing it.
  void Acquire() noexcept;
  // Gives the lock back; only its holder calls this.
  void Release() noexcept;

  // The backend's view of the storage.
  void* State() noexcept { return state_; }

 private:
  alignas(kStateAlignment) unsigned char state_[kStateSize];
};

// A condition variable to wait on with a Lock held.
class Condition {
 public:
  // Room for the system condition variable (48 bytes for a pthread one on
  // Linux, one pointer on Windows), aligned as a Lock's state.
  static constexpr std::size_t kStateSize = 64;

  Condition() noexcept;
  ~Condition();
  Condition(const Condition&) = delete;
  Condition& operator=(const Condition&) = delete;

  // Releases `lock` (which the caller holds), waits until woken and takes
  // `lock` again before returning. A wait may also end without a wake-up, so
  // callers wait in a loop over the state they wait for.
  void Wait(Lock& lock) noexcept;
  // Wakes every thread waiting on the condition.
  void NotifyAll() noexcept;

  void* State() noexcept { return state_; }

 private:
  alignas(Lock::kStateAlignment) unsigned char state_[kStateSize];
};

// Holds a lock for the life of the object.
class LockGuard {
 public:
  explicit LockGuard(Lock& lock) noexcept : lock_(lock) { lock_.Acquire(); }
  ~LockGuard() { lock_.Release(); }
  LockGuard(const LockGuard&) = delete;
  LockGuard& operator=(const LockGuard&) = delete;

 private:
  Lock& lock_;
};

}  // namespace zelvar::platform

#endif  // ZELVAR_PLATFORM_LOCK_H
