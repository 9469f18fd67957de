/*
 * Turns journal, snapshot and mark data into bytes and back, working on memory alone and leaving
 * file access to its callers. On the writing side, each public adder of `Records` runs Begin,
 * appends its own fields and calls Finish, which fills in the header that Begin left room for. On
 * the reading side, ReadFile compares the file header with the one FileHeader would write, steps
 * from frame to frame, and hands each payload whose checksums hold to Apply, which changes the
 * `State`. MarkSlot and ReadMark are the matching pair for the sync mark. The op numbers and field
 * order are shared by both sides, so a change to one needs the same change in the other.
 */
#include "memdb/journal/format.h"

#include <algorithm>
#include <cstring>

#include "memdb/bson_check.h"
#include "memdb/crc32c.h"

namespace memdb::journal {
namespace {

constexpr uint32_t kVersion = 1;
constexpr char kJournalMagic[8] = {'m', 'e', 'm', 'd', 'b', 'J', 'N', 'L'};
constexpr char kSnapshotMagic[8] = {'m', 'e', 'm', 'd', 'b', 'S', 'N', 'P'};
constexpr char kMarkMagic[8] = {'m', 'e', 'm', 'd', 'b', 'M', 'R', 'K'};
// Magic 8, version 4, four u64 fields 32 and checksum 4 make 48; the checksum therefore sits at
// offset 44.
constexpr size_t kMarkSlotSize = 48;

// These values are stored in files, so renumbering one would make existing records replay as
// something else.
enum Op : uint8_t {
  kInsert = 1,
  kReplace = 2,
  kDelete = 3,
  kCreate = 4,
  kDrop = 5,
  kCreateIndex = 6,
  kDropIndex = 7,
  kEnd = 8,
};

// Shifting, rather than copying memory, gives little-endian bytes on any host: 0x01020304 is
// stored as 04 03 02 01.
void Put32(std::vector<uint8_t>& out, uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<uint8_t>(v >> (8 * i)));
}
void Put64(std::vector<uint8_t>& out, uint64_t v) {
  for (int i = 0; i < 8; ++i) out.push_back(static_cast<uint8_t>(v >> (8 * i)));
}
void Patch32(uint8_t* p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}
// Each byte is widened before its shift; left as uint8_t it would promote to int, and a high byte
// of 0x80 or more would reach the sign bit. The caller makes sure that four bytes are there.
uint32_t Get32(const uint8_t* p) {
  return uint32_t{p[0]} | uint32_t{p[1]} << 8 | uint32_t{p[2]} << 16 | uint32_t{p[3]} << 24;
}
uint64_t Get64(const uint8_t* p) { return uint64_t{Get32(p)} | uint64_t{Get32(p + 4)} << 32; }

uint32_t Crc(const uint8_t* p, size_t n) { return Crc32c(std::span<const uint8_t>(p, n)); }

// True for an empty span, which ReadFile relies on: a bad record that ends exactly at the end of
// the file counts as followed by nothing but zeros.
bool AllZero(std::span<const uint8_t> bytes) {
  return std::all_of(bytes.begin(), bytes.end(), [](uint8_t b) { return b == 0; });
}

// Whether the part of [from, to) in some sector is all zeros: what a write that stopped
// short leaves of the sectors it did not reach.
bool ZeroSector(std::span<const uint8_t> bytes, uint64_t from, uint64_t to) {
  to = std::min<uint64_t>(to, bytes.size());
  for (uint64_t at = from; at < to;) {
    // Pieces are cut at multiples of 512 in the file, not counted from `from`: the range 500 to
    // 1100 is tested as 500-512, 512-1024 and 1024-1100.
    const uint64_t next = std::min<uint64_t>(to, (at / kSector + 1) * kSector);
    if (AllZero(bytes.subspan(at, next - at))) return true;
    at = next;
  }
  return false;
}

// One payload, read field by field.
class Payload {
 public:
  explicit Payload(std::span<const uint8_t> bytes) : bytes_(bytes) {}

  size_t remaining() const { return bytes_.size() - pos_; }
  bool Byte(uint8_t* out) {
    if (remaining() < 1) return false;
    *out = bytes_[pos_++];
    return true;
  }
  // Like the other readers here, a failed read moves nothing and leaves `*out` alone, so callers
  // can test several reads in one condition.
  bool U64(uint64_t* out) {
    if (remaining() < 8) return false;
    *out = Get64(bytes_.data() + pos_);
    pos_ += 8;
    return true;
  }
  bool Text(size_t n, std::string_view* out) {
    if (remaining() < n) return false;
    *out = std::string_view(reinterpret_cast<const char*>(bytes_.data() + pos_), n);
    pos_ += n;
    return true;
  }
  std::span<const uint8_t> Rest() {
    auto rest = bytes_.subspan(pos_);
    pos_ = bytes_.size();
    return rest;
  }

 private:
  std::span<const uint8_t> bytes_;
  size_t pos_ = 0;
};

// The document that fills the rest of a payload, copied into `*doc` when it is sound.
leaseq::Status ReadDoc(Payload& in, leaseq::BsonPtr* doc) {
  // Taking all that remains means stray bytes after a document are part of what CheckDocument
  // judges.
  std::span<const uint8_t> rest = in.Rest();
  if (leaseq::Status checked = CheckDocument(rest); !checked.ok()) return checked;
  *doc = leaseq::BsonFromData(rest.data(), rest.size());
  return *doc ? leaseq::Status::OK() : leaseq::Status::InvalidArgument("invalid BSON document");
}

bool IdFirst(const bson_t& doc) {
  bson_iter_t it;
  return bson_iter_init(&it, &doc) && bson_iter_next(&it) &&
         std::strcmp(bson_iter_key(&it), "_id") == 0;
}

// The "name" of an index specification, or empty.
std::string_view IndexName(const bson_t& def) {
  // The returned view points into the bytes of `def`, so it must not outlive them. A missing name,
  // one that is not a string and an empty one all come back empty.
  bson_iter_t it;
  if (!bson_iter_init_find(&it, &def, "name") || !BSON_ITER_HOLDS_UTF8(&it)) return {};
  uint32_t len = 0;
  const char* name = bson_iter_utf8(&it, &len);
  return std::string_view(name, len);
}

struct Applied {
  leaseq::Status status;  // Corruption: what is wrong with the record
  bool end = false;       // the record was an end record
  uint64_t end_count = 0;
};

Applied Bad(std::string_view what) { return {leaseq::Status::Corruption(what)}; }

// Decodes one payload and applies it. Each case checks all its fields before it touches `state`,
// so a record that is refused leaves no partial change behind.
Applied Apply(std::span<const uint8_t> bytes, FileKind kind, State* state) {
  Payload in(bytes);
  uint8_t op = 0;
  uint64_t ns_len = 0;
  std::string_view ns;
  {
    uint8_t lo = 0, hi = 0;
    if (!in.Byte(&op) || !in.Byte(&lo) || !in.Byte(&hi)) return Bad("record too short");
    ns_len = lo | uint64_t{hi} << 8;
    if (!in.Text(ns_len, &ns)) return Bad("namespace runs past the record");
  }
  // This has to precede the namespace check below, which would refuse the empty namespace an end
  // record carries.
  if (op == kEnd) {
    Applied a;
    if (kind != FileKind::kSnapshot) return Bad("end record in a journal");
    if (!ns.empty() || !in.U64(&a.end_count) || in.remaining() != 0)
      return Bad("malformed end record");
    a.end = true;
    return a;
  }
  if (ns.empty() || ns.find('\0') != std::string_view::npos) return Bad("invalid namespace");

  auto& colls = state->collections;
  auto found = colls.find(ns);
  // Creates the collection only when called, so a refused record makes none, and delete, drop and
  // drop index, which use `found` instead, do nothing when the collection is missing.
  auto make = [&]() -> Collection& {
    if (found == colls.end()) found = colls.emplace(std::string(ns), Collection{}).first;
    return found->second;
  };
  uint64_t seq = 0;
  switch (op) {
    case kInsert:
    case kReplace: {
      // UINT64_MAX is refused because `seq + 1` below would wrap to 0; 0 is refused because
      // numbering starts at 1.
      if (!in.U64(&seq) || seq == 0 || seq == UINT64_MAX) return Bad("invalid seq");
      leaseq::BsonPtr doc;
      if (leaseq::Status s = ReadDoc(in, &doc); !s.ok()) {
        return Bad("document: " + std::string(s.message()));
      }
      if (!IdFirst(*doc)) return Bad("document without \"_id\" first");
      Collection& c = make();
      c.docs[seq] = std::move(doc);
      // Only ever raised: with next_seq at 9, replaying seq 5 leaves 9, while seq 12 makes it 13.
      c.next_seq = std::max(c.next_seq, seq + 1);
      return {};
    }
    case kDelete:
      if (!in.U64(&seq) || in.remaining() != 0) return Bad("malformed delete record");
      // next_seq stays as it is, so deleting the newest document does not free its seq for
      // another.
      if (found != colls.end()) found->second.docs.erase(seq);
      return {};
    case kCreate: {
      uint64_t next = 0;
      if (!in.U64(&next) || in.remaining() != 0) return Bad("malformed create record");
      Collection& c = make();
      c.next_seq = std::max(c.next_seq, next);
      return {};
    }
    case kDrop:
      if (in.remaining() != 0) return Bad("malformed drop record");
      if (found != colls.end()) colls.erase(found);
      return {};
    case kCreateIndex: {
      leaseq::BsonPtr def;
      if (leaseq::Status s = ReadDoc(in, &def); !s.ok()) {
        return Bad("index specification: " + std::string(s.message()));
      }
      std::string_view name = IndexName(*def);
      if (name.empty()) return Bad("index specification without a name");
      // A definition with a known name takes over the old one's position, which keeps the order of
      // the list; a new name goes last.
      auto& indexes = make().indexes;
      auto same = std::find_if(indexes.begin(), indexes.end(),
                               [&](const leaseq::BsonPtr& s) { return IndexName(*s) == name; });
      if (same != indexes.end()) {
        *same = std::move(def);
      } else {
        indexes.push_back(std::move(def));
      }
      return {};
    }
    case kDropIndex: {
      std::string_view name;
      // Cannot fail, since it asks for exactly what is left; the name has no length of its own.
      in.Text(in.remaining(), &name);
      if (name.empty()) return Bad("drop index record without a name");
      if (found != colls.end()) {
        std::erase_if(found->second.indexes,
                      [&](const leaseq::BsonPtr& s) { return IndexName(*s) == name; });
      }
      return {};
    }
    default:
      return Bad("unknown record type " + std::to_string(op));
  }
}

leaseq::Status At(uint64_t offset, std::string_view what) {
  return leaseq::Status::Corruption("damaged at offset " + std::to_string(offset) + ": " +
                                    std::string(what));
}

}  // namespace

// Opens a record with 12 placeholder bytes. `start_` is an offset rather than a pointer because
// later appends may move the buffer. The namespace length gets two bytes, so `ns` must not exceed
// 65,535 bytes.
void Records::Begin(uint8_t op, std::string_view ns) {
  start_ = bytes_.size();
  bytes_.resize(bytes_.size() + kRecordHeaderSize);
  bytes_.push_back(op);
  bytes_.push_back(static_cast<uint8_t>(ns.size()));
  bytes_.push_back(static_cast<uint8_t>(ns.size() >> 8));
  bytes_.insert(bytes_.end(), ns.begin(), ns.end());
}

void Records::Finish() {
  // Taken only now that the body is complete, as nothing after this grows the buffer. A delete in
  // "a.b" has a payload of 1 + 2 + 3 + 8 = 14 bytes, 26 with its header.
  uint8_t* head = bytes_.data() + start_;
  const uint8_t* payload = head + kRecordHeaderSize;
  const size_t len = bytes_.size() - start_ - kRecordHeaderSize;
  Patch32(head, static_cast<uint32_t>(len));
  Patch32(head + 4, Crc(payload, len));
  // Must come last: it covers the length and payload checksum just written.
  Patch32(head + 8, Crc(head, 8));
  ++count_;
}

void Records::Insert(std::string_view ns, uint64_t seq, const bson_t& doc) {
  Begin(kInsert, ns);
  Put64(bytes_, seq);
  bytes_.insert(bytes_.end(), bson_get_data(&doc), bson_get_data(&doc) + doc.len);
  Finish();
}

void Records::Replace(std::string_view ns, uint64_t seq, const bson_t& doc) {
  Begin(kReplace, ns);
  Put64(bytes_, seq);
  bytes_.insert(bytes_.end(), bson_get_data(&doc), bson_get_data(&doc) + doc.len);
  Finish();
}

void Records::Delete(std::string_view ns, uint64_t seq) {
  Begin(kDelete, ns);
  Put64(bytes_, seq);
  Finish();
}

void Records::Create(std::string_view ns, uint64_t next_seq) {
  Begin(kCreate, ns);
  Put64(bytes_, next_seq);
  Finish();
}

void Records::Drop(std::string_view ns) {
  Begin(kDrop, ns);
  Finish();
}

void Records::CreateIndex(std::string_view ns, const bson_t& def) {
  Begin(kCreateIndex, ns);
  bytes_.insert(bytes_.end(), bson_get_data(&def), bson_get_data(&def) + def.len);
  Finish();
}

void Records::DropIndex(std::string_view ns, std::string_view name) {
  Begin(kDropIndex, ns);
  bytes_.insert(bytes_.end(), name.begin(), name.end());
  Finish();
}

// `records_before` leaves out the end record itself, matching what ReadFile has counted when it
// meets it.
void Records::End(uint64_t records_before) {
  Begin(kEnd, "");
  Put64(bytes_, records_before);
  Finish();
}

void Records::clear() {
  // A buffer kept for reuse does not keep the memory of one large document.
  if (bytes_.capacity() > (1u << 20)) {
    // clear() would keep the capacity; the swap hands the allocation to a temporary that frees it
    // at once.
    std::vector<uint8_t>().swap(bytes_);
  } else {
    bytes_.clear();
  }
  start_ = 0;
  count_ = 0;
}

std::vector<uint8_t> FileHeader(FileKind kind, uint64_t generation) {
  const char* magic = kind == FileKind::kJournal ? kJournalMagic : kSnapshotMagic;
  std::vector<uint8_t> out(magic, magic + 8);
  Put32(out, kVersion);
  Put64(out, generation);
  // Covers the 20 bytes so far and brings the header to kFileHeaderSize, 24.
  Put32(out, Crc(out.data(), out.size()));
  return out;
}

ReadResult ReadFile(std::span<const uint8_t> bytes, FileKind kind, uint64_t generation,
                    bool may_tear, State* state) {
  ReadResult r;
  may_tear = may_tear && kind == FileKind::kJournal;
  if (bytes.size() < kFileHeaderSize) {
    r.status = At(0, "the file is shorter than its header");
    return r;
  }
  const std::vector<uint8_t> want = FileHeader(kind, generation);
  // Magic and version are compared apart from the rest so that a foreign file and a wrong
  // generation get different messages.
  if (!std::equal(want.begin(), want.begin() + 12, bytes.begin())) {
    r.status =
        At(0, "not a memdb " + std::string(kind == FileKind::kJournal ? "journal" : "snapshot") +
                  " of this version");
    return r;
  }
  if (!std::equal(want.begin() + 12, want.end(), bytes.begin() + 12)) {
    // If the file's own checksum holds, the header is intact and merely names another generation,
    // as a renamed file would.
    r.status = At(0, Crc(bytes.data(), 20) == Get32(bytes.data() + 20)
                         ? "the header names generation " + std::to_string(Get64(bytes.data() + 12))
                         : "header checksum mismatch");
    return r;
  }

  uint64_t pos = kFileHeaderSize;
  // A journal with no records thus reports 24, the place where its first record goes.
  r.good_end = pos;
  bool ended = false;
  while (pos < bytes.size()) {
    const uint64_t left = bytes.size() - pos;
    const uint8_t* head = bytes.data() + pos;
    // A record cut short by the end of the file is a torn tail; so is one whose checksum
    // fails where a sector of it up to `to` is still zeros and nothing but zeros follows.
    auto tear = [&](bool torn, std::string_view what) {
      if (may_tear && torn) {
        r.torn = true;
        r.tear = what;
      } else {
        r.status = At(pos, what);
      }
      return r;
    };
    auto cut = [&](std::string_view what) { return tear(true, what); };
    auto fault = [&](std::string_view what, uint64_t to) {
      // Both conditions are needed. For a record at 1000 with a 600-byte payload, `to` is 1612: if
      // 1024-1536 is all zeros and so is everything from 1612 on, it is torn; one non-zero byte at
      // 1700 makes it damage.
      return tear(AllZero(bytes.subspan(std::min<uint64_t>(to, bytes.size()))) &&
                      ZeroSector(bytes, pos, to),
                  what);
    };
    // Even zeros are refused here, as a snapshot has no space set aside.
    if (ended) {
      r.status = At(pos, "data after the end record");
      return r;
    }
    // Space the writer set aside: no record has a header of zeros.
    if (kind == FileKind::kJournal && AllZero(bytes.subspan(pos, std::min<uint64_t>(left, 12))) &&
        AllZero(bytes.subspan(pos))) {
      break;
    }
    // Comes after the test for zeros, so that a journal with 5 zero bytes left ends normally
    // instead of counting as cut.
    if (left < kRecordHeaderSize) return cut("the file ends inside a record header");
    // Checked before the length is used, since a damaged length would point at the wrong payload.
    // For the same reason the fault extends only to the end of the header.
    if (Crc(head, 8) != Get32(head + 8)) {
      return fault("record header checksum mismatch", pos + kRecordHeaderSize);
    }
    const uint32_t len = Get32(head);
    if (len > kMaxPayload) {
      r.status = At(pos, "record longer than any memdb writes");
      return r;
    }
    // The subtraction cannot wrap, because at least 12 bytes are left by now: with 100 left, the
    // longest payload that fits is 88.
    if (len > left - kRecordHeaderSize) return cut("the file ends inside a record");
    std::span<const uint8_t> payload = bytes.subspan(pos + kRecordHeaderSize, len);
    if (Crc(payload.data(), payload.size()) != Get32(head + 4)) {
      return fault("record checksum mismatch", pos + kRecordHeaderSize + len);
    }
    Applied a = Apply(payload, kind, state);
    // Both checksums held, so the bytes are as they were framed and this is never treated as a
    // torn tail.
    if (!a.status.ok()) {
      r.status = At(pos, a.status.message());
      return r;
    }
    if (a.end) {
      // Three records must be followed by an end record that says 3; otherwise some are lost or
      // extra.
      if (a.end_count != r.records) {
        r.status = At(pos, "the end record counts " + std::to_string(a.end_count) +
                               " records, the snapshot has " + std::to_string(r.records));
        return r;
      }
      ended = true;
    } else {
      ++r.records;
    }
    pos += kRecordHeaderSize + len;
    r.good_end = pos;
  }
  // Without this, a snapshot cut exactly between two records would pass as a smaller, complete
  // one.
  if (kind == FileKind::kSnapshot && !ended) r.status = At(pos, "the snapshot has no end record");
  return r;
}

// The fields land at offsets 12, 20, 28 and 36, where ReadMark picks them up.
std::vector<uint8_t> MarkSlot(const Mark& mark) {
  std::vector<uint8_t> out(kMarkMagic, kMarkMagic + 8);
  Put32(out, kVersion);
  Put64(out, mark.count);
  Put64(out, mark.generation);
  Put64(out, mark.end);
  Put64(out, mark.previous_end);
  Put32(out, Crc(out.data(), out.size()));
  return out;
}

MarkResult ReadMark(std::span<const uint8_t> bytes) {
  MarkResult r;
  bool found = false;
  for (uint64_t slot = 0; slot < 2; ++slot) {
    const uint64_t at = MarkSlotOffset(slot);
    // Slot 1 needs bytes 512 to 560, so a file of 520 bytes can offer only slot 0; one too short
    // for slot 0 is too short for both.
    if (bytes.size() < at + kMarkSlotSize) break;
    const uint8_t* p = bytes.data() + at;
    Mark m{Get64(p + 12), Get64(p + 20), Get64(p + 28), Get64(p + 36)};
    // A slot that is not sound is one whose write never landed whole; the other holds.
    if (!std::equal(kMarkMagic, kMarkMagic + 8, p) || Get32(p + 8) != kVersion ||
        Crc(p, kMarkSlotSize - 4) != Get32(p + kMarkSlotSize - 4) || m.generation == 0 ||
        m.end < kFileHeaderSize || (m.previous_end != 0 && m.previous_end < kFileHeaderSize)) {
      continue;
    }
    // Slots are written in turn, so if the write of mark 9 into slot 1 fails halfway, slot 0 still
    // gives mark 8.
    if (!found || m.count > r.mark.count) r.mark = m;
    found = true;
  }
  if (!found) r.status = At(0, "no sound mark in either slot");
  return r;
}

}  // namespace memdb::journal
