// The database password stays where it was put: the mode-0600 file. It never reaches
// standard error (leaseq's or memdb's), a command line, leaseq's environment when it comes
// from the file, or any other file leaseq could write.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <string>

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

}  // namespace
}  // namespace leaseq::systest
