// A task as a take hands it out: {"id": …, "attempt": …, "payload": …}, and in a batch take
// "traceparent" when the put carried one; and the members the listing answers share.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "app/storage/store.h"
#include "json/encode.h"

namespace leaseq::api {

// False when the payload holds a value JSON cannot carry.
bool WriteTask(const Task& task, json::Writer& out, bool with_trace = false);

// "payload": the stored document, or null when it is null, into an open object; false when
// it holds a value JSON cannot carry.
bool WritePayload(const BsonPtr& payload, json::Writer& out);

// "queue","ready","delayed","leased","dead","oldest_ready_seconds" into an open object.
void WriteCounts(std::string_view queue, const QueueStats& c, json::Writer& out);

// "next": the cursor to list after, or null on the last page.
void WriteNext(const std::optional<std::string>& next, json::Writer& out);
void WriteNext(const std::optional<bson_oid_t>& next, json::Writer& out);

}  // namespace leaseq::api
