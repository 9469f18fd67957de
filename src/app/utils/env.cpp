/*
 * Reads settings from the environment, with an empty variable treated like an unset one and
 * numbers parsed strictly.
 */
#include "app/utils/env.h"

#include <charconv>
#include <cstdlib>

namespace leaseq {

std::string GetEnv(const char* env, const std::string& default_value) {
  const char* value = std::getenv(env);
  if (value == nullptr || *value == '\0') return default_value;
  return value;
}

std::optional<int64_t> GetEnvPositive(const char* env, int64_t max) {
  const std::string text = GetEnv(env, "");
  if (text.empty()) return 0;
  int64_t v = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  // from_chars stops at the first non-digit, so comparing `end` rejects "12x"; overflow shows up
  // in `ec`.
  if (ec != std::errc() || end != text.data() + text.size() || text[0] == '-' || v < 1 || v > max) {
    return std::nullopt;
  }
  return v;
}

}  // namespace leaseq
