// The commands a store sends, by name, for the tests of what an operation costs.
#pragma once

#include <mongoc/mongoc.h>

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "app/storage/mongo/client.h"
#include "app/storage/store.h"

namespace leaseq::test {

// The commands libmongoc sends for each operation, counted through its monitoring on a
// pool of the test's own, with a store over it.
class CommandCount {
 public:
  explicit CommandCount(const Store& like) {
    UriPtr uri = like.database().Uri();
    PoolPtr pool(mongoc_client_pool_new(uri.get()));
    mongoc_client_pool_set_error_api(pool.get(), MONGOC_ERROR_API_VERSION_2);
    mongoc_apm_callbacks_t* callbacks = mongoc_apm_callbacks_new();
    mongoc_apm_set_command_started_cb(callbacks, [](const mongoc_apm_command_started_t* e) {
      auto* self = static_cast<CommandCount*>(mongoc_apm_command_started_get_context(e));
      std::lock_guard<std::mutex> lock(self->mu_);
      self->names_.emplace_back(mongoc_apm_command_started_get_command_name(e));
    });
    mongoc_client_pool_set_apm_callbacks(pool.get(), callbacks, this);
    mongoc_apm_callbacks_destroy(callbacks);
    store_ = std::make_unique<Store>(DatabaseHandle(std::move(pool), like.database().Name()));
  }
  Store& store() { return *store_; }
  // The names of the commands `op` sent.
  std::vector<std::string> During(const std::function<void()>& op) {
    {
      std::lock_guard<std::mutex> lock(mu_);
      names_.clear();
    }
    op();
    std::lock_guard<std::mutex> lock(mu_);
    return names_;
  }

 private:
  std::mutex mu_;
  std::vector<std::string> names_;
  std::unique_ptr<Store> store_;  // last: its pool calls back into the above
};

}  // namespace leaseq::test
