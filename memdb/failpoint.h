// The "failCommand" fail point: makes chosen commands fail, drop the connection or
// stall, the way MongoDB's test servers let clients rehearse failures.
#pragma once

#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "bson/owned.h"

namespace memdb {

class FailCommandPoint {
 public:
  // What a command that hits the fail point must do, in this order: stall for
  // block_ms, then close the connection, else fail with error_code (when non-zero).
  struct Action {
    bool fired = false;
    int block_ms = 0;
    bool close_connection = false;
    int error_code = 0;
  };

  // Applies the body of a configureFailPoint command naming "failCommand" and returns
  // the reply; options it does not support are refused with BadValue.
  leaseq::BsonPtr Configure(const bson_t& cmd);

  // Consumes one activation when `command` (from a client named `app_name`) matches.
  Action Check(std::string_view command, std::string_view app_name);

 private:
  enum class Mode { kOff, kAlwaysOn, kTimes };

  std::mutex mu_;
  Mode mode_ = Mode::kOff;
  int64_t times_left_ = 0;
  int64_t entered_ = 0;
  std::vector<std::string> commands_;
  std::string app_name_;
  int error_code_ = 0;
  bool close_connection_ = false;
  int block_ms_ = 0;
};

}  // namespace memdb
