// The three beanstalkd commands a task cycle needs, on one connection bound to one
// tube (used for puts and the only one watched for reserves).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "conn.h"

namespace leaseq::bench {

class BeanstalkClient {
 public:
  BeanstalkClient(std::string host, uint16_t port, std::string tube)
      : host_(std::move(host)), port_(port), tube_(std::move(tube)) {}

  // Connects when needed and binds the connection to the tube.
  bool EnsureConnected(std::string* err);
  bool Put(std::string_view data, int ttr_seconds, uint64_t* id, std::string* err);
  // Waits up to timeout_seconds; *id is 0 when nothing was ready.
  bool Reserve(int timeout_seconds, uint64_t* id, std::string* data, std::string* err);
  bool Delete(uint64_t id, std::string* err);
  void Close() { conn_.Close(); }

 private:
  bool Command(std::string_view cmd, std::string* reply, std::string* err);

  std::string host_;
  uint16_t port_;
  std::string tube_;
  Conn conn_;
};

}  // namespace leaseq::bench
