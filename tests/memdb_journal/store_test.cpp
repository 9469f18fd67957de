// A data directory on disk: reopening, the lock, torn ends, damage, group commit and
// compaction.
#include "memdb/journal/store.h"

#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>
#include <thread>

#include "support.h"

namespace memdb_journal_test {
namespace {

namespace fs = std::filesystem;
using memdb::journal::FileKind;
using memdb::journal::Options;
using memdb::journal::Records;
using memdb::journal::State;
using memdb::journal::Store;
using memdb::journal::Sync;

// Gives a test its own fresh directory and removes it afterwards. The directory is locked while a
// store is open on it, so a test that wants to reopen it must first close the store, by leaving
// its scope or by reset.
class StoreTest : public ::testing::Test {
 protected:
  StoreTest() {
    std::string pattern = (fs::temp_directory_path() / "memdb-journal-XXXXXX").string();
    // mkdtemp writes the name it chose into pattern. An empty dir_ means it failed, and the
    // destructor then removes nothing.
    dir_ = mkdtemp(pattern.data()) ? pattern : "";
  }
  ~StoreTest() override {
    // The error_code form keeps a failed removal from throwing out of the destructor.
    std::error_code ec;
    if (!dir_.empty()) fs::remove_all(dir_, ec);
  }

  struct Opened {
    // Null when opening failed, with error saying why.
    std::unique_ptr<Store> store;
    State state;
    std::string notice, error;
  };
  Opened Open(Sync sync = Sync::kAlways) {
    Opened o;
    o.store = Store::Open(Options{dir_, sync}, &o.state, &o.notice, &o.error);
    return o;
  }

  std::string Path(const std::string& name) const { return dir_ + "/" + name; }
  std::set<std::string> Files() const {
    std::set<std::string> names;
    for (const auto& e : fs::directory_iterator(dir_)) names.insert(e.path().filename().string());
    return names;
  }
  std::vector<uint8_t> Bytes(const std::string& name) const {
    std::ifstream in(Path(name), std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  }
  void Put(const std::string& name, const std::vector<uint8_t>& bytes) const {
    // Replaces a file of that name. The temporary stream closes at the end of the statement, so
    // the bytes are written out before the test opens the store.
    std::ofstream(Path(name), std::ios::binary)
        .write(reinterpret_cast<const char*>(bytes.data()),
               static_cast<std::streamsize>(bytes.size()));
  }

  std::string dir_;
};

// Both ends are included, and a document's seq equals its _id. The same range gives the same
// bytes, so tests also use their size to work out file offsets.
Records Inserts(int from, int to) {
  Records r;
  for (int i = from; i <= to; ++i) {
    r.Insert("db.c", i, *Doc(R"({"_id": )" + std::to_string(i) + "}"));
  }
  return r;
}

// Append hands back a position and Wait takes it, returning an error text that is empty on
// success. A failed ASSERT leaves this helper but not the test that called it.
void AppendAndWait(Store& store, const Records& r) {
  ASSERT_EQ(store.Wait(store.Append(r.bytes())), "");
}

// Wraps the records as a journal that may not tear and applies them on top of s, so further calls
// with later records build up an expected state step by step.
void ReplayOnto(State* s, const Records& r) {
  EXPECT_EQ(
      memdb::journal::ReadFile(File(FileKind::kJournal, 1, r), FileKind::kJournal, 1, false, s)
          .error,
      "");
}

State Replayed(const Records& r) {
  State s;
  ReplayOnto(&s, r);
  return s;
}

TEST_F(StoreTest, ReopeningGivesBackWhatWasWrittenInEitherSyncMode) {
  for (Sync sync : {Sync::kAlways, Sync::kNever}) {
    fs::remove_all(dir_);  // Open makes it again
    Records r = Inserts(1, 3);
    r.CreateIndex("db.c", *Doc(R"({"v": 2, "key": {"a": 1}, "name": "a_1"})"));
    r.Replace("db.c", 2, *Doc(R"({"_id": 2, "b": true})"));
    {
      // The inner scope closes the store, which lets go of the lock and makes the second Open
      // possible.
      Opened o = Open(sync);
      ASSERT_TRUE(o.store) << o.error;
      EXPECT_TRUE(o.state.collections.empty());
      AppendAndWait(*o.store, r);
    }
    Opened again = Open(sync);
    ASSERT_TRUE(again.store) << again.error;
    EXPECT_EQ(again.notice, "");
    EXPECT_EQ(Dump(again.state), Dump(Replayed(r)));
    EXPECT_EQ(Files(), (std::set<std::string>{"journal.1", "memdb.lock"}));
  }
}

TEST_F(StoreTest, ASecondStoreOnTheDirectoryIsRefusedUntilTheFirstCloses) {
  Opened first = Open();
  ASSERT_TRUE(first.store) << first.error;
  Opened second = Open();
  EXPECT_FALSE(second.store);
  EXPECT_EQ(second.error, dir_ + " is in use by another memdb (it holds " + dir_ + "/memdb.lock)");
  first.store.reset();
  Opened third = Open();
  EXPECT_TRUE(third.store) << third.error;
}

TEST_F(StoreTest, ATornEndIsCutWithOneLineAndWritesGoOnAfterIt) {
  {
    Opened o = Open();
    ASSERT_TRUE(o.store) << o.error;
    for (int i = 1; i <= 3; ++i) AppendAndWait(*o.store, Inserts(i, i));
  }
  // Closing trimmed the file to its records, so 3 bytes off the end fall inside the third one. The
  // notice then counts what is left of that record, its size less 3.
  const size_t whole = fs::file_size(Path("journal.1"));
  const size_t two = memdb::journal::kFileHeaderSize + Inserts(1, 2).bytes().size();
  fs::resize_file(Path("journal.1"), whole - 3);
  {
    Opened o = Open();
    ASSERT_TRUE(o.store) << o.error;
    EXPECT_EQ(o.notice, Path("journal.1") + ": cut a torn record at offset " + std::to_string(two) +
                            " (" + std::to_string(whole - 3 - two) +
                            " bytes to the end); kept the 2 records before it");
    EXPECT_EQ(fs::file_size(Path("journal.1")), two);
    EXPECT_EQ(o.state.collections["db.c"].docs.size(), 2u);
    AppendAndWait(*o.store, Inserts(4, 4));
  }
  Opened o = Open();
  ASSERT_TRUE(o.store) << o.error;
  EXPECT_EQ(o.notice, "");
  // Document 3 was lost with the torn record, and 4 was written where that record had begun.
  State expected = Replayed(Inserts(1, 2));
  ReplayOnto(&expected, Inserts(4, 4));
  EXPECT_EQ(Dump(o.state), Dump(expected));
}

TEST_F(StoreTest, DamageBeforeTheEndRefusesToStartAndChangesNothing) {
  {
    Opened o = Open();
    ASSERT_TRUE(o.store) << o.error;
    AppendAndWait(*o.store, Inserts(1, 3));
  }
  std::vector<uint8_t> bytes = Bytes("journal.1");
  const size_t second = memdb::journal::kFileHeaderSize + Inserts(1, 1).bytes().size();
  // Byte 16 is past the 12-byte record header, so this breaks the second record's payload. A third
  // record follows, which rules out a torn end.
  bytes[second + 16] ^= 1;
  Put("journal.1", bytes);
  Opened o = Open();
  EXPECT_FALSE(o.store);
  EXPECT_EQ(o.error.find(Path("journal.1") + ": damaged at offset " + std::to_string(second) + ":"),
            0u)
      << o.error;
  EXPECT_EQ(Bytes("journal.1"), bytes);
}

TEST_F(StoreTest, WaitersShareOneSync) {
  {
    Opened o = Open();
    ASSERT_TRUE(o.store) << o.error;
    // Everything is appended before anyone waits, so the first waiter writes it all.
    std::vector<uint64_t> positions;
    for (int i = 1; i <= 8; ++i) positions.push_back(o.store->Append(Inserts(i, i).bytes()));
    std::vector<std::thread> waiters;
    std::atomic<int> failures{0};
    for (uint64_t p : positions) {
      waiters.emplace_back([&, p] { failures += o.store->Wait(p).empty() ? 0 : 1; });
    }
    for (auto& t : waiters) t.join();
    EXPECT_EQ(failures.load(), 0);
    // Eight waits may cost one sync, as the waiters after the first find their positions already
    // covered.
    EXPECT_EQ(o.store->Syncs(), 1u);
    // The file is grown ahead of the records ...
    EXPECT_GT(fs::file_size(Path("journal.1")),
              memdb::journal::kFileHeaderSize + Inserts(1, 8).bytes().size());
  }
  // ... and trimmed to them when the store closes.
  EXPECT_EQ(fs::file_size(Path("journal.1")),
            memdb::journal::kFileHeaderSize + Inserts(1, 8).bytes().size());
  Opened o = Open();
  ASSERT_TRUE(o.store) << o.error;
  EXPECT_EQ(Dump(o.state), Dump(Replayed(Inserts(1, 8))));
}

TEST_F(StoreTest, ManyWritersAtOnceLoseNothing) {
  constexpr int kThreads = 16, kEach = 40;
  {
    Opened o = Open();
    ASSERT_TRUE(o.store) << o.error;
    std::vector<std::thread> writers;
    std::atomic<int> failures{0};
    for (int t = 0; t < kThreads; ++t) {
      writers.emplace_back([&, t] {
        for (int i = 0; i < kEach; ++i) {
          // Thread 0 writes ids 1 to 40 and thread 15 writes 601 to 640, so no two share a seq,
          // and 640 documents at the end mean none was lost. The threads interleave, so seqs may
          // reach the journal out of order and replay has to accept that.
          int id = 1 + t * kEach + i;
          failures += o.store->Wait(o.store->Append(Inserts(id, id).bytes())).empty() ? 0 : 1;
        }
      });
    }
    for (auto& w : writers) w.join();
    EXPECT_EQ(failures.load(), 0);
    // How many writes share a sync depends on timing, so the test asks just that there be no more
    // syncs than writes.
    EXPECT_LE(o.store->Syncs(), uint64_t{kThreads * kEach});
  }
  Opened o = Open();
  ASSERT_TRUE(o.store) << o.error;
  EXPECT_EQ(o.state.collections["db.c"].docs.size(), size_t{kThreads * kEach});
}

// Writes the snapshot of `state` the way the engine does: create, indexes, documents.
void AddAll(memdb::journal::SnapshotWriter& w, const State& state) {
  for (const auto& [ns, c] : state.collections) {
    Records r;
    r.Create(ns, c.next_seq);
    for (const auto& def : c.indexes) r.CreateIndex(ns, *def);
    for (const auto& [seq, doc] : c.docs) r.Insert(ns, seq, *doc);
    // The end record is not among these; it is left to the writer and Install.
    ASSERT_EQ(w.Add(r), "");
  }
}

TEST_F(StoreTest, CompactionReplacesTheOldFilesAndKeepsEveryWrite) {
  Records before = Inserts(1, 50);
  before.CreateIndex("db.c", *Doc(R"({"v": 2, "key": {"a": 1}, "name": "a_1"})"));
  Records after = Inserts(51, 52);
  // Document 7 is in the snapshot, so it stays gone only if journal.2 is replayed over snapshot.2.
  after.Delete("db.c", 7);
  {
    Opened o = Open();
    ASSERT_TRUE(o.store) << o.error;
    AppendAndWait(*o.store, before);
    EXPECT_EQ(o.store->JournalBytes(), before.bytes().size());
    std::string error;
    // From here on appends go to journal.2, and JournalBytes starts over. The snapshot must hold
    // the state up to this point, as journal.2 has just what came later.
    auto snapshot = o.store->BeginSnapshot(&error);
    ASSERT_TRUE(snapshot) << error;
    AppendAndWait(*o.store, after);  // lands in journal.2 while the snapshot is written
    EXPECT_EQ(o.store->JournalBytes(), after.bytes().size());
    AddAll(*snapshot, Replayed(before));
    EXPECT_EQ(o.store->Install(std::move(snapshot)), "");
    EXPECT_EQ(Files(), (std::set<std::string>{"journal.2", "memdb.lock", "snapshot.2"}));
    AppendAndWait(*o.store, Inserts(53, 53));
  }
  Opened o = Open();
  ASSERT_TRUE(o.store) << o.error;
  EXPECT_EQ(o.notice, "");
  State expected = Replayed(before);
  ReplayOnto(&expected, after);
  ReplayOnto(&expected, Inserts(53, 53));
  EXPECT_EQ(Dump(o.state), Dump(expected));
}

TEST_F(StoreTest, ACompactionCutShortLeavesADirectoryThatLoads) {
  {
    Opened o = Open();
    ASSERT_TRUE(o.store) << o.error;
    AppendAndWait(*o.store, Inserts(1, 2));
    std::string error;
    auto snapshot = o.store->BeginSnapshot(&error);
    ASSERT_TRUE(snapshot) << error;
    AppendAndWait(*o.store, Inserts(3, 3));
    ASSERT_EQ(snapshot->Add(Inserts(1, 2)), "");
    // Dropped unfinished, as by an error or a crash before the rename.
  }
  // These three bytes are no snapshot, so Open has to delete the file and load from the two
  // journals. journal.1 is still there because no Install took its place.
  Put("snapshot.2.tmp", {1, 2, 3});
  EXPECT_EQ(Files(),
            (std::set<std::string>{"journal.1", "journal.2", "memdb.lock", "snapshot.2.tmp"}));
  Opened o = Open();
  ASSERT_TRUE(o.store) << o.error;
  EXPECT_EQ(Dump(o.state), Dump(Replayed(Inserts(1, 3))));
  EXPECT_EQ(Files(), (std::set<std::string>{"journal.1", "journal.2", "memdb.lock"}));
}

TEST_F(StoreTest, OnlyTheLastJournalWithRecordsMayBeTorn) {
  std::vector<uint8_t> torn = File(FileKind::kJournal, 1, Inserts(1, 2));
  torn.resize(torn.size() - 2);
  const std::vector<uint8_t> empty = memdb::journal::FileHeader(FileKind::kJournal, 2);
  const std::vector<uint8_t> with_record = File(FileKind::kJournal, 2, Inserts(5, 5));

  // Cut during a switch: journal.2 was made but had nothing yet.
  Put("journal.1", torn);
  Put("journal.2", empty);
  {
    Opened o = Open();
    ASSERT_TRUE(o.store) << o.error;
    EXPECT_NE(o.notice.find(Path("journal.1") + ": cut a torn record"), std::string::npos);
    EXPECT_EQ(o.state.collections["db.c"].docs.size(), 1u);
  }
  torn = File(FileKind::kJournal, 1, Inserts(1, 2));
  torn.resize(torn.size() - 2);
  // The Open above cut journal.1 on disk, so the torn one is put back. With a record in journal.2
  // writing had moved on, and the same tear now counts as damage.
  Put("journal.1", torn);
  Put("journal.2", with_record);
  Opened o = Open();
  EXPECT_FALSE(o.store);
  EXPECT_EQ(o.error.find(Path("journal.1") + ": damaged at offset "), 0u) << o.error;
}

TEST_F(StoreTest, AMissingFileRefusesToStart) {
  // A header without records, so what fails below is a file's absence and not its content.
  const auto journal = [](uint64_t g) { return File(FileKind::kJournal, g, Records()); };
  Records snap;
  snap.End(0);
  // Without a snapshot the journals must begin at 1, so journal.4 alone is reported as lacking
  // journal.1. A snapshot needs the journal of its own number, and the older journal.2 does not
  // stand in for journal.3.
  struct Case {
    const char* what;
    std::vector<std::pair<std::string, std::vector<uint8_t>>> files;
    std::string missing;
  } cases[] = {
      {"a gap between journals",
       {{"journal.1", journal(1)}, {"journal.3", journal(3)}},
       "journal.2"},
      {"journals without their snapshot", {{"journal.4", journal(4)}}, "journal.1"},
      {"a snapshot without its journal",
       {{"snapshot.3", File(FileKind::kSnapshot, 3, snap)}, {"journal.2", journal(2)}},
       "journal.3"},
  };
  for (const Case& c : cases) {
    // Clears what the case before left. Files returns a finished set, so removing files while
    // looping does not disturb it.
    for (const auto& f : Files()) fs::remove(Path(f));
    for (const auto& [name, bytes] : c.files) Put(name, bytes);
    Opened o = Open();
    EXPECT_FALSE(o.store) << c.what;
    EXPECT_EQ(o.error.find(Path(c.missing) + " is missing"), 0u) << c.what << ": " << o.error;
  }
}

// The arguments are the journal's bytes, the live data's bytes and the floor. Both limits count as
// reached when equal: 40000 is 4 times 10000, while 39999 is one short although far above the
// floor.
TEST(JournalCompactionDue, OnceTheJournalHoldsFourTimesTheDataAndTheFloor) {
  using memdb::journal::CompactionDue;
  EXPECT_FALSE(CompactionDue(1000, 0, 4096));      // below the floor
  EXPECT_TRUE(CompactionDue(4096, 0, 4096));       // at the floor, nothing live
  EXPECT_TRUE(CompactionDue(40000, 10000, 4096));  // four times the data
  EXPECT_FALSE(CompactionDue(39999, 10000, 4096));
}

}  // namespace
}  // namespace memdb_journal_test
