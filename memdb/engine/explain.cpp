// explain: the plan a find, count, update, delete or findAndModify would run, and
// what running it examined. Writes are planned and their documents found, but
// nothing is written.
#include <chrono>

#include "memdb/engine/engine_impl.h"

namespace memdb {

namespace {

// {stage: name, <fields>..., inputStage: input}
leaseq::BsonPtr Wrap(const char* name, leaseq::BsonPtr input, const auto& fields) {
  // The stage's own fields go in before inputStage, so a reader sees name, details, then the
  // input. The input is copied into the new stage, which lets its owner free it when this function
  // returns.
  leaseq::BsonPtr stage = leaseq::NewBson();
  AppendUtf8(stage.get(), "stage", name);
  fields(stage.get());
  BSON_APPEND_DOCUMENT(stage.get(), "inputStage", input.get());
  return stage;
}

// Adds the per-stage statistics, or nothing when only the plan was asked for. Stages are not timed
// one by one, so the estimate is a constant 0.
void Returned(bson_t* stage, bool with_stats, uint64_t n) {
  if (!with_stats) return;
  BSON_APPEND_INT64(stage, "nReturned", static_cast<int64_t>(n));
  BSON_APPEND_INT32(stage, "executionTimeMillisEstimate", 0);
}

}  // namespace

// Builds the reply shared by the explained commands. A null `executed` leaves out executionStats,
// and with it the use of `returned`, `counts` and `millis`. Each nested document must be ended
// before its parent is appended to again, because libbson writes children in place inside the
// parent's buffer.
leaseq::BsonPtr ExplainReply(const std::string& ns, const bson_t& winning, const bson_t* executed,
                             uint64_t returned, const ScanCounts& counts, double millis,
                             const bson_t& command) {
  leaseq::BsonPtr reply = leaseq::NewBson();
  bson_t planner, exec;
  BSON_APPEND_DOCUMENT_BEGIN(reply.get(), "queryPlanner", &planner);
  BSON_APPEND_INT32(&planner, "plannerVersion", 1);
  AppendUtf8(&planner, "namespace", ns);
  BSON_APPEND_BOOL(&planner, "indexFilterSet", false);
  BSON_APPEND_DOCUMENT(&planner, "winningPlan", &winning);
  bson_t rejected;
  BSON_APPEND_ARRAY_BEGIN(&planner, "rejectedPlans", &rejected);
  bson_append_array_end(&planner, &rejected);
  bson_append_document_end(reply.get(), &planner);
  if (executed) {
    BSON_APPEND_DOCUMENT_BEGIN(reply.get(), "executionStats", &exec);
    BSON_APPEND_BOOL(&exec, "executionSuccess", true);
    BSON_APPEND_INT64(&exec, "nReturned", static_cast<int64_t>(returned));
    // The cast drops the fraction: 1.9 ms is shown as 1.
    BSON_APPEND_INT64(&exec, "executionTimeMillis", static_cast<int64_t>(millis));
    BSON_APPEND_INT64(&exec, "totalKeysExamined", static_cast<int64_t>(counts.keys));
    BSON_APPEND_INT64(&exec, "totalDocsExamined", static_cast<int64_t>(counts.docs));
    BSON_APPEND_DOCUMENT(&exec, "executionStages", executed);
    bson_append_document_end(reply.get(), &exec);
  }
  BSON_APPEND_DOCUMENT(reply.get(), "command", &command);
  BSON_APPEND_DOUBLE(reply.get(), "ok", 1.0);
  return reply;
}

// A leaf with no input stage; with statistics it reports zero documents.
leaseq::BsonPtr EofStage(bool with_stats) {
  leaseq::BsonPtr stage = leaseq::NewBson();
  AppendUtf8(stage.get(), "stage", "EOF");
  Returned(stage.get(), with_stats, 0);
  return stage;
}

// Hands Explained two closures that share this frame: `run` picks the plan and executes it,
// `stages` describes it. `stages` reads `plan`, `counts` and `returned` by reference, so it shows
// whatever `run` has stored in them by then.
leaseq::BsonPtr Engine::Impl::ExplainFind(std::string_view db, const bson_t& cmd, bool with_stats) {
  FindArgs args;
  Status s = ParseFind(db, cmd, &args);
  if (!s.ok()) return StatusReply(s);
  auto started = Clock::now();
  Plan plan;
  ScanCounts counts;
  uint64_t returned = 0;
  auto stages = [&](bool stats) {
    // A plan that already yields the requested order needs no SORT stage.
    const bool sort_stage = !args.order.empty() && !plan.sorted;
    leaseq::BsonPtr stage = DescribePlan(plan, *args.filter, stats ? &counts : nullptr);
    if (sort_stage) {
      stage = Wrap("SORT", std::move(stage), [&](bson_t* st) {
        BSON_APPEND_DOCUMENT(st, "sortPattern", &*args.sort);
        BSON_APPEND_INT32(st, "memLimit", 104857600);
        // The sort must keep the documents that the skip above it drops: skip 10 with limit 5
        // gives 15.
        if (args.limit > 0) BSON_APPEND_INT64(st, "limitAmount", args.skip + args.limit);
        AppendUtf8(st, "type", "simple");
        Returned(st, stats, returned + static_cast<uint64_t>(args.skip));
      });
    }
    if (args.skip > 0) {
      stage = Wrap("SKIP", std::move(stage), [&](bson_t* st) {
        BSON_APPEND_INT64(st, "skipAmount", args.skip);
        Returned(st, stats, returned);
      });
    }
    // With a SORT stage the limit is already part of its limitAmount, so a LIMIT stage appears
    // only without one.
    if (args.limit > 0 && !sort_stage) {
      stage = Wrap("LIMIT", std::move(stage), [&](bson_t* st) {
        BSON_APPEND_INT64(st, "limitAmount", args.limit);
        Returned(st, stats, returned);
      });
    }
    if (!args.projection.empty()) {
      stage = Wrap("PROJECTION_SIMPLE", std::move(stage), [&](bson_t* st) {
        BSON_APPEND_DOCUMENT(st, "transformBy", &*args.projection_doc);
        Returned(st, stats, returned);
      });
    }
    return stage;
  };
  auto run = [&](const Collection& coll) {
    // The skip and limit are applied inside RunSorted, so the size of its result is the number of
    // documents the find would return.
    plan = ChoosePlan(coll, args.matcher, args.order);
    returned =
        RunSorted(coll, plan, args.matcher, args.order, args.skip, args.limit, &counts).size();
    // `stats` is the engine's own member here, not the bool parameter of the same name in
    // `stages`.
    stats.Count(plan, counts);
    return returned;
  };
  return Explained(args.ns, cmd, with_stats, started, counts, run, stages);
}

// Works like ExplainFind, but the result travels in `n` and is shown as nCounted. A count returns
// no documents, so `run` answers 0 and the stages report nReturned 0.
leaseq::BsonPtr Engine::Impl::ExplainCount(std::string_view db, const bson_t& cmd,
                                           bool with_stats) {
  CountArgs args;
  Status s = ParseCountCommand(db, cmd, &args);
  if (!s.ok()) return StatusReply(s);
  auto started = Clock::now();
  Plan plan;
  ScanCounts counts;
  int64_t n = 0;
  auto stages = [&](bool stats) {
    // A filter that matches everything is shown as a single leaf stage, with no plan below it.
    if (args.matcher.MatchesEverything()) {
      leaseq::BsonPtr stage = leaseq::NewBson();
      AppendUtf8(stage.get(), "stage", "RECORD_STORE_FAST_COUNT");
      Returned(stage.get(), stats, 0);
      if (stats) BSON_APPEND_INT64(stage.get(), "nCounted", n);
      return stage;
    }
    return Wrap("COUNT", DescribePlan(plan, *args.query, stats ? &counts : nullptr),
                [&](bson_t* st) {
                  Returned(st, stats, 0);
                  if (stats) BSON_APPEND_INT64(st, "nCounted", n);
                });
  };
  auto run = [&](const Collection& coll) {
    // Order cannot change a count, so the plan is chosen with an empty sort.
    plan = ChoosePlan(coll, args.matcher, SortOrder());
    n = CountWith(coll, plan, args.matcher, args.skip, args.limit, &counts);
    return uint64_t{0};
  };
  return Explained(args.ns, cmd, with_stats, started, counts, run, stages);
}

// Takes {explain: {<command>: ...}, verbosity: ...}. The name of the inner document's first field
// selects the planner, and that inner document is passed on as the command.
leaseq::BsonPtr Engine::Impl::RunExplain(std::string_view db, const bson_t& cmd) {
  bson_iter_t explained;
  FirstField(cmd, &explained);
  if (!BSON_ITER_HOLDS_DOCUMENT(&explained))
    return StatusReply(WrongType("explain", "explain", explained, "object"));
  View inner(explained);
  std::string verbosity = "allPlansExecution";
  // Returns true for a field it recognizes, even when its value is bad; the error then travels
  // through `s`. False tells ParseFields that the field is not handled here.
  auto field = [&](std::string_view k, const bson_iter_t& it, Status& s) {
    if (k != "verbosity") return false;
    if (!BSON_ITER_HOLDS_UTF8(&it)) {
      s = WrongType("explain", k, it, "string");
      return true;
    }
    verbosity = bson_iter_utf8(&it, nullptr);
    if (verbosity != "queryPlanner" && verbosity != "executionStats" &&
        verbosity != "allPlansExecution") {
      s = Error(code::kBadValue,
                "verbosity string must be one of {'queryPlanner', "
                "'executionStats', 'allPlansExecution'}");
    }
    return true;
  };
  Status s = ParseFields("explain", explained, field);
  if (!s.ok()) return StatusReply(s);
  bson_iter_t first;
  // An empty inner document has no first field to name a command.
  if (!bson_iter_init(&first, &*inner) || !bson_iter_next(&first)) {
    return StatusReply(Error(code::kBadValue, "explain command requires a nested object"));
  }
  const std::string name(Key(first));
  // executionStats and allPlansExecution get the same reply; queryPlanner alone drops the
  // statistics.
  const bool with_stats = verbosity != "queryPlanner";
  if (name == "find") return ExplainFind(db, *inner, with_stats);
  if (name == "count") return ExplainCount(db, *inner, with_stats);
  if (name == "update") return ExplainUpdate(db, *inner, with_stats);
  if (name == "delete") return ExplainDelete(db, *inner, with_stats);
  if (name == "findAndModify" || name == "findandmodify") {
    return ExplainFindAndModify(db, *inner, with_stats);
  }
  if (name == "aggregate" || name == "distinct") {
    return StatusReply(Error(code::kBadValue, "memdb does not explain " + name));
  }
  // Separates a command the engine knows but cannot explain from a name it does not know at all,
  // since the two have different error codes.
  if (Engine::Handles(name)) {
    return StatusReply(Error(code::kIllegalOperation, "Cannot explain cmd: " + name));
  }
  return StatusReply(
      Error(code::kCommandNotFound, "Explain failed due to unknown command: " + name));
}

}  // namespace memdb
