// The lock of the POSIX backend: a default pthread mutex kept in the lock's
// own storage. Its calls cannot fail for a mutex that is initialised and
// used as the lock's rules say (held by one thread, released by it).
#include <pthread.h>

#include <new>

#include "platform/lock.h"

namespace zelvar::platform {
namespace {

static_assert(sizeof(pthread_mutex_t) <= Lock::kStateSize, "a pthread mutex fits the lock");
static_assert(alignof(pthread_mutex_t) <= Lock::kStateAlignment,
              "a pthread mutex fits the lock's alignment");

pthread_mutex_t* Mutex(Lock* lock) { return static_cast<pthread_mutex_t*>(lock->State()); }

}  // namespace

Lock::Lock() noexcept { pthread_mutex_init(new (state_) pthread_mutex_t, nullptr); }

Lock::~Lock() { pthread_mutex_destroy(Mutex(this)); }

void Lock::Acquire() noexcept { pthread_mutex_lock(Mutex(this)); }

bool Lock::TryAcquire() noexcept { return pthread_mutex_trylock(Mutex(this)) == 0; }

void Lock::Release() noexcept { pthread_mutex_unlock(Mutex(this)); }

}  // namespace zelvar::platform
