// Replaying records, and telling a torn end from damage.
#include <algorithm>
#include <map>
#include <random>

#include "memdb/crc32c.h"
#include "support.h"

namespace memdb_journal_test {
namespace {

using memdb::journal::FileKind;
using memdb::journal::Mark;
using memdb::journal::ReadFile;
using memdb::journal::ReadMark;
using memdb::journal::ReadResult;
using memdb::journal::Records;
using memdb::journal::State;

// The defaults fit a journal of generation 1 whose end may be torn. Records are applied on top of
// what the State already holds, so a second call with the same State lays one file over another.
ReadResult Read(const std::vector<uint8_t>& file, State* state, bool may_tear = true,
                FileKind kind = FileKind::kJournal, uint64_t generation = 1) {
  return ReadFile(file, kind, generation, may_tear, state);
}

TEST(JournalReplay, RecordsStateWhatTheWritesLeft) {
  Records r;
  r.Create("db.a", 1);
  r.Insert("db.a", 1, *Bson(R"({"_id": 1, "v": "one"})"));
  r.Insert("db.a", 2, *Bson(R"({"_id": 2, "v": "two"})"));
  r.Insert("db.b", 1, *Bson(R"({"_id": {"$oid": "0123456789abcdef01234567"}})"));
  r.Replace("db.a", 1, *Bson(R"({"_id": 1, "v": "uno", "w": null})"));
  r.Delete("db.a", 2);
  r.CreateIndex("db.a", *Bson(R"({"v": 2, "key": {"q": 1}, "name": "q_1"})"));
  r.CreateIndex("db.a", *Bson(R"({"v": 2, "key": {"f": -1}, "name": "f_-1"})"));
  r.CreateIndex("db.a", *Bson(R"({"v": 2, "key": {"q": -1}, "name": "q_1"})"));  // same name
  r.DropIndex("db.a", "f_-1");
  r.Insert("db.a", 3, *Bson(R"({"_id": 3})"));
  r.Drop("db.b");
  r.Create("db.c", 7);

  State state;
  ReadResult got = Read(File(FileKind::kJournal, 1, r), &state);
  ASSERT_EQ(got.status.message(), "");
  EXPECT_FALSE(got.torn);
  EXPECT_EQ(got.records, r.count());
  EXPECT_EQ(got.good_end, memdb::journal::kFileHeaderSize + r.bytes().size());
  EXPECT_EQ(Dump(state),
            "db.a\n"
            "  1 " +
                CanonicalJson(*Bson(R"({"_id": 1, "v": "uno", "w": null})")) + "\n" + "  3 " +
                CanonicalJson(*Bson(R"({"_id": 3})")) + "\n" + "  index " +
                CanonicalJson(*Bson(R"({"v": 2, "key": {"q": -1}, "name": "q_1"})")) +
                "\n"
                "db.c\n");
  EXPECT_EQ(state.collections["db.a"].next_seq, 4u);
  EXPECT_EQ(state.collections["db.c"].next_seq, 7u);

  // Replaying the same journal again over what it left changes nothing.
  std::string once = Dump(state);
  ASSERT_EQ(Read(File(FileKind::kJournal, 1, r), &state).status.message(), "");
  EXPECT_EQ(Dump(state), once);
}

// A model of a collection catalog and the records its writes produce, to check that a
// snapshot read in chunks while writes go on, with the journal replayed over it, ends
// where the writes ended.
struct Model {
  struct Coll {
    std::map<uint64_t, std::string> docs;    // seq: json
    std::map<std::string, std::string> idx;  // name: definition as JSON
    // Goes up on insert and is not lowered by a delete, so a seq is not reused while the
    // collection lives. A drop discards it, and a new collection starts at 1 again.
    uint64_t next_seq = 1;
  };
  std::map<std::string, Coll> colls;
};

// Applies one random write to `m`, recording it in `out`.
void RandomWrite(std::mt19937& rng, Model& m, int* ids, Records& out) {
  const std::string ns = rng() % 2 ? "db.a" : "db.b";
  auto pick = [&](auto& map) { return std::next(map.begin(), rng() % map.size()); };
  const int kind = rng() % 100;
  auto ensure = [&]() -> Model::Coll& {
    if (!m.colls.count(ns)) out.Create(ns, 1);
    return m.colls[ns];
  };
  if (kind < 40) {
    Model::Coll& c = ensure();
    uint64_t seq = c.next_seq++;
    std::string json =
        R"({"_id": )" + std::to_string(++*ids) + R"(, "v": )" + std::to_string(rng() % 1000) + "}";
    c.docs[seq] = json;
    out.Insert(ns, seq, *Bson(json));
  } else if (kind < 65 && m.colls.count(ns) && !m.colls[ns].docs.empty()) {
    auto it = pick(m.colls[ns].docs);
    bson_iter_t iter;
    leaseq::BsonPtr old = Bson(it->second);
    bson_iter_init_find(&iter, old.get(), "_id");
    it->second = R"({"_id": )" + std::to_string(bson_iter_int32(&iter)) + R"(, "r": )" +
                 std::to_string(rng() % 1000) + "}";
    out.Replace(ns, it->first, *Bson(it->second));
  } else if (kind < 80 && m.colls.count(ns) && !m.colls[ns].docs.empty()) {
    auto it = pick(m.colls[ns].docs);
    out.Delete(ns, it->first);
    m.colls[ns].docs.erase(it);
  } else if (kind < 88) {
    Model::Coll& c = ensure();
    std::string name = rng() % 2 ? "x_1" : "y_1";
    std::string def = R"({"v": 2, "key": {")" + name.substr(0, 1) + R"(": )" +
                      (rng() % 2 ? "1" : "-1") + R"(}, "name": ")" + name + R"("})";
    c.idx[name] = def;
    out.CreateIndex(ns, *Bson(def));
  } else if (kind < 93 && m.colls.count(ns) && !m.colls[ns].idx.empty()) {
    auto it = pick(m.colls[ns].idx);
    out.DropIndex(ns, it->first);
    m.colls[ns].idx.erase(it);
  } else if (kind < 97 && m.colls.count(ns)) {
    out.Drop(ns);
    m.colls.erase(ns);
  }
}

std::string DumpModel(const Model& m) {
  State s;
  for (const auto& [ns, c] : m.colls) {
    auto& sc = s.collections[ns];
    for (const auto& [seq, json] : c.docs) sc.docs[seq] = Bson(json);
  }
  std::string out = memdb_journal_test::Dump(s);
  // Index order is creation order in a State; compare names and definitions only.
  std::string idx;
  for (const auto& [ns, c] : m.colls) {
    for (const auto& [name, def] : c.idx) idx += ns + " " + CanonicalJson(*Bson(def)) + "\n";
  }
  return out + idx;
}

std::string DumpSorted(const State& s) {
  State docs_only;
  std::string idx;
  for (const auto& [ns, c] : s.collections) {
    auto& d = docs_only.collections[ns];
    for (const auto& [seq, doc] : c.docs) d.docs[seq] = leaseq::BsonCopy(doc.get());
    std::map<std::string, std::string> by_name;
    for (const auto& def : c.indexes) {
      bson_iter_t it;
      bson_iter_init_find(&it, def.get(), "name");
      by_name[bson_iter_utf8(&it, nullptr)] = CanonicalJson(*def);
    }
    for (const auto& [name, def] : by_name) idx += ns + " " + def + "\n";
  }
  return memdb_journal_test::Dump(docs_only) + idx;
}

TEST(JournalReplay, ASnapshotReadWhileWritesGoOnAndItsJournalEndWhereTheWritesEnded) {
  for (uint32_t seed = 1; seed <= 200; ++seed) {
    std::mt19937 rng(seed);
    Model m;
    int ids = 0;
    Records before;
    for (int i = 0; i < 60; ++i) RandomWrite(rng, m, &ids, before);

    // The journal starts here; the snapshot reads each collection in chunks of two
    // documents, with writes going on between the chunks.
    Records journal, snapshot;
    auto write_some = [&] {
      for (int n = rng() % 4; n > 0; --n) RandomWrite(rng, m, &ids, journal);
    };
    write_some();
    for (const std::string ns : {"db.a", "db.b"}) {
      write_some();
      if (!m.colls.count(ns)) continue;
      snapshot.Create(ns, m.colls[ns].next_seq);
      for (const auto& [name, def] : m.colls[ns].idx) snapshot.CreateIndex(ns, *Bson(def));
      uint64_t last = 0;
      for (;;) {
        write_some();
        if (!m.colls.count(ns)) break;
        auto& docs = m.colls[ns].docs;
        auto it = docs.upper_bound(last);
        if (it == docs.end()) break;
        for (int k = 0; k < 2 && it != docs.end(); ++k, ++it) {
          snapshot.Insert(ns, it->first, *Bson(it->second));
          last = it->first;
        }
      }
    }
    write_some();
    snapshot.End(snapshot.count());

    State state;
    ReadResult s =
        Read(File(FileKind::kSnapshot, 2, snapshot), &state, false, FileKind::kSnapshot, 2);
    ASSERT_EQ(s.status.message(), "") << "seed " << seed;
    ReadResult j = Read(File(FileKind::kJournal, 2, journal), &state, true, FileKind::kJournal, 2);
    ASSERT_EQ(j.status.message(), "") << "seed " << seed;
    EXPECT_EQ(DumpSorted(state), DumpModel(m)) << "seed " << seed;
    for (const auto& [ns, c] : m.colls) {
      for (const auto& [seq, doc] : c.docs) EXPECT_GT(state.collections[ns].next_seq, seq);
    }
  }
}

// A journal of records of different sizes, and where each begins.
struct Journal {
  std::vector<uint8_t> file;
  std::vector<size_t> starts;  // record offsets in `file`; one past the end last
};

Journal Sample() {
  Records r;
  Journal j;
  j.starts.push_back(memdb::journal::kFileHeaderSize);
  for (int i = 1; i <= 5; ++i) {
    r.Insert("db.c", i,
             *Bson(R"({"_id": )" + std::to_string(i) + R"(, "pad": ")" + std::string(i * 7, 'p') +
                   R"("})"));
    j.starts.push_back(memdb::journal::kFileHeaderSize + r.bytes().size());
  }
  j.file = File(FileKind::kJournal, 1, r);
  return j;
}

TEST(JournalReplay, EveryTruncationGivesAWholeRecordPrefixOrRefusesTheHeader) {
  const Journal j = Sample();
  for (size_t len = 0; len <= j.file.size(); ++len) {
    std::vector<uint8_t> cut(j.file.begin(), j.file.begin() + len);
    State state;
    ReadResult r = Read(cut, &state);
    if (len < memdb::journal::kFileHeaderSize) {
      EXPECT_NE(r.status.message().find("offset 0"), std::string::npos) << len;
      continue;
    }
    ASSERT_EQ(r.status.message(), "") << len;
    size_t whole = std::upper_bound(j.starts.begin(), j.starts.end(), len) - j.starts.begin() - 1;
    EXPECT_EQ(r.records, whole) << len;
    EXPECT_EQ(r.good_end, j.starts[whole]) << len;
    EXPECT_EQ(r.torn, len != j.starts[whole]) << len;
    EXPECT_EQ(state.collections.empty() ? 0 : state.collections["db.c"].docs.size(), whole);

    // Where the end may not tear (a journal followed by one with records), it is damage.
    State strict;
    ReadResult s = Read(cut, &strict, false);
    EXPECT_EQ(s.status.ok(), len == j.starts[whole]) << len << " " << s.status.message();
  }
}

TEST(JournalReplay, DamageBeforeTheEndIsRefusedWithItsOffset) {
  const Journal j = Sample();
  const size_t third = j.starts[2], last = j.starts[4];
  struct Case {
    const char* what;
    size_t at;        // byte flipped
    size_t reported;  // offset the error names
    bool torn;        // taken for a torn end instead
  } cases[] = {
      {"length of a middle record", third, third, false},
      {"payload checksum of a middle record", third + 5, third, false},
      {"header checksum of a middle record", third + 9, third, false},
      {"payload of a middle record", third + 20, third, false},
      {"payload of the first record", j.starts[0] + 14, j.starts[0], false},
      {"header of the last record", last + 2, last, false},
      {"payload of the last record", last + 20, last, false},
      {"payload checksum of the last record", last + 5, last, false},
      {"file header", 3, 0, false},
      {"generation in the file header", 14, 0, false},
  };
  for (const Case& c : cases) {
    std::vector<uint8_t> bad = j.file;
    bad[c.at] ^= 0x20;
    State state;
    ReadResult r = Read(bad, &state);
    if (c.torn) {
      EXPECT_EQ(r.status.message(), "") << c.what;
      EXPECT_TRUE(r.torn) << c.what;
      EXPECT_EQ(r.good_end, c.reported) << c.what;
    } else {
      EXPECT_NE(r.status.message().find("offset " + std::to_string(c.reported) + ":"),
                std::string::npos)
          << c.what << ": " << r.status.message();
    }
  }
}

TEST(JournalReplay, ZerosAreTheCleanEndAfterARecordAndDamageInsideOrBeforeOne) {
  const Journal j = Sample();
  std::vector<uint8_t> grown = j.file;
  grown.resize(grown.size() + 4096, 0);  // space the writer set aside
  State state;
  ReadResult r = Read(grown, &state);
  EXPECT_EQ(r.status.message(), "");
  EXPECT_FALSE(r.torn);
  EXPECT_EQ(r.records, 5u);
  EXPECT_EQ(r.good_end, j.file.size());

  // The last record's end lost to zeros in the sector that holds the rest of it: no write
  // leaves that, since a sector lands whole.
  std::vector<uint8_t> cut(j.file.begin(), j.file.end() - 5);
  cut.resize(cut.size() + 4096, 0);
  State torn;
  r = Read(cut, &torn);
  EXPECT_EQ(r.status.message(),
            "damaged at offset " + std::to_string(j.starts[4]) + ": record checksum mismatch");

  // The last record's bytes lost to zeros, yet followed by one that landed: damage.
  std::vector<uint8_t> holed = j.file;
  std::fill(holed.begin() + j.starts[3], holed.begin() + j.starts[4], 0);
  State other;
  EXPECT_NE(Read(holed, &other).status.message().find("offset " + std::to_string(j.starts[3])),
            std::string::npos);
}

// A last record that a write into the zeros set aside left short keeps zeros in a sector
// it spans; one with data in every sector was written whole, and a byte of it that
// changed is damage, never a torn end.
TEST(JournalReplay, ALastRecordIsTornOnlyWhereASectorOfItIsStillZeros) {
  using memdb::journal::kSector;
  // The first record's size puts the last one's header across a sector boundary.
  Records r;
  size_t last = 0;
  for (size_t pad = 400; last != kSector - 6; ++pad) {
    r.clear();
    r.Insert("db.c", 1, *Bson(R"({"_id": 1, "p": ")" + std::string(pad, 'p') + R"("})"));
    last = memdb::journal::kFileHeaderSize + r.bytes().size();
    ASSERT_LT(last, kSector);
  }
  r.Insert("db.c", 2, *Bson(R"({"_id": 2, "p": ")" + std::string(1500, 'q') + R"("})"));
  std::vector<uint8_t> file = File(FileKind::kJournal, 1, r);
  const size_t end = file.size();
  file.resize(end + 4096, 0);

  auto read = [&](const std::vector<uint8_t>& bytes, const std::string& what) {
    State state;
    ReadResult got = Read(bytes, &state);
    if (got.status.ok()) {
      EXPECT_EQ(got.records, 1u) << what;
      EXPECT_EQ(got.good_end, last) << what;
      EXPECT_EQ(state.collections["db.c"].docs.size(), 1u) << what;
    }
    return got;
  };
  for (size_t at = last; at < end; ++at) {
    std::vector<uint8_t> flipped = file;
    flipped[at] ^= 0x01;
    ReadResult got = read(flipped, "flip at " + std::to_string(at));
    EXPECT_EQ(got.status.message().find("damaged at offset " + std::to_string(last) + ":"), 0u)
        << at << ": " << got.status.message();
  }
  // The write stopped at a sector boundary: the header's second half never landed, or the
  // payload's end did not.
  for (size_t from = kSector; from < end; from += kSector) {
    std::vector<uint8_t> stopped = file;
    std::fill(stopped.begin() + from, stopped.end(), 0);
    ReadResult got = read(stopped, "zeros from " + std::to_string(from));
    EXPECT_EQ(got.status.message(), "") << from;
    EXPECT_TRUE(got.torn) << from;
    EXPECT_EQ(got.tear,
              from == kSector ? "record header checksum mismatch" : "record checksum mismatch");
  }
  // A sector in the middle did not land, the ones after it did.
  std::vector<uint8_t> holed = file;
  std::fill(holed.begin() + 2 * kSector, holed.begin() + 3 * kSector, 0);
  ReadResult got = read(holed, "a middle sector");
  EXPECT_EQ(got.status.message(), "");
  EXPECT_TRUE(got.torn);
  // Where the end may not tear, each of these is damage.
  State strict;
  EXPECT_EQ(Read(holed, &strict, false)
                .status.message()
                .find("damaged at offset " + std::to_string(last)),
            0u);
}

// A record whose checksums hold but whose content memdb never writes.
std::vector<uint8_t> Framed(const std::vector<uint8_t>& payload) {
  auto put32 = [](std::vector<uint8_t>& out, uint32_t v) {
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<uint8_t>(v >> (8 * i)));
  };
  std::vector<uint8_t> rec;
  put32(rec, static_cast<uint32_t>(payload.size()));
  put32(rec, memdb::Crc32c(payload));
  // Covers the 8 bytes written so far, the length and the payload checksum, so a reader can check
  // the length before it uses it.
  put32(rec, memdb::Crc32c(std::span<const uint8_t>(rec.data(), 8)));
  rec.insert(rec.end(), payload.begin(), payload.end());
  return rec;
}

std::vector<uint8_t> DocBytes(const bson_t& doc) {
  return {bson_get_data(&doc), bson_get_data(&doc) + doc.len};
}

TEST(JournalReplay, SoundChecksumsOverUnsoundContentAreDamage) {
  auto payload = [](uint8_t op, std::string ns, std::vector<uint8_t> rest) {
    std::vector<uint8_t> p{op, static_cast<uint8_t>(ns.size()), 0};
    for (char ch : ns) p.push_back(static_cast<uint8_t>(ch));
    for (uint8_t b : rest) p.push_back(b);
    return p;
  };
  auto seq = [](uint64_t v, const bson_t* doc = nullptr) {
    std::vector<uint8_t> out;
    for (int i = 0; i < 8; ++i) out.push_back(static_cast<uint8_t>(v >> (8 * i)));
    if (doc) out.insert(out.end(), bson_get_data(doc), bson_get_data(doc) + doc->len);
    return out;
  };
  leaseq::BsonPtr no_id = Bson(R"({"a": 1, "_id": 2})");
  leaseq::BsonPtr good = Bson(R"({"_id": 2})");
  std::vector<uint8_t> broken_doc = seq(1, good.get());
  broken_doc[8] = 99;  // the document's length
  std::vector<uint8_t> trailing = seq(1, good.get());
  trailing.push_back(0);
  struct Case {
    const char* what;
    std::vector<uint8_t> payload;
  } cases[] = {
      {"unknown op", payload(42, "db.c", {})},
      {"empty namespace", payload(3, "", seq(1))},
      {"namespace past the end", {3, 40, 0, 'd', 'b'}},
      {"insert without _id first", payload(1, "db.c", seq(1, no_id.get()))},
      {"insert at seq 0", payload(1, "db.c", seq(0, good.get()))},
      {"insert of invalid BSON", payload(1, "db.c", broken_doc)},
      {"insert with bytes after the document", payload(1, "db.c", trailing)},
      {"delete without a seq", payload(3, "db.c", {1, 2})},
      {"index without a name", payload(6, "db.c", DocBytes(*good))},
      {"end record in a journal", payload(8, "", seq(0))},
  };
  Records one;
  one.Insert("db.c", 1, *good);
  for (const Case& c : cases) {
    std::vector<uint8_t> file = File(FileKind::kJournal, 1, one);
    const size_t at = file.size();
    std::vector<uint8_t> rec = Framed(c.payload);
    file.insert(file.end(), rec.begin(), rec.end());
    file.insert(file.end(), rec.begin(), rec.end());  // not the last: not a torn end either way
    State state;
    ReadResult r = Read(file, &state);
    EXPECT_NE(r.status.message().find("offset " + std::to_string(at) + ":"), std::string::npos)
        << c.what << ": " << r.status.message();
    // Damage is damage even as the last record: its checksums held, so it was written whole.
    file.resize(at + rec.size());
    State last;
    EXPECT_NE(Read(file, &last).status.message(), "") << c.what;
  }
}

TEST(JournalReplay, ASnapshotMustBeWholeAndCloseWithItsCount) {
  Records r;
  r.Create("db.c", 3);
  r.Insert("db.c", 2, *Bson(R"({"_id": 1})"));
  Records whole = r;
  whole.End(2);
  State state;
  ASSERT_EQ(Read(File(FileKind::kSnapshot, 4, whole), &state, true, FileKind::kSnapshot, 4)
                .status.message(),
            "");
  EXPECT_EQ(state.collections["db.c"].docs.size(), 1u);

  Records miscounted = r;
  miscounted.End(1);
  Records extra = whole;
  extra.Drop("db.c");
  std::vector<uint8_t> truncated = File(FileKind::kSnapshot, 4, whole);
  truncated.pop_back();
  const std::pair<const char*, std::vector<uint8_t>> cases[] = {
      {"no end record", File(FileKind::kSnapshot, 4, r)},
      {"a wrong count", File(FileKind::kSnapshot, 4, miscounted)},
      {"a record after the end", File(FileKind::kSnapshot, 4, extra)},
      {"a cut end (snapshots never tear)", truncated},
      {"a journal's header", File(FileKind::kJournal, 4, whole)},
      {"another generation", File(FileKind::kSnapshot, 5, whole)},
  };
  for (const auto& [what, file] : cases) {
    State s;
    EXPECT_NE(Read(file, &s, true, FileKind::kSnapshot, 4).status.message(), "") << what;
  }
}

// journal.mark: the sound slot with the higher count holds, so that a write of one that did
// not land leaves the other; neither sound is damage.
TEST(JournalMark, TheSoundSlotWithTheHigherCountHolds) {
  const Mark older{7, 3, 100, 0}, newer{8, 4, 24, 100};
  auto file = [](std::initializer_list<Mark> marks) {
    std::vector<uint8_t> out(memdb::journal::kMarkFileSize, 0);
    for (const Mark& m : marks) {
      std::vector<uint8_t> slot = memdb::journal::MarkSlot(m);
      std::copy(slot.begin(), slot.end(), out.begin() + memdb::journal::MarkSlotOffset(m.count));
    }
    return out;
  };
  auto same = [](const Mark& a, const Mark& b) {
    return a.count == b.count && a.generation == b.generation && a.end == b.end &&
           a.previous_end == b.previous_end;
  };
  std::vector<uint8_t> both = file({older, newer});
  EXPECT_TRUE(same(ReadMark(both).mark, newer));
  std::vector<uint8_t> torn = both;
  torn[memdb::journal::MarkSlotOffset(newer.count) + 30] ^= 0x04;
  EXPECT_TRUE(same(ReadMark(torn).mark, older));
  EXPECT_TRUE(same(ReadMark(file({older})).mark, older));
  const std::pair<const char*, std::vector<uint8_t>> bad[] = {
      {"zeros", std::vector<uint8_t>(memdb::journal::kMarkFileSize, 0)},
      {"empty", {}},
      {"an end inside the journal's header", file({Mark{1, 1, 23, 0}})},
      {"generation 0", file({Mark{1, 0, 24, 0}})},
  };
  for (const auto& [what, bytes] : bad) {
    EXPECT_EQ(ReadMark(bytes).status.message(), "damaged at offset 0: no sound mark in either slot")
        << what;
  }
}

}  // namespace
}  // namespace memdb_journal_test
