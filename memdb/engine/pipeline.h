// Update pipelines: the aggregation stages an update may run in place of an
// update document ($set/$addFields, $unset, $project, $replaceRoot/$replaceWith).
#pragma once

#include <bson/bson.h>

#include <cstdint>
#include <memory>
#include <vector>

#include "bson/owned.h"
#include "memdb/engine/status.h"

namespace memdb {

class UpdatePipeline {
 public:
  // `stages` is the array of stage documents. Other stages are refused as the
  // server refuses them in an update (InvalidOptions), unknown ones as unknown.
  static Status Parse(const bson_t& stages, UpdatePipeline* out);

  UpdatePipeline();
  ~UpdatePipeline();
  UpdatePipeline(UpdatePipeline&&) noexcept;
  UpdatePipeline& operator=(UpdatePipeline&&) noexcept;

  // Runs the stages over `doc`, each seeing the one before as $$ROOT, with $$NOW
  // at `now_ms`. The result is a document; what it does to "_id" is the caller's
  // to check.
  Status Apply(const bson_t& doc, int64_t now_ms, leaseq::BsonPtr* out) const;

  struct Stage;

 private:
  std::vector<std::unique_ptr<Stage>> stages_;
};

}  // namespace memdb
