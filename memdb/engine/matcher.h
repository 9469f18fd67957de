// Query filters: parsing a filter document and testing documents against it.
#pragma once

#include <bson/bson.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "bson/owned.h"
#include "memdb/engine/path.h"
#include "memdb/engine/status.h"

namespace memdb {

class Matcher {
 public:
  // Operators: $eq $ne $lt $lte $gt $gte $in $nin $exists $not on fields, $and $or
  // $nor $expr at any level, $comment at the top. Any other operator is refused
  // (BadValue). $$NOW in $expr is `now_ms`, one instant for the whole command.
  static Status Parse(const bson_t& filter, int64_t now_ms, Matcher* out);

  Matcher();
  ~Matcher();
  Matcher(Matcher&&) noexcept;
  Matcher& operator=(Matcher&&) noexcept;

  // False as well for a document on which an $expr fails to evaluate; status()
  // then holds the first such failure, which the command reports instead of its
  // result, as the server does.
  bool Matches(const bson_t& doc) const;
  const Status& status() const { return status_; }
  // True for an empty filter ($comment aside).
  bool MatchesEverything() const;

  // The fields an upsert takes from the filter: {path: value} and {path: {$eq: v}}
  // at the top or inside $and, as (dotted path, value) pairs. Fails as the server
  // does when one path is fixed twice or a path and its prefix are both fixed.
  Status EqualityFields(std::vector<std::pair<std::string, bson_value_t>>* out) const;

  // A condition on one field that every matching document meets: the filter's
  // top-level conditions, $and flattened, and for an $or whose every branch fixes one
  // field, an $in of those values. The planner takes index bounds from them.
  struct Condition {
    enum Op { kEq, kLt, kLte, kGt, kGte, kIn, kNotLt, kNotLte, kNotGt, kNotGte };
    std::string_view path;  // dotted
    Op op = kEq;
    const bson_value_t* operand = nullptr;           // all but kIn
    const std::vector<bson_value_t>* set = nullptr;  // kIn
  };
  // Valid while the matcher lives.
  std::vector<Condition> Conditions() const;

  // True when the filter is {_id: <value>} and nothing else, the lookup the server
  // serves straight from the "_id" index; `*id` then views the value.
  bool IsIdLookup(bson_value_t* id) const;

  struct Expr;

 private:
  leaseq::BsonPtr filter_;  // the values of `root_` point into it
  std::unique_ptr<Expr> root_;
  int64_t now_ms_ = 0;
  mutable Status status_;
};

}  // namespace memdb
