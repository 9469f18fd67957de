/*
 * Checks the JSON that the load generator exchanges with the batch endpoints, in both directions.
 * Answers to a take are parsed into ids and attempts, and answers to other batches into a list of
 * statuses, with no value at all for a body of the wrong shape. Request bodies are compared as
 * exact text, so member order and spacing count.
 */
#include "batch.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace leaseq::bench {
namespace {

// An empty task list is a valid answer, while a null list, a missing or fractional attempt, a
// numeric id or cut-off JSON gives no value. In the good case the members come in either order.
TEST(Batch, ParsesTakeAnswers) {
  struct Case {
    std::string body;
    bool ok;
    std::vector<std::string> ids;
    std::vector<int64_t> attempts;
  };
  const std::string a = "0123456789abcdef01234567", b = "fedcba987654321076543210";
  std::vector<Case> cases = {
      {R"({"tasks":[]})", true, {}, {}},
      // A payload that holds an "id" of its own must not be taken for the task's.
      {R"({"tasks":[{"id":")" + a + R"(","attempt":0,"payload":{"id":"x","attempt":9}},)" +
           R"({"payload":null,"attempt":3,"id":")" + b + R"("}]})",
       true,
       {a, b},
       {0, 3}},
      {R"({"tasks":null})", false, {}, {}},
      {R"({"task":null})", false, {}, {}},
      {R"({"tasks":[{"id":")" + a + R"("}]})", false, {}, {}},
      {R"({"tasks":[{"id":7,"attempt":0}]})", false, {}, {}},
      {R"({"tasks":[{"id":")" + a + R"(","attempt":0.5}]})", false, {}, {}},
      {R"({"tasks":[)", false, {}, {}},
      {"", false, {}, {}},
  };
  for (const Case& c : cases) {
    auto got = ParseBatchTake(c.body);
    // Fatal, because the lines below index the result by the expected lists.
    ASSERT_EQ(got.has_value(), c.ok) << c.body;
    if (!got) continue;
    ASSERT_EQ(got->size(), c.ids.size()) << c.body;
    for (size_t i = 0; i < got->size(); ++i) {
      EXPECT_EQ((*got)[i].id, c.ids[i]);
      EXPECT_EQ((*got)[i].attempt, c.attempts[i]);
    }
  }
}

// Statuses keep the order of the entries, so a caller can match them to its requests by position.
// One bad entry voids the whole answer.
TEST(Batch, ParsesResultStatusesInOrder) {
  struct Case {
    std::string body;
    std::optional<std::vector<int>> want;
  };
  std::vector<Case> cases = {
      {R"({"results":[{"status":202},{"status":409},{"status":400},{"status":500}]})",
       std::vector<int>{202, 409, 400, 500}},
      {R"({"results":[]})", std::vector<int>{}},
      {R"({"results":[{"status":"202"}]})", std::nullopt},
      {R"({"results":[{}]})", std::nullopt},
      {R"({"results":{"status":202}})", std::nullopt},
      {R"([{"status":202}])", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(ParseBatchResults(c.body), c.want) << c.body;
}

// The count, 2, repeats the same payload.
TEST(Batch, BodiesAreTheEndpointsShapes) {
  EXPECT_EQ(BatchPutBody(R"({"n":1})", 30, 2),
            R"({"tasks":[{"payload":{"n":1},"seconds_to_execute":30},)"
            R"({"payload":{"n":1},"seconds_to_execute":30}]})");
  EXPECT_EQ(BatchFinishBody({{"aa", 0}, {"bb", 12}}),
            R"({"leases":[{"id":"aa","attempt":0},{"id":"bb","attempt":12}]})");
  EXPECT_EQ(BatchFinishBody({}), R"({"leases":[]})");
}

}  // namespace
}  // namespace leaseq::bench
