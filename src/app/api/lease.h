// The lease token that "/api/v1/extend" and "/api/v1/release" bodies carry.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "app/storage/store.h"
#include "http/router.h"
#include "json/decode.h"

namespace leaseq::api {

struct LeaseToken {
  std::string id;
  std::optional<int64_t> attempt;
};

// Binds "id" and "attempt" to `token`.
void BindLeaseToken(json::RecordDecoder& decoder, LeaseToken* token);

// Whether the decoded fields of an extend (`seconds`) or a release (`delay`) make a request;
// else it is answered 400. Both need the attempt.
bool ExtendValid(const LeaseToken& token, const std::optional<int64_t>& seconds);
bool ReleaseValid(const LeaseToken& token, const std::optional<int64_t>& delay);

// The longest "error" a fail keeps, in bytes.
inline constexpr size_t kMaxErrorBytes = 4096;

// 202 done, 409 not current, 400 for a malformed id, 500 for the database.
int LeaseStatus(const LeaseResult& result);
void AnswerLease(http::ResponseWriter& w, const LeaseResult& result);

}  // namespace leaseq::api
