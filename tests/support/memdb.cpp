#include "support/memdb.h"

#include <cctype>
#include <chrono>
#include <cstdlib>
#include <random>

namespace leaseq::test {

std::string RandomToken(size_t length) {
  static constexpr char kAlphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  std::random_device rd;
  std::uniform_int_distribution<size_t> pick(0, sizeof kAlphabet - 2);
  std::string s;
  for (size_t i = 0; i < length; ++i) s += kAlphabet[pick(rd)];
  return s;
}

std::unique_ptr<MemdbInstance> MemdbInstance::Start(std::string* error,
                                                    const std::vector<std::string>& args) {
  std::unique_ptr<MemdbInstance> m(new MemdbInstance());
  if (const char* host = std::getenv("LEASEQ_TEST_MONGO_HOST"); host != nullptr && *host) {
    const char* pw = std::getenv("LEASEQ_TEST_MONGO_PASSWORD");
    m->host_ = host;
    m->password_ = pw != nullptr ? pw : "";
    return m;
  }
  m->password_ = RandomToken(24);
  std::vector<std::string> env = BaseEnvironment();
  env.push_back("MONGO_PASSWORD=" + m->password_);

  std::random_device rd;
  int start = static_cast<int>(rd() % 240);
  for (int i = 0; i < 60; ++i) {
    std::string host = "127.0.0." + std::to_string(2 + (start + i) % 240);
    std::vector<std::string> argv = {"--bind", host, "--port", "27017"};
    argv.insert(argv.end(), args.begin(), args.end());
    std::unique_ptr<Child> child = Child::Spawn(LEASEQ_MEMDB_PATH, argv, env, error);
    if (!child) return nullptr;
    if (child->WaitForStderr("memdb listening on", std::chrono::seconds(20))) {
      m->host_ = host;
      m->process_ = std::move(child);
      return m;
    }
    // Taken by another test: memdb exits non-zero; try the next address.
    *error = "memdb on " + host + ": " + child->Stderr();
  }
  return nullptr;
}

std::string MemdbInstance::Uri() const {
  // The test password is letters and digits; a real server's is escaped as needed.
  std::string escaped;
  for (unsigned char c : password_) {
    if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
      escaped += static_cast<char>(c);
    } else {
      static constexpr char kHex[] = "0123456789ABCDEF";
      escaped += '%';
      escaped += kHex[c >> 4];
      escaped += kHex[c & 15];
    }
  }
  return "mongodb://mongo:" + escaped + "@" + host_ + ":27017/";
}

}  // namespace leaseq::test
