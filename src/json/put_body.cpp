/*
 * Maps each member name of a put to the PutBody field receiving it; the names must match
 * kPutMembers.
 */
#include "json/put_body.h"

namespace leaseq::json {

void BindPutBody(RecordDecoder& d, PutBody* body, size_t key_keep,
                 MemoryBudget::Reservation* reservation) {
  d.BindPayload("payload", &body->payload, reservation);
  d.BindInt64("seconds_to_execute", &body->seconds_to_execute);
  d.BindOptionalInt64("delay", &body->delay);
  d.BindOptionalInt64("max_attempts", &body->max_attempts);
  d.BindOptionalString("key", &body->key.key, key_keep);
  d.BindOptionalInt64("key_ttl_seconds", &body->key.ttl_seconds);
  d.BindOptionalInt64("priority", &body->priority);
  // Given the same reservation as the payload, so both draw on one share.
  d.BindPayload("retry", &body->retry, reservation);
}

}  // namespace leaseq::json
