// build/leaseqctl as a user runs it: against a live leaseq with memdb, and against a stand-in
// server for the answers a healthy service does not give (401, 409 on demand, 503).
#include <fcntl.h>
#include <netinet/in.h>
#include <openssl/ssl.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/json/parse.hpp>
#include <boost/json/value.hpp>

#include <atomic>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "support/canned_server.h"
#include "support/loopback.h"
#include "support/temp_dir.h"
#include "system/service.h"
#include "version.h"

namespace leaseq {
namespace {

namespace json = boost::json;
using namespace std::chrono_literals;

// What one finished program left behind. `status` stays -1 when RunProgram could not make its
// temporary directory, a value that no test here expects, so such a run fails its check instead of
// passing for an exit code.
struct Ran {
  int status = -1;
  std::string out, err;
};

// Runs `path` with `args` and `env`, `input` on its standard input; waits for it.
Ran RunProgram(const std::string& path, const std::vector<std::string>& args,
               const std::vector<std::string>& env, const std::string& input = "") {
  // Must outlive the child and both ReadFile calls below, since the three files sit in it. The
  // return value is built before `dir` is destroyed, so the output is read while the directory is
  // still held.
  const test::TempDir dir("leaseqctl-test-");
  if (dir.path().empty()) return {};
  const std::string in = dir.path() + "/in", out = dir.path() + "/out", err = dir.path() + "/err";
  // The unnamed stream is destroyed at the end of this statement, which flushes and closes the
  // file, so the child finds the whole input there. With files in place of pipes, neither side can
  // block on a full pipe, whatever the size of the output.
  std::ofstream(in, std::ios::binary) << input;
  // Both pointer arrays borrow the strings of `path`, `args` and `env`, which live until this
  // function returns. They are filled before the fork, so the child allocates nothing. `argv[0]`
  // is the path itself, so `args` holds only what follows the program's name.
  std::vector<char*> argv{const_cast<char*>(path.c_str())};
  for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  std::vector<char*> envp;
  for (const std::string& e : env) envp.push_back(const_cast<char*>(e.c_str()));
  // execve needs the closing null pointer. The child gets these variables and nothing of the
  // test's own environment, so a LEASEQ_URL or LEASEQ_TOKEN set in the developer's shell comes
  // through only if the caller puts it in `env`.
  envp.push_back(nullptr);
  const pid_t pid = fork();
  if (pid == 0) {
    // The array's order is the descriptor order: index 0 becomes standard input, 1 standard
    // output, 2 standard error. Between fork and execve only plain system calls are made, because
    // the test process may have other threads, such as that of TlsStandIn, and a lock one of them
    // held would stay locked in the child.
    const int fds[3] = {open(in.c_str(), O_RDONLY), open(out.c_str(), O_WRONLY | O_CREAT, 0600),
                        open(err.c_str(), O_WRONLY | O_CREAT, 0600)};
    for (int i = 0; i < 3; ++i) dup2(fds[i], i);
    execve(path.c_str(), argv.data(), envp.data());
    // Reached only if execve failed. `_exit` skips the exit handlers and stdio buffers inherited
    // from the test process, which would otherwise run or be written twice. 127 is what a shell
    // reports for a command it cannot run.
    _exit(127);
  }
  int status = 0;
  // Waits without a time limit, so a program that hangs hangs the test. Only after this are the
  // output files complete.
  waitpid(pid, &status, 0);
  // A normal exit gives its own code; death by a signal gives 128 plus the signal's number as a
  // shell does, so SIGKILL (9) shows as 137 and cannot be mistaken for one of the exit codes 0 to
  // 5 tested here.
  return {WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status), test::ReadFile(out),
          test::ReadFile(err)};
}

// Tells leaseqctl its service through the environment, so most calls need no --url. Tests that
// pass --url as well rely on the flag winning over this variable.
std::vector<std::string> CtlEnv(const std::string& url) {
  std::vector<std::string> env = test::BaseEnvironment();
  env.push_back("LEASEQ_URL=" + url);
  return env;
}

class CtlTest : public systest::SharedService {
 protected:
  std::string Url() const { return "http://127.0.0.1:" + std::to_string(service_->port()); }
  // `input` reaches the program only when it reads standard input, as `put` does for the body "-";
  // with the default it finds an empty file there.
  Ran Ctl(const std::vector<std::string>& args, const std::string& input = "") const {
    return RunProgram(LEASEQCTL_PATH, args, CtlEnv(Url()), input);
  }
  // A queue of this test's own.
  std::string Queue() const {
    // Names the queue after the running test, for example "ctl-PutTakeFinish". Test names are
    // distinct within a fixture, so tests that share the service do not take or count each other's
    // tasks, and repeated calls within one test give the same queue.
    return std::string("ctl-") + ::testing::UnitTest::GetInstance()->current_test_info()->name();
  }
  // Uses the overload that reports through `ec` and does not throw. A bad body is recorded as a
  // failure with both output streams, and a null value is returned; the test goes on, as ASSERT
  // cannot be used in a function that returns a value.
  json::value Parse(const Ran& r) const {
    json::error_code ec;
    json::value v = json::parse(r.out, ec);
    EXPECT_FALSE(ec) << r.out << r.err;
    return v;
  }
};

TEST_F(CtlTest, PutTakeFinish) {
  const std::string q = Queue();
  // 12345678901234567890 is above the largest signed 64-bit integer (9223372036854775807) but fits
  // an unsigned one, so a client or service that turned it into a double would lose digits. The
  // check further down finds `n` before `to`, the reverse of the order sent: it pins the digits,
  // not the order of the members.
  Ran put = Ctl({"put", "-q", q, "--payload",
                 R"({"to":"ada@example.org","n":12345678901234567890})", "--seconds", "30"});
  EXPECT_EQ(put.status, 0) << put.err;
  EXPECT_EQ(put.err, "");
  EXPECT_EQ(put.out, "");

  Ran take = Ctl({"take", "--queue", q});
  ASSERT_EQ(take.status, 0) << take.err;
  json::value task = Parse(take).at("task");
  // The payload as it was written: the client sends it unparsed.
  EXPECT_NE(take.out.find(R"("payload":{"n":12345678901234567890,"to":"ada@example.org"})"),
            std::string::npos)
      << take.out;
  const std::string id(task.at("id").as_string());
  EXPECT_EQ(task.at("attempt").as_int64(), 0);

  Ran finish = Ctl({"finish", id, "--attempt", "0"});
  EXPECT_EQ(finish.status, 0) << finish.err;
  Ran empty = Ctl({"take", "-q", q});
  // An empty queue has an exit code of its own, 4, so that a script can tell it from a failure,
  // yet the answer is still printed: a null task as JSON, or just the heading as a table.
  EXPECT_EQ(empty.status, 4) << empty.err;
  EXPECT_EQ(empty.out, "{\"task\":null}\n");
  Ran table = Ctl({"take", "-q", q, "-o", "table"});
  EXPECT_EQ(table.status, 4);
  EXPECT_EQ(table.out, "id  attempt  payload\n");

  // A body as the service takes it, from standard input; the batch take.
  Ran stdin_put = Ctl({"put", "-q", q, "-"}, R"({"payload":{"k":"v"},"seconds_to_execute":30})");
  EXPECT_EQ(stdin_put.status, 0) << stdin_put.err;
  // Only one task is there, fewer than the 5 asked for; the batch still counts as a success
  // because it is not empty.
  Ran batch = Ctl({"take", "-q", q, "--max", "5", "--wait", "1", "-o", "table"});
  EXPECT_EQ(batch.status, 0) << batch.err;
  EXPECT_NE(batch.out.find(R"({"k":"v"})"), std::string::npos) << batch.out;
}

// A put with a key answers the task's id and whether it stored one.
TEST_F(CtlTest, PutWithAKeySaysTheIdAndWhetherItWasCreated) {
  const std::string q = Queue();
  Ran first = Ctl({"put", "-q", q, "--payload", "{}", "--seconds", "30", "--task-key", "once"});
  ASSERT_EQ(first.status, 0) << first.err;
  const json::value made = Parse(first);
  EXPECT_TRUE(made.at("created").as_bool()) << first.out;
  // The same key given as a member of the body, where the first put used --task-key. Both must
  // reach the service as one key, so the answer has the first task's id and `created` is false.
  Ran again = Ctl({"put", "-q", q, R"({"payload":{},"seconds_to_execute":30,"key":"once"})"});
  ASSERT_EQ(again.status, 0) << again.err;
  EXPECT_EQ(again.err, "") << "key is a member the service knows";
  EXPECT_EQ(Parse(again).at("id"), made.at("id"));
  EXPECT_FALSE(Parse(again).at("created").as_bool());
  // No --seconds here, which makes `put` warn on standard error; that is why only the status and
  // standard output are checked.
  Ran table = Ctl({"put", "-q", q, "--payload", "{}", "--task-key", "once", "-o", "table"});
  ASSERT_EQ(table.status, 0) << table.err;
  EXPECT_NE(table.out.find(std::string(made.at("id").as_string())), std::string::npos) << table.out;
  // A lifetime for a key without a key is refused by the client, hence exit 1.
  EXPECT_EQ(Ctl({"put", "-q", q, "--payload", "{}", "--key-ttl", "5"}).status, 1);
}

// Each warning is said, the put still goes out unless --strict, which stores nothing.
TEST_F(CtlTest, PutWarnsAndStrictSendsNothing) {
  const std::string q = Queue();
  // `args` is what follows `put -q QUEUE`; `warning` is a piece of the expected message, looked
  // for in both the strict and the plain run.
  struct Case {
    std::vector<std::string> args;
    std::string warning;
  } cases[] = {
      {{R"({"to":"ada@example.org"})"}, R"(warning: no "payload" member: "to" would be dropped)"},
      {{R"({"payload":{},"seconds_to_exec":30})"}, R"((did you mean "seconds_to_execute"?))"},
      {{"--payload", "{}"}, R"(no "seconds_to_execute": the lease lasts 0 s)"},
      {{R"({"payload":{},"seconds_to_execute":5,"delay":60})"}, R"("delay": 60 counts)"},
  };
  // Counts only the puts without --strict. Four cases run eight puts, and the queue must end with
  // four tasks; a strict run that sent its task anyway would push the total above that.
  int stored = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args[0]);
    std::vector<std::string> args = {"put", "-q", q};
    args.insert(args.end(), c.args.begin(), c.args.end());
    std::vector<std::string> strict = args;
    strict.push_back("--strict");
    Ran refused = Ctl(strict);
    EXPECT_EQ(refused.status, 1);
    EXPECT_NE(refused.err.find(c.warning), std::string::npos) << refused.err;
    EXPECT_NE(refused.err.find("not sent (--strict)"), std::string::npos) << refused.err;
    Ran sent = Ctl(args);
    EXPECT_EQ(sent.status, 0) << sent.err;
    // `rfind(x, 0)` can match only at position 0, so it is a test for "starts with". The same
    // idiom is used for output and requests further down.
    EXPECT_EQ(sent.err.rfind("leaseqctl: put: warning: ", 0), 0u) << sent.err;
    EXPECT_NE(sent.err.find(c.warning), std::string::npos) << sent.err;
    ++stored;
  }
  Ran stats = Ctl({"stats", "-q", q});
  ASSERT_EQ(stats.status, 0) << stats.err;
  json::value s = Parse(stats);
  // The sum is compared, not `ready` alone, because a case with a delay may leave its task in the
  // delayed state.
  EXPECT_EQ(s.at("ready").as_int64() + s.at("delayed").as_int64(), stored) << stats.out;

  // These fail without --strict too: "[1]" is valid JSON but not an object, the other two do not
  // parse.
  for (const char* bad : {"[1]", "{", "not json"}) {
    Ran r = Ctl({"put", "-q", q, bad});
    EXPECT_EQ(r.status, 1) << bad;
  }
  // A whole body and a flag that fills in part of one exclude each other, even though the body
  // here is empty.
  Ran both = Ctl({"put", "-q", q, "{}", "--seconds", "3"});
  EXPECT_EQ(both.status, 1);
}

TEST_F(CtlTest, LeaseCommandsAndLostLease) {
  const std::string q = Queue();
  ASSERT_EQ(Ctl({"put", "-q", q, "--payload", "{}", "--seconds", "60"}).status, 0);
  Ran take = Ctl({"take", "-q", q});
  ASSERT_EQ(take.status, 0) << take.err;
  const std::string id(Parse(take).at("task").at("id").as_string());

  // A lease is named by the task's id and its attempt number together. Extending keeps the number,
  // so the release below still passes 0; releasing and taking again raises it to 1, which is what
  // makes the old pair stale.
  EXPECT_EQ(Ctl({"extend", id, "--attempt", "0", "--seconds", "120"}).status, 0);
  EXPECT_EQ(Ctl({"release", id, "--attempt", "0"}).status, 0);
  Ran again = Ctl({"take", "-q", q});
  ASSERT_EQ(again.status, 0) << again.err;
  EXPECT_EQ(Parse(again).at("task").at("attempt").as_int64(), 1);

  // The first lease is gone: every call with its token is refused with 409, exit 5.
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"finish", id, "--attempt", "0"},
        {"extend", id, "--attempt", "0", "--seconds", "5"},
        {"release", id, "--attempt", "0", "--delay-seconds", "5"}}) {
    SCOPED_TRACE(args[0]);
    Ran r = Ctl(args);
    EXPECT_EQ(r.status, 5);
    EXPECT_NE(r.err.find("answered 409: the lease is no longer yours"), std::string::npos) << r.err;
  }
  // The three refused calls must not have touched the second lease: attempt 1 can still finish the
  // task, and the queue is empty afterwards.
  EXPECT_EQ(Ctl({"finish", id, "--attempt", "1"}).status, 0);
  EXPECT_EQ(Ctl({"take", "-q", q}).status, 4);

  // Caught before anything is sent.
  for (const std::vector<std::string>& args : {std::vector<std::string>{"finish", "xyz"},
                                               {"finish"},
                                               {"extend", id, "--seconds", "5"},
                                               {"extend", id, "--attempt", "0"},
                                               {"release", id, "--attempt", "-1"},
                                               {"take", "--wait", "61"},
                                               {"take", "--bogus"},
                                               {"stats", "extra"},
                                               {"nosuchcommand"}}) {
    SCOPED_TRACE(args[0]);
    Ran r = Ctl(args);
    // Exit 1 means the command line was wrong, as opposed to 2 for a request the service refused.
    // The pointer to --help must come with every one of these, the unknown command included.
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("--help says more"), std::string::npos) << r.err;
  }
}

TEST_F(CtlTest, DeadAndRedrive) {
  const std::string q = Queue();
  // Handed out once, with a lease of 0 s: the next take moves it to the dead tasks.
  ASSERT_EQ(Ctl({"put", "-q", q, R"({"payload":{"d":1},"seconds_to_execute":-1,"max_attempts":1})"})
                .status,
            0);
  // The first take uses up the single attempt. The lease is over at once, so the second take finds
  // the task with no attempts left, puts it among the dead and has nothing to hand out: exit 4.
  ASSERT_EQ(Ctl({"take", "-q", q}).status, 0);
  EXPECT_EQ(Ctl({"take", "-q", q}).status, 4);

  Ran dead = Ctl({"dead", "-q", q, "--all"});
  ASSERT_EQ(dead.status, 0) << dead.err;
  json::value d = Parse(dead);
  ASSERT_EQ(d.at("tasks").as_array().size(), 1u) << dead.out;
  EXPECT_TRUE(d.at("next").is_null());
  const std::string id(d.at("tasks").at(0).at("id").as_string());
  Ran table = Ctl({"dead", "-q", q, "-o", "table"});
  EXPECT_NE(table.out.find(id), std::string::npos);
  EXPECT_NE(table.out.find("max_attempts"), std::string::npos) << table.out;

  // Redrive makes a task whose attempts were used up available again under its old id, which the
  // take below confirms.
  Ran redrive = Ctl({"redrive", "-q", q, id});
  EXPECT_EQ(redrive.status, 0) << redrive.err;
  EXPECT_EQ(redrive.out, "{\"moved\":1}\n");
  Ran back = Ctl({"take", "-q", q});
  ASSERT_EQ(back.status, 0);
  EXPECT_EQ(std::string(Parse(back).at("task").at("id").as_string()), id);
  EXPECT_EQ(Ctl({"redrive", "-q", q}).status, 1);  // neither an id nor --all
}

// Pages followed with --all: three dead tasks, a page a task.
TEST_F(CtlTest, DeadPagesJoined) {
  const std::string q = Queue();
  // Each take also clears up after the round before: in round two it moves the first task to the
  // dead and hands out the second. After three rounds the third task is still leased, so one more
  // take is needed, and that one finds nothing (4).
  for (int i = 0; i < 3; ++i) {
    ASSERT_EQ(
        Ctl({"put", "-q", q, "--payload", "{}", "--seconds", "-1", "--max-attempts", "1"}).status,
        0);
    ASSERT_EQ(Ctl({"take", "-q", q}).status, 0);
  }
  EXPECT_EQ(Ctl({"take", "-q", q}).status, 4);
  // One task of three fits the page, so `next` holds a string to continue from; on the last page,
  // or after --all, it is null.
  Ran page = Ctl({"dead", "-q", q, "--limit", "1"});
  EXPECT_EQ(Parse(page).at("tasks").as_array().size(), 1u);
  EXPECT_TRUE(Parse(page).at("next").is_string());
  // With --all, --limit stays the size of a page and does not cap the total: three pages of one
  // task come back as one list of 3.
  Ran all = Ctl({"dead", "-q", q, "--limit", "1", "--all"});
  json::value v = Parse(all);
  EXPECT_EQ(v.at("tasks").as_array().size(), 3u) << all.out;
  EXPECT_TRUE(v.at("next").is_null());
}

TEST_F(CtlTest, StatsAndRefusedQueue) {
  const std::string q = Queue();
  ASSERT_EQ(Ctl({"put", "-q", q, "--payload", "{}", "--seconds", "5", "--after", "3600"}).status,
            0);
  Ran stats = Ctl({"stats", "-q", q, "-o", "table"});
  ASSERT_EQ(stats.status, 0) << stats.err;
  // The first column is as wide as the queue's name plus two spaces. "queue" has 5 letters, so the
  // gap after it is size - 5 + 2 = size - 3: for the 24 characters of "ctl-StatsAndRefusedQueue",
  // 21 spaces. A name shorter than the heading would break this sum.
  EXPECT_EQ(stats.out.substr(0, stats.out.find('\n')),
            "queue" + std::string(q.size() - 3, ' ') +
                "ready  delayed  leased  dead  oldest_ready_seconds");
  // The one task was put with a delay of an hour, so it counts as delayed and there is no ready
  // task to give an age.
  EXPECT_NE(stats.out.find(q + "  0      1        0       0     0"), std::string::npos)
      << stats.out;
  // A queue name that is not UTF-8: the service answers 400, exit 2.
  Ran bad = Ctl({"stats", "-q", "\xff"});
  EXPECT_EQ(bad.status, 2);
  EXPECT_NE(bad.err.find("the service answered 400"), std::string::npos) << bad.err;
  // Nothing listens there.
  Ran gone = RunProgram(LEASEQCTL_PATH, {"stats", "--url", "http://127.0.0.1:1"}, CtlEnv(Url()));
  // LEASEQ_URL points at the live service in this run, so exit 3 also shows that --url wins over
  // it.
  EXPECT_EQ(gone.status, 3);
  EXPECT_NE(gone.err.find("is leaseq running there?"), std::string::npos) << gone.err;
  // A scheme it does not speak, no scheme, port 0 and an unclosed bracket: each is a usage error
  // (1), told apart from a good URL that nobody answers (3).
  for (const char* url : {"ftp://127.0.0.1:1239", "127.0.0.1:1239", "http://h:0", "http://[::1"}) {
    EXPECT_EQ(RunProgram(LEASEQCTL_PATH, {"stats", "--url", url}, CtlEnv(Url())).status, 1) << url;
  }
}

// The administration commands: what they list, the confirmation a purge needs, a pause.
TEST_F(CtlTest, AdminCommands) {
  const std::string q = Queue();
  // Sets up the counts checked below: three ready tasks and one delayed by an hour, then a take
  // that leases one, leaving 2 ready, 1 delayed, 1 leased. The 600 s lease keeps that one leased
  // while the test runs.
  for (int i = 0; i < 3; ++i) {
    ASSERT_EQ(
        Ctl({"put", "-q", q, "--payload", "{\"n\":" + std::to_string(i) + "}", "--seconds", "600"})
            .status,
        0);
  }
  ASSERT_EQ(Ctl({"put", "-q", q, "--payload", "{}", "--seconds", "5", "--after", "3600"}).status,
            0);
  Ran take = Ctl({"take", "-q", q});
  ASSERT_EQ(take.status, 0) << take.err;
  const std::string leased(Parse(take).at("task").at("id").as_string());

  Ran queues = Ctl({"queues", "--all", "--limit", "1"});
  ASSERT_EQ(queues.status, 0) << queues.err;
  // Other tests may have left queues on the same service, so rows with other names are skipped.
  // Without this flag a list that lacks the queue would pass, as no check in the loop would run.
  bool listed = false;
  const json::value list = Parse(queues);
  for (const json::value& row : list.at("queues").as_array()) {
    if (row.at("queue").as_string() != q) continue;
    listed = true;
    EXPECT_EQ(row.at("ready").as_int64(), 2);
    EXPECT_EQ(row.at("delayed").as_int64(), 1);
    EXPECT_EQ(row.at("leased").as_int64(), 1);
    EXPECT_FALSE(row.at("paused").as_bool());
  }
  EXPECT_TRUE(listed) << queues.out;
  Ran table = Ctl({"queues", "-o", "table"});
  EXPECT_EQ(table.out.rfind("queue", 0), 0u) << table.out;
  EXPECT_NE(table.out.find("paused"), std::string::npos) << table.out;

  Ran peek = Ctl({"peek", "-q", q});
  ASSERT_EQ(peek.status, 0) << peek.err;
  // Without --state, peek shows the two ready tasks and neither the delayed nor the leased one.
  EXPECT_EQ(Parse(peek).at("tasks").as_array().size(), 2u) << peek.out;
  Ran peek_leased = Ctl({"peek", "-q", q, "--state", "leased", "-o", "table"});
  EXPECT_NE(peek_leased.out.find(leased), std::string::npos) << peek_leased.out;
  EXPECT_EQ(Ctl({"peek", "-q", q, "--state", "gone"}).status, 1);

  Ran task = Ctl({"task", "-q", q, leased});
  ASSERT_EQ(task.status, 0) << task.err;
  EXPECT_EQ(std::string(Parse(task).at("task").at("state").as_string()), "leased");
  // An id of the right form that no task has is "nothing there" (4), not a usage error (1).
  EXPECT_EQ(Ctl({"task", "-q", q, "ffffffffffffffffffffffff"}).status, 4);

  // Without the queue's name again nothing is deleted.
  EXPECT_EQ(Ctl({"purge", "-q", q}).status, 1);
  // Without --confirm the client itself stops (1); a wrong name is sent, and it is the service
  // that refuses it (2).
  Ran wrong = Ctl({"purge", "-q", q, "--confirm", q + "x"});
  EXPECT_EQ(wrong.status, 2);
  EXPECT_NE(wrong.err.find("confirm_mismatch"), std::string::npos) << wrong.err;
  Ran purge = Ctl({"purge", "-q", q, "--confirm", q});
  EXPECT_EQ(purge.status, 0) << purge.err;
  EXPECT_EQ(purge.out, "{\"purged\":3}\n");  // the ready and the delayed ones
  // The leased task survived the purge, since by default a purge leaves leases alone.
  EXPECT_EQ(Ctl({"task", "-q", q, leased}).status, 0);

  Ran pause = Ctl({"pause", "-q", q});
  EXPECT_EQ(pause.status, 0) << pause.err;
  EXPECT_EQ(pause.out, "{\"queue\":\"" + q + "\",\"paused\":true}\n");
  ASSERT_EQ(Ctl({"put", "-q", q, "--payload", "{}", "--seconds", "600"}).status, 0);
  // A paused queue accepts puts but hands nothing out, and looks empty to `take`. The task put
  // meanwhile is handed out after the resume.
  EXPECT_EQ(Ctl({"take", "-q", q}).status, 4);
  Ran resume = Ctl({"resume", "-q", q, "-o", "table"});
  EXPECT_EQ(resume.status, 0) << resume.err;
  EXPECT_NE(resume.out.find("false"), std::string::npos) << resume.out;
  EXPECT_EQ(Ctl({"take", "-q", q}).status, 0);
  Ran all = Ctl({"purge", "-q", q, "--what", "all", "--confirm", q});
  // The task taken at the start and the one taken after the resume; `--what all` includes leased
  // tasks, unlike the purge before.
  EXPECT_EQ(all.out, "{\"purged\":2}\n") << all.err;  // both leased ones
}

// The database gone: a 500, exit 3.
TEST(CtlDatabaseTest, DatabaseFailureIsExitThree) {
  std::string error;
  // A service of its own, because the test kills its database; on the shared one that would break
  // the tests that run after it.
  auto service = systest::Service::Start({.extra_env = {"LEASEQ_DB_TIMEOUT_MS=500"}}, &error);
  ASSERT_NE(service, nullptr) << error;
  // A database started outside the test has no process here to signal.
  if (service->db().external()) GTEST_SKIP() << "needs memdb's process";
  service->db().process()->Signal(SIGKILL);
  // SIGKILL takes effect some time after the call; without the wait, the command could still reach
  // a live database and succeed.
  service->db().process()->Wait(30s);
  Ran r = RunProgram(LEASEQCTL_PATH, {"stats"},
                     CtlEnv("http://127.0.0.1:" + std::to_string(service->port())));
  EXPECT_EQ(r.status, 3);
  EXPECT_NE(r.err.find("the service answered 500: the database failed"), std::string::npos)
      << r.err;
}

// One connection on a port of its own, answered `status` with `body`.
class StandIn : public test::CannedServer {
 public:
  // Content-Length is worked out from `body`, so an empty one gives a complete answer with length
  // 0. The reason phrase is "X" for every status: the client has to go by the number.
  StandIn(int status, const std::string& body)
      : CannedServer({"HTTP/1.1 " + std::to_string(status) + " X\r\nContent-Length: " +
                      std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body}) {}
  std::string Url() const { return "http://127.0.0.1:" + std::to_string(port()); }
};

TEST(CtlExitTest, StatusesMapToExitCodes) {
  // One row per kind of answer. A 200 is not enough for exit 0: a null task or an empty batch
  // gives 4. The same unparsable body passes as JSON output but fails as a table, which has to be
  // built from its members.
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string body;
    int exit;
  } cases[] = {
      {{"stats"}, 200, R"({"queue":"","ready":0})", 0},
      {{"take"}, 200, R"({"task":null})", 4},
      {{"take", "--max", "3"}, 200, R"({"tasks":[]})", 4},
      {{"task", "6765c1f0a3b1c2d3e4f50617"}, 200, R"({"task":null})", 4},
      {{"finish", "6765c1f0a3b1c2d3e4f50617", "--attempt", "2"}, 409, "", 5},
      {{"stats"}, 400, "", 2},
      {{"stats"}, 401, "", 2},
      {{"pause"}, 403, "", 2},
      {{"stats"}, 500, "", 3},
      {{"stats"}, 503, "", 3},
      {{"stats"}, 200, "not json", 0},  // JSON output passes the body on as it came
      {{"stats", "-o", "table"}, 200, "not json", 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args[0] + " " + std::to_string(c.status) + " " + c.body);
    // A new server for each case, since each answers a single connection.
    StandIn server(c.status, c.body);
    Ran r = RunProgram(LEASEQCTL_PATH, c.args, CtlEnv(server.Url()));
    EXPECT_EQ(r.status, c.exit) << r.err;
  }
}

// The token from the environment, the flag or a file, as a bearer token; the queue header.
TEST(CtlExitTest, SendsTokenAndQueue) {
  // An array and not a pointer to a literal, because mkstemp writes the file's real name over the
  // six X's.
  char path[] = "/tmp/leaseqctl-token-XXXXXX";
  const int fd = mkstemp(path);
  ASSERT_GE(fd, 0);
  // Nine bytes: "fromfile" and a line break. The expected header ends right after "fromfile", so
  // the client has to drop the break.
  ASSERT_EQ(write(fd, "fromfile\n", 9), 9);
  close(fd);
  // LEASEQ_TOKEN is set in every row, so the second and third also prove that the flag and the
  // file win over it.
  struct Case {
    std::vector<std::string> args;
    std::string env;
    std::string header;
  } cases[] = {
      {{}, "LEASEQ_TOKEN=fromenv", "Authorization: Bearer fromenv\r\n"},
      {{"--token", "fromflag"}, "LEASEQ_TOKEN=fromenv", "Authorization: Bearer fromflag\r\n"},
      {{"--token-file", path}, "LEASEQ_TOKEN=fromenv", "Authorization: Bearer fromfile\r\n"},
  };
  for (const Case& c : cases) {
    StandIn server(200, "{}");
    std::vector<std::string> args = {"stats", "-q", "mail"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    std::vector<std::string> env = CtlEnv(server.Url());
    env.push_back(c.env);
    EXPECT_EQ(RunProgram(LEASEQCTL_PATH, args, env).status, 0);
    const std::string request = server.Received();
    EXPECT_EQ(request.rfind("POST /api/v1/stats HTTP/1.1\r\n", 0), 0u) << request;
    // The line end is part of the text searched for, so a token or queue name with something after
    // it does not match.
    EXPECT_NE(request.find(c.header), std::string::npos) << request;
    EXPECT_NE(request.find("queue: mail\r\n"), std::string::npos) << request;
  }
  unlink(path);
  // A line break in the token would start a header of its own.
  StandIn unused(200, "{}");
  // The server would answer 200, so exit 1 can only come from the check of the token.
  EXPECT_EQ(RunProgram(LEASEQCTL_PATH, {"stats", "--token", "a\r\nX-Evil: 1"}, CtlEnv(unused.Url()))
                .status,
            1);
}

// Answers every connection on a port of its own over TLS with `cert` and `key`: 200 and
// `body`, until it goes.
class TlsStandIn {
 public:
  // The thread is started last, as it uses `ctx_` and `fd_` through `this`. It has its own copy of
  // `body`, because the parameter is gone once the constructor returns. A certificate or key that
  // does not load is only noted in `ok_`, which the test must check before using the server.
  TlsStandIn(const std::string& cert, const std::string& key, std::string body) {
    ctx_ = SSL_CTX_new(TLS_server_method());
    ok_ = SSL_CTX_use_certificate_chain_file(ctx_, cert.c_str()) == 1 &&
          SSL_CTX_use_PrivateKey_file(ctx_, key.c_str(), SSL_FILETYPE_PEM) == 1;
    fd_ = test::ListenOnLoopback(8, &port_);
    thread_ = std::thread([this, body] {
      for (;;) {
        const int c = accept(fd_, nullptr, nullptr);
        // accept fails once the destructor has shut the listening socket down; that is how the
        // thread ends.
        if (c < 0) return;
        SSL* ssl = SSL_new(ctx_);
        SSL_set_fd(ssl, c);
        // A client that rejects the certificate breaks off the handshake. The connection is then
        // dropped and the loop waits for the next, so one server can serve cases that fail and
        // cases that succeed.
        if (SSL_accept(ssl) == 1) {
          std::string got;
          char buf[4096];
          // The headers may arrive in several pieces, so it reads until the blank line that ends
          // them, or until the client closes or the read fails.
          while (got.find("\r\n\r\n") == std::string::npos) {
            const int n = SSL_read(ssl, buf, sizeof buf);
            if (n <= 0) break;
            got.append(buf, static_cast<size_t>(n));
          }
          const std::string answer =
              "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) +
              "\r\nConnection: close\r\n\r\n" + body;
          SSL_write(ssl, answer.data(), static_cast<int>(answer.size()));
          SSL_shutdown(ssl);
        }
        // SSL_free does not close a descriptor given with SSL_set_fd, so the socket is closed
        // separately.
        SSL_free(ssl);
        close(c);
      }
    });
  }
  // The order matters: shutdown wakes the thread blocked in accept, join waits until it has left
  // the loop, and only then are the descriptor and the context it uses released. Closing first
  // could let the descriptor's number be reused while the thread still accepts on it.
  ~TlsStandIn() {
    shutdown(fd_, SHUT_RDWR);
    thread_.join();
    close(fd_);
    SSL_CTX_free(ctx_);
  }
  bool ok() const { return ok_; }
  uint16_t port() const { return port_; }

 private:
  SSL_CTX* ctx_ = nullptr;
  bool ok_ = false;
  int fd_ = -1;
  uint16_t port_ = 0;
  std::thread thread_;
};

// https: the service's certificate must chain to the CAs given and name the host (or the
// address) of the URL; anything else fails before a byte of the request is sent.
TEST(CtlExitTest, HttpsChecksTheCertificate) {
  if (access("/usr/bin/openssl", X_OK) != 0) GTEST_SKIP() << "the openssl tool is not installed";
  const test::TempDir dir("leaseqctl-tls-");
  ASSERT_FALSE(dir.path().empty());
  const std::string d = dir.path();
  // A CA, a server certificate it signed for 127.0.0.1 and localhost, one for another name,
  // and a CA that signed neither.
  const std::string script = R"(
    set -e
    cd "$1"
    key() { openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:prime256v1 -out "$1"; }
    key ca.key; key other-ca.key; key server.key; key elsewhere.key
    openssl req -x509 -new -key ca.key -subj /CN=test-ca -days 2 -out ca.pem
    openssl req -x509 -new -key other-ca.key -subj /CN=other-ca -days 2 -out other-ca.pem
    sign() {
      openssl req -new -key "$1.key" -subj "/CN=$1" -out "$1.csr"
      printf 'subjectAltName=%s
' "$2" >"$1.ext"
      openssl x509 -req -in "$1.csr" -CA ca.pem -CAkey ca.key -CAcreateserial -days 2         -extfile "$1.ext" -out "$1.pem"
    }
    sign server IP:127.0.0.1,DNS:localhost
    sign elsewhere DNS:elsewhere.example
  )";
  // After `-c script`, "sh" becomes `$0` and the directory `$1`, into which the script changes.
  // `set -e` stops it at the first command that fails, so status 0 means every key and certificate
  // was made.
  Ran made = RunProgram("/bin/sh", {"-c", script, "sh", d}, test::BaseEnvironment());
  ASSERT_EQ(made.status, 0) << made.err;

  TlsStandIn server(d + "/server.pem", d + "/server.key", R"({"queue":"","ready":7})");
  TlsStandIn elsewhere(d + "/elsewhere.pem", d + "/elsewhere.key", "{}");
  ASSERT_TRUE(server.ok() && elsewhere.ok());
  const std::string at = "https://127.0.0.1:" + std::to_string(server.port());
  // The first two rows match the certificate's address and its DNS name. The failures with 3 each
  // break one thing: the CA, the name, or the CA file. The last row never gets that far, as a
  // client certificate without its key is a usage error.
  struct Case {
    std::vector<std::string> args;
    int exit;
  } cases[] = {
      {{"--url", at, "--cacert", d + "/ca.pem"}, 0},
      {{"--url", "https://localhost:" + std::to_string(server.port()), "--cacert", d + "/ca.pem"},
       0},
      {{"--url", at, "--cacert", d + "/other-ca.pem"}, 3},
      {{"--url", at}, 3},  // the system's CAs know nothing of the test's
      {{"--url", "https://127.0.0.1:" + std::to_string(elsewhere.port()), "--cacert",
        d + "/ca.pem"},
       3},
      {{"--url", at, "--cacert", d + "/no-such-file"}, 3},
      {{"--url", at, "--cacert", d + "/ca.pem", "--cert", d + "/server.pem"}, 1},  // no --key
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    std::vector<std::string> args = {"stats"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    // The plain base environment, without the LEASEQ_URL that CtlEnv adds: the address comes from
    // --url alone.
    Ran r = RunProgram(LEASEQCTL_PATH, args, test::BaseEnvironment());
    EXPECT_EQ(r.status, c.exit) << r.err;
    if (c.exit == 0) {
      // The 7 is in the answer of `server` only, so this also shows which server replied.
      EXPECT_EQ(r.out, "{\"queue\":\"\",\"ready\":7}\n");
    }
  }
}

// --help and --version answer at once, on standard output, with status 0: leaseq starts
// nothing for them (it has no password here, which would end it with status 2).
TEST(CtlExitTest, HelpAndVersion) {
  const std::vector<std::string> env = test::BaseEnvironment();
  // The version rows include the line break, so nothing may follow the number on that line; the
  // usage rows pin just the beginning of a longer text.
  struct Case {
    std::string path;
    std::vector<std::string> args;
    std::string out;  // how standard output starts
  } cases[] = {
      {LEASEQ_BINARY_PATH, {"--version"}, std::string("leaseq ") + LEASEQ_VERSION + "\n"},
      {LEASEQ_BINARY_PATH, {"--help"}, "usage: leaseq [--help | --version]\n"},
      {LEASEQ_MEMDB_PATH, {"--version"}, std::string("memdb ") + LEASEQ_VERSION + "\n"},
      {LEASEQ_MEMDB_PATH, {"--help"}, "usage: memdb [--bind ADDR]"},
      {LEASEQCTL_PATH, {"--version"}, std::string("leaseqctl ") + LEASEQ_VERSION + "\n"},
      {LEASEQCTL_PATH, {"--help"}, "usage: leaseqctl COMMAND"},
      {LEASEQCTL_PATH, {"help", "put"}, "usage: leaseqctl put [options] [BODY | -]\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path + " " + c.args[0]);
    Ran r = RunProgram(c.path, c.args, env);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out.rfind(c.out, 0), 0u) << r.out;
    EXPECT_EQ(r.err, "");
  }
  // Kept by hand: a new command has to be added here to have its help checked. The space after the
  // name keeps a longer word that starts with it from matching.
  for (const char* command : {"put", "take", "finish", "extend", "release", "stats", "queues",
                              "peek", "task", "dead", "redrive", "purge", "pause", "resume"}) {
    Ran r = RunProgram(LEASEQCTL_PATH, {command, "--help"}, env);
    EXPECT_EQ(r.status, 0) << command;
    EXPECT_EQ(r.out.rfind(std::string("usage: leaseqctl ") + command + " ", 0), 0u) << r.out;
    EXPECT_NE(r.out.find("exit status:"), std::string::npos) << r.out;
  }
}

}  // namespace
}  // namespace leaseq
