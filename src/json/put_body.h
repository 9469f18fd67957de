// The members of a put body, and of each item of a batch put, bound as the service reads
// them; leaseqctl judges a body by the same binding.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "json/decode.h"
#include "memory/budget.h"

namespace leaseq::json {

// The members a put body may have, as BindPutBody binds them.
inline constexpr std::array<std::string_view, 8> kPutMembers = {
    "payload", "seconds_to_execute", "delay",    "max_attempts",
    "key",     "key_ttl_seconds",    "priority", "retry"};

struct PutKey {
  std::optional<std::string> key;
  std::optional<int64_t> ttl_seconds;  // "key_ttl_seconds"
};

struct PutBody {
  Payload payload;
  int64_t seconds_to_execute = 0;
  std::optional<int64_t> delay;
  std::optional<int64_t> max_attempts;
  PutKey key;
  std::optional<int64_t> priority;
  Payload retry;  // the member as decoded, for the put to read
};

// Binds every member of `body` to `d`: the key cut to `keyKeep` bytes (BindString), the
// payload and retry documents held in `reservation` while they grow (when given).
void BindPutBody(RecordDecoder& d, PutBody* body, size_t key_keep,
                 MemoryBudget::Reservation* reservation = nullptr);

}  // namespace leaseq::json
