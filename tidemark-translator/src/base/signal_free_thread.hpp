// Threads of the service's own that take no signals: SIGINT and SIGTERM are
// for the main thread, and once the service stops they must stay pending
// rather than end the process through a thread that still works.
#pragma once

#include <pthread.h>
#include <signal.h>

#include <thread>
#include <utility>

namespace tidemark::translator {

// Starts `body` on a new thread with every signal blocked; the calling
// thread's mask is as before, also when the thread cannot start (the
// std::system_error of std::thread goes to the caller).
template <class Body>
std::thread start_signal_free_thread(Body&& body) {
  sigset_t all;
  ::sigfillset(&all);
  struct restore_mask {
    sigset_t previous;
    ~restore_mask() { ::pthread_sigmask(SIG_SETMASK, &previous, nullptr); }
  } restore{};
  ::pthread_sigmask(SIG_BLOCK, &all, &restore.previous);
  return std::thread(std::forward<Body>(body));
}

}  // namespace tidemark::translator
