// A GoogleTest suite against the service's storage: one database server for the suite,
// the storage connected to it in this process, a direct client beside it, and a queue of
// each test's own.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "bson/owned.h"
#include "support/memdb.h"
#include "support/mongo.h"
#include "support/storage.h"

namespace leaseq::test {

class StorageSuite : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    std::string error;
    db_ = MemdbInstance::Start(&error).release();
    ASSERT_NE(db_, nullptr) << error;
    ConnectStorage(*db_);
    client_ = new TestClient(*db_);
  }
  static void TearDownTestSuite() {
    delete client_;
    client_ = nullptr;
    delete db_;
    db_ = nullptr;
  }
  void SetUp() override {
    if (db_ == nullptr) GTEST_SKIP() << "no database server";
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

  static inline MemdbInstance* db_ = nullptr;
  static inline TestClient* client_ = nullptr;
  std::string queue_;
};

}  // namespace leaseq::test
