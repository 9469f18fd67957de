#include "app/utils/hangup.h"

#include <pthread.h>
#include <signal.h>

#include <thread>

namespace leaseq {

void WatchHangups(std::function<void()> reload) {
  sigset_t hangup;
  sigemptyset(&hangup);
  sigaddset(&hangup, SIGHUP);
  pthread_sigmask(SIG_BLOCK, &hangup, nullptr);
  // Lives as long as the process, which ends by being killed.
  std::thread([hangup, reload = std::move(reload)] {
    for (;;) {
      int signal = 0;
      if (sigwait(&hangup, &signal) != 0) continue;
      try {
        reload();
      } catch (...) {
        // A reload that fails keeps what was loaded; it says so itself.
      }
    }
  }).detach();
}

}  // namespace leaseq
