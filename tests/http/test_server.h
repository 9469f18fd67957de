#pragma once
// An in-process server on 127.0.0.1 with an ephemeral port, served on a thread of its own,
// in plain text or over TLS.

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <string>
#include <thread>

#include "http/router.h"
#include "http/server.h"
#include "http/tls.h"
#include "support/raw_client.h"

namespace leaseq::http {

class TestServer {
 public:
  explicit TestServer(Handler handler) : server_(std::move(handler)) {}
  ~TestServer() {
    server_.Stop();
    if (thread_.joinable()) thread_.join();
  }

  // Listens and serves; call with ASSERT_NO_FATAL_FAILURE.
  void Start() {
    const Status listening = server_.Listen("127.0.0.1:0");
    ASSERT_TRUE(listening.ok()) << listening.ToString();
    thread_ = std::thread([this] { served_ = server_.Serve(); });
  }
  // The same over TLS with the certificate and key in these PEM files.
  void StartTls(const std::string& cert, const std::string& key) {
    TlsError error;
    std::shared_ptr<TlsContext> tls = TlsContext::Load({cert, key, ""}, error);
    ASSERT_TRUE(tls) << error.reason;
    server_.SetTls(tls);
    Start();
  }

  rawhttp::Client Connect() {
    rawhttp::Client c;
    EXPECT_TRUE(c.Connect("127.0.0.1", server_.Port()));
    return c;
  }

  uint16_t Port() const { return server_.Port(); }
  Server& server() { return server_; }

 private:
  Server server_;
  std::thread thread_;
  Status served_;
};

}  // namespace leaseq::http
