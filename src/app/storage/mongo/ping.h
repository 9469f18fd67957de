// Whether the database answers, for "/readyz" and the check at start: a ping through a
// client of its own with short timeouts, so that it never waits for the pool's long ones or
// for a free pooled connection, and never takes one from the requests.
#pragma once

#include <chrono>
#include <string_view>

namespace leaseq {

enum class Readiness { kReady, kAuthenticationFailed, kUnreachable, kTimedOut, kFailed };

// "ok", "authentication failed", "server unreachable", "timed out", "ping failed": a
// reason that never holds a secret.
std::string_view Describe(Readiness r);

inline constexpr std::chrono::milliseconds kPingBound{2000};

// Starts a ping of the database of `Database` unless one is running already.
void StartPing();

// The answer of the running ping (started here when none is), or kTimedOut when it has not
// answered by `deadline`; it then goes on, and a later call shares its answer. At most one
// ping runs at a time, so a stalled database cannot pile them up.
Readiness Ping(std::chrono::steady_clock::time_point deadline);

// The check at start: when `r` is not kReady, one line naming the reason on standard error.
void ReportAtStart(Readiness r);

}  // namespace leaseq
