// Readings of another process from /proc, for the figures the benchmarks report.
#pragma once

#include <sys/types.h>
#include <cstdint>
#include <string>

namespace leaseq::bench {

// utime + stime of the process, in seconds; negative when it cannot be read.
double CpuSeconds(pid_t pid);

// A "Name:  value" field of /proc/<pid>/status as a number (kB for the Vm* fields);
// -1 when missing.
int64_t StatusField(pid_t pid, const std::string& name);

}  // namespace leaseq::bench
