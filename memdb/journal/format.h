// What memdb keeps on disk under --dbpath, and the replay of it into a database.
//
// The directory holds:
//   memdb.lock   held with flock by the memdb that uses the directory (as is the directory)
//   snapshot.G   the live collections as they stood when journal.G began, or later
//   journal.G    the writes applied since journal.G began, in the order they were applied
//   journal.mark how far the journals were synced (below)
// Start-up loads the newest snapshot S (none: an empty database) and replays journal.S,
// journal.S+1, ... in order. A directory without any snapshot starts at journal.1.
//
// Both kinds of file are a header and then records. Integers are little-endian.
//   header   magic "memdbJNL" or "memdbSNP" (8 bytes), version u32 (1), generation u64 (G),
//            crc32c of the 20 bytes before it u32
//   record   payload length u32, crc32c of the payload u32, crc32c of the 8 bytes before
//            it u32, payload
// A journal may end in zeros after its last record: space set aside for the next ones.
//   payload  op u8, namespace length u16, namespace ("db.collection"), then by op:
//     1 insert        seq u64, document (BSON, "_id" first)
//     2 replace       seq u64, document
//     3 delete        seq u64
//     4 create        next seq u64
//     5 drop
//     6 create index  definition (BSON, with a string "name")
//     7 drop index    index name (the rest of the payload)
//     8 end           records before it u64; the last record of a snapshot, empty namespace
// journal.mark is two slots, at offsets 0 and 512 so that each has a sector of its own,
// written in turn; the sound one with the higher count holds:
//   slot     magic "memdbMRK" (8 bytes), version u32 (1), count u64, generation u64 (G),
//            end u64 (journal.G was synced up to here), previous end u64 (journal.G-1 was
//            synced up to here; 0: not known), crc32c of the 44 bytes before it u32
// It is written after each sync of a journal and may lag it, never run ahead: a journal whose
// records end before its mark lost what was synced, and start-up refuses it.
//
// seq is a document's place in its collection's insertion order, which it keeps when it is
// replaced. Records state results, not commands, and each is idempotent on its own:
// insert and replace put the document at seq (making the collection if it is missing),
// delete removes seq, create makes the collection if it is missing and raises its next seq, drop
// removes the collection, create index puts the definition under its name, drop index removes
// the name. A snapshot written while writes go on (each collection read in chunks under its lock)
// may show some writes of its journal already; replaying the whole journal over it still ends in
// the state the journal ends in, because each seq, index name and collection ends as its
// last record in the journal says, and one untouched since the snapshot read it was read
// as it is. What replays a record never consults the "_id" index or the planner; the
// engine rebuilds its indexes from the loaded state.
#pragma once

#include <cstdint>
#include <map>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "bson/owned.h"
#include "status/status.h"

namespace memdb::journal {

inline constexpr size_t kFileHeaderSize = 24;
inline constexpr size_t kRecordHeaderSize = 12;
// A document of 16 MiB and its namespace fit; no sound record is longer.
inline constexpr uint32_t kMaxPayload = 17 * 1024 * 1024;

enum class FileKind { kJournal, kSnapshot };

// Framed records, ready to append to a file.
class Records {
 public:
  void Insert(std::string_view ns, uint64_t seq, const bson_t& doc);
  void Replace(std::string_view ns, uint64_t seq, const bson_t& doc);
  void Delete(std::string_view ns, uint64_t seq);
  void Create(std::string_view ns, uint64_t next_seq);
  void Drop(std::string_view ns);
  void CreateIndex(std::string_view ns, const bson_t& def);
  void DropIndex(std::string_view ns, std::string_view name);
  void End(uint64_t records_before);

  std::span<const uint8_t> bytes() const { return bytes_; }
  size_t count() const { return count_; }
  bool empty() const { return bytes_.empty(); }
  void clear();

 private:
  void Begin(uint8_t op, std::string_view ns);
  void Finish();

  std::vector<uint8_t> bytes_;
  size_t start_ = 0;  // of the record being built
  size_t count_ = 0;
};

std::vector<uint8_t> FileHeader(FileKind kind, uint64_t generation);

// The database a directory holds, as replay builds it.
struct Collection {
  std::map<uint64_t, leaseq::BsonPtr> docs;  // by seq
  std::vector<leaseq::BsonPtr> indexes;      // definitions, in the order they were made
  uint64_t next_seq = 1;                     // above every seq the collection has used
};
struct State {
  std::map<std::string, Collection, std::less<>> collections;  // by namespace
};

// Replays one whole file onto `state`. `generation` is the one its name gives.
//
// A journal's end may be torn (the power failed while it was being written): the last
// record is cut short by the end of the file, or its checksums fail, nothing but zeros
// follows it and a sector-aligned stretch of it is still zeros. A write lands in whole
// sectors (kSector), so one that stopped short leaves such a stretch; a record with data
// in every sector it touches was written whole, and a failing checksum there is damage.
// Zeros where a record would begin, up to the end, are the clean end of a journal. When
// `may_tear`, a torn tail is left out and reported in `torn`; everything before it is
// applied. Any other fault (a bad header, a checksum that fails before the end, a record
// whose checksums hold but whose content is not a sound record) is a Corruption `status`
// whose message gives its offset; `state` may then hold part of the file. A snapshot never
// tears: it must be whole and close with its end record.
inline constexpr size_t kSector = 512;
struct ReadResult {
  leaseq::Status status;  // OK when the file was read
  uint64_t good_end = 0;  // where the last applied record ends (zeros may follow)
  uint64_t records = 0;   // records applied
  bool torn = false;      // bytes from good_end to the end were left out
  std::string tear;       // when torn: what was wrong at good_end
};
ReadResult ReadFile(std::span<const uint8_t> bytes, FileKind kind, uint64_t generation,
                    bool may_tear, State* state);

// How far the journals were synced: kept apart from them, so that damage to a journal
// cannot also erase it, and written after the syncs of the journal, so that it never
// runs ahead of them (it may lag them).
struct Mark {
  uint64_t count = 0;         // marks written; the higher of the two slots holds
  uint64_t generation = 0;    // of the journal it speaks of
  uint64_t end = 0;           // journal.generation holds sound records up to here
  uint64_t previous_end = 0;  // journal.generation-1 does up to here; 0: not known
};
inline constexpr size_t kMarkFileSize = 2 * kSector;
// The slot that records `mark`, and its offset in the file.
std::vector<uint8_t> MarkSlot(const Mark& mark);
inline uint64_t MarkSlotOffset(uint64_t count) { return (count % 2) * kSector; }
// The mark a journal.mark holds, or a Corruption `status` that gives an offset when neither
// slot is sound.
struct MarkResult {
  leaseq::Status status;
  Mark mark;
};
MarkResult ReadMark(std::span<const uint8_t> bytes);

}  // namespace memdb::journal
