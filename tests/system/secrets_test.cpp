// The database password stays where it was put: the mode-0600 file. It never reaches
// standard error (leaseq's or memdb's), a command line, leaseq's environment (it leaves it
// when it came through it), or any other file leaseq could write; leaseq dumps no core
// unless allowed to, and a core it is allowed to dump holds no copy beyond the client's.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <string_view>

#include "support/mongo.h"
#include "system/service.h"

namespace leaseq::systest {
namespace {

std::string Proc(pid_t pid, const char* what) {
  return ReadFile("/proc/" + std::to_string(pid) + "/" + what);
}

// Requests that succeed and requests that fail in the database, so that every path that
// might report an error has run.
void Exercise(Service& s) {
  auto c = Connect();
  ASSERT_TRUE(c);
  auto put = Call(*c, "/api/v1/put", "secrets", R"({"payload":{"a":1}})");
  ASSERT_TRUE(put);
  EXPECT_EQ(put->status, 202);
  test::TestClient db(s.db());
  std::string error;
  ASSERT_TRUE(db.FailCommand("insert", 2, 1, &error)) << error;
  auto failed = Call(*c, "/api/v1/put", "secrets", "{}");
  ASSERT_TRUE(failed);
  EXPECT_EQ(failed->status, 500);
  auto take = Call(*c, "/api/v1/take", "secrets", "");
  ASSERT_TRUE(take);
  EXPECT_EQ(take->status, 200);
  auto bad = Call(*c, "/api/v1/finish", std::nullopt, R"({"id":"nope"})");
  ASSERT_TRUE(bad);
  EXPECT_EQ(bad->status, 500);
}

TEST(Secrets, PasswordStaysInItsFile) {
  std::string error;
  Service::Options options;
  options.password_in_env = false;
  auto s = Service::Start(options, &error);
  ASSERT_TRUE(s) << error;
  if (s->db().external()) GTEST_SKIP() << "needs a memdb of its own";
  Exercise(*s);

  const std::string& password = s->db().password();
  ASSERT_GE(password.size(), 16u);
  const pid_t memdb = s->db().process()->pid();
  const struct {
    const char* where;
    std::string text;
  } places[] = {
      {"leaseq standard error", s->leaseq().Stderr()},
      {"memdb standard error", s->db().process()->Stderr()},
      {"leaseq command line", Proc(s->pid(), "cmdline")},
      {"memdb command line", Proc(memdb, "cmdline")},
      {"leaseq environment", Proc(s->pid(), "environ")},
  };
  for (const auto& p : places) {
    EXPECT_FALSE(p.text.empty()) << p.where << " could not be read";
    EXPECT_EQ(p.text.find(password), std::string::npos) << "the password is in " << p.where;
  }

  // leaseq runs in a directory of its own; nothing there but the password file holds it.
  struct stat st {};
  ASSERT_EQ(stat(s->password_file().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  for (const auto& entry : std::filesystem::recursive_directory_iterator(s->work_dir())) {
    if (!entry.is_regular_file() || entry.path() == s->password_file()) continue;
    EXPECT_EQ(ReadFile(entry.path()).find(password), std::string::npos)
        << "the password is in " << entry.path();
  }
}

TEST(Secrets, WrongPasswordFailsRequestsWithoutShowingIt) {
  const std::string wrong = "Wrong" + test::RandomToken(20);
  std::string error;
  Service::Options options;
  options.wrong_password = wrong;
  auto s = Service::Start(options, &error);
  ASSERT_TRUE(s) << error;
  if (s->db().external()) GTEST_SKIP() << "needs a memdb of its own";
  auto c = Connect();
  ASSERT_TRUE(c);
  auto put = Call(*c, "/api/v1/put", "secrets", "{}");
  ASSERT_TRUE(put);
  EXPECT_EQ(put->status, 500);
  EXPECT_EQ(put->body, "");
  for (const std::string& text :
       {s->leaseq().Stderr(), s->db().process()->Stderr(), Proc(s->pid(), "cmdline")}) {
    EXPECT_EQ(text.find(wrong), std::string::npos) << text;
    EXPECT_EQ(text.find(s->db().password()), std::string::npos) << text;
  }
}

TEST(Secrets, PasswordLeavesTheEnvironment) {
  std::string error;
  auto s = Service::Start(&error);
  ASSERT_TRUE(s) << error;
  if (s->db().external()) GTEST_SKIP() << "needs a memdb of its own";
  Exercise(*s);
  const std::string environ = Proc(s->pid(), "environ");
  EXPECT_NE(environ.find("MONGO_HOST="), std::string::npos) << "environ could not be read";
  EXPECT_EQ(environ.find(s->db().password()), std::string::npos);
  EXPECT_EQ(environ.find("MONGO_PASSWORD"), std::string::npos);
}

size_t Occurrences(std::string_view haystack, std::string_view needle) {
  size_t n = 0;
  for (size_t at = haystack.find(needle); at != std::string_view::npos;
       at = haystack.find(needle, at + 1)) {
    ++n;
  }
  return n;
}

std::string Utf16(std::string_view ascii) {
  std::string out;
  for (char c : ascii) out += std::string{c, '\0'};
  return out;
}

// Why no core can be made here, or empty: cores must land in the process's directory.
std::string WhyNoCore() {
#ifdef LEASEQ_SANITIZED
  return "sanitizer runtimes turn core dumps off";
#endif
  const std::string pattern = ReadFile("/proc/sys/kernel/core_pattern");
  if (pattern.empty() || pattern[0] == '|' || pattern.find('/') != std::string::npos ||
      pattern.find('%') != std::string::npos) {
    return "core_pattern is not a plain file name: " + pattern;
  }
  rlimit lim{};
  getrlimit(RLIMIT_CORE, &lim);
  if (lim.rlim_max != RLIM_INFINITY && lim.rlim_max < (1u << 30)) return "RLIMIT_CORE is too low";
  lim.rlim_cur = lim.rlim_max;  // inherited by the processes started below
  if (setrlimit(RLIMIT_CORE, &lim) != 0) return "cannot raise RLIMIT_CORE";
  return "";
}

// The core file a crashed process left in `dir` ("" when none).
std::string CoreIn(const std::string& dir) {
  for (const auto& entry : std::filesystem::directory_iterator(dir)) {
    const std::string name = entry.path().filename().string();
    if (name == "core" || name.rfind("core.", 0) == 0) return ReadFile(entry.path());
  }
  return "";
}

TEST(Secrets, NoCoreDumpUnlessAllowed) {
  if (geteuid() != 0) GTEST_SKIP() << "tests let leaseq dump core when they do not run as root";
  if (std::string why = WhyNoCore(); !why.empty()) GTEST_SKIP() << why;
  std::string error;
  auto s = Service::Start(&error);
  ASSERT_TRUE(s) << error;
  s->leaseq().Signal(SIGQUIT);
  EXPECT_EQ(s->leaseq().Wait(std::chrono::seconds(60)), 128 + SIGQUIT);
  EXPECT_TRUE(CoreIn(s->work_dir()).empty())
      << "leaseq dumped core without LEASEQ_ALLOW_CORE_DUMPS=1";
}

TEST(Secrets, CoreHoldsNoCopyBeyondTheClients) {
  if (std::string why = WhyNoCore(); !why.empty()) GTEST_SKIP() << why;
  // Long, so that a freed copy still shows past the allocator's bookkeeping at its start.
  const std::string password = "P" + test::RandomToken(63);
  std::string error;
  Service::Options options;
  // A host that no connection reaches: the client never authenticates, so what it holds
  // does not depend on how far a login got when the core was made.
  const std::string host = "nowhere.invalid";
  options.wrong_password = password;
  options.host = host;
  options.extra_env = {"LEASEQ_ALLOW_CORE_DUMPS=1"};
  auto s = Service::Start(options, &error);
  ASSERT_TRUE(s) << error;
  s->leaseq().Signal(SIGQUIT);
  EXPECT_EQ(s->leaseq().Wait(std::chrono::seconds(60)), 128 + SIGQUIT);
  const std::string core = CoreIn(s->work_dir());
  ASSERT_FALSE(core.empty()) << "no core in " << s->work_dir();

  // The client alone, given the same connection string. What it leaves behind in freed
  // blocks varies by a few copies from run to run (18 to 21 seen under load), as its
  // threads' blocks are reused or not; the most of three runs is the bound.
  std::vector<std::string> env = test::BaseEnvironment();
  env.push_back("LEASEQ_PROBE_URI=mongodb://mongo:" + password + "@" + host + ":27017/");
  std::filesystem::remove(s->work_dir() + "/core");
  size_t client = 0;
  for (int run = 0; run < 3; ++run) {
    auto probe = test::Child::Spawn(
        "/bin/sh",
        {"-c", "cd \"$1\" && exec \"$2\"", "sh", s->work_dir(), LEASEQ_DRIVER_PROBE_PATH}, env,
        &error);
    ASSERT_TRUE(probe) << error;
    ASSERT_TRUE(probe->Wait(std::chrono::seconds(60)).has_value());
    const std::string reference = CoreIn(s->work_dir());
    ASSERT_FALSE(reference.empty()) << "the probe dumped no core: " << probe->Stderr();
    std::filesystem::remove(s->work_dir() + "/core");
    client = std::max(client, Occurrences(reference, password));
  }

  const size_t copies = Occurrences(core, password);
  EXPECT_GT(client, 0u) << "the probe's core holds no copy at all: the search is broken";
  EXPECT_LE(copies, client) << "leaseq's core holds " << copies << " copies, the client alone "
                            << client;
  // The tail only: a freed block loses its first bytes to the allocator's bookkeeping.
  EXPECT_EQ(Occurrences(core, Utf16(password.substr(24))), 0u) << "a UTF-16 copy from preparing it";
  Figure("secrets: a core of leaseq holds " + std::to_string(copies) +
         " copies of the password, the client alone " + std::to_string(client));
}

}  // namespace
}  // namespace leaseq::systest
