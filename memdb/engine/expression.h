// Aggregation expressions ($add, $cond, "$a.b", $$NOW, ...): parsed once, as the
// server parses them, then evaluated against one document at a time.
#pragma once

#include <bson/bson.h>

#include <cstdint>
#include <memory>
#include <string_view>
#include <vector>

#include "bson/owned.h"
#include "memdb/engine/status.h"

namespace memdb {

// What an expression yields: a BSON value, or missing (value_type BSON_TYPE_EOD).
// It may point into the evaluated document or the expression; `keep` owns what a
// computed string, document or array points into.
// (bson_t's alignment attribute is dropped as a template argument; only the
// pointer is held.)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wignored-attributes"
struct Value {
  bson_value_t v{};
  std::shared_ptr<const bson_t> keep;

  bool missing() const { return v.value_type == BSON_TYPE_EOD; }
};
#pragma GCC diagnostic pop

// The top-level fields of one document, read as far as a lookup needs and kept: the
// expressions of a claim name the same few fields a dozen times a document, and walking
// the document for each costs more than all the rest of their evaluation.
class FieldLookup {
 public:
  // As FindField(doc, name, out) on the document it is made for.
  bool Find(const bson_value_t& doc, std::string_view name, bson_value_t* out) const;

 private:
  struct Field {
    std::string_view name;
    bson_value_t value;
  };
  static constexpr size_t kInline = 16;
  mutable Field few_[kInline];
  mutable std::vector<Field> more_;
  mutable size_t count_ = 0;
  mutable bson_iter_t it_;
  mutable int state_ = 0;  // 0 not begun, 1 reading, 2 read to the end
};

// What the system variables stand for in one evaluation.
struct Variables {
  bson_value_t root{};      // $$ROOT and $$CURRENT: a document value
  int64_t now_ms = 0;       // $$NOW, one instant for the whole command
  FieldLookup root_fields;  // of `root`, which must not change once it is used
};

class Expression {
 public:
  // Refuses, with the server's codes, unknown operators (168), wrong argument
  // counts, bad field paths and undefined variables; operators the server has and
  // memdb lacks are refused with BadValue.
  static Status Parse(const bson_value_t& argument, Expression* out);
  // The same, shared with every other parse of the same bytes (from a cache of them).
  static Status ParseShared(const bson_value_t& argument, std::shared_ptr<const Expression>* out);

  Expression();
  ~Expression();
  Expression(Expression&&) noexcept;
  Expression& operator=(Expression&&) noexcept;

  // Runtime failures (a $add of a string, a failed conversion) come back as the
  // server reports them. The result may point into `vars.root`.
  Status Evaluate(const Variables& vars, Value* out) const;

  struct Node;

 private:
  leaseq::BsonPtr source_;  // constants point into it
  std::unique_ptr<Node> root_;
};

// Truth as $cond, $and and $expr see it: false, zero, null, undefined and missing
// are false; everything else is true.
bool Truthy(const bson_value_t& v);

// A dotted field path as the server checks one (not empty, no trailing dot, no
// empty or "$"-prefixed names), with its codes and messages.
Status CheckFieldPath(std::string_view dotted);

// Values built by expressions and pipeline stages.
Value MissingValue();
// A copy of `v` owned by the result.
Value OwnedValue(const bson_value_t& v);
// The document or array `doc` (a document or array value per `type`), owned.
Value OwnedDocument(leaseq::BsonPtr doc, bson_type_t type = BSON_TYPE_DOCUMENT);

}  // namespace memdb
