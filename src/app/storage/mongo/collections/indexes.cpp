#include "app/storage/mongo/collections/indexes.h"

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <string_view>
#include <thread>

#include "app/storage/mongo/collections/dead_tasks.h"
#include "app/storage/mongo/collections/tasks.h"
#include "app/utils/diag.h"

namespace leaseq {
namespace {

using std::chrono::milliseconds;

struct IndexDef {
  const char* collection;
  const char* name;
  const char* first;
  const char* second;  // null: an index of one field
  const char* third = nullptr;
  bool unique = false;
  // Over the documents that have this field only (null: all).
  const char* partial_exists = nullptr;
  // A TTL index: documents go once their date is this far past (MongoDB's monitor deletes
  // them within about a minute after).
  int32_t expire_after_seconds = -1;
};
constexpr IndexDef kIndexes[] = {
    {kTasks, "queue_1_free_at_1", "queue", "free_at"},
    {kDeadTasks, "queue_1__id_1", "queue", "_id"},
    // For the counts of a queue: available_from never changes, so claims never touch it.
    {kTasks, "queue_1_available_from_1", "queue", "available_from"},
    {kTasks, kKeyIndex, "queue", "key", nullptr, true, "key"},
    {kTasks, "reserved_until_1", kReservedUntil, nullptr, nullptr, false, kReservedUntil, 0},
    // For takes with priorities: the claim's order, smallest priority first.
    {kTasks, "queue_1_priority_1_free_at_1", "queue", "priority", "free_at"},
};
constexpr uint32_t kKeyIndexBit = 1u << 3;
constexpr uint32_t kAllIndexes = (1u << std::size(kIndexes)) - 1;
static_assert(std::string_view(kIndexes[5].name) == "queue_1_priority_1_free_at_1" &&
              IndexKeeper::kClaimOrderBit == 1u << 5);

int64_t steadyMillis() {
  return std::chrono::duration_cast<milliseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

bool createIndex(mongoc_client_t* client, const std::string& database, const IndexDef& def,
                 bson_error_t* error) {
  CollectionPtr coll(mongoc_client_get_collection(client, database.c_str(), def.collection));
  BsonPtr cmd = NewBson();
  bson_t indexes, index, key;
  BSON_APPEND_UTF8(cmd.get(), "createIndexes", def.collection);
  BSON_APPEND_ARRAY_BEGIN(cmd.get(), "indexes", &indexes);
  BSON_APPEND_DOCUMENT_BEGIN(&indexes, "0", &index);
  BSON_APPEND_DOCUMENT_BEGIN(&index, "key", &key);
  BSON_APPEND_INT32(&key, def.first, 1);
  if (def.second != nullptr) BSON_APPEND_INT32(&key, def.second, 1);
  if (def.third != nullptr) BSON_APPEND_INT32(&key, def.third, 1);
  bson_append_document_end(&index, &key);
  BSON_APPEND_UTF8(&index, "name", def.name);
  if (def.unique) BSON_APPEND_BOOL(&index, "unique", true);
  if (def.partial_exists != nullptr) {
    bson_t filter, exists;
    BSON_APPEND_DOCUMENT_BEGIN(&index, "partialFilterExpression", &filter);
    BSON_APPEND_DOCUMENT_BEGIN(&filter, def.partial_exists, &exists);
    BSON_APPEND_BOOL(&exists, "$exists", true);
    bson_append_document_end(&filter, &exists);
    bson_append_document_end(&index, &filter);
  }
  if (def.expire_after_seconds >= 0) {
    BSON_APPEND_INT32(&index, "expireAfterSeconds", def.expire_after_seconds);
  }
  bson_append_document_end(&indexes, &index);
  bson_append_array_end(cmd.get(), &indexes);
  Reply reply;
  return mongoc_collection_write_command_with_opts(coll.get(), cmd.get(), nullptr, &reply.doc,
                                                   error);
}

void reportIndexFailure(const IndexDef& def, const bson_error_t& error) {
  std::string reason = error.message;
  std::replace(reason.begin(), reason.end(), '\n', ' ');
  WriteDiagnostic(std::string("index ") + def.name + " not created, serving without it: " + reason +
                  "\n");
}

struct Made {
  uint32_t missing = 0;  // bits of kIndexes
  size_t failed = 0;     // the index that failed first, when any is missing
  bson_error_t error{};
};

// The indexes of `wanted` (bits of kIndexes). The first failure ends the attempt: what
// refused one index refuses the next alike, and one line says it.
Made createIndexes(mongoc_client_t* client, const std::string& database, uint32_t wanted) {
  Made made;
  for (size_t i = 0; i < std::size(kIndexes); ++i) {
    if ((wanted & (1u << i)) == 0) continue;
    if (createIndex(client, database, kIndexes[i], &made.error)) {
      wanted &= ~(1u << i);
      continue;
    }
    made.missing = wanted;
    made.failed = i;
    break;
  }
  return made;
}

}  // namespace

// Through a client of its own that gives up soon: refused connections fail at once, a
// silent host after two seconds.
void IndexKeeper::CreateOnce(mongoc_uri_t* uri, const std::string& database) {
  Made made{kAllIndexes, 0, {}};
  if (uri == nullptr) {
    bson_set_error(&made.error, MONGOC_ERROR_CLIENT, MONGOC_ERROR_CLIENT_NOT_READY, "no client");
  } else {
    constexpr int32_t kConnectMs = 2000;
    mongoc_uri_set_option_as_int32(uri, MONGOC_URI_CONNECTTIMEOUTMS, kConnectMs);
    mongoc_uri_set_option_as_int32(uri, MONGOC_URI_SERVERSELECTIONTIMEOUTMS, kConnectMs);
    mongoc_uri_set_option_as_bool(uri, MONGOC_URI_SERVERSELECTIONTRYONCE, true);
    ClientPtr client(mongoc_client_new_from_uri_with_error(uri, &made.error));
    if (client) {
      mongoc_client_set_error_api(client.get(), MONGOC_ERROR_API_VERSION_2);
      made = createIndexes(client.get(), database, kAllIndexes);
    }
  }
  // Reported once the client is gone, so that the line's strings take the memory where its
  // copy of the connection string was, rather than leave that copy in a freed block.
  if (made.missing != 0) reportIndexFailure(kIndexes[made.failed], made.error);
  missing_.store(made.missing);
  if ((made.missing & IndexKeeper::kClaimOrderBit) == 0) claim_order_.store(true);
  if (made.missing != 0) retry_at_.store(steadyMillis() + retry_period_ms_);
}

void IndexKeeper::RetryWhenDue(mongoc_client_t* client, const std::string& database) {
  int64_t due = retry_at_.load(std::memory_order_relaxed);
  if (due == std::numeric_limits<int64_t>::max()) return;
  int64_t now = steadyMillis();
  if (now < due || !retry_at_.compare_exchange_strong(due, now + retry_period_ms_)) {
    return;  // not yet, or another take has it
  }
  const uint32_t missing = createIndexes(client, database, missing_.load()).missing;
  missing_.store(missing);
  if ((missing & kClaimOrderBit) == 0) claim_order_.store(true);
  if (missing == 0) retry_at_.store(std::numeric_limits<int64_t>::max());
}

bool IndexKeeper::KeysIndexed() const { return (missing_.load() & kKeyIndexBit) == 0; }

std::shared_ptr<IndexKeeper> IndexKeeper::Create(const DatabaseHandle& db,
                                                 std::chrono::seconds retry_period) {
  auto keeper = std::make_shared<IndexKeeper>();
  keeper->retry_period_ms_ = std::chrono::duration_cast<milliseconds>(retry_period).count();
  // Name resolution has no bound of the client's own: the attempt runs on a thread of its
  // own, and the service starts after two seconds at the most. An attempt still running
  // then reports when it ends.
  struct Attempt {
    std::mutex mu;
    std::condition_variable done;
    bool finished = false;
  };
  auto attempt = std::make_shared<Attempt>();
  std::thread([attempt, keeper, uri = db.Uri(), database = db.Name()] {
    keeper->CreateOnce(uri.get(), database);
    std::lock_guard<std::mutex> lock(attempt->mu);
    attempt->finished = true;
    attempt->done.notify_all();
  }).detach();
  std::unique_lock<std::mutex> lock(attempt->mu);
  attempt->done.wait_for(lock, std::chrono::seconds(2), [&] { return attempt->finished; });
  return keeper;
}

}  // namespace leaseq
