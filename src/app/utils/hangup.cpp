#include "app/utils/hangup.h"

#include <signal.h>

#include <thread>
#include <utility>

namespace leaseq {

void WatchHangups(std::function<void()> reload) {
  sigset_t hup;
  sigemptyset(&hup);
  sigaddset(&hup, SIGHUP);
  // Blocked everywhere, the signal stays pending until the watcher takes it: no handler
  // runs inside another thread's call, and hangups that come while a reload runs fold
  // into one more.
  pthread_sigmask(SIG_BLOCK, &hup, nullptr);
  std::thread([hup, reload = std::move(reload)] {
    for (;;) {
      int sig = 0;
      if (sigwait(&hup, &sig) == 0 && sig == SIGHUP) reload();
    }
  }).detach();
}

}  // namespace leaseq
