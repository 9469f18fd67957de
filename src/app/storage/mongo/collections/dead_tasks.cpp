#include "app/storage/mongo/collections/dead_tasks.h"

#include <algorithm>
#include <utility>

#include "app/storage/mongo/client.h"
#include "app/storage/mongo/collections/fields.h"
#include "app/storage/mongo/collections/lease_time.h"
#include "app/storage/store.h"
#include "app/utils/metrics.h"

namespace leaseq {
namespace {

using stored::FoundDocument;
using stored::IdOf;

constexpr char kReadError[] = "read_error";
// Rounds of insert-then-look before a move or redrive gives up: each lost round means
// another operation changed the same task in between, which does not go on for long.
constexpr int kRounds = 8;
constexpr int64_t kRedriveBatch = 100;

const char* reasonText(Death::Reason r) {
  return r == Death::kUnreadable ? "unreadable" : "max_attempts";
}

// The life of a task as an instant: its available_from (none sorts first).
std::optional<int64_t> lifeOf(const bson_t& doc) { return stored::DateOf(doc, "available_from"); }

// The pieces of one operation: the two collections on one client, and its time limit.
struct Colls {
  const CollectionHandle& bound;
  mongoc_collection_t* tasks;
  mongoc_collection_t* dead;
};

// kKeyHeld: another task of the queue holds the document's key.
enum class Insert { kDone, kDuplicate, kKeyHeld, kFailed };

// A repeat after a lost answer meets its own first try as a duplicate, which every caller
// resolves by looking.
Insert insertOne(mongoc_collection_t* coll, const bson_t& doc, const CollectionHandle& bound) {
  BsonPtr opts = stored::TimedOptions(stored::Unvalidated(), bound);
  bson_error_t error;
  if (bound.Retrying(&error, [&](bson_error_t* e) {
        return mongoc_collection_insert_one(coll, &doc, opts.get(), nullptr, e);
      })) {
    return Insert::kDone;
  }
  if (!stored::IsDuplicateKey(error)) return Insert::kFailed;
  return stored::NamesKeyIndex(error.message) ? Insert::kKeyHeld : Insert::kDuplicate;
}

int64_t replaceOne(mongoc_collection_t* coll, const bson_t& filter, const bson_t& doc,
                   const CollectionHandle& bound) {
  return stored::ReplaceOne(coll, filter, doc, &stored::Unvalidated(), bound);
}

bool isDeathField(std::string_view key) {
  return key == "died_at" || key == "reason" || key == kReadError || key == kRedrivePending;
}

// `before` with died_at (`diedAtMs`), reason (and read_error) after its own elements.
BsonPtr deadDocument(const bson_t& before, const Death& death, int64_t died_at_ms) {
  BsonPtr doc = NewBson();
  bson_iter_t it;
  if (!bson_iter_init(&it, &before)) return nullptr;
  while (bson_iter_next(&it)) {
    if (isDeathField(bson_iter_key(&it))) continue;
    if (!bson_append_iter(doc.get(), nullptr, 0, &it)) return nullptr;
  }
  if (!BSON_APPEND_DATE_TIME(doc.get(), "died_at", died_at_ms) ||
      !BSON_APPEND_UTF8(doc.get(), "reason", reasonText(death.reason))) {
    return nullptr;
  }
  if (death.reason == Death::kUnreadable &&
      !bson_append_utf8(doc.get(), kReadError, -1, death.read_error.data(),
                        static_cast<int>(death.read_error.size()))) {
    return nullptr;
  }
  return doc;
}

// The task of `dead` as new, in the same element order, available from `fromMs` and marked
// as redriven (its dead copy still to be removed).
BsonPtr freshDocument(const bson_t& dead, int64_t from_ms) {
  BsonPtr doc = NewBson();
  bson_t* d = doc.get();
  bool ok = true, available = false, free = false, taken = false, attempts = false;
  bson_iter_t it;
  if (!bson_iter_init(&it, &dead)) return nullptr;
  while (ok && bson_iter_next(&it)) {
    std::string_view key = bson_iter_key(&it);
    if (isDeathField(key)) continue;
    if (key == "available_from" && !available) {
      ok = available = BSON_APPEND_DATE_TIME(d, "available_from", from_ms);
    } else if (key == "free_at" && !free) {
      ok = free = BSON_APPEND_BOOL(d, kRedrivePending, true) &&
                  BSON_APPEND_DATE_TIME(d, "free_at", from_ms);
    } else if (key == "taken_at" && !taken) {
      ok = taken = BSON_APPEND_NULL(d, "taken_at");
    } else if (key == "attempts" && !attempts) {
      ok = attempts = BSON_APPEND_INT32(d, "attempts", 0);
    } else if (key != "available_from" && key != "free_at" && key != "taken_at" &&
               key != "attempts") {
      ok = bson_append_iter(d, nullptr, 0, &it);
    }
  }
  // Only a document written by other means lacks these.
  if (ok && !available) ok = BSON_APPEND_DATE_TIME(d, "available_from", from_ms);
  if (ok && !free) {
    ok = BSON_APPEND_BOOL(d, kRedrivePending, true) && BSON_APPEND_DATE_TIME(d, "free_at", from_ms);
  }
  if (ok && !taken) ok = BSON_APPEND_NULL(d, "taken_at");
  if (ok && !attempts) ok = BSON_APPEND_INT32(d, "attempts", 0);
  return ok ? std::move(doc) : nullptr;
}

enum class Kept { kKept, kLaterLife, kFailed };

// Step one of a move: `doc` (of the life `before` holds) stands in "dead_tasks".
Kept keepDead(const Colls& c, const bson_t& doc, const bson_t& before) {
  const std::optional<int64_t> life = lifeOf(before);
  BsonPtr id = IdOf(before);
  if (!id) return Kept::kFailed;
  for (int round = 0; round < kRounds; ++round) {
    switch (insertOne(c.dead, doc, c.bound)) {
      case Insert::kDone:
        return Kept::kKept;
      case Insert::kFailed:
      case Insert::kKeyHeld:  // dead_tasks has no key index
        return Kept::kFailed;
      case Insert::kDuplicate:
        break;
    }
    FoundDocument there = stored::FindOne(c.dead, *id, c.bound);
    if (there.failed) return Kept::kFailed;
    if (!there.doc) continue;  // redriven meanwhile
    const std::optional<int64_t> there_life = lifeOf(*there.doc);
    if (there_life == life) return Kept::kKept;  // an earlier move of this life got this far
    if (there_life > life) return Kept::kLaterLife;
    // An earlier life, whose redrive has not removed it yet; this life replaces it.
    int64_t matched = replaceOne(c.dead, *stored::LifeOf(*there.doc), doc, c.bound);
    if (matched < 0) return Kept::kFailed;
    if (matched > 0) return Kept::kKept;
  }
  return Kept::kFailed;
}

struct Moved {
  int64_t n = 0;
  Status error;
};

// Drops the mark of the life `placed` (its _id and available_from) once its dead copy is
// gone; a failure leaves a mark that costs the next claim or finish one more delete.
void unmark(mongoc_collection_t* tasks, const bson_t& placed, const CollectionHandle& bound) {
  static const BsonPtr kUpdate = stored::Constant(R"({"$unset": {"redrive_pending": ""}})");
  stored::UpdateOne(tasks, placed, *kUpdate, nullptr, bound);
}

// Puts the dead document `dead` (as read) back into `tasks`, then removes it.
Moved redriveOne(const Colls& c, const bson_t& dead) {
  BsonPtr id = IdOf(dead);
  if (!id) return {0, ErrInternalError};
  const std::optional<int64_t> life = lifeOf(dead);
  // Available now, as a put is (by this host's clock), and later than the life it had,
  // whatever the clocks of other instances say.
  const int64_t now = stored::ToMillis(c.bound.database().Now());
  const int64_t from = life ? std::max(now, *life + 1) : now;
  BsonPtr fresh = freshDocument(dead, from);
  if (!fresh) return {0, ErrInternalError};
  BsonPtr this_life = stored::LifeOf(dead);
  BsonPtr placed_life = stored::LifeOf(*fresh);

  bool placed = false;
  for (int round = 0; round < kRounds && !placed; ++round) {
    switch (insertOne(c.tasks, *fresh, c.bound)) {
      case Insert::kDone:
        placed = true;
        continue;
      case Insert::kFailed:
        return {0, ErrInternalError};
      case Insert::kKeyHeld:
        return {0, Status()};  // stays dead while a newer task holds its key
      case Insert::kDuplicate:
        break;
    }
    FoundDocument there = stored::FindOne(c.tasks, *id, c.bound);
    if (there.failed) return {0, ErrInternalError};
    if (!there.doc) continue;
    const std::optional<int64_t> there_life = lifeOf(*there.doc);
    if (there_life > life) {
      placed = true;  // an earlier redrive of this life got this far
      placed_life = stored::LifeOf(*there.doc);
    } else if (there_life == life) {
      // The copy a move of this life has yet to delete: never handed out again, so the
      // new life takes its place (and the move's delete, guarded by the life, misses).
      int64_t matched = replaceOne(c.tasks, *this_life, *fresh, c.bound);
      if (matched < 0) return {0, ErrInternalError};
      placed = matched > 0;
    } else {
      return {0, Status()};  // "tasks" holds an older life: not written by this service
    }
  }
  if (!placed) return {0, ErrInternalError};
  int64_t deleted = stored::DeleteOne(c.dead, *this_life, c.bound);
  if (deleted < 0) return {0, ErrInternalError};
  unmark(c.tasks, *placed_life, c.bound);
  return {deleted, Status()};
}

// The dead task `doc`, as far as it can be read: only died_at must be a datetime, as this
// service always writes it.
bool readDead(const bson_t& doc, DeadTask* out) {
  bson_iter_t it;
  if (!bson_iter_init(&it, &doc)) return false;
  bool died = false;
  while (bson_iter_next(&it)) {
    std::string_view key = bson_iter_key(&it);
    bson_type_t type = bson_iter_type(&it);
    if (key == "_id") {
      if (type == BSON_TYPE_OID) {
        out->Id = *bson_iter_oid(&it);
      } else if (type == BSON_TYPE_UTF8) {
        out->other_id = stored::Utf8Of(it);
      }
    } else if (key == "attempts") {
      int64_t n = 0;
      if (stored::ReadInteger(it, &n)) out->attempt = n;
    } else if (key == "payload") {
      // Listed however it was stored: anything but a sound document shows as null.
      stored::ReadPayload(it, &out->Payload);
    } else if (key == "died_at") {
      died = type == BSON_TYPE_DATE_TIME;
      if (died) out->died_at_ms = bson_iter_date_time(&it);
    } else if (key == "reason" && type == BSON_TYPE_UTF8) {
      out->reason = stored::Utf8Of(it);
    } else if (key == kReadError && type == BSON_TYPE_UTF8) {
      out->read_error.emplace(stored::Utf8Of(it));
    } else if (key == "last_error" && type == BSON_TYPE_UTF8) {
      out->last_error.emplace(stored::Utf8Of(it));
    }
  }
  return died;
}

// Up to `limit` dead documents of `queue` after `after`, in _id order.
bool readBatch(const CollectionHandle& dead, std::string_view queue,
               const std::optional<bson_oid_t>& after, int64_t limit, std::vector<BsonPtr>* out) {
  BsonPtr filter = stored::ByQueue(queue);
  if (after) stored::AppendIdAfter(filter.get(), *after);
  static const BsonPtr kById = stored::Constant(R"({"sort": {"_id": 1}})");
  BsonPtr opts = stored::TimedOptions(*kById, dead, limit);
  return stored::FindAllWith(dead.get(), *filter, *opts, dead, out);
}

}  // namespace

bool Exhausted(const Task& task) { return task.MaxAttempts && task.Attempts >= *task.MaxAttempts; }

MoveResult MoveToDead(const CollectionHandle& tasks, const bson_t& before, const Death& death) {
  // Only takes set tasks aside: their failures count as the claim's.
  auto failed = [] {
    metrics::DatabaseErrors("claim").Add();
    return MoveResult{false, ErrInternalError};
  };
  BsonPtr doc = deadDocument(before, death, stored::ToMillis(tasks.database().Now()));
  BsonPtr id = IdOf(before);
  if (!doc || !id) return failed();
  CollectionPtr dead = tasks.Sibling(kDeadTasks);
  const Colls c{tasks, tasks.get(), dead.get()};
  switch (keepDead(c, *doc, before)) {
    case Kept::kKept:
      break;
    case Kept::kLaterLife:
      return {};  // the life this take read was redriven, and has died since
    case Kept::kFailed:
      return failed();
  }
  // The state this take left: a later claim's state is that take's to move. An unreadable
  // task's claim changed nothing that could tell (or it was never claimed): its life does.
  BsonPtr left = stored::LifeOf(before);
  if (death.reason == Death::kMaxAttempts) {
    int64_t attempts = 0;
    bson_iter_t it;
    if (bson_iter_init_find(&it, &before, "attempts")) stored::ReadInteger(it, &attempts);
    stored::AppendInteger(left.get(), "attempts", lease::NextAttempts(attempts));
  }
  int64_t deleted = stored::DeleteOne(c.tasks, *left, tasks);
  if (deleted < 0) return failed();
  if (deleted > 0) return {true, Status()};
  // Gone or changed meanwhile. If a redrive has already put a later life in its place,
  // this dead document of the earlier one must not outlive it.
  FoundDocument there = stored::FindOne(c.tasks, *id, tasks);
  if (there.failed) return failed();
  if (there.doc && lifeOf(*there.doc) > lifeOf(before)) {
    if (stored::DeleteOne(dead.get(), *stored::LifeOf(before), tasks) < 0) return failed();
  }
  return {};
}

Status RemoveDeadCopy(const CollectionHandle& tasks, const bson_t& doc) {
  BsonPtr earlier = IdOf(doc);
  const std::optional<int64_t> life = lifeOf(doc);
  if (!earlier || !life) return ErrInternalError;
  stored::AppendDateCondition(earlier.get(), "available_from", "$lt", *life);
  CollectionPtr dead = tasks.Sibling(kDeadTasks);
  if (stored::DeleteOne(dead.get(), *earlier, tasks) < 0) return ErrInternalError;
  unmark(tasks.get(), *stored::LifeOf(doc), tasks);
  return Status();
}

DeadPage Store::ListDead(std::string_view queue, int64_t limit, std::string_view after_id) {
  std::optional<bson_oid_t> after;
  if (!after_id.empty()) {
    after = stored::ParseId(after_id);
    if (!after) return {{}, {}, ErrIncorrectFormat};
  }
  limit = std::clamp<int64_t>(limit, 1, kMaxDeadLimit);
  CollectionHandle dead = db_->Collection(kDeadTasks);
  auto failed = [] {
    metrics::DatabaseErrors("dead").Add();
    return DeadPage{{}, {}, ErrInternalError};
  };
  if (dead.get() == nullptr) return failed();
  std::vector<BsonPtr> docs;
  // One more than asked: whether another page follows.
  if (!readBatch(dead, queue, after, limit + 1, &docs)) return failed();
  DeadPage page;
  for (const BsonPtr& doc : docs) {
    if (static_cast<int64_t>(page.tasks.size()) == limit) {
      // Other programs' ids sort before every ObjectId: after the least one, the list
      // goes on with the ObjectIds.
      page.next = page.tasks.back().Id.value_or(bson_oid_t{});
      break;
    }
    DeadTask task;
    if (!readDead(*doc, &task)) return {{}, {}, ErrInternalError};
    page.tasks.push_back(std::move(task));
  }
  return page;
}

RedriveResult Store::MoveDeadBack(std::string_view queue,
                                  const std::optional<std::string_view>& id_text) {
  std::optional<bson_oid_t> id;
  if (id_text) {
    id = stored::ParseId(*id_text);
    if (!id) return {0, ErrIncorrectFormat};
  }
  CollectionHandle dead = db_->Collection(kDeadTasks);
  auto failed = [](RedriveResult r) {
    metrics::DatabaseErrors("redrive").Add();
    r.error = ErrInternalError;
    return r;
  };
  RedriveResult result;
  if (dead.get() == nullptr) return failed(result);
  CollectionPtr tasks = dead.Sibling(kTasks);
  const Colls c{dead, tasks.get(), dead.get()};
  if (id) {
    FoundDocument one = stored::FindOne(dead.get(), *stored::ByIdInQueue(*id, queue), dead);
    if (one.failed) return failed(result);
    if (!one.doc) return result;
    Moved m = redriveOne(c, *one.doc);
    result.moved = m.n;
    return !m.error.ok() ? failed(result) : result;
  }
  // In id order and never back: a task that dies again meanwhile waits for the next call.
  std::optional<bson_oid_t> after;
  for (;;) {
    std::vector<BsonPtr> batch;
    if (!readBatch(dead, queue, after, kRedriveBatch, &batch)) return failed(result);
    if (batch.empty()) return result;
    for (const BsonPtr& doc : batch) {
      Moved m = redriveOne(c, *doc);
      result.moved += m.n;
      if (!m.error.ok()) return failed(result);
    }
    bson_iter_t it;
    if (!bson_iter_init_find(&it, batch.back().get(), "_id")) return failed(result);
    // Other programs' ids sort before every ObjectId (see ListDead).
    after = BSON_ITER_HOLDS_OID(&it) ? *bson_iter_oid(&it) : bson_oid_t{};
  }
}

}  // namespace leaseq
