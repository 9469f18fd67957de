// What leaseqctl checks in a put body before sending it. The service accepts these mistakes
// with a 202 and drops the data or the lease in silence, so the client names them.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "status/status.h"

namespace leaseq::ctl {

struct PutCheck {
  Status error;                       // InvalidArgument: not a put body, so not sent
  std::vector<std::string> warnings;  // each a sentence, for standard error
};

// Checks one put body: a JSON object with members payload, seconds_to_execute, delay,
// max_attempts, key, key_ttl_seconds, priority and retry, matched as the service matches them
// (ASCII case, U+017F, U+212A).
PutCheck CheckPutBody(std::string_view body);

// Whether the service's own decoder takes `body` as a put body (with `strict`, refusing
// members it does not know, as LEASEQ_STRICT_BODIES=1 does): the judge where this client's
// reading and the service's could differ.
bool ServiceDecodes(std::string_view body, bool strict = false);

// The member name as the service compares it: ASCII letters lowered, U+017F as "s", U+212A
// as "k".
std::string FoldName(std::string_view name);

}  // namespace leaseq::ctl
