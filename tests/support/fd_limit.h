// Raising this process's open-file limit for tests that hold many connections.
#pragma once

#include <sys/resource.h>

#include <cstddef>
#include <string>

namespace leaseq::test {

// Raises the soft limit to the hard one; false (with `why`) when even that is below
// `needed` descriptors, so that the test can skip.
inline bool RaiseOpenFiles(size_t needed, std::string* why) {
  rlimit lim{};
  if (getrlimit(RLIMIT_NOFILE, &lim) != 0) {
    *why = "getrlimit failed";
    return false;
  }
  if (lim.rlim_max != RLIM_INFINITY && lim.rlim_max < needed) {
    *why = "the hard open-file limit " + std::to_string(lim.rlim_max) + " is too low";
    return false;
  }
  lim.rlim_cur = lim.rlim_max;
  if (setrlimit(RLIMIT_NOFILE, &lim) != 0) {
    *why = "setrlimit failed";
    return false;
  }
  return true;
}

}  // namespace leaseq::test
