// Bodies and answers of the batch endpoints, for the load generator's batch cycle.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace leaseq::bench {

// What a finish needs of a taken task.
struct Lease {
  std::string id;
  int64_t attempt = 0;
};

// {"tasks":[<put body> × count]}, every task with `payload` (JSON text) and `ttr` seconds.
std::string BatchPutBody(std::string_view payload, int ttr, int count);
// {"leases":[{"id":..,"attempt":..}, ...]}
std::string BatchFinishBody(const std::vector<Lease>& leases);

// The leases of a batch take's answer {"tasks":[{"id","attempt","payload"}, ...]};
// none when the body is not such an object or a task lacks a string id or an integer attempt.
std::optional<std::vector<Lease>> ParseBatchTake(std::string_view body);
// The statuses of {"results":[{"status":N}, ...]} in order; none when malformed.
std::optional<std::vector<int>> ParseBatchResults(std::string_view body);

}  // namespace leaseq::bench
