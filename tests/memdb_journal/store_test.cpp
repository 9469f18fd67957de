// A data directory on disk: reopening, the lock, torn ends, damage, group commit and
// compaction.
#include "memdb/journal/store.h"

#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>
#include <thread>

#include "support.h"
#include "support/temp_dir.h"

namespace memdb_journal_test {
namespace {

namespace fs = std::filesystem;
using memdb::journal::FileKind;
using memdb::journal::Options;
using memdb::journal::Records;
using memdb::journal::State;
using memdb::journal::Store;
using memdb::journal::Sync;

class StoreTest : public ::testing::Test {
 protected:
  struct Opened {
    // Null when opening failed, with error saying why.
    std::unique_ptr<Store> store;
    State state;
    std::string notice, error;
  };
  Opened Open(Sync sync = Sync::kAlways) {
    Opened o;
    o.error =
        std::string(Store::Open(Options{dir_, sync}, &o.state, &o.notice, &o.store).message());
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

  const leaseq::test::TempDir temp_{"memdb-journal-"};
  const std::string dir_ = temp_.path();
};

Records Inserts(int from, int to) {
  Records r;
  for (int i = from; i <= to; ++i) {
    r.Insert("db.c", i, *Bson(R"({"_id": )" + std::to_string(i) + "}"));
  }
  return r;
}

void AppendAndWait(Store& store, const Records& r) {
  const leaseq::Status written = store.Wait(store.Append(r.bytes()));
  ASSERT_TRUE(written.ok()) << written.ToString();
}

void ReplayOnto(State* s, const Records& r) {
  EXPECT_EQ(
      memdb::journal::ReadFile(File(FileKind::kJournal, 1, r), FileKind::kJournal, 1, false, s)
          .status.message(),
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
    r.CreateIndex("db.c", *Bson(R"({"v": 2, "key": {"a": 1}, "name": "a_1"})"));
    r.Replace("db.c", 2, *Bson(R"({"_id": 2, "b": true})"));
    {
      Opened o = Open(sync);
      ASSERT_TRUE(o.store) << o.error;
      EXPECT_TRUE(o.state.collections.empty());
      AppendAndWait(*o.store, r);
    }
    Opened again = Open(sync);
    ASSERT_TRUE(again.store) << again.error;
    EXPECT_EQ(again.notice, "");
    EXPECT_EQ(Dump(again.state), Dump(Replayed(r)));
    EXPECT_EQ(Files(), (std::set<std::string>{"journal.1", "journal.mark", "memdb.lock"}));
  }
}

TEST_F(StoreTest, ASecondStoreOnTheDirectoryIsRefusedUntilTheFirstCloses) {
  Opened first = Open();
  ASSERT_TRUE(first.store) << first.error;
  const std::string refused =
      dir_ + " is in use by another memdb (it holds a lock on " + dir_ + ")";
  Opened second = Open();
  EXPECT_FALSE(second.store);
  EXPECT_EQ(second.error, refused);
  // The lock is on the directory, not on a file that can be removed.
  ASSERT_TRUE(fs::remove(Path("memdb.lock")));
  Opened after_removal = Open();
  EXPECT_FALSE(after_removal.store);
  EXPECT_EQ(after_removal.error, refused);
  first.store.reset();
  Opened third = Open();
  EXPECT_TRUE(third.store) << third.error;
}

TEST_F(StoreTest, ATornEndIsCutWithOneLineAndWritesGoOnAfterIt) {
  {
    Opened o = Open();
    ASSERT_TRUE(o.store) << o.error;
    for (int i = 1; i <= 2; ++i) AppendAndWait(*o.store, Inserts(i, i));
  }
  // A third record in flight, never acknowledged, cut short by the end of the file.
  std::vector<uint8_t> bytes = Bytes("journal.1");
  const size_t two = bytes.size();
  ASSERT_EQ(two, memdb::journal::kFileHeaderSize + Inserts(1, 2).bytes().size());
  const Records third = Inserts(3, 3);
  bytes.insert(bytes.end(), third.bytes().begin(), third.bytes().end() - 3);
  const size_t whole = bytes.size() + 3;
  Put("journal.1", bytes);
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

// The outcomes a damaged journal may have: refused with the file and the offset of the
// record where the damage begins, or started with exactly the records before a cut and
// one line that says so. Never started short without a word.
struct Outcome {
  bool refused_at(const std::string& path, size_t offset) const {
    return !started &&
           error.find(path + ": damaged at offset " + std::to_string(offset) + ":") == 0;
  }
  bool cut_at(const std::string& path, size_t offset) const {
    return started &&
           notice.find(path + ": cut a torn record at offset " + std::to_string(offset) + " (") ==
               0 &&
           notice.find('\n') == std::string::npos;
  }
  bool started = false;
  std::string error, notice, dump;
};

// Every damage to the end of a journal whose records were acknowledged one by one: a byte
// flipped, the file zeroed from a byte on, or cut there. With journal.mark current,
// damage to any record is refused; with the mark lagging a record behind, a byte flipped
// in that record still is, and zeros or a cut there are refused or cut with a line.
TEST_F(StoreTest, AJournalDamagedAtAnyByteOfItsEndNeverStartsShortWithoutAWord) {
  using memdb::journal::kSector;
  std::vector<size_t> starts{memdb::journal::kFileHeaderSize};
  std::vector<std::string> dumps{""};  // the database after each record
  std::vector<uint8_t> lagging_mark;
  {
    Opened o = Open();
    ASSERT_TRUE(o.store) << o.error;
    Records all;
    for (int i = 1; i <= 5; ++i) {
      const size_t pad = i == 5 ? 700 : i == 4 ? 200 : 10;  // the last spans sectors
      leaseq::BsonPtr doc =
          Bson(R"({"_id": )" + std::to_string(i) + R"(, "p": ")" + std::string(pad, 'p') + R"("})");
      Records r;
      r.Insert("db.c", i, *doc);
      all.Insert("db.c", i, *doc);
      if (i == 5) lagging_mark = Bytes("journal.mark");
      AppendAndWait(*o.store, r);
      starts.push_back(starts.back() + r.bytes().size());
      dumps.push_back(Dump(Replayed(all)));
    }
  }
  const std::vector<uint8_t> mark = Bytes("journal.mark");
  std::vector<uint8_t> sound = Bytes("journal.1");
  ASSERT_EQ(sound.size(), starts.back());
  const size_t end = sound.size();
  sound.resize(end + kSector, 0);  // as a memdb that was killed leaves it
  const std::string journal = Path("journal.1");
  // The record that holds byte `at`, as an index into `starts`.
  auto record = [&](size_t at) {
    return static_cast<size_t>(std::upper_bound(starts.begin(), starts.end(), at) - starts.begin() -
                               1);
  };

  enum Damage { kFlip, kZerosFrom, kCutAt };
  const char* const kDamage[] = {"flip", "zeros from", "cut"};
  for (bool lagging : {false, true}) {
    const std::vector<uint8_t>& mark_file = lagging ? lagging_mark : mark;
    Put("journal.mark", mark_file);
    for (size_t at = starts[lagging ? 4 : 3]; at < sound.size(); ++at) {
      for (Damage d : {kFlip, kZerosFrom, kCutAt}) {
        // Past the records, what matters is where a record header would be.
        if (at > end + 2 * memdb::journal::kRecordHeaderSize && at + 1 < sound.size()) break;
        std::vector<uint8_t> bad = sound;
        if (d == kFlip) bad[at] ^= 0x01;
        if (d == kZerosFrom) std::fill(bad.begin() + at, bad.end(), 0);
        if (d == kCutAt) bad.resize(at);
        Put("journal.1", bad);
        // Zeros over zeros change nothing: the damage begins at the first byte changed.
        size_t from = at;
        while (d == kZerosFrom && from < end && sound[from] == 0) ++from;
        Outcome out;
        {
          Opened o = Open();
          out = {o.store != nullptr, o.error, o.notice, Dump(o.state)};
        }
        const std::string what = std::string(lagging ? "lagging mark, " : "") + kDamage[d] +
                                 " at " + std::to_string(at) + ": " + out.error + out.notice;
        const size_t hit = record(from), last = starts.size() - 2;
        if (from >= end) {
          // Past the records: nothing acknowledged is touched, and a stray byte where the
          // next record would go is not one memdb writes.
          EXPECT_TRUE((out.started && out.dump == dumps[last + 1] &&
                       (out.notice.empty() || out.cut_at(journal, end))) ||
                      out.refused_at(journal, end))
              << what;
        } else if (!lagging || hit < last || d == kFlip) {
          EXPECT_TRUE(out.refused_at(journal, starts[hit])) << what;
        } else if (from == starts[last]) {
          // Where the lagging mark ends, a cut looks like the clean end it was a moment
          // before: only a mark synced with every write would tell.
          EXPECT_TRUE(out.started && out.notice.empty() && out.dump == dumps[last]) << what;
        } else {
          EXPECT_TRUE(out.refused_at(journal, starts[last]) ||
                      (out.cut_at(journal, starts[last]) && out.dump == dumps[last]))
              << what;
        }
        if (!out.started) {
          EXPECT_EQ(Bytes("journal.1"), bad) << what;
          EXPECT_EQ(Bytes("journal.mark"), mark_file) << what;
        } else {
          Put("journal.mark", mark_file);
        }
      }
    }
  }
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
      waiters.emplace_back([&, p] { failures += o.store->Wait(p).ok() ? 0 : 1; });
    }
    for (auto& t : waiters) t.join();
    EXPECT_EQ(failures.load(), 0);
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
          int id = 1 + t * kEach + i;
          failures += o.store->Wait(o.store->Append(Inserts(id, id).bytes())).ok() ? 0 : 1;
        }
      });
    }
    for (auto& w : writers) w.join();
    EXPECT_EQ(failures.load(), 0);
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
    ASSERT_TRUE(w.Add(r).ok());
  }
}

TEST_F(StoreTest, CompactionReplacesTheOldFilesAndKeepsEveryWrite) {
  Records before = Inserts(1, 50);
  before.CreateIndex("db.c", *Bson(R"({"v": 2, "key": {"a": 1}, "name": "a_1"})"));
  Records after = Inserts(51, 52);
  after.Delete("db.c", 7);
  {
    Opened o = Open();
    ASSERT_TRUE(o.store) << o.error;
    AppendAndWait(*o.store, before);
    EXPECT_EQ(o.store->JournalBytes(), before.bytes().size());
    std::unique_ptr<memdb::journal::SnapshotWriter> snapshot;
    const leaseq::Status begun = o.store->BeginSnapshot(&snapshot);
    ASSERT_TRUE(snapshot) << begun.ToString();
    AppendAndWait(*o.store, after);  // lands in journal.2 while the snapshot is written
    EXPECT_EQ(o.store->JournalBytes(), after.bytes().size());
    AddAll(*snapshot, Replayed(before));
    EXPECT_TRUE(o.store->Install(std::move(snapshot)).ok());
    EXPECT_EQ(Files(),
              (std::set<std::string>{"journal.2", "journal.mark", "memdb.lock", "snapshot.2"}));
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
    std::unique_ptr<memdb::journal::SnapshotWriter> snapshot;
    const leaseq::Status begun = o.store->BeginSnapshot(&snapshot);
    ASSERT_TRUE(snapshot) << begun.ToString();
    AppendAndWait(*o.store, Inserts(3, 3));
    ASSERT_TRUE(snapshot->Add(Inserts(1, 2)).ok());
    // Dropped unfinished, as by an error or a crash before the rename.
  }
  Put("snapshot.2.tmp", {1, 2, 3});
  EXPECT_EQ(Files(), (std::set<std::string>{"journal.1", "journal.2", "journal.mark", "memdb.lock",
                                            "snapshot.2.tmp"}));
  {
    Opened o = Open();
    ASSERT_TRUE(o.store) << o.error;
    EXPECT_EQ(Dump(o.state), Dump(Replayed(Inserts(1, 3))));
    EXPECT_EQ(Files(),
              (std::set<std::string>{"journal.1", "journal.2", "journal.mark", "memdb.lock"}));
  }
  // The mark speaks for journal.1 as well: cut at a record, it lost a synced one.
  const size_t one = memdb::journal::kFileHeaderSize + Inserts(1, 1).bytes().size();
  fs::resize_file(Path("journal.1"), one);
  Opened o = Open();
  EXPECT_FALSE(o.store);
  EXPECT_EQ(o.error, Path("journal.1") + ": damaged at offset " + std::to_string(one) +
                         ": the records end there, yet " + Path("journal.mark") +
                         " shows it synced up to offset " +
                         std::to_string(one + Inserts(2, 2).bytes().size()));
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

TEST_F(StoreTest, ADirectoryWithoutAMarkStartsWithOneLineAndHasOneFromThenOn) {
  {
    Opened o = Open();
    ASSERT_TRUE(o.store) << o.error;
    AppendAndWait(*o.store, Inserts(1, 2));
  }
  ASSERT_TRUE(fs::remove(Path("journal.mark")));  // as an older memdb leaves it
  {
    Opened o = Open();
    ASSERT_TRUE(o.store) << o.error;
    EXPECT_EQ(o.notice, Path("journal.mark") +
                            " is missing (an older memdb writes none): the journal was taken to "
                            "end where its records do");
    EXPECT_EQ(Dump(o.state), Dump(Replayed(Inserts(1, 2))));
  }
  fs::resize_file(Path("journal.1"), memdb::journal::kFileHeaderSize);
  Opened o = Open();
  EXPECT_FALSE(o.store);
  EXPECT_EQ(o.error, Path("journal.1") + ": damaged at offset 24: the records end there, yet " +
                         Path("journal.mark") + " shows it synced up to offset " +
                         std::to_string(24 + Inserts(1, 2).bytes().size()));
}

TEST_F(StoreTest, AMarkThatIsDamagedOrNamesAJournalThatIsGoneRefusesToStart) {
  {
    Opened o = Open();
    ASSERT_TRUE(o.store) << o.error;
    AppendAndWait(*o.store, Inserts(1, 2));
  }
  const std::vector<uint8_t> journal = Bytes("journal.1"), mark = Bytes("journal.mark");
  const size_t end = journal.size();
  struct Case {
    const char* what;
    const char* removed;
    std::vector<uint8_t> mark;
    std::string error;
  } cases[] = {
      {"the journal removed", "journal.1", mark,
       Path("journal.1") + " is missing (" + Path("journal.mark") +
           " shows it synced up to offset " + std::to_string(end) + ")"},
      {"the mark zeroed", nullptr, std::vector<uint8_t>(mark.size(), 0),
       Path("journal.mark") + ": damaged at offset 0: no sound mark in either slot"},
  };
  for (const Case& c : cases) {
    Put("journal.1", journal);
    Put("journal.mark", c.mark);
    if (c.removed) fs::remove(Path(c.removed));
    Opened o = Open();
    EXPECT_FALSE(o.store) << c.what;
    EXPECT_EQ(o.error, c.error) << c.what;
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
