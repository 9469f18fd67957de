// Updates: documents of $set, $unset and $inc with dotted paths, replacements, and
// update pipelines.
#pragma once

#include <bson/bson.h>

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "bson/owned.h"
#include "memdb/engine/pipeline.h"
#include "memdb/engine/status.h"

namespace memdb {

class Update {
 public:
  // Refuses what the server refuses (unknown modifiers, conflicting paths, empty
  // paths) and the operators memdb lacks (BadValue).
  static Status Parse(const bson_t& doc, Update* out);
  // An update pipeline (the array of its stages); $$NOW is `now_ms` in it. A pipeline
  // parsed before is taken from a cache of them by its bytes.
  static Status ParsePipeline(const bson_t& stages, int64_t now_ms, Update* out);

  Update();
  ~Update();
  Update(Update&&) noexcept;
  Update& operator=(Update&&) noexcept;

  bool is_replacement() const { return replacement_; }

  // Builds the updated form of `doc` into `*out`. "_id" may only change when
  // `inserting` (the document an upsert creates). Fields the update creates are
  // appended by name (numeric names first, in numeric order, then the others
  // bytewise); existing ones keep their place.
  Status Apply(const bson_t& doc, bool inserting, leaseq::BsonPtr* out) const;

  struct Node;

 private:
  leaseq::BsonPtr doc_;  // the values of `root_` point into it
  bool replacement_ = false;
  std::unique_ptr<Node> root_;
  std::shared_ptr<const UpdatePipeline> pipeline_;  // shared with other updates of its bytes
  int64_t now_ms_ = 0;
};

// Builds {path: value, ...} with dotted paths expanded into embedded documents, as
// the start of the document an upsert inserts.
Status DocumentFromPaths(const std::vector<std::pair<std::string, bson_value_t>>& fields,
                         leaseq::BsonPtr* out);

}  // namespace memdb
