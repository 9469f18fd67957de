// The storage suite with the service's routes served in this process, as main serves
// them (every route, metered, its connections observed), on an ephemeral port.
#pragma once

#include <gtest/gtest.h>

#include <thread>

#include "app/api/api.h"
#include "app/api/metered.h"
#include "http/router.h"
#include "http/server.h"
#include "support/storage_suite.h"

namespace leaseq::test {

// The state is static because gtest sets up a suite through static functions; all tests of a suite
// share one server and its thread.
class ServiceSuite : public StorageSuite {
 protected:
  static void SetUpTestSuite() { StartSuite(Server::kCurrent); }
  static void StartSuite(Server server) {
    StorageSuite::StartSuite(server);
    // A failed ASSERT in the base only returns from that function, so check here before store_ is
    // dereferenced.
    if (HasFatalFailure()) return;
    router_ = new http::Router;
    service_ = new api::Service{*store_, put_memory_};
    api::RegisterRoutes(*router_, *service_);
    // The handler reads router_ on each request, so the router must outlive serving.
    server_ = new http::Server(api::MeteredRoot(
        [](http::ResponseWriter& w, http::Request& r) { router_->ServeHTTP(w, r); }));
    server_->SetObserver(&observer_);
    // On failure this returns with serving_ still null, which makes SetUp skip the tests.
    ASSERT_TRUE(server_->Listen("127.0.0.1:0").ok());
    serving_ = new std::thread([] { server_->Serve(); });
  }
  static void TearDownTestSuite() {
    // Stop comes before join, which waits for Serve to return; only then are the objects it uses
    // deleted. The null checks cover a setup that ended early.
    if (server_ != nullptr) server_->Stop();
    if (serving_ != nullptr) serving_->join();
    delete serving_;
    serving_ = nullptr;
    delete server_;
    server_ = nullptr;
    delete router_;
    router_ = nullptr;
    delete service_;
    service_ = nullptr;
    StorageSuite::TearDownTestSuite();
  }
  void SetUp() override {
    if (serving_ == nullptr) GTEST_SKIP() << "no service";
    StorageSuite::SetUp();
  }

  static inline MemoryBudget put_memory_{api::kDefaultPutMemory};
  static inline api::Service* service_ = nullptr;
  static inline http::Router* router_ = nullptr;
  static inline http::Server* server_ = nullptr;
  static inline std::thread* serving_ = nullptr;
  static inline api::ServerMetrics observer_;
};

}  // namespace leaseq::test
