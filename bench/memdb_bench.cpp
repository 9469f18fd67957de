// memdb-bench: commands per second through the C driver, for memdb's locking.
//
//   memdb-bench --threads N --collections own|shared --seconds S
//
// Each thread repeats insert -> find by _id -> update by _id -> delete by _id of a
// document of its own, in a collection of its own (own) or all in one (shared).
// Connects to MONGO_HOST:27017 (default 127.0.0.1) as user "mongo" with
// MONGO_PASSWORD. Prints one line of key=value pairs.
#include <mongoc/mongoc.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "histogram.h"

namespace {

using Clock = std::chrono::steady_clock;

// Deleters let unique_ptr release driver handles on every return path.
struct PoolDeleter {
  void operator()(mongoc_client_pool_t* p) const { mongoc_client_pool_destroy(p); }
};
struct CollectionDeleter {
  void operator()(mongoc_collection_t* c) const { mongoc_collection_destroy(c); }
};
struct CursorDeleter {
  void operator()(mongoc_cursor_t* c) const { mongoc_cursor_destroy(c); }
};

// Percent-encodes each byte outside the URI unreserved set, so "p@ss" becomes "p%40ss" and the "@"
// cannot end the user-info part early.
std::string Escape(const char* s) {
  std::string out;
  for (; *s; ++s) {
    // Going through unsigned char keeps bytes above 127 in range for isalnum and stops %02X from
    // printing a sign-extended value, which would not fit buf.
    unsigned char c = static_cast<unsigned char>(*s);
    if (isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~') {
      out.push_back(static_cast<char>(c));
    } else {
      // Holds "%", two hex digits and the terminating zero.
      char buf[4];
      snprintf(buf, sizeof buf, "%%%02X", c);
      out += buf;
    }
  }
  return out;
}

// Returns the argument after the first match of name. A name given last has no value, so the
// fallback is used.
const char* Arg(int argc, char** argv, const char* name, const char* fallback) {
  for (int i = 1; i + 1 < argc; ++i) {
    if (std::strcmp(argv[i], name) == 0) return argv[i + 1];
  }
  return fallback;
}

// Each thread writes only its own Worker, and main reads them after the joins, so the fields need
// no lock. cycles counts successful cycles only.
struct Worker {
  uint64_t cycles = 0;
  uint64_t errors = 0;
  leaseq::bench::Histogram latency;  // of a whole cycle
};

// One cycle of four commands on a document of its own; false on an error.
bool Cycle(mongoc_collection_t* coll, int64_t n) {
  bson_oid_t oid;
  // The id is made on the client, so the find, update and delete can address the document without
  // reading back the insert's reply.
  bson_oid_init(&oid, nullptr);
  bson_t doc = BSON_INITIALIZER, id = BSON_INITIALIZER, inc = BSON_INITIALIZER, sub;
  BSON_APPEND_OID(&doc, "_id", &oid);
  BSON_APPEND_UTF8(&doc, "queue", "bench");
  BSON_APPEND_INT64(&doc, "n", n);
  BSON_APPEND_OID(&id, "_id", &oid);
  // sub writes into inc's buffer, so inc must not be used until bson_append_document_end closes
  // it.
  BSON_APPEND_DOCUMENT_BEGIN(&inc, "$inc", &sub);
  BSON_APPEND_INT32(&sub, "n", 1);
  bson_append_document_end(&inc, &sub);
  bson_error_t error;
  bool ok = mongoc_collection_insert_one(coll, &doc, nullptr, nullptr, &error);
  if (ok) {
    std::unique_ptr<mongoc_cursor_t, CursorDeleter> cursor(
        mongoc_collection_find_with_opts(coll, &id, nullptr, nullptr));
    const bson_t* found;
    // mongoc_cursor_next returns false both when nothing matches and on an error, so a document
    // that cannot be found fails the cycle too. found belongs to the cursor and is not destroyed
    // here.
    ok = mongoc_cursor_next(cursor.get(), &found) && !mongoc_cursor_error(cursor.get(), &error);
  }
  // After a failure the remaining commands are skipped, but control still reaches the bson_destroy
  // calls below.
  ok = ok && mongoc_collection_update_one(coll, &id, &inc, nullptr, nullptr, &error);
  ok = ok && mongoc_collection_delete_one(coll, &id, nullptr, nullptr, &error);
  bson_destroy(&doc);
  bson_destroy(&id);
  bson_destroy(&inc);
  return ok;
}

}  // namespace

int main(int argc, char** argv) {
  // atoi and atof give 0 for text that is not a number, which the check below rejects.
  const int threads = std::atoi(Arg(argc, argv, "--threads", "8"));
  const std::string mode = Arg(argc, argv, "--collections", "shared");
  const double seconds = std::atof(Arg(argc, argv, "--seconds", "5"));
  if (threads <= 0 || (mode != "own" && mode != "shared") || seconds <= 0) {
    fprintf(stderr, "usage: memdb-bench --threads N --collections own|shared --seconds S\n");
    return 2;
  }
  const char* host = std::getenv("MONGO_HOST");
  const char* password = std::getenv("MONGO_PASSWORD");
  // Each worker keeps one client for its whole run, and a pop from an exhausted pool blocks. The
  // pool must therefore hold at least as many clients as there are threads.
  std::string uri = "mongodb://mongo:" + Escape(password ? password : "") + "@" +
                    (host && *host ? host : "127.0.0.1") +
                    ":27017/?maxPoolSize=" + std::to_string(threads + 1);
  mongoc_init();
  mongoc_uri_t* parsed = mongoc_uri_new(uri.c_str());
  if (!parsed) {
    fprintf(stderr, "memdb-bench: bad address\n");
    return 2;
  }
  std::unique_ptr<mongoc_client_pool_t, PoolDeleter> pool(mongoc_client_pool_new(parsed));
  // The pool keeps its own copy of the URI.
  mongoc_uri_destroy(parsed);

  // Sized before any thread starts, so the references the workers take into it stay valid.
  std::vector<Worker> workers(static_cast<size_t>(threads));
  std::atomic<bool> go{false}, stop{false};
  std::vector<std::thread> running;
  for (int t = 0; t < threads; ++t) {
    // t is captured by value because the loop goes on changing it; the rest is captured by
    // reference and outlives the joins.
    running.emplace_back([&, t] {
      // A client may be used by one thread at a time, so it stays with this worker until it is
      // pushed back.
      mongoc_client_t* client = mongoc_client_pool_pop(pool.get());
      std::string name = mode == "own" ? "c" + std::to_string(t) : "c";
      std::unique_ptr<mongoc_collection_t, CollectionDeleter> coll(
          mongoc_client_get_collection(client, "bench", name.c_str()));
      Worker& w = workers[static_cast<size_t>(t)];
      Cycle(coll.get(), 0);  // connects and authenticates before the clock starts
      while (!go.load()) std::this_thread::yield();
      while (!stop.load()) {
        auto started = Clock::now();
        if (Cycle(coll.get(), static_cast<int64_t>(w.cycles))) {
          ++w.cycles;
          w.latency.Record(static_cast<uint64_t>(
              std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - started)
                  .count()));
        } else {
          // A failed cycle adds neither a latency sample nor a cycle.
          ++w.errors;
        }
      }
      // The collection refers to the client, so it goes before another thread could pop that
      // client.
      coll.reset();
      mongoc_client_pool_push(pool.get(), client);
    });
  }
  // Gives the workers time for their first, uncounted cycle.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  auto started = Clock::now();
  go = true;
  std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
  stop = true;
  // Read before the joins, so waiting for the threads to end is not part of the measured time.
  double elapsed = std::chrono::duration<double>(Clock::now() - started).count();
  for (std::thread& t : running) t.join();

  uint64_t cycles = 0, errors = 0;
  leaseq::bench::Histogram all;
  for (const Worker& w : workers) {
    cycles += w.cycles;
    errors += w.errors;
    all.Merge(w.latency);
  }
  // Four commands per cycle: 1000 cycles in 5 seconds print as 800 commands per second.
  printf("threads=%d collections=%s seconds=%.2f commands_per_s=%.0f cycle_p50_us=%llu "
         "cycle_p99_us=%llu errors=%llu\n",
         threads, mode.c_str(), elapsed, 4.0 * static_cast<double>(cycles) / elapsed,
         static_cast<unsigned long long>(all.Quantile(0.50)),
         static_cast<unsigned long long>(all.Quantile(0.99)),
         static_cast<unsigned long long>(errors));
  // The pool must be destroyed before mongoc_cleanup; left to its destructor, it would go after
  // it.
  pool.reset();
  mongoc_cleanup();
  return errors == 0 ? 0 : 1;
}
