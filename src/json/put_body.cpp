#include "json/put_body.h"

namespace leaseq::json {

void BindPutBody(RecordDecoder& d, PutBody* body, size_t keyKeep,
                 MemoryBudget::Reservation* reservation) {
  d.BindPayload("payload", &body->payload, reservation);
  d.BindInt64("seconds_to_execute", &body->secondsToExecute);
  d.BindOptionalInt64("delay", &body->delay);
  d.BindOptionalInt64("max_attempts", &body->maxAttempts);
  d.BindOptionalString("key", &body->key.key, keyKeep);
  d.BindOptionalInt64("key_ttl_seconds", &body->key.ttlSeconds);
  d.BindOptionalInt64("priority", &body->priority);
  d.BindPayload("retry", &body->retry, reservation);
}

}  // namespace leaseq::json
