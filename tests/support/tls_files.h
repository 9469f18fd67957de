// Certificates for TLS tests, made with the openssl command when a test runs: a CA, and
// server and client certificates it signs. No private key lives in the repository.
#pragma once

#include <string>

namespace leaseq::test {

struct TlsCa {
  std::string cert;  // PEM
  std::string key;
};

struct TlsPair {
  std::string cert;  // PEM, signed by the CA it was made with
  std::string key;   // PEM, unencrypted
};

// A CA named `name` in `dir` (files "<name>-ca.pem", "<name>-ca.key"); false with `error`.
bool MakeTlsCa(const std::string& dir, const std::string& name, TlsCa* ca, std::string* error);
// A P-256 certificate named `name` signed by `ca`, for localhost and 127.0.0.1.
bool MakeTlsPair(const std::string& dir, const std::string& name, const TlsCa& ca, TlsPair* pair,
                 std::string* error);

// Runs `command` through the shell; its standard output and error together, and its exit
// status in `status` (-1 when it could not run).
std::string RunCommand(const std::string& command, int* status);

}  // namespace leaseq::test
