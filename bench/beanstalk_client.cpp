/*
 * Runs beanstalkd's text protocol over one connection. Put, Reserve and Delete first go through
 * EnsureConnected, which dials and binds the tube if no connection is open, then send a command
 * through Command and check the reply line. When writing or reading fails the connection is
 * closed, so the next call dials and binds afresh. An unexpected reply to one of the three only
 * fails that call and leaves the connection open.
 */
#include "beanstalk_client.h"

#include <charconv>

namespace leaseq::bench {

namespace {

// Reads the leading digits and ignores the rest: "12 x" gives 12. No digits, or a value past 64
// bits, returns false.
bool ParseU64(std::string_view text, uint64_t* out) {
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), *out);
  return ec == std::errc() && end != text.data();
}

}  // namespace

bool BeanstalkClient::Command(std::string_view cmd, std::string* reply, std::string* err) {
  if (!conn_.WriteAll(cmd, err) || !conn_.ReadLine(reply, err)) {
    conn_.Close();
    return false;
  }
  return true;
}

bool BeanstalkClient::EnsureConnected(std::string* err) {
  if (conn_.IsOpen()) return true;
  if (!conn_.Dial(host_, port_, 60, err)) return false;
  std::string reply;
  if (!Command("use " + tube_ + "\r\n", &reply, err)) return false;
  if (!reply.starts_with("USING ")) {
    *err = "use: " + reply;
    conn_.Close();
    return false;
  }
  if (!Command("watch " + tube_ + "\r\n", &reply, err)) return false;
  // A beanstalkd connection watches default from the start, so without this, reserves would also
  // take jobs from there. When it is skipped, reply still holds the answer to watch.
  if (tube_ != "default" && !Command("ignore default\r\n", &reply, err)) return false;
  if (!reply.starts_with("WATCHING ")) {
    *err = "watch: " + reply;
    conn_.Close();
    return false;
  }
  return true;
}

bool BeanstalkClient::Put(std::string_view data, int ttr_seconds, uint64_t* id, std::string* err) {
  if (!EnsureConnected(err)) return false;
  std::string cmd = "put 0 0 " + std::to_string(ttr_seconds) + " " + std::to_string(data.size());
  cmd.append("\r\n").append(data).append("\r\n");
  std::string reply;
  if (!Command(cmd, &reply, err)) return false;
  if (!reply.starts_with("INSERTED ") || !ParseU64(std::string_view(reply).substr(9), id)) {
    *err = "put: " + reply;
    return false;
  }
  return true;
}

bool BeanstalkClient::Reserve(int timeout_seconds, uint64_t* id, std::string* data,
                              std::string* err) {
  if (!EnsureConnected(err)) return false;
  std::string reply;
  if (!Command("reserve-with-timeout " + std::to_string(timeout_seconds) + "\r\n", &reply, err)) {
    return false;
  }
  *id = 0;
  // A timeout counts as success and leaves *data as it was, so callers must test the id first.
  if (reply == "TIMED_OUT") return true;
  std::string_view rest(reply);
  if (!rest.starts_with("RESERVED ")) {
    *err = "reserve: " + reply;
    return false;
  }
  rest.remove_prefix(9);
  // For "RESERVED 7 42" rest is "7 42" here: id 7, then 42 bytes of body.
  size_t space = rest.find(' ');
  uint64_t bytes = 0;
  if (space == std::string_view::npos || !ParseU64(rest.substr(0, space), id) ||
      !ParseU64(rest.substr(space + 1), &bytes)) {
    *err = "reserve: " + reply;
    return false;
  }
  data->clear();
  if (!conn_.ReadExact(bytes + 2, data, err)) {  // the job's bytes and their CRLF
    conn_.Close();
    return false;
  }
  data->resize(bytes);
  return true;
}

bool BeanstalkClient::Delete(uint64_t id, std::string* err) {
  if (!EnsureConnected(err)) return false;
  std::string reply;
  if (!Command("delete " + std::to_string(id) + "\r\n", &reply, err)) return false;
  if (reply != "DELETED") {
    *err = "delete: " + reply;
    return false;
  }
  return true;
}

}  // namespace leaseq::bench
