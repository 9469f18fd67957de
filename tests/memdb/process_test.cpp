// The memdb executable: its settings, its one line of output and its exit statuses.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "support/bson_fields.h"
#include "support/loopback.h"
#include "support/memdb_server.h"
#include "support/temp_dir.h"

extern char** environ;

namespace memdb_test {
namespace {

// Distinctive enough that finding it in the process output can only mean that the password was
// printed.
constexpr char kSecret[] = "pr0cess-s3cret";

// build/memdb with its own environment; its standard error is read through a pipe.
class MemdbProcess {
 public:
  // Spawns the binary with exactly the arguments and environment given, inheriting no variable
  // from the test. If the pipe or the spawn fails, pid_ stays or becomes -1 and started() reports
  // it.
  MemdbProcess(std::vector<std::string> args, std::vector<std::string> env) {
    int fds[2];
    // Close-on-exec keeps the original descriptors out of the child; the copies made by dup2 below
    // do not carry the flag and survive the exec.
    if (pipe2(fds, O_CLOEXEC) != 0) return;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, fds[1], STDERR_FILENO);
    // Standard output shares the pipe, so a stray line on either stream reaches output() and is
    // noticed.
    posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
    args.insert(args.begin(), MEMDB_BINARY);
    std::vector<char*> argv, envp;
    // The pointers refer into the strings of args and env, so neither vector may change from here
    // until the spawn has returned.
    for (std::string& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    for (std::string& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    // posix_spawn returns an error number and may leave the pid unspecified on failure, hence the
    // reset.
    if (posix_spawn(&pid_, MEMDB_BINARY, &actions, nullptr, argv.data(), envp.data()) != 0) {
      pid_ = -1;
    }
    posix_spawn_file_actions_destroy(&actions);
    // The parent must drop its own write end; otherwise reading would not reach end of file after
    // the child is gone.
    close(fds[1]);
    out_ = fds[0];
  }

  // Skips the kill once Wait has reaped the child, because its pid may by then belong to another
  // process.
  ~MemdbProcess() {
    if (pid_ > 0 && !exited_) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
    if (out_ >= 0) close(out_);
  }

  // Reads output until a newline or end of file; a 30 s hang guard.
  std::string ReadLine() {
    // Chunks are added until the text ends in a newline. At end of file or after 30 s of silence
    // the partial text is returned, possibly empty.
    std::string line;
    while (line.empty() || line.back() != '\n') {
      if (!ReadSome(&line)) break;
    }
    output_ += line;
    return line;
  }

  // All remaining output (the process must have ended or be ending).
  std::string ReadRest() {
    std::string rest;
    while (ReadSome(&rest)) {
    }
    output_ += rest;
    return rest;
  }

  // Waits for the exit status (or -1 after a 30 s hang guard, killing it).
  int Wait() {
    // 3000 polls 10 ms apart make the 30 s. On a timeout exited_ stays false, so the destructor is
    // what kills and reaps the child.
    for (int i = 0; i < 3000; ++i) {
      int status = 0;
      if (waitpid(pid_, &status, WNOHANG) == pid_) {
        exited_ = true;
        // Death by a signal maps to 128 plus its number as in a shell, so an unhandled SIGTERM
        // gives 143 and cannot pass for a clean 0.
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return -1;
  }

  // Needs a started process: kill with pid -1 addresses every process the caller may signal.
  void Signal(int sig) { kill(pid_, sig); }
  bool started() const { return pid_ > 0; }
  const std::string& output() const { return output_; }

 private:
  // Returns false alike for silence, end of file and error. The poll is what bounds the wait,
  // since read on the pipe would block without limit.
  bool ReadSome(std::string* out) {
    pollfd p{out_, POLLIN, 0};
    if (poll(&p, 1, 30000) <= 0) return false;
    char buf[256];
    ssize_t n = read(out_, buf, sizeof buf);
    if (n <= 0) return false;
    out->append(buf, static_cast<size_t>(n));
    return true;
  }

  pid_t pid_ = -1;
  int out_ = -1;
  bool exited_ = false;
  // Gathers everything ReadLine and ReadRest have returned, so it is complete only after ReadRest
  // reached end of file.
  std::string output_;
};

// Starts memdb on an ephemeral port of 127.0.0.1, returning the port from its line.
uint16_t ListeningPort(const std::string& line) {
  const std::string prefix = "memdb listening on 127.0.0.1:";
  if (line.rfind(prefix, 0) != 0 || line.back() != '\n') return 0;
  return static_cast<uint16_t>(std::stoi(line.substr(prefix.size())));
}

// serverStatus is used because it is refused without authentication, unlike ping.
bool CanAuthenticate(uint16_t port, const char* password) {
  ClientPtr client = Connect(port, password);
  return RunCommand(client.get(), "admin", R"({"serverStatus": 1})").ok;
}

TEST(MemdbProcess, RefusesToStartWithoutPassword) {
  struct Case {
    const char* name;
    std::vector<std::string> env;
  } cases[] = {
      {"nothing set", {}},
      {"empty variable", {"MONGO_PASSWORD="}},
      {"missing file", {"MONGO_PASSWORD_FILE=/nonexistent/memdb-password"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    MemdbProcess p({"--port", "0"}, c.env);
    ASSERT_TRUE(p.started());
    // Status 2 marks bad settings; a port that cannot be bound gives 1 in a later test.
    EXPECT_EQ(p.Wait(), 2);
    std::string out = p.ReadRest();
    EXPECT_NE(out.find("MONGO_PASSWORD"), std::string::npos) << out;
    EXPECT_EQ(out.find("listening"), std::string::npos) << out;
  }
}

TEST(MemdbProcess, ServesUntilTerminatedAndNeverPrintsThePassword) {
  for (int sig : {SIGTERM, SIGINT}) {
    SCOPED_TRACE(sig);
    MemdbProcess p({"--bind", "127.0.0.1", "--port", "0"},
                   {std::string("MONGO_PASSWORD=") + kSecret});
    std::string line = p.ReadLine();
    uint16_t port = ListeningPort(line);
    ASSERT_NE(port, 0) << line;
    EXPECT_TRUE(CanAuthenticate(port, kSecret));
    EXPECT_FALSE(CanAuthenticate(port, "wrong"));
    p.Signal(sig);
    // 0 requires the process to handle the signal and end by itself.
    EXPECT_EQ(p.Wait(), 0);
    // Collects what was printed during the logins and the shutdown; without it the comparison
    // below would see the first line only.
    p.ReadRest();
    EXPECT_EQ(p.output(), line) << "exactly one line of output";
    EXPECT_EQ(p.output().find(kSecret), std::string::npos);
  }
}

TEST(MemdbProcess, ReadsThePasswordFile) {
  // The pid in the name keeps test runs going on at the same time from sharing a file.
  std::filesystem::path file =
      std::filesystem::temp_directory_path() / ("memdb-pw-" + std::to_string(getpid()));
  // The temporary stream is closed at the end of this statement, so the file is complete before
  // the process starts.
  std::ofstream(file) << kSecret << "\n";
  {
    MemdbProcess p({"--port", "0"}, {"MONGO_PASSWORD_FILE=" + file.string()});
    uint16_t port = ListeningPort(p.ReadLine());
    ASSERT_NE(port, 0) << p.output();
    // The trailing newline is not part of the password.
    EXPECT_TRUE(CanAuthenticate(port, kSecret));
    p.Signal(SIGTERM);
    EXPECT_EQ(p.Wait(), 0);
    p.ReadRest();
    EXPECT_EQ(p.output().find(kSecret), std::string::npos) << p.output();
  }
  std::filesystem::remove(file);
}

TEST(MemdbProcess, FailsWithStatusOneWhenTheAddressIsTaken) {
  memdb::Server holder("x");
  ASSERT_TRUE(holder.Listen("127.0.0.1", 0).ok());
  MemdbProcess p({"--port", std::to_string(holder.Port())}, {"MONGO_PASSWORD=x"});
  EXPECT_EQ(p.Wait(), 1);
  std::string out = p.ReadRest();
  EXPECT_NE(out.find("cannot listen on 127.0.0.1:" + std::to_string(holder.Port())),
            std::string::npos)
      << out;
}

TEST(MemdbProcess, RejectsBadArguments) {
  for (std::vector<std::string> args :
       std::vector<std::vector<std::string>>{{"--port"},
                                             {"--port", "70000"},
                                             {"--port", "12x"},
                                             {"--verbose", "1"},
                                             {"--max-wire-version", "-1"},
                                             {"--max-wire-version", "seven"},
                                             {"--max-wire-version", "14"},
                                             {"--max-connections", "0"},
                                             {"--login-timeout", "0"}}) {
    MemdbProcess p(args, {"MONGO_PASSWORD=x"});
    EXPECT_EQ(p.Wait(), 2) << args[0];
    EXPECT_NE(p.ReadRest().find("usage: memdb"), std::string::npos);
  }
}

// Only the announcements change: a client sees an older server (the handshake and the
// version agree), and the commands it sends are answered as before.
TEST(MemdbProcess, AnnouncesTheMaxWireVersionItIsGiven) {
  MemdbProcess p({"--port", "0", "--max-wire-version", "7"}, {"MONGO_PASSWORD=x"});
  uint16_t port = ListeningPort(p.ReadLine());
  ASSERT_NE(port, 0) << p.output();
  ClientPtr client = Connect(port, "x");
  CommandResult hello = RunCommand(client.get(), "admin", R"({"hello": 1})");
  ASSERT_TRUE(hello.ok) << hello.error.message;
  bson_iter_t it;
  ASSERT_TRUE(bson_iter_init_find(&it, hello.reply.get(), "maxWireVersion"));
  EXPECT_EQ(bson_iter_int32(&it), 7);
  CommandResult build = RunCommand(client.get(), "admin", R"({"buildInfo": 1})");
  ASSERT_TRUE(build.ok) << build.error.message;
  EXPECT_NE(
      RelaxedJson(*build.reply).find(R"("version" : "4.0.0", "versionArray" : [ 4, 0, 0, 0 ])"),
      std::string::npos)
      << RelaxedJson(*build.reply);
  CommandResult status = RunCommand(client.get(), "admin", R"({"serverStatus": 1})");
  EXPECT_NE(RelaxedJson(*status.reply).find(R"("version" : "4.0.0")"), std::string::npos)
      << RelaxedJson(*status.reply);
  EXPECT_TRUE(RunCommand(client.get(), "db", R"({"insert": "c", "documents": [{"a": 1}]})").ok);
  p.Signal(SIGTERM);
  EXPECT_EQ(p.Wait(), 0);
}

// What is not a small regular file is refused at once with one line: a FIFO would block
// the start, /dev/zero would be read until memory runs out.
TEST(MemdbProcess, RefusesAPasswordFileThatIsNotASmallRegularFile) {
  const leaseq::test::TempDir temp("memdb-pwfiles-");
  const std::filesystem::path dir = temp.path();
  const std::string fifo = (dir / "fifo").string(), big = (dir / "big").string();
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  std::ofstream(big) << std::string((64 << 10) + 1, 'x');
  struct Case {
    std::string file, reason;
  } cases[] = {{fifo, "not a regular file"},
               {"/dev/zero", "not a regular file"},
               {dir.string(), "not a regular file"},
               {big, "larger than 64 KiB"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    MemdbProcess p({"--port", "0"}, {"MONGO_PASSWORD_FILE=" + c.file});
    ASSERT_TRUE(p.started());
    EXPECT_EQ(p.Wait(), 2);
    EXPECT_EQ(p.ReadRest(),
              "memdb: cannot read MONGO_PASSWORD_FILE " + c.file + ": " + c.reason + "\n");
  }
  std::ofstream(big) << std::string(64 << 10, 'x');  // exactly the limit is a password
  MemdbProcess at_limit({"--port", "0"}, {"MONGO_PASSWORD_FILE=" + big});
  EXPECT_NE(ListeningPort(at_limit.ReadLine()), 0) << at_limit.output();
}

// Opens a TCP connection to 127.0.0.1:port without waiting for it to be accepted.
int StartConnecting(uint16_t port) {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  leaseq::test::ConnectLoopback(fd, port);
  return fd;
}

// Strangers that connect and say nothing hold no slot a client needs: with memdb's own
// descriptor limit at the usual 1,024 (it raises it) and with a connection limit far below
// their number (they give way to newcomers), an authenticated client is served.
TEST(MemdbProcess, IdleUnauthenticatedConnectionsLockNoClientOut) {
  constexpr int kStrangers = 1100;
  rlimit saved{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &saved), 0);
  if (saved.rlim_max < kStrangers + 200) {
    GTEST_SKIP() << "the hard descriptor limit " << saved.rlim_max << " is below the test's needs";
  }
  for (const std::vector<std::string>& limit :
       std::vector<std::vector<std::string>>{{}, {"--max-connections", "64"}}) {
    SCOPED_TRACE(limit.empty() ? "default limit" : "--max-connections 64");
    std::vector<std::string> args = {"--port", "0"};
    args.insert(args.end(), limit.begin(), limit.end());
    rlimit usual = saved;
    usual.rlim_cur = std::min<rlim_t>(1024, saved.rlim_max);
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &usual), 0);
    MemdbProcess p(args, {"MONGO_PASSWORD=x"});  // inherits the usual limit
    rlimit room = saved;
    room.rlim_cur = saved.rlim_max;
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &room), 0);
    const uint16_t port = ListeningPort(p.ReadLine());
    ASSERT_NE(port, 0) << p.output();

    // A client that logged in before, to watch memdb take the strangers in.
    ClientPtr watcher = Connect(port, "x");
    ASSERT_TRUE(RunCommand(watcher.get(), "admin", R"({"ping": 1})").ok);
    auto status = [&](mongoc_client_t* client, const char* dotted) -> int64_t {
      CommandResult r = RunCommand(client, "admin", R"({"serverStatus": 1})");
      return r.ok ? leaseq::test::IntField(*r.reply, dotted, -1) : -1;
    };
    // A hundred at a time, each hundred accepted before the next (a burst would overflow
    // the listen queue, and the kernel drop some unseen); a 60 s hang guard.
    std::vector<int> strangers;
    int64_t accepted = 1;
    for (int round = 0; round < 600 && accepted <= kStrangers; ++round) {
      while (static_cast<int64_t>(strangers.size()) < std::min<int64_t>(accepted + 99, kStrangers))
        strangers.push_back(StartConnecting(port));
      accepted = status(watcher.get(), "connections.totalCreated");
      if (accepted <= static_cast<int64_t>(strangers.size())) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
      }
    }
    EXPECT_GT(accepted, kStrangers) << "memdb accepted only " << accepted << " connections";

    ClientPtr client = Connect(port, "x");  // a new connection, as a put may need
    EXPECT_GE(status(client.get(), "connections.current"), 2);
    if (!limit.empty()) {
      EXPECT_LE(status(watcher.get(), "connections.current"), 64);
    }
    EXPECT_TRUE(RunCommand(client.get(), "db", R"({"insert": "c", "documents": [{}]})").ok);
    for (int fd : strangers) close(fd);
    client.reset();
    watcher.reset();
    p.Signal(SIGTERM);
    EXPECT_EQ(p.Wait(), 0);
  }
  setrlimit(RLIMIT_NOFILE, &saved);
}

// A connection that has not logged in must send each message within the login timeout; a
// monitoring connection, which has sent its hello, may wait between messages.
TEST(MemdbProcess, ConnectionsThatDoNotLogInInTimeAreClosed) {
  MemdbProcess p({"--port", "0", "--login-timeout", "1"}, {"MONGO_PASSWORD=x"});
  const uint16_t port = ListeningPort(p.ReadLine());
  ASSERT_NE(port, 0) << p.output();
  ClientPtr client = Connect(port, "x");
  ASSERT_TRUE(RunCommand(client.get(), "admin", R"({"ping": 1})").ok);

  RawConnection silent(port), partial(port), monitor(port);
  ASSERT_TRUE(silent.connected() && partial.connected() && monitor.connected());
  std::vector<uint8_t> hello = OpMsg(1, R"({"hello": 1, "$db": "admin"})");
  ASSERT_TRUE(monitor.Send(hello));
  ASSERT_TRUE(monitor.Receive());
  hello.resize(hello.size() - 3);  // a message that never ends
  ASSERT_TRUE(partial.Send(hello));
  EXPECT_TRUE(silent.ClosedByPeer());
  EXPECT_TRUE(partial.ClosedByPeer());
  ASSERT_TRUE(monitor.Send(OpMsg(2, R"({"hello": 1, "$db": "admin"})")));
  EXPECT_TRUE(monitor.Receive()) << "a connection between messages is left alone";

  // The logged-in client's connection was idle all along and is still the one it uses.
  CommandResult status = RunCommand(client.get(), "admin", R"({"serverStatus": 1})");
  ASSERT_TRUE(status.ok) << status.error.message;
  bson_iter_t it;
  ASSERT_TRUE(bson_iter_init(&it, status.reply.get()) &&
              bson_iter_find_descendant(&it, "connections.totalCreated", &it));
  EXPECT_EQ(bson_iter_as_int64(&it), 4);
  client.reset();
  p.Signal(SIGTERM);
  EXPECT_EQ(p.Wait(), 0);
}

}  // namespace
}  // namespace memdb_test
