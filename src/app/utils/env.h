#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace leaseq {

// The value of environment variable `env`, or `defaultValue` when it is unset or empty.
std::string GetEnv(const char* env, const std::string& default_value);

// The value of `env` as a whole number from 1 to `max`, written in decimal digits alone: 0
// when unset or empty, none when it is anything else.
std::optional<int64_t> GetEnvPositive(const char* env, int64_t max);

}  // namespace leaseq
