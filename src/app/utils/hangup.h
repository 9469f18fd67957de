// SIGHUP as a request to read the reloadable settings again.
#pragma once

#include <functional>

namespace leaseq {

// Blocks SIGHUP in the calling thread (and so in every thread started after it) and
// starts a thread that runs `reload` on each SIGHUP, one at a time.
void WatchHangups(std::function<void()> reload);

}  // namespace leaseq
