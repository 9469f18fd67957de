/*
 * Builds the JSON bodies of batch puts and finishes by string concatenation, and reads the answers
 * to batch calls with Boost.JSON. Both parsers take the same path: Parse turns the text into a
 * value, MemberArray picks the one array they need, and a loop checks its elements in order. They
 * are all or nothing, so one malformed element discards the whole result and the caller gets
 * nullopt, whereas an empty array gives an empty vector.
 */
#include "batch.h"

#include <boost/json.hpp>

namespace leaseq::bench {

namespace json = boost::json;

namespace {

// The array under `key` of the object `body`, or null.
const json::array* MemberArray(const json::value& v, std::string_view key) {
  const json::object* o = v.if_object();
  if (o == nullptr) return nullptr;
  const json::value* m = o->if_contains(key);
  return m == nullptr ? nullptr : m->if_array();
}

std::optional<json::value> Parse(std::string_view body) {
  boost::system::error_code ec;
  json::value v = json::parse(body, ec);
  if (ec) return std::nullopt;
  return v;
}

}  // namespace

std::string BatchPutBody(std::string_view payload, int ttr, int count) {
  std::string task = "{\"payload\":";
  // The payload is pasted in unquoted, so it must already be JSON: {"n":1} with ttr 30 gives
  // {"payload":{"n":1},"seconds_to_execute":30}.
  task.append(payload).append(",\"seconds_to_execute\":").append(std::to_string(ttr)).append("}");
  std::string out = "{\"tasks\":[";
  for (int i = 0; i < count; ++i) {
    if (i > 0) out += ',';
    out += task;
  }
  return out + "]}";
}

std::string BatchFinishBody(const std::vector<Lease>& leases) {
  std::string out = "{\"leases\":[";
  for (size_t i = 0; i < leases.size(); ++i) {
    if (i > 0) out += ',';
    // Ids are the service's own hex digits: nothing to escape.
    out.append("{\"id\":\"").append(leases[i].id).append("\",\"attempt\":");
    out.append(std::to_string(leases[i].attempt)).append("}");
  }
  return out + "]}";
}

std::optional<std::vector<Lease>> ParseBatchTake(std::string_view body) {
  std::optional<json::value> v = Parse(body);
  // The array pointer points into v, so v has to outlive the loop below.
  const json::array* tasks = v ? MemberArray(*v, "tasks") : nullptr;
  if (tasks == nullptr) return std::nullopt;
  std::vector<Lease> out;
  out.reserve(tasks->size());
  for (const json::value& t : *tasks) {
    const json::object* o = t.if_object();
    const json::value* id = o ? o->if_contains("id") : nullptr;
    const json::value* attempt = o ? o->if_contains("attempt") : nullptr;
    // Boost.JSON keeps 3 as an int64 but 3.0 as a double, so an attempt of 3.0 or "3" ends the
    // parse.
    if (id == nullptr || !id->is_string() || attempt == nullptr || !attempt->is_int64()) {
      return std::nullopt;
    }
    out.push_back({std::string(id->get_string()), attempt->get_int64()});
  }
  return out;
}

std::optional<std::vector<int>> ParseBatchResults(std::string_view body) {
  std::optional<json::value> v = Parse(body);
  const json::array* results = v ? MemberArray(*v, "results") : nullptr;
  if (results == nullptr) return std::nullopt;
  std::vector<int> out;
  out.reserve(results->size());
  for (const json::value& r : *results) {
    const json::object* o = r.if_object();
    const json::value* status = o ? o->if_contains("status") : nullptr;
    if (status == nullptr || !status->is_int64()) return std::nullopt;
    out.push_back(static_cast<int>(status->get_int64()));
  }
  return out;
}

}  // namespace leaseq::bench
