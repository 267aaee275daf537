#pragma once
// A mutex for the short critical sections that many threads of one connection share (the pending
// calls, the send queue): a thread that finds it held spins briefly before it sleeps. With a plain
// mutex a caller that met the reader in the pending table went to sleep, and the reader paid a
// wake-up system call on its way out, for a section held a microsecond or two.
#include <pthread.h>

namespace quorbex::rpc::detail {

class SpinThenSleepMutex {
 public:
  SpinThenSleepMutex() = default;
  SpinThenSleepMutex(const SpinThenSleepMutex&) = delete;
  SpinThenSleepMutex& operator=(const SpinThenSleepMutex&) = delete;
  ~SpinThenSleepMutex() { pthread_mutex_destroy(&m_); }

  void lock() { pthread_mutex_lock(&m_); }
  bool try_lock() { return pthread_mutex_trylock(&m_) == 0; }
  void unlock() { pthread_mutex_unlock(&m_); }

 private:
  // glibc's adaptive kind: spins (up to glibc.pthread.mutex_spin_count tries) before it sleeps.
  pthread_mutex_t m_ = PTHREAD_ADAPTIVE_MUTEX_INITIALIZER_NP;
};

}  // namespace quorbex::rpc::detail
