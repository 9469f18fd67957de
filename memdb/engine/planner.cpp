#include "memdb/engine/planner.h"

#include <algorithm>
#include <climits>
#include <cmath>
#include <optional>

#include "memdb/engine/command_args.h"
#include "memdb/engine/value.h"

namespace memdb {

namespace {

// ---- bounds ----

Bound MinBound() { return Bound{Bound::kMin}; }
Bound MaxBound() { return Bound{Bound::kMax}; }
Bound BracketStart(int bracket) { return Bound{Bound::kBracketStart, bracket}; }
Bound BracketEnd(int bracket) { return Bound{Bound::kBracketEnd, bracket}; }
Bound At(const bson_value_t& v, bool inclusive) {
  Bound b{Bound::kValue};
  // A shallow copy: a string or document bound still points at the operand's bytes, so those must
  // outlive the bounds made from it.
  b.value = v;
  b.inclusive = inclusive;
  return b;
}

constexpr int kNullBracket = 5;  // CanonicalType(null); undefined sorts just below it

// The cut a bound makes in the order of values: (bracket rank, place in it,
// value, before or after the value).
struct Cut {
  int rank = 0;
  int place = 0;  // 0 bracket start, 1 at a value, 2 bracket end
  const bson_value_t* value = nullptr;
  int side = 0;  // at a value: 0 just before it, 1 just after it
};

// `low` tells on which side an inclusive value falls. For [5, 5] the low cut is just before 5 and
// the high one just after it; for (5, 5] both are just after it, so nothing lies between. The cut
// points into `b` and must not outlive it.
Cut CutOf(const Bound& b, bool low) {
  switch (b.kind) {
    case Bound::kMin:
      return {INT_MIN};
    case Bound::kMax:
      return {INT_MAX};
    case Bound::kBracketStart:
      return {b.bracket, 0};
    case Bound::kBracketEnd:
      return {b.bracket, 2};
    case Bound::kValue:
      // A low bound takes its value in by cutting before it; a high one after it.
      return {CanonicalType(b.value.value_type), 1, &b.value, (low == b.inclusive) ? 0 : 1};
  }
  return {};
}

// Orders cuts by rank, place, value and side in turn, and returns 0 only for the same cut. Values
// are read only when both places are 1, as a bracket's ends have none.
int CompareCuts(const Cut& a, const Cut& b) {
  if (a.rank != b.rank) return a.rank < b.rank ? -1 : 1;
  if (a.place != b.place) return a.place < b.place ? -1 : 1;
  if (a.place != 1) return 0;
  int c = CompareValues(*a.value, *b.value);
  if (c != 0) return c;
  return a.side - b.side;
}

bool Empty(const Interval& iv) { return CompareCuts(CutOf(iv.lo, true), CutOf(iv.hi, false)) >= 0; }

// The interval EqualityIntervals gives for null has bracket ends and so is no point, which makes
// Consider treat null as a range.
bool IsPoint(const Interval& iv) {
  return iv.lo.kind == Bound::kValue && iv.hi.kind == Bound::kValue && iv.lo.inclusive &&
         iv.hi.inclusive && CompareValues(iv.lo.value, iv.hi.value) == 0;
}

using Intervals = std::vector<Interval>;

// Sorted by their low ends, overlapping ones merged.
Intervals Normalize(Intervals in) {
  std::erase_if(in, Empty);
  std::sort(in.begin(), in.end(), [](const Interval& a, const Interval& b) {
    return CompareCuts(CutOf(a.lo, true), CutOf(b.lo, true)) < 0;
  });
  Intervals out;
  for (const Interval& iv : in) {
    // Touching cuts merge as well: [1, 3) and [3, 5] share the cut before 3 and become [1, 5],
    // while [1, 3) and (3, 5] stay apart and leave 3 out. Repeated $in values fall together here
    // too.
    if (!out.empty() && CompareCuts(CutOf(iv.lo, true), CutOf(out.back().hi, false)) <= 0) {
      if (CompareCuts(CutOf(iv.hi, false), CutOf(out.back().hi, false)) > 0) out.back().hi = iv.hi;
      continue;
    }
    out.push_back(iv);
  }
  return out;
}

// Takes the higher low end and the lower high end of each pair: {[1, 5]} with {[0, 2], [4, 9]}
// gives [1, 2] and [4, 5]. An empty result means no value lies in both.
Intervals Intersect(const Intervals& a, const Intervals& b) {
  Intervals out;
  for (const Interval& x : a) {
    for (const Interval& y : b) {
      Interval iv;
      iv.lo = CompareCuts(CutOf(x.lo, true), CutOf(y.lo, true)) >= 0 ? x.lo : y.lo;
      iv.hi = CompareCuts(CutOf(x.hi, false), CutOf(y.hi, false)) <= 0 ? x.hi : y.hi;
      if (!Empty(iv)) out.push_back(iv);
    }
  }
  return Normalize(std::move(out));
}

const Intervals& Everything() {
  static const Intervals kAll{{MinBound(), MaxBound()}};
  return kAll;
}

// Operands whose comparisons reach past their own bracket, or none of it.
bool Unbounded(const bson_value_t& v) {
  return v.value_type == BSON_TYPE_MINKEY || v.value_type == BSON_TYPE_MAXKEY || IsNaN(v);
}

Intervals EqualityIntervals(const bson_value_t& v) {
  // null matches null, undefined and missing; an index keeps missing as null.
  if (v.value_type == BSON_TYPE_NULL) return {{BracketStart(0), BracketEnd(kNullBracket)}};
  return {{At(v, true), At(v, true)}};
}

// A superset of the values of one (non-array) field that meet `c`.
Intervals IntervalsOf(const Matcher::Condition& c) {
  using C = Matcher::Condition;
  if (c.op == C::kEq) return EqualityIntervals(*c.operand);
  if (c.op == C::kIn) {
    Intervals out;
    for (const bson_value_t& v : *c.set) {
      Intervals one = EqualityIntervals(v);
      out.insert(out.end(), one.begin(), one.end());
    }
    return Normalize(std::move(out));
  }
  const bson_value_t& v = *c.operand;
  if (Unbounded(v)) return Everything();
  if (v.value_type == BSON_TYPE_NULL) {
    // $lte / $gte null mean equality; $lt / $gt null match nothing. Under $not,
    // anything.
    switch (c.op) {
      case C::kLte:
      case C::kGte:
        return EqualityIntervals(v);
      case C::kLt:
      case C::kGt:
        return {};
      default:
        return Everything();
    }
  }
  // Comparisons match only values of the operand's bracket.
  const int bracket = CanonicalType(v.value_type);
  switch (c.op) {
    case C::kLt:
      return {{BracketStart(bracket), At(v, false)}};
    case C::kLte:
      return {{BracketStart(bracket), At(v, true)}};
    case C::kGt:
      return {{At(v, false), BracketEnd(bracket)}};
    case C::kGte:
      return {{At(v, true), BracketEnd(bracket)}};
    // Under $not: everything but the part of the bracket the comparison surely
    // matches. Below a number that part would hold NaN, which no comparison matches.
    case C::kNotGt:
      return {{MinBound(), At(v, true)}, {BracketEnd(bracket), MaxBound()}};
    case C::kNotGte:
      return {{MinBound(), At(v, false)}, {BracketEnd(bracket), MaxBound()}};
    case C::kNotLt:
      if (IsNumber(v.value_type)) return Everything();
      return {{MinBound(), BracketStart(bracket)}, {At(v, true), MaxBound()}};
    case C::kNotLte:
      if (IsNumber(v.value_type)) return Everything();
      return {{MinBound(), BracketStart(bracket)}, {At(v, false), MaxBound()}};
    default:
      return Everything();
  }
}

// The intervals of `path` that every matching document's key lies in, or nothing
// when no condition bounds the path.
std::optional<Intervals> FieldIntervals(const std::vector<Matcher::Condition>& conds,
                                        std::string_view path) {
  // Each condition on the path narrows the result. No value and an empty list differ: the first
  // means the path is unconstrained, the second that its conditions contradict, as $gt 5 with $lt
  // 3 do.
  std::optional<Intervals> out;
  for (const Matcher::Condition& c : conds) {
    if (c.path != path) continue;
    Intervals mine = Normalize(IntervalsOf(c));
    out = out ? Intersect(*out, mine) : std::move(mine);
  }
  return out;
}

constexpr size_t kMaxRanges = 1000;     // point combinations of an $in-heavy filter
constexpr int kPinnedUnique = 1 << 20;  // above every other score

struct Candidate {
  Plan plan;
  int score = 0;
};

// Bounds, order and score of one index for the filter and the sort.
std::optional<Candidate> Consider(const Index& index, const std::vector<Matcher::Condition>& conds,
                                  const SortOrder& order) {
  const std::vector<KeyField>& fields = index.def().fields;
  Candidate cand;
  cand.plan.kind = Plan::kIndexScan;
  cand.plan.index = &index;
  IndexBounds& bounds = cand.plan.bounds;
  size_t ranges = 1, equalities = 0;
  bool range = false;
  for (size_t i = 0; i < fields.size(); ++i) {
    std::optional<Intervals> ivs = FieldIntervals(conds, fields[i].dotted);
    // After a range (or a field the filter leaves open, behind points), bounds on the next
    // field still narrow the scan: it seeks from one value of the range to the next.
    std::optional<Intervals> inner;
    if (i + 1 < fields.size() && i > 0) inner = FieldIntervals(conds, fields[i + 1].dotted);
    if (!ivs && inner) ivs = Everything();
    if (!ivs) break;
    bool points = std::all_of(ivs->begin(), ivs->end(), IsPoint);
    if (ranges * std::max<size_t>(ivs->size(), 1) > kMaxRanges) break;
    ranges *= std::max<size_t>(ivs->size(), 1);
    bounds.fields.push_back(std::move(*ivs));
    if (!points) {
      range = true;
      if (inner && !inner->empty()) {
        bounds.fields.push_back(std::move(*inner));
        bounds.skip = true;
      }
      break;
    }
    ++equalities;
  }

  // Single points fix a field; the sort must then follow the fields after them.
  size_t fixed = 0;
  while (fixed < bounds.fields.size() && bounds.fields[fixed].size() == 1 &&
         IsPoint(bounds.fields[fixed][0])) {
    ++fixed;
  }
  std::vector<const SortOrder::Key*> wanted;
  for (const SortOrder::Key& k : order.keys()) {
    bool constant = false;
    for (size_t i = 0; i < fixed; ++i) constant |= fields[i].dotted == k.dotted;
    if (!constant) wanted.push_back(&k);
  }
  bool sorted = wanted.size() + fixed <= fields.size();
  int relation = 0;
  for (size_t j = 0; sorted && j < wanted.size(); ++j) {
    const KeyField& f = fields[fixed + j];
    int r = f.direction * wanted[j]->direction;
    sorted = f.dotted == wanted[j]->dotted && (relation == 0 || relation == r);
    relation = r;
  }
  cand.plan.sorted = sorted;
  cand.plan.backward = sorted && relation < 0;
  bool sort_helps = sorted && !order.empty();
  if (bounds.fields.empty() && !sort_helps) return std::nullopt;
  cand.score = static_cast<int>(equalities) * 4 + (range ? 2 : 0) + (sort_helps ? 1 : 0);
  // A unique index with every field fixed yields at most one document a point (say the ids
  // of a batch): it beats any range, however many fields the range's index matches, as the
  // server's trial of the plans finds (the point plan ends first). Fewer points win.
  if (index.def().unique && equalities == fields.size()) {
    cand.score = kPinnedUnique - static_cast<int>(ranges);
  }
  return cand;
}

// Whether every document that `conds` lets through is in the partial index `def`: memdb
// proves it only for a filter of $exists: true, each of whose paths a condition fixes to a
// value other than null (a missing field compares as null).
bool Covers(const IndexDef& def, const std::vector<Matcher::Condition>& conds) {
  if (def.partial_exists.empty()) return false;
  for (const std::string& path : def.partial_exists) {
    bool fixed = false;
    for (const Matcher::Condition& c : conds) {
      if (c.path != path) continue;
      if (c.op == Matcher::Condition::kEq) {
        fixed = c.operand->value_type != BSON_TYPE_NULL;
      } else if (c.op == Matcher::Condition::kIn) {
        fixed = std::none_of(c.set->begin(), c.set->end(),
                             [](const bson_value_t& v) { return v.value_type == BSON_TYPE_NULL; });
      }
      if (fixed) break;
    }
    if (!fixed) return false;
  }
  return true;
}

}  // namespace

Plan ChoosePlan(const Collection& coll, const Matcher& m, const SortOrder& order) {
  Plan plan;
  bson_value_t id;
  if (m.IsIdLookup(&id)) {
    plan.kind = Plan::kIdHack;
    plan.index = &coll.id_index();
    plan.id = id;
    plan.sorted = true;  // one document at most
    return plan;
  }
  std::vector<Matcher::Condition> conds = m.Conditions();
  std::optional<Candidate> best;
  for (const auto& index : coll.indexes()) {
    if (!index->usable()) continue;
    if (index->partial() && !Covers(index->def(), conds)) continue;
    std::optional<Candidate> c = Consider(*index, conds, order);
    if (c && (!best || c->score > best->score)) best = std::move(c);
  }
  if (best) return std::move(best->plan);
  plan.sorted = order.empty();
  return plan;
}

// ---- running plans ----

PlanRunner::PlanRunner(const Collection& coll, const Plan& plan, const Matcher& m)
    : coll_(coll), plan_(plan), m_(m), coll_it_(coll.docs().begin()) {
  if (plan.kind == Plan::kIndexScan) cursor_.emplace(*plan.index, plan.bounds, plan.backward);
}

bool PlanRunner::Next(uint64_t* seq, const Doc** doc) {
  switch (plan_.kind) {
    case Plan::kCollScan:
      for (; coll_it_ != coll_.docs().end(); ++coll_it_) {
        ++counts_.docs;
        if (m_.Matches(*coll_it_->second)) {
          ++counts_.matched;
          *seq = coll_it_->first;
          *doc = &coll_it_->second;
          // Step past the document before returning, or the next call would match it again and
          // Rest would list it.
          ++coll_it_;
          return true;
        }
      }
      return false;
    case Plan::kIdHack: {
      // The lookup would find the same entry each time, so a second call has to end the scan.
      if (id_done_) return false;
      id_done_ = true;
      const Index::Entry* e = plan_.index->FindKey(plan_.id);
      if (!e) return false;
      ++counts_.keys;
      ++counts_.docs;
      if (!m_.Matches(**e->doc)) return false;
      ++counts_.matched;
      *seq = e->seq;
      *doc = e->doc;
      return true;
    }
    case Plan::kIndexScan:
      while (const Index::Entry* e = cursor_->Next()) {
        ++counts_.keys;
        ++counts_.docs;
        if (m_.Matches(**e->doc)) {
          ++counts_.matched;
          *seq = e->seq;
          *doc = e->doc;
          return true;
        }
      }
      return false;
  }
  return false;
}

// For the two scans it goes on from where Next stopped and runs them to the end. No document is
// read, so `docs` and `matched` stay as they were.
void PlanRunner::Rest(std::vector<uint64_t>* out) {
  switch (plan_.kind) {
    case Plan::kCollScan:
      for (; coll_it_ != coll_.docs().end(); ++coll_it_) out->push_back(coll_it_->first);
      return;
    case Plan::kIdHack:
      return;
    case Plan::kIndexScan:
      while (const Index::Entry* e = cursor_->Next()) {
        ++counts_.keys;
        out->push_back(e->seq);
      }
      return;
  }
}

std::vector<std::pair<uint64_t, Doc>> RunSorted(const Collection& coll, const Plan& plan,
                                                const Matcher& m, const SortOrder& order,
                                                int64_t skip, int64_t limit, ScanCounts* counts) {
  std::vector<std::pair<uint64_t, Doc>> out;
  PlanRunner runner(coll, plan, m);
  uint64_t seq;
  const Doc* doc;
  if (plan.sorted || order.empty()) {
    int64_t skipped = 0;
    // The limit is tested before Next, so the scan stops once the page is full: skip 2 and limit 3
    // examine nothing past the fifth match. Skipped documents still count as matched.
    while ((limit <= 0 || static_cast<int64_t>(out.size()) < limit) && runner.Next(&seq, &doc)) {
      if (skipped < skip) {
        ++skipped;
        continue;
      }
      out.emplace_back(seq, *doc);
    }
    *counts = runner.counts();
    return out;
  }
  struct Keyed {
    std::vector<bson_value_t> keys;
    uint64_t seq;
    const Doc* doc;
  };
  std::vector<Keyed> keyed;
  while (runner.Next(&seq, &doc)) keyed.push_back({order.KeysOf(**doc), seq, doc});
  *counts = runner.counts();
  auto less = [&](const Keyed& a, const Keyed& b) {
    int c = order.Compare(a.keys, b.keys);
    // partial_sort is not stable, so the sequence decides between equal keys.
    return c != 0 ? c < 0 : a.seq < b.seq;
  };
  // A skip past the end is cut to the size, which makes `from` and `to` equal and the result
  // empty.
  size_t from = std::min(keyed.size(), static_cast<size_t>(std::max<int64_t>(skip, 0)));
  size_t to = keyed.size();
  if (limit > 0) to = std::min(to, from + static_cast<size_t>(limit));
  // Only the first `to` places need to be in order: skip 10 and limit 5 sort the lowest 15 and
  // leave the rest as they fall.
  std::partial_sort(keyed.begin(), keyed.begin() + static_cast<std::ptrdiff_t>(to), keyed.end(),
                    less);
  out.reserve(to - from);
  for (size_t i = from; i < to; ++i) out.emplace_back(keyed[i].seq, *keyed[i].doc);
  return out;
}

}  // namespace memdb
