// The batch endpoints over real sockets: each item answered as its own request would be,
// whole bodies refused as one, and a batch put waking the takes that wait.
#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <chrono>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "app/api/trace_context.h"
#include "app/waiting/take_lines.h"
#include "support/raw_client.h"
#include "support/service_suite.h"

namespace leaseq {
namespace {

using namespace std::chrono_literals;
using rawhttp::Headers;

class Batch : public test::ServiceSuite {
 protected:
  static rawhttp::Response Call(std::string_view path, const Headers& headers,
                                std::string_view body) {
    rawhttp::Client c;
    EXPECT_TRUE(c.Connect("127.0.0.1", server_->Port(), 120));
    EXPECT_TRUE(c.Send(rawhttp::Request("POST", path, headers, body, rawhttp::Length::kAlways)));
    return c.ReadResponse().value_or(rawhttp::Response{});
  }
  rawhttp::Response Queued(std::string_view path, std::string_view body, Headers extra = {}) {
    extra.emplace_back("queue", queue_);
    return Call(path, extra, body);
  }
  // The "status" of each result of a 200 answer.
  static std::vector<int> Statuses(const rawhttp::Response& r) {
    EXPECT_EQ(r.status, 200) << r.body;
    std::vector<int> out;
    if (r.status != 200) return out;
    const boost::json::value body = boost::json::parse(r.body);
    for (const auto& v : body.at("results").as_array()) {
      out.push_back(static_cast<int>(v.at("status").as_int64()));
    }
    return out;
  }
  // The tasks of a batch take as (id, attempt).
  static std::vector<std::pair<std::string, int64_t>> Tasks(const rawhttp::Response& r) {
    EXPECT_EQ(r.status, 200) << r.body;
    std::vector<std::pair<std::string, int64_t>> out;
    if (r.status != 200) return out;
    const boost::json::value body = boost::json::parse(r.body);
    for (const auto& v : body.at("tasks").as_array()) {
      out.emplace_back(std::string(v.at("id").as_string()), v.at("attempt").as_int64());
    }
    return out;
  }
  static std::string Lease(const std::string& id, int64_t attempt, std::string_view extra = "") {
    return R"({"id":")" + id + R"(","attempt":)" + std::to_string(attempt) + std::string(extra) +
           "}";
  }
};

TEST_F(Batch, PutAnswersEachTaskAsAPutWould) {
  // A delay counts nanoseconds on top of one second: 3600000000000000 is 1000 hours.
  const rawhttp::Response r = Queued("/api/v1/batch/put", R"({"tasks": [
      {"payload": {"n": 1}, "seconds_to_execute": 30},
      "not a put body",
      {"max_attempts": 0},
      null,
      {"payload": [1]},
      {"payload": {"n": 2}, "delay": 3600000000000000},
      7
  ]})");
  EXPECT_EQ(Statuses(r), (std::vector<int>{202, 400, 400, 202, 400, 202, 400}));
  EXPECT_EQ(Stored().size(), 3u);
  // Only the two without a delay are free; the payload came through.
  const rawhttp::Response taken = Queued("/api/v1/batch/take", R"({"max": 10})");
  ASSERT_EQ(Tasks(taken).size(), 2u);
  EXPECT_NE(taken.body.find(R"("payload":{"n":1})"), std::string::npos) << taken.body;
}

TEST_F(Batch, BodiesThatAreNotABatchAreRefusedWhole) {
  std::string too_many = R"({"tasks": [)";
  for (size_t i = 0; i <= api::kMaxBatchItems; ++i) too_many += i == 0 ? "{}" : ",{}";
  too_many += "]}";
  const struct {
    const char* path;
    std::string body;
  } cases[] = {
      {"/api/v1/batch/put", "[{}]"},
      {"/api/v1/batch/put", R"({"task": [{}]})"},
      {"/api/v1/batch/put", R"({"tasks": {}})"},
      {"/api/v1/batch/put", R"({"tasks": [{}, ]})"},
      {"/api/v1/batch/put", R"({"tasks": [{}])"},
      {"/api/v1/batch/put", R"({"tasks": [], "other": 1})"},
      {"/api/v1/batch/put", ""},
      {"/api/v1/batch/put", too_many},
      {"/api/v1/batch/finish", R"({"tasks": []})"},
      {"/api/v1/batch/extend", R"({"leases": [{"id": "x"})"},
      {"/api/v1/batch/take", R"({"max": 0})"},
      {"/api/v1/batch/take", R"({"max": 1001})"},
      {"/api/v1/batch/take", R"({})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.path) + " " + c.body.substr(0, 40));
    EXPECT_EQ(Queued(c.path, c.body).status, 400);
  }
  EXPECT_TRUE(Stored().empty());
  EXPECT_EQ(Statuses(Queued("/api/v1/batch/put", R"( { "tasks" : [ ] } trailing)")),
            std::vector<int>{});
}

TEST_F(Batch, TakeHandsOutUpToMaxThenNone) {
  const std::string leased = R"({"seconds_to_execute": 600})";
  ASSERT_EQ(Statuses(Queued("/api/v1/batch/put", "{\"tasks\": [" + leased + "," + leased + "," +
                                                     leased + "," + leased + "," + leased + "]}")),
            (std::vector<int>(5, 202)));
  const auto first = Tasks(Queued("/api/v1/batch/take", R"({"max": 3})"));
  const auto rest = Tasks(Queued("/api/v1/batch/take", R"({"max": 1000})"));
  EXPECT_EQ(first.size(), 3u);
  EXPECT_EQ(rest.size(), 2u);
  std::set<std::string> ids;
  for (const auto* got : {&first, &rest}) {
    for (const auto& [id, attempt] : *got) {
      ids.insert(id);
      EXPECT_EQ(attempt, 0);
    }
  }
  EXPECT_EQ(ids.size(), 5u);
  EXPECT_EQ(Queued("/api/v1/batch/take", R"({"max": 5})").body, R"({"tasks":[]})");
}

// Each lease item gets the status its own request would: a table per endpoint.
TEST_F(Batch, LeaseItemsAnswerAsTheirOwnRequests) {
  ASSERT_EQ(Statuses(Queued("/api/v1/batch/put", R"({"tasks": [{"seconds_to_execute": 600},
      {"seconds_to_execute": 600}, {"seconds_to_execute": 600}, {"seconds_to_execute": 600}]})")),
            (std::vector<int>(4, 202)));
  const auto held = Tasks(Queued("/api/v1/batch/take", R"({"max": 4})"));
  ASSERT_EQ(held.size(), 4u);
  const std::string a = held[0].first, b = held[1].first, c = held[2].first, d = held[3].first;
  const std::string missing = "0123456789abcdef01234567";

  const rawhttp::Response extended = Call(
      "/api/v1/batch/extend", {},
      "{\"leases\": [" + Lease(a, 0, R"(,"seconds":60)") + "," + Lease(a, 1, R"(,"seconds":60)") +
          "," + Lease(a, 0) + "," + Lease("zz", 0, R"(,"seconds":60)") + "," + R"({"id":")" + b +
          R"(","seconds":60})" + "," + Lease(b, 0, R"(,"seconds":-1)") + "]}");
  EXPECT_EQ(Statuses(extended), (std::vector<int>{202, 409, 400, 400, 400, 400}));

  const rawhttp::Response released =
      Call("/api/v1/batch/release", {},
           "{\"leases\": [" + Lease(b, 0) + "," + Lease(b, 0) + "," +
               Lease(c, 0, R"(,"delay_seconds":-1)") + "," + Lease(missing, 0) + "]}");
  EXPECT_EQ(Statuses(released), (std::vector<int>{202, 202, 400, 409}));

  // b was released: its lease 0 is over once another take holds it.
  ASSERT_EQ(Tasks(Queued("/api/v1/batch/take", R"({"max": 1})")).size(), 1u);
  const rawhttp::Response finished =
      Call("/api/v1/batch/finish", {},
           "{\"leases\": [" + Lease(a, 0) + "," + Lease(b, 0) + "," + Lease(c, -1) + "," +
               R"({"id":"zz"})" + "," + R"({"id":")" + d + R"("})" + "," + R"({"id":")" + missing +
               R"("})" + "," + "[]" + "]}");
  EXPECT_EQ(Statuses(finished), (std::vector<int>{202, 409, 400, 500, 202, 202, 400}));
  EXPECT_EQ(Stored().size(), 2u);  // b (held again) and c
}

TEST(Traceparent, ValidFormsOnly) {
  const std::string ok = "00-4bf92f3577b34da6a3ce929d0e0e4736-00f067aa0ba902b7-01";
  struct Case {
    std::string value;
    bool valid;
  } cases[] = {
      {ok, true},
      {"00-4bf92f3577b34da6a3ce929d0e0e4736-00f067aa0ba902b7-00", true},
      // A later version: the fields of 00, then nothing or "-" and more.
      {"cc-4bf92f3577b34da6a3ce929d0e0e4736-00f067aa0ba902b7-01", true},
      {"cc-4bf92f3577b34da6a3ce929d0e0e4736-00f067aa0ba902b7-01-what-follows", true},
      {"cc-4bf92f3577b34da6a3ce929d0e0e4736-00f067aa0ba902b7-01x", false},
      {ok + "-", false},  // 00 has nothing after the flags
      {"ff-4bf92f3577b34da6a3ce929d0e0e4736-00f067aa0ba902b7-01", false},
      {"00-00000000000000000000000000000000-00f067aa0ba902b7-01", false},
      {"00-4bf92f3577b34da6a3ce929d0e0e4736-0000000000000000-01", false},
      {"00-4BF92F3577B34DA6A3CE929D0E0E4736-00f067aa0ba902b7-01", false},
      {"00-4bf92f3577b34da6a3ce929d0e0e473-600f067aa0ba902b7-01", false},
      {"00_4bf92f3577b34da6a3ce929d0e0e4736-00f067aa0ba902b7-01", false},
      {"00-4bf92f3577b34da6a3ce929d0e0e4736-00f067aa0ba902b7-0g", false},
      {ok.substr(0, 54), false},
      {"", false},
      {"cc-4bf92f3577b34da6a3ce929d0e0e4736-00f067aa0ba902b7-01-" + std::string(500, 'x'), false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(api::ValidTraceparent(c.value).has_value(), c.valid) << c.value;
  }
}

// A valid traceparent on a put is stored with the task and comes back with the take that
// hands it out: as a header of a take, as a member of each task of a batch take. In a
// batch put an item's own member wins over the request's header. Invalid values are
// ignored, and without one nothing is stored and nothing comes back.
TEST_F(Batch, TraceparentGoesFromPutToTheTake) {
  const std::string a = "00-0af7651916cd43dd8448eb211c80319c-b7ad6b7169203331-01",
                    b = "00-0af7651916cd43dd8448eb211c80319c-b9c7c989f97918e1-00",
                    c = "01-11111111111111111111111111111111-2222222222222222-01-later";
  // Single puts and takes, one at a time.
  for (const std::string& header : {a, c, std::string("00-bad"), std::string()}) {
    SCOPED_TRACE(header);
    Headers headers;
    if (!header.empty()) headers.emplace_back("traceparent", header);
    ASSERT_EQ(Queued("/api/v1/put", R"({"payload":{"n":1}})", headers).status, 202);
    auto docs = Stored();
    ASSERT_EQ(docs.size(), 1u);
    const bool valid = header == a || header == c;
    EXPECT_EQ(bson_has_field(docs[0].get(), "traceparent"), valid);
    rawhttp::Response taken = Queued("/api/v1/take", "");
    ASSERT_EQ(taken.status, 200);
    EXPECT_EQ(taken.Header("traceparent"),
              valid ? std::optional<std::string>(header) : std::nullopt);
    const boost::json::value body = boost::json::parse(taken.body);
    EXPECT_FALSE(body.at("task").as_object().contains("traceparent"));  // the body as before
    const std::string id(body.at("task").at("id").as_string());
    ASSERT_EQ(Queued("/api/v1/finish", R"({"id":")" + id + R"("})").status, 202);
  }

  // A batch: the header for items without their own, an item's valid own value instead,
  // its invalid one ignored.
  ASSERT_EQ(Statuses(Queued("/api/v1/batch/put",
                            R"({"tasks": [{"payload":{"n":0},"seconds_to_execute":600},
                {"payload":{"n":1},"seconds_to_execute":600,"traceparent":")" +
                                b + R"("},
                {"payload":{"n":2},"seconds_to_execute":600,"traceparent":"nonsense"}]})",
                            {{"traceparent", a}})),
            (std::vector<int>{202, 202, 202}));
  rawhttp::Response taken = Queued("/api/v1/batch/take", R"({"max": 10})");
  ASSERT_EQ(taken.status, 200);
  EXPECT_FALSE(taken.Header("traceparent"));
  std::map<int64_t, std::string> traces;
  const boost::json::value tasks = boost::json::parse(taken.body);
  for (const auto& t : tasks.at("tasks").as_array()) {
    const auto& task = t.as_object();
    traces[task.at("payload").at("n").as_int64()] =
        task.contains("traceparent") ? std::string(task.at("traceparent").as_string()) : "none";
  }
  EXPECT_EQ(traces, (std::map<int64_t, std::string>{{0, a}, {1, b}, {2, a}}));
  // A batch without any: no member at all, the answer as before.
  ASSERT_EQ(Statuses(Queued("/api/v1/batch/put", R"({"tasks": [{}]})")), std::vector<int>{202});
  taken = Queued("/api/v1/batch/take", R"({"max": 10})");
  EXPECT_EQ(taken.body.find("traceparent"), std::string::npos) << taken.body;
}

// A put through a batch wakes the takes waiting on its queue, and a batch take that waits
// gets what comes.
TEST_F(Batch, ABatchPutWakesWaitingTakes) {
  {
    WaitTicket ticket(queue_);  // first in line: wakes only when told
    ASSERT_EQ(Statuses(Queued("/api/v1/batch/put", R"({"tasks": [{}]})")), std::vector<int>{202});
    EXPECT_TRUE(ticket.Sleep(WaitTicket::Clock::now() + 60s)) << "the put woke nobody";
  }
  ASSERT_EQ(Tasks(Queued("/api/v1/batch/take", R"({"max": 5})")).size(), 1u);
  std::optional<rawhttp::Response> waited;
  std::thread taker([&] {
    waited = Queued("/api/v1/batch/take", R"({"max": 5})", {{"wait", "60"}});
  });
  const auto until = std::chrono::steady_clock::now() + 60s;
  while (Waiting() == 0 && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(1ms);
  }
  ASSERT_EQ(Statuses(Queued("/api/v1/batch/put", R"({"tasks": [{}, {}]})")),
            (std::vector<int>{202, 202}));
  taker.join();
  ASSERT_TRUE(waited);
  EXPECT_GE(Tasks(*waited).size(), 1u);
}

}  // namespace
}  // namespace leaseq
