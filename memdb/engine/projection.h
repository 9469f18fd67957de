// find projections: plain inclusion or exclusion of (dotted) fields.
#pragma once

#include <bson/bson.h>

#include <map>
#include <memory>
#include <string>

#include "bson/owned.h"
#include "memdb/engine/status.h"

namespace memdb {

class Projection {
 public:
  // "_id" is included unless excluded, in either mode. Values must be numbers or
  // booleans; expressions and projection operators are refused (BadValue).
  static Status Parse(const bson_t& fields, Projection* out);

  Projection();
  ~Projection();
  Projection(Projection&&) noexcept;
  Projection& operator=(Projection&&) noexcept;

  bool empty() const { return !root_; }

  // The projected form of `doc`; call only when not empty().
  leaseq::BsonPtr Project(const bson_t& doc) const;

  struct Node;

 private:
  bool inclusion_ = false;
  bool exclude_id_ = false;
  std::unique_ptr<Node> root_;
};

}  // namespace memdb
