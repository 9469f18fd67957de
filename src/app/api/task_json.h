// A task as a take hands it out: {"id": …, "attempt": …, "payload": …}, and in a batch take
// "traceparent" when the put carried one.
#pragma once

#include "app/storage/store.h"
#include "json/encode.h"

namespace leaseq::api {

// False when the payload holds a value JSON cannot carry.
bool WriteTask(const Task& task, json::Writer& out, bool withTrace = false);

}  // namespace leaseq::api
