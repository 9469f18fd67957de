#include "app/utils/env.h"

#include <cstdlib>

namespace leaseq {

std::string GetEnv(const char* env, const std::string& defaultValue) {
  const char* value = std::getenv(env);
  if (value == nullptr || *value == '\0') return defaultValue;
  return value;
}

}  // namespace leaseq
