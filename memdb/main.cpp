// memdb [--bind ADDR] [--port N] [--dbpath DIR [--sync=always|never] [--compact-mb N]]
//       [--max-wire-version N] [--max-connections N] [--login-timeout SECONDS]
//       [--ttl-monitor-seconds N]:
// a MongoDB-compatible server for one user, "mongo", whose password comes from
// MONGO_PASSWORD or MONGO_PASSWORD_FILE. In memory only, unless --dbpath names the
// directory that keeps its data. --max-wire-version changes only what the handshake and
// buildInfo announce, so clients' paths for older servers can be tried.
#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>

#include "memdb/server.h"
#include "version.h"

namespace {

constexpr char kUsage[] =
    "usage: memdb [--bind ADDR] [--port N] [--dbpath DIR [--sync=always|never] "
    "[--compact-mb N]] [--max-wire-version N] [--max-connections N] "
    "[--login-timeout SECONDS] [--ttl-monitor-seconds N]\n";

int Usage() {
  std::fputs(kUsage, stderr);
  return 2;
}

int Help() {
  std::fputs(kUsage, stdout);
  std::fputs(
      "\n"
      "A MongoDB-wire-protocol server for development and tests, for one user, mongo, whose\n"
      "password comes from MONGO_PASSWORD or MONGO_PASSWORD_FILE. Listens on 127.0.0.1:27017\n"
      "unless told otherwise; keeps everything in memory unless --dbpath names a directory\n"
      "for its journal. The README of leaseq describes each option.\n",
      stdout);
  return 0;
}

// A password file is a small regular file; anything else (a FIFO that never ends, a
// device, a directory) is refused at once rather than read.
constexpr size_t kMaxPasswordFile = 64 << 10;

// The file's content, or nullopt after saying (without the secret) what is wrong with it.
std::optional<std::string> ReadPasswordFile(const char* file) {
  // O_NONBLOCK: opening a FIFO with no writer would wait for one.
  const int fd = open(file, O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  struct stat st {};
  const char* problem = nullptr;
  if (fd < 0) {
    problem = std::strerror(errno);
  } else if (fstat(fd, &st) != 0) {
    problem = std::strerror(errno);
  } else if (!S_ISREG(st.st_mode)) {
    problem = "not a regular file";
  } else if (static_cast<uint64_t>(st.st_size) > kMaxPasswordFile) {
    problem = "larger than 64 KiB";
  }
  std::string password;
  if (problem == nullptr) {
    password.resize(kMaxPasswordFile + 1);
    size_t got = 0;
    while (got < password.size()) {
      const ssize_t n = read(fd, password.data() + got, password.size() - got);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) problem = std::strerror(errno);
      if (n <= 0) break;
      got += static_cast<size_t>(n);
    }
    if (problem == nullptr && got > kMaxPasswordFile) problem = "larger than 64 KiB";
    password.resize(got);
  }
  if (fd >= 0) close(fd);
  if (problem != nullptr) {
    explicit_bzero(password.data(), password.size());
    std::fprintf(stderr, "memdb: cannot read MONGO_PASSWORD_FILE %s: %s\n", file, problem);
    return std::nullopt;
  }
  return password;
}

// The password, or nullopt after saying (without the secret) why there is none.
std::optional<std::string> ReadPassword() {
  if (const char* env = std::getenv("MONGO_PASSWORD"); env != nullptr && *env != '\0') {
    return std::string(env);
  }
  const char* file = std::getenv("MONGO_PASSWORD_FILE");
  if (file == nullptr || *file == '\0') {
    std::fprintf(stderr, "memdb: no password: set MONGO_PASSWORD or MONGO_PASSWORD_FILE\n");
    return std::nullopt;
  }
  std::optional<std::string> read = ReadPasswordFile(file);
  if (!read) return std::nullopt;
  std::string& password = *read;
  if (!password.empty() && password.back() == '\n') password.pop_back();
  if (!password.empty() && password.back() == '\r') password.pop_back();
  if (password.empty()) {
    std::fprintf(stderr, "memdb: no password: MONGO_PASSWORD_FILE %s is empty\n", file);
    return std::nullopt;
  }
  return read;
}

// Succeeds only when the whole text is a number that fits T. With uint16_t, "80" parses, while
// "80x", "70000", "-1" and the empty string fail.
template <typename T>
bool ParseNumber(std::string_view text, T* out) {
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), *out);
  return ec == std::errc() && end == text.data() + text.size();
}

// Every connection holds a descriptor: take what the hard limit allows, and serve at most
// 80% of it, as a MongoDB server does, so that the data directory's files always open.
// Says so when that is fewer connections than `wanted` asked for.
size_t ConnectionsTheDescriptorsAllow(size_t wanted, bool asked) {
  rlimit limit{};
  if (getrlimit(RLIMIT_NOFILE, &limit) != 0) return wanted;
  if (limit.rlim_cur < limit.rlim_max) {
    limit.rlim_cur = limit.rlim_max;
    setrlimit(RLIMIT_NOFILE, &limit);
    getrlimit(RLIMIT_NOFILE, &limit);
  }
  if (limit.rlim_cur == RLIM_INFINITY) return wanted;
  const size_t allowed = std::max<size_t>(static_cast<size_t>(limit.rlim_cur / 5 * 4), 1);
  if (wanted <= allowed) return wanted;
  if (asked) {
    std::fprintf(stderr,
                 "memdb: --max-connections %zu: %llu descriptors allow %zu connections; "
                 "serving at most that many\n",
                 wanted, static_cast<unsigned long long>(limit.rlim_cur), allowed);
  }
  return allowed;
}

}  // namespace

int main(int argc, char** argv) {
  std::string address = "127.0.0.1";
  uint16_t port = 27017;
  memdb::journal::Options data;
  uint64_t compact_mb = 64;
  bool sync_given = false, compact_given = false;
  int max_wire_version = memdb::Server::kMaxWireVersion;
  size_t max_connections = memdb::Server::kDefaultMaxConnections;
  bool connections_given = false;
  auto login_timeout_s = static_cast<uint32_t>(
      std::chrono::duration_cast<std::chrono::seconds>(memdb::Server::kDefaultLoginTimeout)
          .count());
  auto ttl_monitor_s = static_cast<uint32_t>(
      std::chrono::duration_cast<std::chrono::seconds>(memdb::Server::kDefaultTtlMonitorPeriod)
          .count());
  for (int i = 1; i < argc; ++i) {
    std::string_view arg = argv[i];
    if (arg == "--help" || arg == "-h") return Help();
    if (arg == "--version") {
      std::fputs("memdb " LEASEQ_VERSION "\n", stdout);
      return 0;
    }
    if (arg == "--sync=always" || arg == "--sync=never") {
      data.sync =
          arg == "--sync=never" ? memdb::journal::Sync::kNever : memdb::journal::Sync::kAlways;
      sync_given = true;
      continue;
    }
    if (i + 1 >= argc) return Usage();
    std::string_view value = argv[++i];
    if (arg == "--bind") {
      address = std::string(value);
    } else if (arg == "--port") {
      if (!ParseNumber(value, &port)) return Usage();
    } else if (arg == "--dbpath" && !value.empty()) {
      data.dir = std::string(value);
    } else if (arg == "--compact-mb") {
      if (!ParseNumber(value, &compact_mb) || compact_mb > (uint64_t{1} << 40)) return Usage();
      compact_given = true;
    } else if (arg == "--max-wire-version") {
      if (!ParseNumber(value, &max_wire_version) || max_wire_version < 0 ||
          max_wire_version > memdb::Server::kMaxWireVersion) {
        return Usage();
      }
    } else if (arg == "--max-connections") {
      if (!ParseNumber(value, &max_connections) || max_connections == 0) return Usage();
      connections_given = true;
    } else if (arg == "--ttl-monitor-seconds") {
      if (!ParseNumber(value, &ttl_monitor_s) || ttl_monitor_s == 0 || ttl_monitor_s > 86400) {
        return Usage();
      }
    } else if (arg == "--login-timeout") {
      if (!ParseNumber(value, &login_timeout_s) || login_timeout_s == 0 ||
          login_timeout_s > 86400) {
        return Usage();
      }
    } else {
      return Usage();
    }
  }
  if (data.dir.empty() && (sync_given || compact_given)) return Usage();

  std::optional<std::string> password = ReadPassword();
  if (!password) return 2;

  // Block the stop signals before any thread starts, so only sigwait sees them.
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGTERM);
  sigaddset(&stop_signals, SIGINT);
  pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);

  memdb::Server server(*password);
  server.SetMaxWireVersion(max_wire_version);
  server.SetMaxConnections(ConnectionsTheDescriptorsAllow(max_connections, connections_given));
  server.SetLoginTimeout(std::chrono::seconds(login_timeout_s));
  password->assign(password->size(), '\0');
  std::string kept = "in memory only";
  if (!data.dir.empty()) {
    std::string notice;
    const leaseq::Status opened = server.OpenData(data, compact_mb << 20, &notice);
    for (size_t at = 0; at < notice.size();) {
      const size_t end = std::min(notice.find('\n', at), notice.size());
      std::fprintf(stderr, "memdb: %.*s\n", static_cast<int>(end - at), notice.data() + at);
      at = end + 1;
    }
    if (!opened.ok()) {
      std::fprintf(stderr, "memdb: %s\n", std::string(opened.message()).c_str());
      return 1;
    }
    kept = "data in " + data.dir +
           (data.sync == memdb::journal::Sync::kNever
                ? " (--sync=never: writes are acknowledged before they reach the disk; a crash "
                  "of the machine can lose them)"
                : " (each write on disk before it is acknowledged)");
  }
  if (leaseq::Status listening = server.Listen(address, port); !listening.ok()) {
    std::fprintf(stderr, "memdb: %s\n", std::string(listening.message()).c_str());
    return 1;
  }
  // After the data is loaded: the monitor reaps what the journal brought back too.
  server.SetTtlMonitorPeriod(std::chrono::seconds(ttl_monitor_s));
  server.Start();
  std::fprintf(stderr, "memdb listening on %s:%u, %s\n", address.c_str(), server.Port(),
               kept.c_str());

  int signal = 0;
  sigwait(&stop_signals, &signal);
  server.Stop();
  return 0;
}
