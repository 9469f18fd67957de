// What leaseqctl put warns about before it sends a body: the mistakes the service accepts.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ctl/put_check.h"

namespace leaseq::ctl {
namespace {

// Whether some warning holds `part`.
bool Warns(const PutCheck& c, const std::string& part) {
  for (const std::string& w : c.warnings) {
    // Plain substring search, so a row quotes only the piece of a message it cares about.
    if (w.find(part) != std::string::npos) return true;
  }
  return false;
}

// Every row is a body that may be sent: the error stays OK, even for "null", and only the warnings
// differ. The "delay" rows rest on one sum: the wait is one second plus the delay in nanoseconds,
// so 60 s is sent as (60 - 1) * 1000000000 = 59000000000, and 1 s as 0.
TEST(PutCheckTest, WarnsAboutWhatTheServiceDropsInSilence) {
  // Rows with \xC5\xBF or \xff need ordinary literals, since raw strings would keep the escapes as
  // text. The first is split before "econds" because a hex escape takes every hex digit that
  // follows, and e and c are such digits.
  struct Case {
    const char* body;
    std::vector<std::string> warnings;  // a part of each warning, in any order
  } cases[] = {
      {R"({"payload":{"to":"x"},"seconds_to_execute":30})", {}},
      {R"({"payload":{"to":"x"},"seconds_to_execute":30,"delay":59000000000,"max_attempts":3})",
       {}},
      // Matched as the service matches member names.
      {R"({"PAYLOAD":{},"Seconds_To_Execute":30,"DELAY":-1000000000})", {}},
      {"{\"payload\":{},\"\xC5\xBF"
       "econds_to_execute\":30}",
       {}},
      {R"({"to":"ada@example.org"})",
       {R"(no "payload" member: "to" would be dropped)", R"(no "seconds_to_execute")"}},
      {R"({"to":"x","subject":"y","seconds_to_execute":5})", {R"("to", "subject" would be)"}},
      {R"({"payload":{},"seconds_to_exec":30})",
       {R"(unknown member "seconds_to_exec" is ignored by the service (did you mean )"
        R"("seconds_to_execute"?))",
        R"(no "seconds_to_execute")"}},
      {R"({"payload":{},"seconds_to_execute":1,"priorty":5})",
       {R"(unknown member "priorty" is ignored by the service (did you mean "priority"?))"}},
      {R"({"payload":{},"seconds_to_execute":1,"priority":5,"retry":{"factor":3}})", {}},
      {R"({"payload":{},"seconds_to_execute":1,"key":"k","KEY_TTL_SECONDS":60})", {}},
      {R"({"payload":{}})", {R"(no "seconds_to_execute": the lease lasts 0 s)"}},
      {R"({"payload":{},"seconds_to_execute":null})", {R"(no "seconds_to_execute")"}},
      {"{}", {R"(no "seconds_to_execute")"}},
      {"null", {R"(no "seconds_to_execute")"}},
      {R"({"payload":{},"seconds_to_execute":9,"delay":60})",
       {R"("delay": 60 counts nanoseconds added to one second: the task is available about )"
        R"(1 s after the put. For 60 s send "delay": 59000000000 (or use --after 60))"}},
      {R"({"payload":{},"seconds_to_execute":9,"delay":1})", {R"(send "delay": 0 )"}},
      {R"({"payload":{},"seconds_to_execute":9,"delay":999999})", {R"("delay": 999999 counts)"}},
      {R"({"payload":{},"seconds_to_execute":9} trailing)", {"text after the body's JSON value"}},
      // What the service reads as U+FFFD.
      {"{\"payload\":{\"s\":\"\xff\"},\"seconds_to_execute\":9}", {}},
      {R"({"payload":{"s":"\ud800"},"seconds_to_execute":9})",
       {"leaseqctl cannot read this body to check it"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    const PutCheck check = CheckPutBody(c.body);
    EXPECT_TRUE(check.error.ok()) << check.error.ToString();
    // The count catches warnings a row does not list; without it an empty list would check
    // nothing, as the loop below would not run.
    EXPECT_EQ(check.warnings.size(), c.warnings.size()) << ::testing::PrintToString(check.warnings);
    for (const std::string& w : c.warnings) {
      EXPECT_TRUE(Warns(check, w)) << w << " in " << ::testing::PrintToString(check.warnings);
    }
  }
}

TEST(PutCheckTest, FoldsNamesAsTheService) {
  // Besides ASCII capitals, two characters fold to an ASCII letter: U+017F (C5 BF) to s and U+212A
  // (E2 84 AA) to k. U+00C9 (C3 89) keeps its bytes, capital or not.
  EXPECT_EQ(FoldName("Seconds_TO_\xC5\xBF\xE2\x84\xAA\xC3\x89"), "seconds_to_sk\xC3\x89");
}

// A delay of a millisecond or more, zero or below is meant as nanoseconds.
TEST(PutCheckTest, DelaysThatAreNanosecondsPass) {
  // 1000000 sits on the edge: 999999 in the table above draws a warning.
  for (const char* delay : {"0", "1000000", "-1000000000", "59000000000"}) {
    SCOPED_TRACE(delay);
    const PutCheck check =
        CheckPutBody(std::string(R"({"payload":{},"seconds_to_execute":9,"delay":)") + delay + "}");
    EXPECT_TRUE(check.warnings.empty()) << ::testing::PrintToString(check.warnings);
  }
}

TEST(PutCheckTest, RefusesWhatIsNoPutBody) {
  // Errors cover text that is empty, cut short or not JSON, values such as arrays and strings
  // ("null" passes, above), and members of the wrong type. 1e9 is refused though it is whole, and
  // 99999999999999999999 is past the 64-bit range.
  for (const char* body :
       {"", "  ", "{", R"({"payload":)", "[1,2]", "\"text\"", "12", "{'a':1}",
        R"({"payload":[1],"seconds_to_execute":9})", R"({"payload":{},"seconds_to_execute":"30"})",
        R"({"payload":{},"seconds_to_execute":1.5})", R"({"payload":{},"delay":1e9})",
        R"({"payload":{},"seconds_to_execute":99999999999999999999})",
        R"({"payload":{},"seconds_to_execute":1,"key":5})",
        R"({"payload":{},"seconds_to_execute":1,"key":"k","key_ttl_seconds":"60"})"}) {
    SCOPED_TRACE(body);
    EXPECT_FALSE(CheckPutBody(body).error.ok());
  }
  // Nesting as deep as the service takes is no error here.
  const std::string deep =
      "{\"seconds_to_execute\":1,\"payload\":{\"a\":" + std::string(5000, '[') +
      std::string(5000, ']') + "}}";
  // Only the error is looked at, so a warning would not fail this. The body nests 5000 arrays
  // inside two objects.
  const Status deep_checked = CheckPutBody(deep).error;
  EXPECT_TRUE(deep_checked.ok()) << deep_checked.ToString();
}

}  // namespace
}  // namespace leaseq::ctl
