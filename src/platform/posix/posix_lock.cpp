// The lock and the condition of the POSIX backend: a default pthread mutex and
// a pthread condition variable, each kept in the object's own storage. Their
// calls cannot fail when used as the rules of platform/lock.h say (a lock
// held by one thread and released by it; a wait with the lock held).
#include <pthread.h>

#include <new>

#include "platform/lock.h"

namespace zelvar::platform {
namespace {

static_assert(sizeof(pthread_mutex_t) <= Lock::kStateSize, "a pthread mutex fits the lock");
static_assert(alignof(pthread_mutex_t) <= Lock::kStateAlignment,
              "a pthread mutex fits the lock's alignment");

static_assert(sizeof(pthread_cond_t) <= Condition::kStateSize,
              "a pthread condition variable fits the condition");
static_assert(alignof(pthread_cond_t) <= Lock::kStateAlignment,
              "a pthread condition variable fits the condition's alignment");

pthread_mutex_t* Mutex(Lock* lock) { return static_cast<pthread_mutex_t*>(lock->State()); }
pthread_cond_t* Cond(Condition* condition) {
  return static_cast<pthread_cond_t*>(condition->State());
}

}  // namespace

Lock::Lock() noexcept { pthread_mutex_init(new (state_) pthread_mutex_t, nullptr); }

Lock::~Lock() { pthread_mutex_destroy(Mutex(this)); }

void Lock::Acquire() noexcept { pthread_mutex_lock(Mutex(this)); }

void Lock::Release() noexcept { pthread_mutex_unlock(Mutex(this)); }

Condition::Condition() noexcept { pthread_cond_init(new (state_) pthread_cond_t, nullptr); }

Condition::~Condition() { pthread_cond_destroy(Cond(this)); }

void Condition::Wait(Lock& lock) noexcept { pthread_cond_wait(Cond(this), Mutex(&lock)); }

void Condition::NotifyAll() noexcept { pthread_cond_broadcast(Cond(this)); }

}  // namespace zelvar::platform
