// The lock of the Win32 backend: a slim reader/writer lock taken exclusively,
// kept in the lock's own storage. It is one pointer-sized word that starts as
// SRWLOCK_INIT (all zero); the system allocates nothing for it, so there is
// no handle to lose and nothing to release when the lock or the DLL goes.
#include <windows.h>

#include <new>

#include "platform/lock.h"

namespace zelvar::platform {
namespace {

static_assert(sizeof(SRWLOCK) <= Lock::kStateSize, "an SRW lock fits the lock");
static_assert(alignof(SRWLOCK) <= Lock::kStateAlignment, "an SRW lock fits the alignment");

SRWLOCK* Srw(Lock* lock) { return static_cast<SRWLOCK*>(lock->State()); }

}  // namespace

Lock::Lock() noexcept {
  const SRWLOCK unlocked = SRWLOCK_INIT;
  new (state_) SRWLOCK(unlocked);
}

// An SRW lock holds nothing of the system's.
Lock::~Lock() = default;

void Lock::Acquire() noexcept { AcquireSRWLockExclusive(Srw(this)); }

bool Lock::TryAcquire() noexcept { return TryAcquireSRWLockExclusive(Srw(this)) != 0; }

void Lock::Release() noexcept { ReleaseSRWLockExclusive(Srw(this)); }

}  // namespace zelvar::platform
