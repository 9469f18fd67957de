// The whole service for a system test: build/memdb and build/leaseq as processes, leaseq on
// a port of its own, plus small helpers to speak HTTP to it and to read its figures.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "support/leaseq.h"
#include "support/memdb.h"
#include "support/mongo.h"
#include "support/proc.h"
#include "support/process.h"
#include "support/raw_client.h"
#include "support/temp_dir.h"

namespace leaseq::systest {

inline constexpr char kAddress[] = "127.0.0.1";

// The port of the leaseq that this process started last: the one Connect and WaitForPort
// reach. System tests run one service at a time.
uint16_t Port();

class Service {
 public:
  // Starts a memdb of its own and leaseq against it. `extra_env` is added to leaseq's
  // environment; with `password_in_env` false the password goes through a mode-0600 file
  // (MONGO_PASSWORD_FILE) instead of MONGO_PASSWORD. Null with `error` set on failure.
  struct Options {
    std::vector<std::string> extra_env;
    bool password_in_env = true;
    std::string wrong_password;           // given to leaseq instead of the database's, when set
    std::string host;                     // given to leaseq instead of the database's, when set
    std::vector<std::string> memdb_args;  // on memdb's command line
  };
  static std::unique_ptr<Service> Start(const Options& options, std::string* error);
  static std::unique_ptr<Service> Start(std::string* error) { return Start(Options{}, error); }
  ~Service();

  // Ends leaseq with `signal` and starts it again with the same settings (on a port of its
  // own again, which Port() then names). False with `error` set when it does not listen.
  bool RestartLeaseq(int signal, std::string* error);

  test::MemdbInstance& db() { return *db_; }
  test::Child& leaseq() { return *leaseq_; }
  pid_t pid() const { return leaseq_->pid(); }
  uint16_t port() const { return port_; }
  const std::string& password_file() const { return password_file_; }
  const std::string& work_dir() const { return work_dir_.path(); }

 private:
  Service() = default;
  bool SpawnLeaseq(std::string* error);

  const test::TempDir work_dir_{"leaseq-system-"};  // leaseq's; goes after both processes
  std::unique_ptr<test::MemdbInstance> db_;
  std::unique_ptr<test::Child> leaseq_;
  std::string password_file_;
  std::vector<std::string> env_;  // leaseq's
  uint16_t port_ = 0;
};

// Waits until something accepts on kAddress:Port(); false after `guard`.
bool WaitForPort(std::chrono::milliseconds guard);

// A keep-alive connection to the service.
std::unique_ptr<rawhttp::Client> Connect();

// One request with Host and Content-Length; `queue` becomes the header "queue".
std::string Request(std::string_view method, std::string_view path,
                    std::optional<std::string_view> queue, std::string_view body);

// Sends one request on `c` and reads its response; nullopt when the connection failed.
std::optional<rawhttp::Response> Call(rawhttp::Client& c, std::string_view path,
                                      std::optional<std::string_view> queue, std::string_view body,
                                      std::string_view method = "POST");

using test::ProcStatus;
using test::ReadFile;

// Prints `line` on standard output and appends it to the figures file that scripts/test
// shows after the suite (LEASEQ_FIGURES_FILE, when set).
void Figure(const std::string& line);

// A suite whose tests share one service, started once for the suite; each test gets a
// direct database client of its own.
class SharedService : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    std::string error;
    service_ = Service::Start(&error).release();
    if (service_ == nullptr) start_error_ = new std::string(error);
  }
  static void TearDownTestSuite() {
    delete service_;
    service_ = nullptr;
  }
  void SetUp() override {
    ASSERT_NE(service_, nullptr) << *start_error_;
    db_ = std::make_unique<test::TestClient>(service_->db());
  }

  static inline Service* service_ = nullptr;
  static inline std::string* start_error_ = nullptr;
  std::unique_ptr<test::TestClient> db_;
};

}  // namespace leaseq::systest
