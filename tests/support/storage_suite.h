// A GoogleTest suite against the service's storage: one database server for the suite,
// a store over it in this process with its index made as at start, a direct
// client beside it, and a queue of each test's own. EachServer runs a suite against memdb
// as it is and against memdb announcing the wire version of a server before 4.2 (which gets
// the earlier claim); a real server given through the environment skips the latter.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <mutex>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "app/storage/mongo/collections/tasks.h"
#include "app/storage/store.h"
#include "bson/owned.h"
#include "support/capture.h"
#include "support/memdb.h"
#include "support/mongo.h"
#include "support/storage.h"

namespace leaseq::test {

// The datetime `key` of `doc` in milliseconds; a test failure when it is not one.
inline int64_t DateMs(const bson_t& doc, const char* key) {
  bson_iter_t it;
  if (!bson_iter_init_find(&it, &doc, key) || !BSON_ITER_HOLDS_DATE_TIME(&it)) {
    ADD_FAILURE() << key << " is not a datetime";
    return 0;
  }
  return bson_iter_date_time(&it);
}

// This machine's clock in milliseconds since the epoch, as the store's datetimes count.
inline int64_t NowMs() {
  return std::chrono::floor<std::chrono::milliseconds>(std::chrono::system_clock::now())
      .time_since_epoch()
      .count();
}

// A task for `queue`, free now, with a lease of `seconds`.
inline InsertedTask NewTask(const std::string& queue, int64_t seconds = 3600) {
  InsertedTask t;
  t.Queue = queue;
  t.PutAt = t.AvailableFrom = std::chrono::system_clock::now();
  t.SecondsToExecute = seconds;
  return t;
}

// The server a suite runs against.
enum class Server { kCurrent, kOlder };

class StorageSuite : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { StartSuite(Server::kCurrent); }
  static void StartSuite(Server server) {
    older_ = server == Server::kOlder;
    std::vector<std::string> args;
    if (const char* v = OlderWireVersion()) args = {"--max-wire-version", v};
    std::string error;
    db_ = MemdbInstance::Start(&error, args).release();
    ASSERT_NE(db_, nullptr) << error;
    store_ = OpenTestStore(*db_).release();
    store_->CreateIndexes();
    client_ = new TestClient(*db_);
  }
  static void TearDownTestSuite() {
    delete client_;
    client_ = nullptr;
    delete store_;
    store_ = nullptr;
    delete db_;
    db_ = nullptr;
  }
  void SetUp() override {
    if (db_ == nullptr) GTEST_SKIP() << "no database server";
    if (OlderWireVersion() != nullptr && db_->external()) {
      GTEST_SKIP() << "a real server announces its own wire version";
    }
    queue_ = "q-" + RandomToken(12);  // tests may share a real server
  }
  void TearDown() override {
    if (client_ != nullptr) client_->FailPointOff();
  }

  // The documents of this test's queue, in server order.
  std::vector<leaseq::BsonPtr> Stored() {
    std::string error;
    auto docs = client_->FindQueue(queue_, &error);
    EXPECT_EQ(error, "");
    return docs;
  }

  // `takers` threads take from this test's queue until it answers no task; how often
  // each id was handed out, and how many takes failed.
  struct Drained {
    std::map<std::string, int> seen;
    int errors = 0;
  };
  Drained TakeUntilEmpty(int takers) {
    QuietStderr quiet;  // thousands of diagnostic lines
    std::mutex mu;
    Drained out;
    std::atomic<int> errors{0};
    std::vector<std::thread> threads;
    for (int i = 0; i < takers; ++i) {
      threads.emplace_back([&] {
        for (;;) {
          TakeResult r = store_->Claim(queue_);
          if (!r.error.ok()) {
            ++errors;
            return;
          }
          if (!r.task) return;
          std::lock_guard<std::mutex> lock(mu);
          ++out.seen[HexId(r.task->Id)];
        }
      });
    }
    for (auto& t : threads) t.join();
    out.errors = errors.load();
    return out;
  }

  // Takes from `queue` with fd 2 captured; the diagnostics land in `diag` unless null.
  TakeResult TakeCapturing(const std::string& queue, std::string* diag = nullptr) {
    StderrCapture capture;
    TakeResult r = store_->Claim(queue);
    std::string bytes = capture.Finish();
    if (diag != nullptr) *diag = bytes;
    return r;
  }

  void SkipWithoutFailPoints() {
    if (db_->external()) GTEST_SKIP() << "fail points are set only on memdb";
  }

  // The wire version memdb is told to announce, or null for its own.
  static const char* OlderWireVersion() { return older_ ? "7" : nullptr; }

  static inline bool older_ = false;
  static inline MemdbInstance* db_ = nullptr;
  static inline Store* store_ = nullptr;
  static inline TestClient* client_ = nullptr;
  std::string queue_;
};

// `Suite` once against each Server: its tests are TEST_P, and the fixture is instantiated
// twice, as CurrentServer and OlderServer with ServerName. Only a test knows the
// parameter, so the suite's server starts with its first test.
template <class Suite>
class EachServer : public Suite, public ::testing::WithParamInterface<Server> {
 protected:
  static void SetUpTestSuite() {}
  static void TearDownTestSuite() {
    Suite::TearDownTestSuite();
    started_ = false;
  }
  void SetUp() override {
    if (!started_) {
      started_ = true;
      Suite::StartSuite(GetParam());
      if (::testing::Test::HasFatalFailure()) return;
    }
    Suite::SetUp();
  }

 private:
  static inline bool started_ = false;
};

// The wire version memdb announces, as the last part of a test's name.
inline std::string ServerName(const ::testing::TestParamInfo<Server>& info) {
  return info.param == Server::kOlder ? "WireVersion7" : "OwnWireVersion";
}
inline void PrintTo(Server s, std::ostream* os) {
  *os << (s == Server::kOlder ? "OlderServer" : "CurrentServer");
}

}  // namespace leaseq::test
