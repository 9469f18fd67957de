// Reads a document as the task record, as a take reads what the database returns. A
// readable record written back must read back the same; the lease check must hold for
// any stored numbers (no overflow, which UBSan reports); a payload that the take's writer
// accepts must come out as a JSON object, whatever another program stored in it.
#include <bson/bson.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <limits>
#include <optional>

#include <boost/json/parse.hpp>
#include <boost/json/parse_options.hpp>
#include <boost/json/value.hpp>

#include "app/storage/mongo/collections/tasks.h"
#include "json/encode.h"

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

bool sameDocument(const bson_t* a, const bson_t* b) {
  if (a == nullptr || b == nullptr) return a == b;
  return a->len == b->len && bson_compare(a, b) == 0;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  bson_t doc;
  if (!bson_init_static(&doc, data, size)) return 0;
  size_t offset = 0;
  if (!bson_validate(&doc, BSON_VALIDATE_NONE, &offset)) return 0;
  std::optional<leaseq::Task> task = leaseq::DecodeTask(doc);
  if (!task) return 0;

  using leaseq::Instant;
  for (int64_t ns :
       {std::numeric_limits<int64_t>::min(), int64_t{0}, std::numeric_limits<int64_t>::max()}) {
    leaseq::IsFree(*task, Instant(std::chrono::nanoseconds(ns)));
  }
  if (task->TakenAt) leaseq::IsFree(*task, *task->TakenAt);

  if (leaseq::json::Writer w; task->Payload && w.BsonDocument(task->Payload.get())) {
    boost::json::parse_options opts;
    opts.max_depth = size_t{1} << 20;  // stored documents are not bound by the decoder's depth
    boost::json::error_code ec;
    const boost::json::value v = boost::json::parse(w.str(), ec, {}, opts);
    check(!ec && v.is_object());
  }

  leaseq::InsertedTask written;
  written.Queue = task->Queue;
  if (task->Payload) written.Payload = leaseq::BsonCopy(task->Payload.get());
  written.PutAt = task->PutAt;
  written.AvailableFrom = task->AvailableFrom;
  written.SecondsToExecute = task->SecondsToExecute;
  written.TakenAt = task->TakenAt;
  written.Attempts = task->Attempts;
  leaseq::BsonPtr again = leaseq::EncodeTask(written, task->Id);
  if (!again) return 0;  // a payload too large for one more copy
  std::optional<leaseq::Task> back = leaseq::DecodeTask(*again);
  check(back.has_value());
  check(back->Queue == task->Queue && back->PutAt == task->PutAt &&
        back->AvailableFrom == task->AvailableFrom &&
        back->SecondsToExecute == task->SecondsToExecute && back->TakenAt == task->TakenAt &&
        back->Attempts == task->Attempts && bson_oid_equal(&back->Id, &task->Id));
  check(sameDocument(back->Payload.get(), task->Payload.get()));
  return 0;
}
