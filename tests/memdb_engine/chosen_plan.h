// The plan memdb's planner chooses for a query on a collection of an engine, and what
// running it examines. The planner works on a copy of the collection made from the
// documents (in their natural order) and the index definitions the engine lists, as a
// restart makes one, so it chooses among the same indexes over the same keys.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "bson/owned.h"
#include "memdb/engine/collection.h"
#include "memdb/engine/engine.h"
#include "memdb/engine/index.h"
#include "memdb/engine/matcher.h"
#include "memdb/engine/planner.h"
#include "memdb/engine/sort.h"
#include "memdb/engine/value.h"
#include "support/bson_fields.h"
#include "support/bson_json.h"

namespace memdb_engine_test {

struct ChosenPlan {
  memdb::Plan::Kind kind = memdb::Plan::kCollScan;
  std::string index;  // empty for a collection scan
  bool backward = false;
  bool sorted = false;  // the scan yields the order asked for, so nothing is sorted
  // Per bounded field of the index, its intervals as "[lo, hi]" ("(" or ")" where open).
  std::vector<std::vector<std::string>> bounds;
  memdb::ScanCounts counts;
  size_t returned = 0;
};

namespace chosen_plan_detail {

inline std::string BoundText(const memdb::Bound& b) {
  switch (b.kind) {
    case memdb::Bound::kMin:
      return "MinKey";
    case memdb::Bound::kMax:
      return "MaxKey";
    case memdb::Bound::kValue:
      return memdb::FormatValue(b.value);
    case memdb::Bound::kBracketStart:
      return "start of bracket " + std::to_string(b.bracket);
    case memdb::Bound::kBracketEnd:
      return "end of bracket " + std::to_string(b.bracket);
  }
  return "?";
}

// Copies of the documents of the array at `dotted` in a reply.
inline std::vector<leaseq::BsonPtr> Batch(const bson_t& reply, const char* dotted) {
  std::optional<std::vector<leaseq::BsonPtr>> docs = leaseq::test::DocsField(reply, dotted);
  return docs ? std::move(*docs) : std::vector<leaseq::BsonPtr>{};
}

}  // namespace chosen_plan_detail

// The planner's choice for `filter` in `sort` on db.`coll`, run with `skip` and `limit`
// (0: none) as a find runs it.
inline ChosenPlan PlanFor(memdb::Engine& engine, const std::string& coll, const std::string& filter,
                          const std::string& sort = "{}", int64_t skip = 0, int64_t limit = 0) {
  using chosen_plan_detail::Batch;
  memdb::Collection copy;
  leaseq::BsonPtr find = leaseq::test::Bson(R"({"find": ")" + coll + R"(", "batchSize": 1000000})");
  leaseq::BsonPtr found = engine.Run("find", "db", *find);
  uint64_t seq = 0;
  for (leaseq::BsonPtr& doc : Batch(*found, "cursor.firstBatch")) {
    memdb::Status s = copy.Restore(++seq, std::move(doc), "db." + coll);
    EXPECT_TRUE(s.ok()) << s.message();
  }
  leaseq::BsonPtr list = leaseq::test::Bson(R"({"listIndexes": ")" + coll + R"("})");
  leaseq::BsonPtr listed = engine.Run("listIndexes", "db", *list);
  for (leaseq::BsonPtr& def_doc : Batch(*listed, "cursor.firstBatch")) {
    leaseq::BsonPtr holder = leaseq::NewBson();
    BSON_APPEND_DOCUMENT(holder.get(), "0", def_doc.get());
    bson_iter_t it;
    bson_iter_init(&it, holder.get());
    bson_iter_next(&it);
    memdb::IndexDef def;
    memdb::Status s = memdb::ParseIndexDef(it, &def);
    EXPECT_TRUE(s.ok()) << s.message();
    if (s.ok() && copy.FindIndex(def.name) == nullptr) {
      s = copy.AddIndex(std::move(def), "db." + coll);
      EXPECT_TRUE(s.ok()) << s.message();
    }
  }
  leaseq::BsonPtr filter_doc = leaseq::test::Bson(filter), sort_doc = leaseq::test::Bson(sort);
  memdb::Matcher matcher;
  memdb::SortOrder order;
  memdb::Status s = memdb::Matcher::Parse(*filter_doc, 0, &matcher);
  EXPECT_TRUE(s.ok()) << filter << ": " << s.message();
  s = memdb::SortOrder::Parse(*sort_doc, &order);
  EXPECT_TRUE(s.ok()) << sort << ": " << s.message();

  const memdb::Plan plan = memdb::ChoosePlan(copy, matcher, order);
  ChosenPlan chosen;
  chosen.kind = plan.kind;
  if (plan.index) chosen.index = plan.index->def().name;
  chosen.backward = plan.backward;
  chosen.sorted = plan.sorted;
  for (const std::vector<memdb::Interval>& field : plan.bounds.fields) {
    std::vector<std::string>& texts = chosen.bounds.emplace_back();
    for (const memdb::Interval& i : field) {
      texts.push_back(std::string(i.lo.inclusive ? "[" : "(") +
                      chosen_plan_detail::BoundText(i.lo) + ", " +
                      chosen_plan_detail::BoundText(i.hi) + (i.hi.inclusive ? "]" : ")"));
    }
  }
  chosen.returned =
      memdb::RunSorted(copy, plan, matcher, order, skip, limit, &chosen.counts).size();
  return chosen;
}

}  // namespace memdb_engine_test
