#pragma once

#include <string>

namespace leaseq {

// The value of environment variable `env`, or `defaultValue` when it is unset or empty.
std::string GetEnv(const char* env, const std::string& defaultValue);

}  // namespace leaseq
