/*
 * Provides a test's database server, either a memdb child on a reserved loopback address or the
 * server named in the environment. Start reserves an address with a file lock, then Spawn launches
 * memdb and waits for its listening message; on failure the lock is dropped and the next address
 * tried. The instance keeps the lock through Restart, so the address stays its own while memdb is
 * down. A null process_ marks the external server.
 */
#include "support/memdb.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cctype>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <thread>

namespace leaseq::test {

std::string RandomToken(size_t length) {
  static constexpr char kAlphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  std::random_device rd;
  // The array size counts the closing NUL: 62 characters make 63, so the last valid index is 61.
  std::uniform_int_distribution<size_t> pick(0, sizeof kAlphabet - 2);
  std::string s;
  for (size_t i = 0; i < length; ++i) s += kAlphabet[pick(rd)];
  return s;
}

// The lock belongs to the open descriptor, not to the file's existence, so a lock file left behind
// by an ended process blocks nobody. Close-on-exec keeps spawned children from holding the lock
// on. A failed open also gives -1.
int ReserveAddress(const std::string& host) {
  const std::string lock =
      (std::filesystem::temp_directory_path() / ("leaseq-test-memdb-" + host + ".lock")).string();
  int fd = open(lock.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
  if (fd >= 0 && flock(fd, LOCK_EX | LOCK_NB) != 0) {
    close(fd);
    fd = -1;
  }
  return fd;
}

std::unique_ptr<MemdbInstance> MemdbInstance::Start(std::string* error,
                                                    const std::vector<std::string>& args) {
  std::unique_ptr<MemdbInstance> m(new MemdbInstance());
  // An empty variable counts as unset. Otherwise no process is spawned and no address reserved.
  if (const char* host = std::getenv("LEASEQ_TEST_MONGO_HOST"); host != nullptr && *host) {
    const char* pw = std::getenv("LEASEQ_TEST_MONGO_PASSWORD");
    m->host_ = host;
    m->password_ = pw != nullptr ? pw : "";
    return m;
  }
  m->password_ = RandomToken(24);
  m->args_ = args;

  std::random_device rd;
  int start = static_cast<int>(rd() % 240);
  for (int i = 0; i < 60; ++i) {
    const std::string host = "127.0.0." + std::to_string(2 + (start + i) % 240);
    int fd = ReserveAddress(host);
    if (fd < 0) continue;  // another test's
    // Taken by something else all the same: memdb exits non-zero; the next is tried.
    if (m->Spawn(host, error)) {
      m->address_lock_ = fd;
      return m;
    }
    close(fd);
    // Spawn uses this prefix when the program itself could not be started, which no other address
    // would cure.
    if (error->starts_with("spawn:")) return nullptr;
  }
  return nullptr;
}

MemdbInstance::~MemdbInstance() {
  // Memdb goes before the lock, so no other test is handed the address while it is still in use.
  process_.reset();
  if (address_lock_ >= 0) close(address_lock_);
}

bool MemdbInstance::Spawn(const std::string& host, std::string* error) {
  std::vector<std::string> env = BaseEnvironment();
  env.push_back("MONGO_PASSWORD=" + password_);
  std::vector<std::string> args = {"--bind", host, "--port", "27017"};
  args.insert(args.end(), args_.begin(), args_.end());
  std::string spawn_error;
  std::unique_ptr<Child> child = Child::Spawn(LEASEQ_MEMDB_PATH, args, env, &spawn_error);
  if (!child) {
    *error = "spawn: " + spawn_error;
    return false;
  }
  if (!child->WaitForStderr("memdb listening on", std::chrono::seconds(20))) {
    *error = "memdb on " + host + ": " + child->Stderr();
    return false;
  }
  // Set only once memdb listens, so a failed attempt leaves the instance as it was.
  host_ = host;
  process_ = std::move(child);
  return true;
}

bool MemdbInstance::Restart(int signal, std::string* error) {
  if (!process_) {
    *error = "not a memdb of this test";
    return false;
  }
  process_->Signal(signal);
  if (!process_->Wait(std::chrono::seconds(30))) {
    *error = "memdb did not end";
    return false;
  }
  process_.reset();
  // The address may take a moment to be free again.
  for (int i = 0; i < 50; ++i) {
    if (Spawn(host_, error)) return true;
    if (error->starts_with("spawn:")) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return false;
}

std::string MemdbInstance::Uri() const {
  // The test password is letters and digits; a real server's is escaped as needed.
  std::string escaped;
  // Percent-encodes everything outside the unreserved URI characters: '@' is 0x40 and becomes %40.
  // The unsigned type keeps bytes above 127 from giving a negative index into kHex.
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
