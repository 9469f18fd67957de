// The web console. Its answers over HTTP (served only with LEASEQ_CONSOLE=1, every other
// answer as without it), then its pages in a real browser: each browser test starts memdb
// and leaseq and runs one scenario of drive.mjs, which clicks through the console and
// checks what happened through the API.
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/sha256.h"
#include "system/service.h"

namespace leaseq::systest {
namespace {

using namespace std::chrono_literals;

// Compared with the served header as a whole string, so any change to the policy has to be made
// here too.
constexpr char kPolicy[] =
    "default-src 'none'; script-src 'self'; style-src 'self'; img-src 'self'; "
    "connect-src 'self'; base-uri 'none'; form-action 'none'; frame-ancestors 'none'";

// Starts a service with extra environment entries. A failure is recorded here and null is
// returned, so callers must check the pointer before going on.
std::unique_ptr<Service> StartService(const std::vector<std::string>& env) {
  std::string error;
  Service::Options options;
  options.extra_env = env;
  std::unique_ptr<Service> s = Service::Start(options, &error);
  EXPECT_NE(s, nullptr) << error;
  return s;
}

// Sends one request without a body on a new connection. If there is no answer the test is marked
// failed and an empty response is returned, so the caller's own checks can still run.
rawhttp::Response Get(std::string_view method, std::string_view path) {
  std::unique_ptr<rawhttp::Client> c = Connect();
  std::optional<rawhttp::Response> r;
  if (c) r = Call(*c, path, std::nullopt, "", method);
  EXPECT_TRUE(r.has_value()) << method << " " << path;
  return r.value_or(rawhttp::Response{});
}

// The router's plain answer for an unknown path; a console that is off must not be distinguishable
// from it.
void ExpectNotFound(const rawhttp::Response& r) {
  EXPECT_EQ(r.status, 404);
  EXPECT_EQ(r.body, "404 page not found\n");
  EXPECT_EQ(r.Header("Content-Type"), "text/plain; charset=utf-8");
}

// Without the setting there is no console: its paths and "/" answer as any unknown path.
TEST(ConsoleServedTest, OffByDefault) {
  std::unique_ptr<Service> s = StartService({});
  if (!s) return;
  for (const char* path : {"/", "/console", "/console/", "/console/console.js"}) {
    SCOPED_TRACE(path);
    ExpectNotFound(Get("GET", path));
  }
  // An explicit 0 has to count as off, the same as leaving the setting out.
  std::unique_ptr<Service> off = StartService({"LEASEQ_CONSOLE=0"});
  if (!off) return;
  ExpectNotFound(Get("GET", "/console"));
}

// Each asset must be served byte for byte as it is in the source tree, with the same protective
// headers on every one, whether asked for by GET or by POST.
TEST(ConsoleServedTest, PageAssetsAndRedirect) {
  std::unique_ptr<Service> s = StartService({"LEASEQ_CONSOLE=1"});
  if (!s) return;
  struct Case {
    const char* path;
    const char* type;
    const char* file;  // in src/app/console: the bytes served
  } cases[] = {
      {"/console", "text/html; charset=utf-8", "index.html"},
      {"/console/", "text/html; charset=utf-8", "index.html"},
      {"/console/console.js", "text/javascript; charset=utf-8", "console.js"},
      {"/console/console.css", "text/css; charset=utf-8", "console.css"},
      {"/console/favicon.svg", "image/svg+xml", "favicon.svg"},
  };
  for (const Case& c : cases) {
    for (const char* method : {"GET", "POST"}) {
      SCOPED_TRACE(std::string(method) + " " + c.path);
      const rawhttp::Response r = Get(method, c.path);
      EXPECT_EQ(r.status, 200);
      EXPECT_EQ(r.Header("Content-Type"), c.type);
      EXPECT_EQ(r.Header("Content-Security-Policy"), kPolicy);
      EXPECT_EQ(r.Header("X-Content-Type-Options"), "nosniff");
      EXPECT_EQ(r.Header("X-Frame-Options"), "DENY");
      const std::string file = ReadFile(std::string(LEASEQ_CONSOLE_SOURCE_DIR) + "/" + c.file);
      // Fatal, since a source file that could not be read would otherwise be compared as an empty
      // one.
      ASSERT_FALSE(file.empty()) << c.file;
      // Compared inside EXPECT_TRUE so that a failure prints the two sizes and not two whole
      // files.
      EXPECT_TRUE(r.body == file) << "served " << r.body.size() << " bytes of " << file.size();
    }
  }
  // The page's script and style come from files only, so the policy needs no exception.
  const std::string page = Get("GET", "/console").body;
  EXPECT_EQ(page.find("<script>"), std::string::npos);
  EXPECT_EQ(page.find("style="), std::string::npos);
  EXPECT_EQ(page.find("//"), std::string::npos) << "an address outside the service";

  const rawhttp::Response root = Get("GET", "/");
  EXPECT_EQ(root.status, 302);
  EXPECT_EQ(root.Header("Location"), "/console");
  // HEAD gets the same redirect but must carry no body.
  const rawhttp::Response head = Get("HEAD", "/");
  EXPECT_EQ(head.status, 302);
  EXPECT_EQ(head.body, "");
  // Other paths are as before: the router's 404, and its 301 for an unclean path.
  ExpectNotFound(Get("GET", "/console/nothing.js"));
  // The console's path must match as a whole, not as a bare prefix of "/consoles".
  ExpectNotFound(Get("GET", "/consoles"));
  const rawhttp::Response unclean = Get("GET", "/console//console.js");
  EXPECT_EQ(unclean.status, 301);
  EXPECT_EQ(unclean.Header("Location"), "/console/console.js");
}

// Looks through PATH in order and returns the first executable match, or nothing. Without a PATH
// it tries /usr/bin and /bin.
std::optional<std::string> OnPath(const std::string& name) {
  const char* path = std::getenv("PATH");
  std::string dirs = path != nullptr ? path : "/usr/bin:/bin";
  for (size_t start = 0; start <= dirs.size();) {
    // The last directory has no colon after it, so the end of the string stands in; start then
    // moves past the end and the loop stops. For "/usr/bin:/bin" the cuts are at 8 and 13.
    const size_t colon = std::min(dirs.find(':', start), dirs.size());
    const std::string candidate = dirs.substr(start, colon - start) + "/" + name;
    // An empty entry in PATH is passed over; it would otherwise make the candidate "/" plus the
    // name.
    if (colon > start && access(candidate.c_str(), X_OK) == 0) return candidate;
    start = colon + 1;
  }
  return std::nullopt;
}

// Chromium from LEASEQ_TEST_CHROMIUM, else from PATH.
std::optional<std::string> Chromium() {
  // A path given in the variable is final: if it cannot be executed the result is nothing, without
  // falling back to PATH. An empty value counts as not given.
  if (const char* given = std::getenv("LEASEQ_TEST_CHROMIUM"); given != nullptr && *given) {
    if (access(given, X_OK) == 0) return std::string(given);
    return std::nullopt;
  }
  if (auto p = OnPath("chromium")) return p;
  return OnPath("chromium-browser");
}

class ConsoleBrowserTest : public ::testing::Test {
 protected:
  // Gathers everything that is missing before skipping, so one run names it all. A skip here keeps
  // the test body from running, which is why Drive can use chromium_ and node_ without checking
  // them.
  void SetUp() override {
    chromium_ = Chromium();
    node_ = OnPath("node");
    const std::string puppeteer =
        std::string(LEASEQ_CONSOLE_TESTS_DIR) + "/node_modules/puppeteer-core/package.json";
    std::string missing;
    if (!chromium_) missing += " chromium";
    if (!node_) missing += " node";
    if (access(puppeteer.c_str(), R_OK) != 0) missing += " puppeteer-core";
    if (!missing.empty()) {
      GTEST_SKIP() << "no" << missing << ": the browser tests need chromium (on PATH or "
                   << "LEASEQ_TEST_CHROMIUM), node, and puppeteer-core in "
                   << LEASEQ_CONSOLE_TESTS_DIR << "/node_modules; scripts/setup --browser "
                   << "installs them";
    }
  }

  // Runs drive.mjs SCENARIO against a leaseq of its own started with `leaseqEnv` (the
  // console on); `driveEnv` goes to drive.mjs. Its standard error says what failed.
  void Drive(const std::string& scenario, std::vector<std::string> leaseq_env = {},
             const std::vector<std::string>& drive_env = {}) {
    // The list is taken by value because the console setting is added to it here.
    leaseq_env.push_back("LEASEQ_CONSOLE=1");
    // Kept in the fixture so that the service lives as long as the test and the browser can reach
    // it throughout.
    service_ = StartService(leaseq_env);
    ASSERT_NE(service_, nullptr);
    std::vector<std::string> env = test::BaseEnvironment();
    env.insert(env.end(), drive_env.begin(), drive_env.end());
    // Built only now, because the port is known once the service has started.
    env.push_back("LEASEQ_CONSOLE_URL=http://" + std::string(kAddress) + ":" +
                  std::to_string(service_->port()));
    env.push_back("CHROMIUM=" + *chromium_);
    env.push_back(std::string("SHOTS=") + LEASEQ_SCREENSHOT_DIR);
    std::string error;
    std::unique_ptr<test::Child> node = test::Child::Spawn(
        *node_, {std::string(LEASEQ_CONSOLE_TESTS_DIR) + "/drive.mjs", scenario}, env, &error);
    ASSERT_NE(node, nullptr) << error;
    // Empty if node has not ended in time, and an empty value is not equal to 0, so a hang fails
    // the check below.
    const std::optional<int> status = node->Wait(5min);  // a hang guard
    EXPECT_EQ(status, 0) << node->Stderr();
    std::cout << "screenshots of " << scenario << " in " << LEASEQ_SCREENSHOT_DIR << "\n";
  }

  std::optional<std::string> chromium_;
  std::optional<std::string> node_;
  std::unique_ptr<Service> service_;
};

// The scenarios are separate tests, each with a service of its own, so none sees queues left by
// another.
TEST_F(ConsoleBrowserTest, QueueListWithCountsAndCharts) { Drive("queues"); }
TEST_F(ConsoleBrowserTest, QueueListPaged) { Drive("paging"); }
TEST_F(ConsoleBrowserTest, PayloadsShownAsText) { Drive("payloads"); }
TEST_F(ConsoleBrowserTest, RedriveOneAndAll) { Drive("redrive"); }
TEST_F(ConsoleBrowserTest, PausePurgeWithConfirmation) { Drive("manage"); }
TEST_F(ConsoleBrowserTest, TokenAskedKeptAndSent) { Drive("token"); }
// The console's bodies hold only members their endpoints know.
TEST_F(ConsoleBrowserTest, StrictBodiesPeekAndFind) {
  // With strict bodies on, the same scenario also fails if the page sends a member the endpoint
  // does not know.
  Drive("payloads", {"LEASEQ_STRICT_BODIES=1", "LEASEQ_ERROR_REASONS=1"});
}
TEST_F(ConsoleBrowserTest, StrictBodiesRedrive) { Drive("redrive", {"LEASEQ_STRICT_BODIES=1"}); }
TEST_F(ConsoleBrowserTest, StrictBodiesPausePurge) { Drive("manage", {"LEASEQ_STRICT_BODIES=1"}); }

// With LEASEQ_TOKENS_FILE: skipped, saying so, by a leaseq that has no API tokens.
TEST_F(ConsoleBrowserTest, RealTokens) {
  // Random tokens and a random file name keep runs apart. The first token has every right on all
  // queues, the second only admin on the queue "other", which gives the scenario one caller with
  // full and one with narrow access.
  const std::string all = test::RandomToken(32), other = test::RandomToken(32);
  const std::string path = std::filesystem::temp_directory_path().string() +
                           "/leaseq-console-tokens-" + test::RandomToken(10);
  std::ofstream(path) << test::Sha256Hex(all) << " put,work,admin,metrics *\n"
                      << test::Sha256Hex(other) << " admin other\n";
  // A first service only finds out whether the tokens file is honoured: a stats call without a
  // token must then be answered 401.
  std::unique_ptr<Service> probe = StartService({"LEASEQ_TOKENS_FILE=" + path});
  ASSERT_NE(probe, nullptr);
  const int open = Get("POST", "/api/v1/stats").status;
  // The probe is stopped before Drive starts a service of its own on the same file.
  probe.reset();
  if (open != 401) {
    // The skip leaves the function, so the file is removed first.
    std::filesystem::remove(path);
    GTEST_SKIP() << "this leaseq has no API tokens: a stats call without one answered " << open;
  }
  // The service sees only the hashes in the file, while the plain tokens go to drive.mjs, which
  // has to send them.
  Drive("tokens", {"LEASEQ_TOKENS_FILE=" + path}, {"TOKEN_ALL=" + all, "TOKEN_OTHER=" + other});
  std::filesystem::remove(path);
}

}  // namespace
}  // namespace leaseq::systest
