// memdb --dbpath as a process: what a restart keeps, a torn or damaged journal, the lock
// on the directory, and compaction while clients write.
#include <signal.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <set>
#include <thread>
#include <vector>

#include "support/bson_fields.h"
#include "support/memdb_server.h"
#include "support/process.h"
#include "support/temp_dir.h"

namespace memdb_test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using leaseq::test::Child;

class DataDirTest : public ::testing::Test {
 protected:
  // memdb on an ephemeral port of 127.0.0.1 keeping its data in dir_; `*ready` tells
  // whether it listens (else it has ended).
  std::unique_ptr<Child> Start(const std::vector<std::string>& extra, bool* ready) {
    *ready = false;
    // Port 0 lets the system pick a free port; the real one is read back from the ready line.
    std::vector<std::string> args = {"--port", "0", "--dbpath", dir_};
    args.insert(args.end(), extra.begin(), extra.end());
    std::vector<std::string> env = leaseq::test::BaseEnvironment();
    env.push_back(std::string("MONGO_PASSWORD=") + kPassword);
    std::string error;
    std::unique_ptr<Child> child = Child::Spawn(LEASEQ_MEMDB_PATH, args, env, &error);
    EXPECT_TRUE(child) << error;
    if (!child) return nullptr;
    constexpr std::string_view kReady = "memdb listening on 127.0.0.1:";
    // Polls stderr until the ready line is complete or the process ends. After 30 seconds with
    // neither, the test fails but still gets the child back.
    for (auto guard = std::chrono::steady_clock::now() + 30s;
         std::chrono::steady_clock::now() < guard;) {
      std::string out = child->Stderr();
      size_t at = out.find(kReady);
      // The newline must be there too: output read halfway through the line could show port 54321
      // as 543.
      if (at != std::string::npos && out.find('\n', at) != std::string::npos) {
        port_ = static_cast<uint16_t>(std::stoi(out.substr(at + kReady.size())));
        *ready = true;
        return child;
      }
      // Serves as the pause between polls and notices an early end. `*ready` stays false then, and
      // the caller can still read the exit code and stderr.
      if (child->Wait(10ms)) return child;
    }
    ADD_FAILURE() << "memdb did not start: " << child->Stderr();
    return child;
  }
  // One that must start.
  std::unique_ptr<Child> Start(const std::vector<std::string>& extra = {}) {
    bool ready = false;
    std::unique_ptr<Child> child = Start(extra, &ready);
    EXPECT_TRUE(ready) << (child ? child->Stderr() : "");
    // A process that did not become ready is given up here and the caller gets null, so tests
    // assert on the pointer before they use it.
    return ready ? std::move(child) : nullptr;
  }

  ClientPtr Client() const { return Connect(port_, kPassword); }
  void Fill(int n, int signal);

  std::string Path(const std::string& name) const { return dir_ + "/" + name; }

  const leaseq::test::TempDir temp_{"memdb-data-"};
  const std::string dir_ = temp_.path();
  uint16_t port_ = 0;
};

CommandResult Ok(mongoc_client_t* client, const std::string& json) {
  CommandResult r = RunCommand(client, "db", json.c_str());
  EXPECT_TRUE(r.ok) << json << ": " << r.error.message;
  EXPECT_EQ(RelaxedJson(*r.reply).find("writeErrors"), std::string::npos) << RelaxedJson(*r.reply);
  return r;
}

// Every document of db.`coll` in natural order, as JSON.
std::vector<std::string> All(mongoc_client_t* client, const std::string& coll) {
  std::vector<std::string> docs;
  CommandResult r =
      RunCommand(client, "db", (R"({"find": ")" + coll + R"(", "batchSize": 100000})").c_str());
  EXPECT_TRUE(r.ok) << r.error.message;
  if (auto batch = leaseq::test::DocsField(*r.reply, "cursor.firstBatch")) {
    for (const leaseq::BsonPtr& doc : *batch) docs.push_back(RelaxedJson(*doc));
  }
  return docs;
}

// serverStatus' metrics.queryExecutor.`counter`; -1 when it cannot be read.
int64_t Examined(mongoc_client_t* client, const std::string& counter) {
  CommandResult r = RunCommand(client, "admin", R"({"serverStatus": 1})");
  EXPECT_TRUE(r.ok) << r.error.message;
  if (!r.ok) return -1;
  return leaseq::test::IntField(*r.reply, ("metrics.queryExecutor." + counter).c_str(), -1);
}

// listIndexes of db.`coll`, as one text.
std::string Indexes(mongoc_client_t* client, const std::string& coll) {
  CommandResult r = RunCommand(client, "db", (R"({"listIndexes": ")" + coll + R"("})").c_str());
  EXPECT_TRUE(r.ok) << r.error.message;
  bson_iter_t it, batch;
  if (!bson_iter_init(&it, r.reply.get()) ||
      !bson_iter_find_descendant(&it, "cursor.firstBatch", &batch)) {
    return "";
  }
  uint32_t len = 0;
  const uint8_t* data = nullptr;
  bson_iter_array(&batch, &len, &data);
  bson_t view;
  bson_init_static(&view, data, len);
  return RelaxedJson(view);
}

// Counts the places where `what` occurs. With "\n" that is the number of finished lines: "a\nb\n"
// gives 2.
int Lines(const std::string& text, const std::string& what) {
  int n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

TEST_F(DataDirTest, ARestartKeepsEveryWriteHoweverMemdbEnded) {
  const struct {
    const char* how;
    int signal;
    std::vector<std::string> args;
  } cases[] = {
      {"stopped", SIGTERM, {}},
      {"killed", SIGKILL, {}},
      {"killed, --sync=never", SIGKILL, {"--sync=never"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.how);
    fs::remove_all(dir_);
    std::vector<std::string> tasks, other;
    std::string indexes;
    {
      std::unique_ptr<Child> memdb = Start(c.args);
      ASSERT_TRUE(memdb);
      ClientPtr client = Client();
      Ok(client.get(),
         R"({"insert": "tasks", "documents": [)"
         R"({"_id": 1, "q": "a", "at": {"$date": "2024-01-02T03:04:05.678Z"}},)"
         R"({"_id": {"$oid": "0123456789abcdef01234567"}, "n": {"$numberLong": "9"}},)"
         R"({"_id": "three", "deep": {"x": [1, 2.5, null, {"y": true}]}}]})");
      Ok(client.get(),
         R"({"update": "tasks", "updates": [{"q": {"_id": 1}, "u": {"$set": {"q": "b", "t": null}}}]})");
      Ok(client.get(), R"({"insert": "tasks", "documents": [{"_id": 4}]})");
      Ok(client.get(), R"({"delete": "tasks", "deletes": [{"q": {"_id": "three"}, "limit": 1}]})");
      Ok(client.get(),
         R"({"update": "tasks", "updates": [{"q": {"_id": 5}, "u": {"$set": {"up": 1}}, "upsert": true}]})");
      // A claim as leaseq makes it: the journal keeps what $$NOW gave, not the pipeline.
      Ok(client.get(),
         R"({"findAndModify": "tasks", "query": {"_id": 5}, "update": [{"$set": {)"
         R"("taken_at": "$$NOW", "attempts": {"$add": [{"$ifNull": ["$attempts", 0]}, 1]}}}]})");
      Ok(client.get(), R"({"insert": "tasks", "documents": [{"_id": 7}]})");
      Ok(client.get(), R"({"findAndModify": "tasks", "query": {"_id": 7}, "remove": true})");
      Ok(client.get(), R"({"insert": "gone", "documents": [{"_id": 1}]})");
      Ok(client.get(), R"({"drop": "gone"})");
      Ok(client.get(), R"({"insert": "other", "documents": [{"_id": 1}, {"_id": 2}]})");
      Ok(client.get(), R"({"delete": "other", "deletes": [{"q": {}, "limit": 0}]})");
      Ok(client.get(), R"({"insert": "other", "documents": [{"_id": 3}]})");
      Ok(client.get(),
         R"({"createIndexes": "tasks", "indexes": [)"
         R"({"key": {"q": 1}, "name": "q_1"}, {"key": {"a": 1, "b": -1}, "name": "ab"},)"
         R"({"key": {"gone": 1}, "name": "gone_1"}]})");
      Ok(client.get(), R"({"dropIndexes": "tasks", "index": "gone_1"})");
      Ok(client.get(),
         R"({"createIndexes": "empty", "indexes": [{"key": {"x": -1}, "name": "x"}]})");
      Ok(client.get(),
         R"({"createIndexes": "other", "indexes": [{"key": {"u": 1}, "name": "u_1", "unique": true,)"
         R"( "partialFilterExpression": {"u": {"$exists": true}}},)"
         R"({"key": {"exp": 1}, "name": "exp_1", "expireAfterSeconds": 3600}]})");
      tasks = All(client.get(), "tasks");
      other = All(client.get(), "other");
      indexes = Indexes(client.get(), "tasks") + Indexes(client.get(), "empty") +
                Indexes(client.get(), "other");
      ASSERT_EQ(tasks.size(), 4u);
      client.reset();
      memdb->Signal(c.signal);
      ASSERT_TRUE(memdb->Wait(30s));
    }
    std::unique_ptr<Child> again = Start(c.args);
    ASSERT_TRUE(again);
    // Killed or not, the journal ends cleanly (in the zeros set aside, when killed).
    EXPECT_EQ(Lines(again->Stderr(), "\n"), 1) << again->Stderr();
    ClientPtr client = Client();
    EXPECT_EQ(All(client.get(), "tasks"), tasks);
    EXPECT_EQ(All(client.get(), "other"), other);
    EXPECT_EQ(Indexes(client.get(), "tasks") + Indexes(client.get(), "empty") +
                  Indexes(client.get(), "other"),
              indexes);
    EXPECT_NE(indexes.find(R"("name" : "ab")"), std::string::npos) << indexes;
    EXPECT_NE(indexes.find(R"("expireAfterSeconds" : 3600)"), std::string::npos) << indexes;
    // The unique partial index still holds its keys, and only those.
    CommandResult unique =
        RunCommand(client.get(), "db",
                   R"({"insert": "other", "ordered": false, "documents": [{"_id": 8, "u": 1},)"
                   R"({"_id": 9, "u": 1}, {"_id": 10}, {"_id": 11}]})");
    EXPECT_TRUE(unique.ok) << unique.error.message;
    auto number = [&](const char* dotted) {
      return leaseq::test::IntField(*unique.reply, dotted, -1);
    };
    EXPECT_EQ(number("n"), 3) << RelaxedJson(*unique.reply);
    EXPECT_EQ(number("writeErrors.0.code"), 11000) << RelaxedJson(*unique.reply);
    EXPECT_EQ(indexes.find("gone_1"), std::string::npos) << indexes;
    // The rebuilt index serves queries: one key for the one match, no collection scan.
    const int64_t keys = Examined(client.get(), "scanned");
    const int64_t scans = Examined(client.get(), "collectionScans.total");
    CommandResult found =
        RunCommand(client.get(), "db", R"({"find": "tasks", "filter": {"q": "b"}})");
    EXPECT_TRUE(found.ok) << found.error.message;
    EXPECT_EQ(Examined(client.get(), "scanned") - keys, 1);
    EXPECT_EQ(Examined(client.get(), "collectionScans.total") - scans, 0);
    CommandResult names = RunCommand(client.get(), "db", R"({"drop": "gone"})");
    EXPECT_FALSE(names.ok) << "a dropped collection came back";
    // The documents keep their places: new ones go after them, a replaced one stays.
    Ok(client.get(), R"({"insert": "tasks", "documents": [{"_id": 6}]})");
    Ok(client.get(), R"({"update": "tasks", "updates": [{"q": {"_id": 4}, "u": {"z": 1}}]})");
    std::vector<std::string> now = All(client.get(), "tasks");
    ASSERT_EQ(now.size(), 5u);
    EXPECT_EQ(now[2], R"({ "_id" : 4, "z" : 1 })");
    EXPECT_EQ(now[4], R"({ "_id" : 6 })");
  }
}

std::vector<uint8_t> Read(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}
void Write(const std::string& path, const std::vector<uint8_t>& bytes) {
  std::ofstream(path, std::ios::binary)
      .write(reinterpret_cast<const char*>(bytes.data()),
             static_cast<std::streamsize>(bytes.size()));
}

// Where each record of a journal begins, and then where the last one ends.
std::vector<size_t> RecordStarts(const std::vector<uint8_t>& journal) {
  std::vector<size_t> starts{24};  // after the file header
  for (size_t at = 24; at + 12 <= journal.size();) {
    const size_t len = journal[at] | size_t{journal[at + 1]} << 8 | size_t{journal[at + 2]} << 16 |
                       size_t{journal[at + 3]} << 24;
    if (len == 0) break;  // the zeros set aside for the next records
    at += 12 + len;
    starts.push_back(at);
  }
  return starts;
}

// Runs memdb, writes the documents {_id: 1} .. {_id: n} to db.c one write each, and ends it
// with `signal`.
void DataDirTest::Fill(int n, int signal) {
  std::unique_ptr<Child> memdb = Start();
  ASSERT_TRUE(memdb);
  ClientPtr client = Client();
  for (int i = 1; i <= n; ++i) {
    Ok(client.get(), R"({"insert": "c", "documents": [{"_id": )" + std::to_string(i) + "}]}");
  }
  client.reset();
  memdb->Signal(signal);
  ASSERT_TRUE(memdb->Wait(30s));
}

TEST_F(DataDirTest, ATornEndStartsWithOneLineAndEveryWholeRecord) {
  Fill(3, SIGTERM);
  // A fourth write was in flight, never answered, when the power failed: its record is cut
  // short by the end of the file.
  std::vector<uint8_t> journal = Read(Path("journal.1"));
  const std::vector<size_t> starts = RecordStarts(journal);
  ASSERT_EQ(starts.back(), journal.size());
  const size_t end = journal.size();
  journal.insert(journal.end(), journal.begin() + static_cast<long>(starts[starts.size() - 2]),
                 journal.end() - 3);
  Write(Path("journal.1"), journal);
  {
    std::unique_ptr<Child> memdb = Start();
    ASSERT_TRUE(memdb);
    const std::string out = memdb->Stderr();
    EXPECT_EQ(Lines(out, "\n"), 2) << out;  // the cut, then the ready line
    EXPECT_EQ(out.find("memdb: " + Path("journal.1") + ": cut a torn record at offset " +
                       std::to_string(end) + " (" + std::to_string(journal.size() - end) +
                       " bytes to the end); kept the " + std::to_string(starts.size() - 1) +
                       " records before it\n"),
              0u)
        << out;
    ClientPtr client = Client();
    EXPECT_EQ(
        All(client.get(), "c"),
        (std::vector<std::string>{R"({ "_id" : 1 })", R"({ "_id" : 2 })", R"({ "_id" : 3 })"}));
    client.reset();
    memdb->Signal(SIGTERM);
    ASSERT_TRUE(memdb->Wait(30s));
  }
  std::unique_ptr<Child> memdb = Start();
  ASSERT_TRUE(memdb);
  EXPECT_EQ(Lines(memdb->Stderr(), "\n"), 1) << memdb->Stderr();
}

// Damage with a whole record after it cannot be an interrupted last write. Cutting there would
// lose the second document, so memdb must refuse to start.
TEST_F(DataDirTest, AFlippedByteBeforeTheEndRefusesToStartAndNamesFileAndOffset) {
  {
    std::unique_ptr<Child> memdb = Start();
    ASSERT_TRUE(memdb);
    ClientPtr client = Client();
    Ok(client.get(), R"({"insert": "c", "documents": [{"_id": 1, "v": "first"}]})");
    Ok(client.get(), R"({"insert": "c", "documents": [{"_id": 2, "v": "second"}]})");
    client.reset();
    memdb->Signal(SIGKILL);
    ASSERT_TRUE(memdb->Wait(30s));
  }
  // A byte of the first document: its record comes after the 24-byte file header and the
  // 27-byte record that made db.c, and the second document's record follows it.
  std::vector<char> bytes;
  {
    std::ifstream in(Path("journal.1"), std::ios::binary);
    bytes.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  const std::string_view text(bytes.data(), bytes.size());
  ASSERT_NE(text.find("first"), std::string_view::npos);
  // Flips one bit, turning 'f' (0x66) into 'v' (0x76). The file keeps its length and the record
  // its place, so only the checksum can tell.
  bytes[text.find("first")] ^= 0x10;
  // The stream is a temporary and closes at the end of this statement, so the bytes are in the
  // file before memdb opens it.
  std::ofstream(Path("journal.1"), std::ios::binary).write(bytes.data(), bytes.size());

  bool ready = true;
  std::unique_ptr<Child> memdb = Start({}, &ready);
  ASSERT_TRUE(memdb);
  EXPECT_FALSE(ready);
  EXPECT_EQ(memdb->Wait(30s), 1);
  // 24 + 27 = 51 is where the damaged record starts, not where the flipped byte lies. Comparing
  // the whole text also rules out a ready line.
  EXPECT_EQ(memdb->Stderr(),
            "memdb: " + Path("journal.1") + ": damaged at offset 51: record checksum mismatch\n");
}

// What was answered and synced is lost only by damage, and memdb does not start on it: the
// journal zeroed or cut at a record, or a byte of its last record changed.
TEST_F(DataDirTest, DamageToAcknowledgedWritesRefusesToStartAndNamesFileAndOffset) {
  Fill(3, SIGKILL);
  const std::vector<uint8_t> journal = Read(Path("journal.1"));
  const std::vector<size_t> starts = RecordStarts(journal);
  const size_t last = starts[starts.size() - 2], end = starts.back();
  ASSERT_GT(journal.size(), end);  // killed: the zeros set aside are still there
  const std::string synced =
      ", yet " + Path("journal.mark") + " shows it synced up to offset " + std::to_string(end);
  const struct {
    const char* what;
    size_t from;         // the bytes changed start here
    bool cut, flip;      // cut there, else zeroed from there or one byte flipped
    std::string reason;  // what memdb says
  } cases[] = {
      {"zeroed after the file header", 24, false, false,
       "damaged at offset 24: the records end there" + synced},
      {"zeroed from the last record", last, false, false,
       "damaged at offset " + std::to_string(last) + ": the records end there" + synced},
      {"cut at the last record", last, true, false,
       "damaged at offset " + std::to_string(last) + ": the records end there" + synced},
      {"a byte of the last record flipped", end - 3, false, true,
       "damaged at offset " + std::to_string(last) + ": record checksum mismatch"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<uint8_t> bad = journal;
    if (c.flip) {
      bad[c.from] ^= 0x01;
    } else if (c.cut) {
      bad.resize(c.from);
    } else {
      std::fill(bad.begin() + static_cast<long>(c.from), bad.end(), 0);
    }
    Write(Path("journal.1"), bad);
    bool ready = true;
    std::unique_ptr<Child> memdb = Start({}, &ready);
    ASSERT_TRUE(memdb);
    ASSERT_FALSE(ready) << memdb->Stderr();
    EXPECT_EQ(memdb->Wait(30s), 1);
    EXPECT_EQ(memdb->Stderr(), "memdb: " + Path("journal.1") + ": " + c.reason + "\n");
    EXPECT_EQ(Read(Path("journal.1")), bad);
  }
  // Mended, it serves every write.
  Write(Path("journal.1"), journal);
  std::unique_ptr<Child> memdb = Start();
  ASSERT_TRUE(memdb);
  ClientPtr client = Client();
  EXPECT_EQ(All(client.get(), "c").size(), 3u);
}

TEST_F(DataDirTest, ASecondMemdbOnTheDirectoryRefusesToStartEvenWithMemdbLockRemoved) {
  std::unique_ptr<Child> first = Start();
  ASSERT_TRUE(first);
  {
    ClientPtr client = Client();
    Ok(client.get(), R"({"insert": "c", "documents": [{"_id": 1}]})");
  }
  for (bool removed : {false, true}) {
    SCOPED_TRACE(removed ? "memdb.lock removed" : "memdb.lock in place");
    if (removed) {
      ASSERT_TRUE(fs::remove(Path("memdb.lock")));
    }
    bool ready = true;
    std::unique_ptr<Child> second = Start({}, &ready);
    ASSERT_TRUE(second);
    ASSERT_FALSE(ready) << second->Stderr();
    EXPECT_EQ(second->Wait(30s), 1);
    EXPECT_EQ(second->Stderr(),
              "memdb: " + dir_ + " is in use by another memdb (it holds a lock on " + dir_ + ")\n");
  }
  // The first still serves, and what it acknowledged stays.
  ClientPtr client = Client();
  Ok(client.get(), R"({"insert": "c", "documents": [{"_id": 2}]})");
  client.reset();
  first->Signal(SIGTERM);
  ASSERT_TRUE(first->Wait(30s));
  std::unique_ptr<Child> again = Start();
  ASSERT_TRUE(again);
  ClientPtr reader = Client();
  EXPECT_EQ(All(reader.get(), "c"),
            (std::vector<std::string>{R"({ "_id" : 1 })", R"({ "_id" : 2 })"}));
}

// Eight clients write while the journal is compacted under them. What they should have left is
// worked out on the test's side, compared with the live server, and then the live server's answer
// is compared with that of a restarted one.
TEST_F(DataDirTest, CompactionWhileClientsWriteLosesNothing) {
  // A floor of 1 MiB, so that these writes compact again and again. Without syncs: what
  // is checked is the snapshot taken beside the writes and the switch of journals.
  std::unique_ptr<Child> memdb = Start({"--compact-mb", "1", "--sync=never"});
  ASSERT_TRUE(memdb);
  constexpr int kClients = 8, kRounds = 400;
  // Makes the inserts alone carry 8 * 400 * 600 = 1,920,000 bytes, past the floor of 1 MiB, while
  // few of the documents stay alive.
  const std::string pad(600, 'x');
  {
    ClientPtr client = Client();
    Ok(client.get(), R"({"createIndexes": "c", "indexes": [{"key": {"r": 1}, "name": "r_1"}]})");
  }
  // Ids that each client should leave behind. A thread touches only its own set and the vector
  // never grows, so no lock is needed.
  std::vector<std::set<int>> kept(kClients);
  std::atomic<int> failures{0};
  std::vector<std::thread> clients;
  for (int c = 0; c < kClients; ++c) {
    clients.emplace_back([&, c] {
      ClientPtr client = Client();
      for (int r = 1; r <= kRounds; ++r) {
        // Each round inserts one, rewrites it and deletes the one before, unless that
        // one was a tenth.
        const int id = c * 100000 + r;
        const std::string sid = std::to_string(id);
        const std::string cmds[] = {
            R"({"insert": "c", "documents": [{"_id": )" + sid + R"(, "pad": ")" + pad + R"("}]})",
            R"({"update": "c", "updates": [{"q": {"_id": )" + sid + R"(}, "u": {"$set": {"r": )" +
                std::to_string(r) + "}}}]}",
            R"({"delete": "c", "deletes": [{"q": {"_id": )" + std::to_string(id - 1) +
                R"(}, "limit": 1}]})",
        };
        for (int k = 0; k < 3; ++k) {
          // Skips the delete when the previous round was 0, which has no document, or a multiple
          // of ten: in round 11 the document of round 10 stays.
          if (k == 2 && (r - 1) % 10 == 0) continue;
          if (!RunCommand(client.get(), "db", cmds[k].c_str()).ok) ++failures;
        }
        // Mirrors the commands above, including the skipped deletes, so the set and the collection
        // must end up equal in size.
        kept[c].insert(id);
        if ((r - 1) % 10 != 0) kept[c].erase(id - 1);
      }
    });
  }
  for (auto& t : clients) t.join();
  EXPECT_EQ(failures.load(), 0);
  size_t expected = 0;
  // Each client keeps rounds 10, 20 and so on up to 400, which is 40 documents, so 320 in all.
  for (const auto& k : kept) expected += k.size();

  ClientPtr client = Client();
  std::vector<std::string> before = All(client.get(), "c");
  const std::string indexes = Indexes(client.get(), "c");
  EXPECT_NE(indexes.find("r_1"), std::string::npos);
  EXPECT_EQ(before.size(), expected);
  // At least two, so that one compaction also starts from the state that an earlier one left.
  EXPECT_GE(Lines(memdb->Stderr(), "memdb: compacted the journal of " + dir_), 2)
      << memdb->Stderr();
  client.reset();
  // Killed rather than stopped, so the restart has only the files as the running server left them.
  memdb->Signal(SIGKILL);
  ASSERT_TRUE(memdb->Wait(30s));

  bool snapshot = false;
  for (const auto& e : fs::directory_iterator(dir_)) {
    snapshot |= e.path().filename().string().starts_with("snapshot.");
  }
  EXPECT_TRUE(snapshot);
  EXPECT_FALSE(fs::exists(Path("journal.1")));
  // Started with default options: the directory must not depend on the flags it was written with.
  std::unique_ptr<Child> again = Start();
  ASSERT_TRUE(again);
  ClientPtr reader = Client();
  // Compares contents and order, so a snapshot that kept each document but shuffled them would
  // fail too.
  EXPECT_EQ(All(reader.get(), "c"), before);
  EXPECT_EQ(Indexes(reader.get(), "c"), indexes);  // journal.1 is gone: from a snapshot
}

}  // namespace
}  // namespace memdb_test
