// leaseqctl's command line: the commands, their options, and what each exit status means.
#pragma once

#include <string>
#include <vector>

namespace leaseq::ctl {

// What scripts can rely on; the help text's table says the same.
enum Exit : int {
  kOk = 0,
  kUsage = 1,      // bad arguments, or a body refused before sending it
  kRefused = 2,    // the service refused the request: 4xx other than 409
  kFailed = 3,     // the service failed (5xx), or gave no answer
  kNothing = 4,    // a take found no task, a task lookup no such task
  kLeaseLost = 5,  // 409: the lease is no longer the caller's
};

// Runs leaseqctl with argv[1..] and the environment's LEASEQ_URL and LEASEQ_TOKEN.
int Run(const std::vector<std::string>& args);

}  // namespace leaseq::ctl
