// The worker examples of examples/ against a live leaseq: each finishes the task it was
// given (not one its payload names) and keeps working across a restart of the service.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/json/parse.hpp>
#include <boost/json/value.hpp>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "support/case_name.h"
#include "support/loopback.h"
#include "support/temp_dir.h"
#include "system/service.h"

namespace leaseq {
namespace {

namespace json = boost::json;
using namespace std::chrono_literals;

struct Worker {
  const char* name;
  std::string interpreter;
  std::string script;
};

const Worker kWorkers[] = {
    {"shell", "/bin/bash", LEASEQ_EXAMPLES_DIR "/worker.sh"},
    {"python", "python3", LEASEQ_EXAMPLES_DIR "/worker.py"},
};

// A port nothing listens on now, for a leaseq that must come back on the same one.
uint16_t FreePort() {
  uint16_t port = 0;
  close(test::BindLoopback(&port));
  return port;
}

void PrintTo(const Worker& w, std::ostream* os) { *os << w.name; }

// The program's path, through PATH unless it names one; "" when there is none.
std::string Find(const std::string& program) {
  if (program.find('/') != std::string::npos) {
    return access(program.c_str(), X_OK) == 0 ? program : "";
  }
  const char* path = std::getenv("PATH");
  std::string dirs = path ? path : "";
  for (size_t start = 0; start <= dirs.size();) {
    size_t end = dirs.find(':', start);
    if (end == std::string::npos) end = dirs.size();
    const std::string candidate = dirs.substr(start, end - start) + "/" + program;
    if (access(candidate.c_str(), X_OK) == 0) return candidate;
    start = end + 1;
  }
  return "";
}

class ExamplesTest : public ::testing::TestWithParam<Worker> {
 protected:
  void SetUp() override {
    if (Find("curl").empty()) GTEST_SKIP() << "curl is not installed";
    interpreter_ = Find(GetParam().interpreter);
    if (interpreter_.empty()) GTEST_SKIP() << GetParam().interpreter << " is not installed";
    temp_.emplace("leaseq-examples-");
    ASSERT_FALSE(temp_->path().empty());
    dir_ = temp_->path();
    port_ = FreePort();
    std::string error;
    service_ = systest::Service::Start(
        {.extra_env = {"LEASEQ_LISTEN=127.0.0.1:" + std::to_string(port_)}}, &error);
    ASSERT_NE(service_, nullptr) << error;
  }
  void TearDown() override {
    worker_.reset();
    service_.reset();
    temp_.reset();
  }

  // The worker, whose command appends each task it gets to handled.txt, one a line; with
  // `hold`, it then waits until the file "go" exists.
  void StartWorker(bool hold) {
    std::vector<std::string> env = test::BaseEnvironment();
    env.push_back("LEASEQ_URL=http://127.0.0.1:" + std::to_string(port_));
    env.push_back("DIR=" + dir_);
    std::string command = R"(cat >> "$DIR/handled.txt"; echo >> "$DIR/handled.txt")";
    if (hold) command += R"(; touch "$DIR/held"; while [ ! -e "$DIR/go" ]; do sleep 0.05; done)";
    std::string error;
    worker_ = test::Child::Spawn(
        interpreter_, {GetParam().script, "mail", "/bin/sh", "-c", command}, env, &error);
    ASSERT_NE(worker_, nullptr) << error;
  }

  void Put(const std::string& body) {
    auto c = systest::Connect();
    ASSERT_NE(c, nullptr);
    auto r = systest::Call(*c, "/api/v1/put", "mail", body);
    ASSERT_TRUE(r.has_value());
    ASSERT_EQ(r->status, 202);
  }

  // The tasks handled so far, one a line (the take's answers).
  std::vector<std::string> Handled() const {
    std::ifstream in(dir_ + "/handled.txt");
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);) {
      if (!line.empty()) lines.push_back(line);
    }
    return lines;
  }

  // Waits until a holding worker (StartWorker(true)) has a task in hand. False after a
  // hang guard.
  bool WaitUntilHeld() const {
    const auto guard = std::chrono::steady_clock::now() + 60s;
    while (!std::filesystem::exists(dir_ + "/held") && std::chrono::steady_clock::now() < guard) {
      std::this_thread::sleep_for(20ms);
    }
    return std::filesystem::exists(dir_ + "/held");
  }

  // Waits until the queue holds no task at all: every one finished. False after a hang guard.
  bool WaitUntilEmpty() {
    const auto guard = std::chrono::steady_clock::now() + 90s;
    while (std::chrono::steady_clock::now() < guard) {
      if (auto c = systest::Connect()) {
        auto r = systest::Call(*c, "/api/v1/stats", "mail", "");
        if (r && r->status == 200) {
          const json::value v = json::parse(r->body);
          if (v.at("ready").as_int64() == 0 && v.at("delayed").as_int64() == 0 &&
              v.at("leased").as_int64() == 0) {
            return true;
          }
        }
      }
      std::this_thread::sleep_for(50ms);
    }
    return false;
  }

  std::string interpreter_;
  std::optional<test::TempDir> temp_;
  std::string dir_;
  uint16_t port_ = 0;
  std::unique_ptr<systest::Service> service_;
  std::unique_ptr<test::Child> worker_;
};

// Payloads that hold an "id" of 24 hexadecimal digits, as the take's own id is written: a
// worker that finished that id instead would leave its task leased for ten minutes.
TEST_P(ExamplesTest, FinishesTheTaskItWasGiven) {
  StartWorker(false);
  for (int i = 0; i < 3; ++i) {
    Put(R"({"payload":{"id":"ffffffffffffffffffffffff","n":)" + std::to_string(i) +
        R"(,"note":"\"id\":\"eeeeeeeeeeeeeeeeeeeeeeee\""},"seconds_to_execute":600})");
  }
  ASSERT_TRUE(WaitUntilEmpty()) << worker_->Stderr();
  const std::vector<std::string> handled = Handled();
  ASSERT_EQ(handled.size(), 3u) << worker_->Stderr();
  for (int i = 0; i < 3; ++i) {
    const json::value task = json::parse(handled[i]).at("task");
    EXPECT_EQ(task.at("attempt").as_int64(), 0);  // each handed out once
    EXPECT_EQ(task.at("payload").at("n").as_int64(), i);
  }
}

// The service goes away while the worker handles a task: its finish fails, is tried again
// once the service is back, and the worker goes on with the next task.
TEST_P(ExamplesTest, SurvivesARestartOfTheService) {
  StartWorker(true);
  Put(R"({"payload":{"n":0},"seconds_to_execute":600})");
  ASSERT_TRUE(WaitUntilHeld()) << worker_->Stderr();
  service_->leaseq().Signal(SIGKILL);
  ASSERT_TRUE(service_->leaseq().Wait(60s).has_value());
  std::ofstream(dir_ + "/go").flush();
  // Its finish met no service.
  const std::string failed =
      std::string(GetParam().name) == "shell" ? "Failed to connect" : "finish failed";
  ASSERT_TRUE(worker_->WaitForStderr(failed, 60s)) << worker_->Stderr();
  std::string error;
  ASSERT_TRUE(service_->RestartLeaseq(SIGKILL, &error)) << error;
  ASSERT_EQ(service_->port(), port_);
  ASSERT_TRUE(WaitUntilEmpty()) << worker_->Stderr();

  std::filesystem::remove(dir_ + "/held");
  Put(R"({"payload":{"n":1},"seconds_to_execute":600})");
  ASSERT_TRUE(WaitUntilEmpty()) << worker_->Stderr();
  EXPECT_EQ(Handled().size(), 2u);
  EXPECT_FALSE(worker_->Wait(0ms).has_value()) << "the worker ended: " << worker_->Stderr();
  EXPECT_EQ(worker_->Stderr().find("Traceback"), std::string::npos) << worker_->Stderr();
}

// The lease runs out while the worker handles the task and someone else takes it: the
// worker's finish carries its attempt, so it is refused (409) and the task stays.
TEST_P(ExamplesTest, FinishIsFencedByTheAttempt) {
  StartWorker(true);
  Put(R"({"payload":{"n":0},"seconds_to_execute":1})");
  const auto guard = std::chrono::steady_clock::now() + 60s;
  ASSERT_TRUE(WaitUntilHeld()) << worker_->Stderr();
  // Once the worker's lease of 1 s has run out, this take gets the task: attempt 1, held
  // for ten minutes.
  auto c = systest::Connect();
  ASSERT_NE(c, nullptr);
  std::string id;
  while (id.empty() && std::chrono::steady_clock::now() < guard) {
    ASSERT_TRUE(
        c->Send("POST /api/v1/take HTTP/1.1\r\nHost: x\r\nqueue: mail\r\nwait: 5\r\n"
                "Content-Length: 0\r\n\r\n"));
    auto r = c->ReadResponse();
    ASSERT_TRUE(r.has_value());
    const json::value task = json::parse(r->body).at("task");
    if (task.is_null()) continue;
    EXPECT_EQ(task.at("attempt").as_int64(), 1);
    id = task.at("id").as_string();
  }
  ASSERT_FALSE(id.empty());
  auto extend = systest::Call(*c, "/api/v1/extend", std::nullopt,
                              R"({"id":")" + id + R"(","attempt":1,"seconds":600})");
  ASSERT_TRUE(extend.has_value());
  ASSERT_EQ(extend->status, 202);

  std::ofstream(dir_ + "/go").flush();
  const std::string refused = std::string(GetParam().name) == "shell"
                                  ? "a 409 means another worker holds it"
                                  : "the lease ran out and another worker holds it";
  ASSERT_TRUE(worker_->WaitForStderr(refused, 60s)) << worker_->Stderr();
  auto stats = systest::Call(*c, "/api/v1/stats", "mail", "");
  ASSERT_TRUE(stats.has_value());
  EXPECT_EQ(json::parse(stats->body).at("leased").as_int64(), 1) << stats->body;
}

INSTANTIATE_TEST_SUITE_P(Workers, ExamplesTest, ::testing::ValuesIn(kWorkers), test::CaseName());

}  // namespace
}  // namespace leaseq
