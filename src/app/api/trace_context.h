// The W3C trace context header "traceparent" that a put may carry and the take that hands
// the task out gives back, so that the spans of producers and workers join.
#pragma once

#include <cstddef>
#include <optional>
#include <string_view>

namespace leaseq::api {

inline constexpr std::string_view kTraceparent = "traceparent";

// Longest value kept: a later version may append fields, but a task never stores more.
inline constexpr size_t kMaxTraceparentBytes = 512;

// `value` when it is a traceparent a receiver may use: version 00 as exactly
// "00-<32 hex>-<16 hex>-<2 hex>" (lowercase, ids not all zeros), or a later version (not
// ff) whose first 55 characters read so and that goes on, if at all, with "-". Nullopt for
// anything else, which the caller ignores, as a receiver of an invalid header does.
std::optional<std::string_view> ValidTraceparent(std::string_view value);

}  // namespace leaseq::api
