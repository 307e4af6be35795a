// The lock and the condition of the Win32 backend: a slim reader/writer lock
// taken exclusively and a condition variable waited on with it, each kept in
// the object's own storage. Each is one pointer-sized word that starts as
// SRWLOCK_INIT or CONDITION_VARIABLE_INIT (all zero); the system allocates
// nothing for them, so there is no handle to lose and nothing to release when
// they or the DLL go.
#include <windows.h>

#include <new>

#include "platform/lock.h"

namespace zelvar::platform {
namespace {

static_assert(sizeof(SRWLOCK) <= Lock::kStateSize, "an SRW lock fits the lock");
static_assert(alignof(SRWLOCK) <= Lock::kStateAlignment, "an SRW lock fits the alignment");

static_assert(sizeof(CONDITION_VARIABLE) <= Condition::kStateSize,
              "a condition variable fits the condition");
static_assert(alignof(CONDITION_VARIABLE) <= Lock::kStateAlignment,
              "a condition variable fits the alignment");

SRWLOCK* Srw(Lock* lock) { return static_cast<SRWLOCK*>(lock->State()); }
CONDITION_VARIABLE* Cv(Condition* condition) {
  return static_cast<CONDITION_VARIABLE*>(condition->State());
}

}  // namespace

Lock::Lock() noexcept {
  const SRWLOCK unlocked = SRWLOCK_INIT;
  new (state_) SRWLOCK(unlocked);
}

// An SRW lock holds nothing of the system's.
Lock::~Lock() = default;

void Lock::Acquire() noexcept { AcquireSRWLockExclusive(Srw(this)); }

void Lock::Release() noexcept { ReleaseSRWLockExclusive(Srw(this)); }

Condition::Condition() noexcept {
  const CONDITION_VARIABLE empty = CONDITION_VARIABLE_INIT;
  new (state_) CONDITION_VARIABLE(empty);
}

// A condition variable holds nothing of the system's.
Condition::~Condition() = default;

// Without a time limit the wait cannot fail.
void Condition::Wait(Lock& lock) noexcept {
  SleepConditionVariableSRW(Cv(this), Srw(&lock), INFINITE, 0);
}

void Condition::NotifyAll() noexcept { WakeAllConditionVariable(Cv(this)); }

}  // namespace zelvar::platform
