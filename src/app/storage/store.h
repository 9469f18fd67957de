// The service's storage: the collections "tasks" and "dead_tasks" of the database "queues",
// reached through one client pool that the store owns. Every operation may be called from
// any thread at once, takes what it needs from the pool for its own length, and returns
// its outcome as a value; none throws. The stored documents are described in
// mongo/collections/tasks.h and dead_tasks.h.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "app/storage/failures.h"
#include "app/storage/mongo/client.h"
#include "app/storage/mongo/collections/tasks.h"
#include "app/storage/scope.h"
#include "bson/owned.h"

namespace leaseq {

class IndexKeeper;
class Prober;
struct Batching;

// Whether the database answers (Store::Ping).
enum class Readiness { kReady, kAuthenticationFailed, kUnreachable, kTimedOut, kFailed };

// "ok", "authentication failed", "server unreachable", "timed out", "ping failed": a
// reason that never holds a secret.
std::string_view Describe(Readiness r);

inline constexpr std::chrono::milliseconds kPingBound{2000};

// What a put did: stored the task `id`, or stored nothing because its key names the task
// `id` (one in "tasks", or a finished one whose key is still reserved).
struct AddResult {
  Status error;
  bson_oid_t id{};
  bool created = true;
};

struct TakeResult {
  std::optional<Task> task;  // as read before the claim
  Status error;
};

// What one caller of a shared claim got (Store::claimTogether): a result for each task
// claimed or each claim that failed, and `error` when memory ran out while sharing out.
struct TakeShare {
  std::vector<TakeResult> got;
  Status error;
};

struct ManyTaken {
  std::vector<Task> tasks;  // as read before their claim, oldest free first
  Status error;
};

enum class LeaseOutcome {
  kDone,
  kNotCurrent,  // a later take holds the task (or, where it matters, it is gone)
};

struct LeaseResult {
  LeaseOutcome outcome = LeaseOutcome::kDone;
  Status error;  // ErrIncorrectFormat: id not 24 hexadecimal digits; ErrInternalError
};

struct DeadTask {
  std::optional<bson_oid_t> Id;    // none: an _id of another type, written by other means
  std::string other_id;            // such an _id when it is a string
  std::optional<int64_t> attempt;  // times handed out; none when not stored as an integer
  BsonPtr Payload;                 // null: no payload, or one that is not a document
  int64_t died_at_ms = 0;
  std::string reason;
  std::optional<std::string> read_error;
  std::optional<std::string> last_error;  // what the last fail said, if anything
};

struct DeadPage {
  std::vector<DeadTask> tasks;
  std::optional<bson_oid_t> next;  // the id to list after, when more follow
  Status error;
};

inline constexpr int64_t kDefaultDeadLimit = 100;
inline constexpr int64_t kMaxDeadLimit = 1000;

struct RedriveResult {
  int64_t moved = 0;
  Status error;
};

struct QueueStats {
  int64_t ready = 0;    // free now
  int64_t delayed = 0;  // available_from still ahead
  int64_t leased = 0;   // the rest: a lease runs (or a released task waits out its delay)
  int64_t dead = 0;     // in dead_tasks
  // How long the task free the longest has been free; 0 when none is.
  double oldest_ready_seconds = 0;
};

struct StatsResult {
  QueueStats stats;
  Status error;  // ErrInternalError on any database failure
};

// ---- What the administration reads and changes (mongo/collections/admin.cpp)

// A queue exists while a task of it is in "tasks" or "dead_tasks", or it is paused.
struct QueueName {
  std::string queue;
  bool paused = false;
};

struct QueuePage {
  std::vector<QueueName> queues;    // in byte order of the name
  std::optional<std::string> next;  // the name to list after, when more may follow
  Status error;
};

inline constexpr int64_t kDefaultQueueLimit = 100;
inline constexpr int64_t kMaxQueueLimit = 1000;

// How the counts judge a task at `now`: ready when free, else delayed while available_from
// is ahead, else leased.
enum class TaskState { kReady, kDelayed, kLeased };

struct TaskView {
  Task task;
  TaskState state = TaskState::kReady;
  int64_t free_at_ms = 0;  // when it may be taken (again)
};

struct TaskPage {
  std::vector<TaskView> tasks;
  std::optional<bson_oid_t> next;
  Status error;
};

struct FoundTask {
  std::optional<TaskView> task;
  Status error;
};

struct PurgeResult {
  int64_t purged = 0;
  Status error;
};

// The queues paused in "queue_settings": one document {_id: <queue name>, paused: true,
// paused_at: <datetime>} each; resuming deletes it.
inline constexpr char kQueueSettings[] = "queue_settings";

struct PausedQueues {
  std::vector<std::string> queues;
  Status error;
};

class Store {
 public:
  // Over `db`, which it owns. Contacts nothing.
  explicit Store(DatabaseHandle db);
  ~Store();
  Store(const Store&) = delete;
  Store& operator=(const Store&) = delete;

  // ---- Tasks (mongo/collections/tasks.cpp, claim.cpp)

  // Inserts `task` as one new document. ErrInternalError on any failure, including a
  // document larger than the server accepts. Writes nothing to standard error. Given the
  // task to keep, it lets go of the payload as soon as the document holds it, so that a
  // large put never holds more than two copies of its document at once (and mostly one).
  // Puts that overlap in time go to the server as one unordered insert of many documents
  // (a document the server refuses fails only its own put); one that is alone, or larger
  // than a few KiB, goes at once by itself.
  Status Insert(const InsertedTask& task);
  Status Insert(InsertedTask&& task);
  // Inserts every task in one unordered insert, letting go of each payload once its
  // document holds it: one result per task, in order, a refused document failing only its
  // own. Empty when memory ran out (as with any failure, some may have been stored).
  std::vector<Status> InsertMany(std::vector<InsertedTask>&& tasks);
  // As Insert and InsertMany, with what each put did. A task with a key is stored only while no
  // task of its queue holds the key and no finish has left it reserved: the unique index
  // refuses the insert of a key that a task (another put's, an earlier one of the same
  // batch) or an unexpired reservation holds, and such a put answers with the holder's id,
  // read after the refusal. A reservation that has expired (by this instance's clock) is
  // deleted and the put goes round again, as does one whose holder was finished in between.
  // A keyed put fails, storing nothing, while the index queue_1_key_1 is missing.
  AddResult InsertOrFind(InsertedTask&& task);
  std::vector<AddResult> InsertOrFindMany(std::vector<InsertedTask>&& tasks);

  // Claims the task of `queue` with the smallest priority (none counts as 0) that has been
  // free the longest among those, and returns it as it was before the claim; no task and no error
  // when none is free. A claimed task that has been handed out max_attempts times already, or that
  // cannot be read as a task, is not handed out: it moves to "dead_tasks" (an unreadable one fails
  // the take, an exhausted one makes it claim again). One findAndModify selects and claims, and the
  // lease starts when the server applies it, so a slow database never hands out a lease that has
  // already ended. A server older than 4.2 gets the earlier claim: a find in the same order, then
  // an update that only succeeds while the document still holds what was read. Writes
  // "<id>\n1" for a won claim (the earlier claim: "<id>\n" before and its modified count
  // after), or "Error update" and the server's error text, to standard error.
  //
  // Takes of one queue that overlap in time are claimed together, as ClaimMany does, each
  // getting its own task (or none, when no more were free once it had asked), and the lone
  // take runs at once.
  TakeResult Claim(std::string_view queue);

  // Claims up to `max` (>= 1) of the first tasks of `queue` in Claim's order, in that order, each
  // as Claim would: exhausted ones move to "dead_tasks" and others are claimed in their place;
  // unreadable ones are set aside. On servers from 4.2 three commands claim them all, however many:
  // a read of the candidates on the index, one update of exactly those ids that are still free,
  // which marks each with a fresh claim_nonce, and a read of what carries the nonce; exclusive
  // across any number of processes, since the update only matches what is free when the server
  // applies it. Fewer than `max` only when no more were free at the read. `error` only when nothing
  // was claimed because the database failed or what was found was unreadable (what was
  // claimed before a failure is returned). Overlapping calls of one queue, and Claims,
  // share their claims.
  ManyTaken ClaimMany(std::string_view queue, size_t max);

  // The writes by task id below touch only tasks of a queue in their `scope`: a task of
  // another queue is left as it is, and answered as a task that does not exist.

  // Deletes the task `id` (24 hexadecimal digits, either case; else ErrIncorrectFormat
  // without touching the database). Success whether or not a task had that id. A task put
  // with key_ttl_seconds is not deleted but replaced, in one write, with its key's
  // reservation (tasks.h), so no put ever finds its key free in between.
  // Finishes that overlap in time (of the same scope) are one delete of many ids.
  Status DeleteById(std::string_view id, const QueueScope& scope = QueueScope::All());
  // DeleteById for each id, as one delete of many: one result per id, in order.
  std::vector<Status> DeleteByIds(const std::vector<std::string_view>& ids,
                                  const QueueScope& scope = QueueScope::All());

  // ---- One lease, named by its token: the id and the attempt of the take that granted
  // it (mongo/collections/leases.cpp). The lease is current while the stored attempts is
  // attempt + 1; each operation is one write guarded by exactly that.

  // Deletes the task while the lease is current. Done also when the task is gone already;
  // not current when it is still there under a later lease, or was moved to "dead_tasks".
  // Those that overlap in time are one delete of many (id, attempts) pairs.
  LeaseResult DeleteLeased(std::string_view id, int64_t attempt,
                           const QueueScope& scope = QueueScope::All());
  // DeleteLeased for each (id, attempt), as one delete of many: one result per pair.
  std::vector<LeaseResult> DeleteLeasedMany(
      const std::vector<std::pair<std::string_view, int64_t>>& leases,
      const QueueScope& scope = QueueScope::All());
  // The lease now ends `seconds` (>= 0) from now.
  LeaseResult ExtendLease(std::string_view id, int64_t attempt, int64_t seconds,
                          const QueueScope& scope = QueueScope::All());
  // Ends the lease: the task is free `delaySeconds` (>= 0) from now, or without a delay
  // after the backoff its retry gives for this attempt (none: at once). Attempts stay as
  // they are: a released lease counts as one handed out.
  LeaseResult ReleaseLease(std::string_view id, int64_t attempt,
                           std::optional<int64_t> delay_seconds,
                           const QueueScope& scope = QueueScope::All());
  // Ends the lease as a failed attempt: free after the retry's backoff (none: at once), with
  // last_error set to `error`, or removed without one.
  LeaseResult FailLease(std::string_view id, int64_t attempt, std::optional<std::string> error,
                        const QueueScope& scope = QueueScope::All());

  // ---- Dead tasks (mongo/collections/dead_tasks.cpp)

  // The dead tasks of `queue` in the order of their ids, the first `limit` (1 to
  // kMaxDeadLimit) after the id `after` (empty: from the first). ErrIncorrectFormat for an
  // `after` that is not 24 hexadecimal digits. A dead document of another program's making
  // is listed as far as it can be read; only one without a datetime died_at fails the page.
  DeadPage ListDead(std::string_view queue, int64_t limit, std::string_view after);

  // Puts the dead task `id` of `queue` (every dead task of the queue when none) back into
  // "tasks" as new: never taken, attempts 0, available now (and later than its last life),
  // other fields kept. `moved` counts the dead documents this call removed; on an error the
  // ones moved before it stay moved. ErrIncorrectFormat for an id that is not 24
  // hexadecimal digits.
  RedriveResult MoveDeadBack(std::string_view queue, const std::optional<std::string_view>& id);

  // ---- Counts (mongo/collections/stats.cpp)

  // The counts are taken one after another, not as one snapshot: a task that moves
  // meanwhile may be counted in two places or none (leased is never below 0).
  StatsResult CountTasks(std::string_view queue);

  // ---- Administration (mongo/collections/admin.cpp)

  // The names of the queues after `after` (none: from the first; "" is a name), up to
  // `limit` (1 to kMaxQueueLimit) of them, only those in `scope`. Each name costs one index
  // seek per collection that holds it, however many tasks it has, and each of the scope's
  // names and prefixes that the page reaches one more per collection: the names outside
  // the scope are never read.
  QueuePage ListQueues(const std::optional<std::string>& after, int64_t limit,
                       const QueueScope& scope = QueueScope::All());

  // Up to `limit` tasks of `queue` in `state`, changing nothing: ready ones free longest
  // first, delayed ones by available_from, leased ones by the end of their lease; equal
  // instants by id. `after`: the id of the last task of the page before (empty: from the
  // first; not 24 hexadecimal digits: ErrIncorrectFormat); a task that has gone since ends
  // the list. Documents without free_at (an earlier version's) and unreadable ones are
  // left out. Reads at most `limit` + the tasks that share the page's first and last
  // instants.
  TaskPage ListTasks(std::string_view queue, TaskState state, int64_t limit,
                     std::string_view after);

  // The task `id` of `queue`, if any; ErrIncorrectFormat for an id that is not 24
  // hexadecimal digits. An unreadable document counts as none.
  FoundTask FindTask(std::string_view queue, std::string_view id);

  // Deletes the ready and delayed tasks of `queue`, or with `all` every task of it (never a
  // dead one). A task claimed meanwhile is either claimed or deleted, never both.
  PurgeResult DeleteQueueTasks(std::string_view queue, bool all);

  // Stores or removes the pause of `queue`; a repeated pause only moves paused_at.
  Status SetPaused(std::string_view queue, bool paused);
  // Every paused queue.
  PausedQueues ReadPaused();

  // ---- The database itself

  // Creates the indexes of both collections (mongo/collections/indexes.h); at start,
  // before the listener opens. Waits at most a few seconds for the server.
  void CreateIndexes(std::chrono::seconds retry_period = std::chrono::seconds(30));

  // A ping through a client of its own with short timeouts: never waits for the pool or
  // takes one of its connections. The answer of the running ping (started when none is),
  // or kTimedOut when it has not answered by `deadline`; it goes on, and a later call
  // shares its answer. At most one runs at a time.
  Readiness Ping(std::chrono::steady_clock::time_point deadline);

  const DatabaseHandle& database() const { return *db_; }

 private:
  // Claims up to `n` tasks: a result for each task claimed or each claim that failed
  // (an unreadable task among them), in order; fewer when no more were free. May throw
  // std::bad_alloc.
  std::vector<TakeResult> ClaimUpTo(std::string_view queue, size_t n);
  // claimUpTo through the line of takes of `queue` (batching.h): `want` of what a batch
  // claims. May throw std::bad_alloc.
  TakeShare ClaimTogether(std::string_view queue, size_t want);

  // Shared with what may outlive the store for a moment: a ping or an index build that is
  // still running.
  std::shared_ptr<const DatabaseHandle> db_;
  std::shared_ptr<IndexKeeper> indexes_;
  std::shared_ptr<Prober> prober_;
  std::unique_ptr<Batching> batching_;
};

// Opens the pool of the database "queues" as the environment says (mongo/connect.h) and a
// store over it. `dbTimeoutMs`: LEASEQ_DB_TIMEOUT_MS, 0 for none; `clock`: this process's.
// Does not return when the settings cannot make a client: one fatal line on standard
// error, exit status 2.
std::unique_ptr<Store> OpenStore(int32_t db_timeout_ms, Clock clock = SystemNow);

// The check at start: when `r` is not kReady, one line naming the reason on standard error.
void ReportAtStart(Readiness r);

}  // namespace leaseq
