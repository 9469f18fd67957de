// Replays a file as memdb does at start. The first byte picks how the rest is read:
//   even  the bytes as a file: a journal (bit 1 clear) or a snapshot (set)
//   odd   payloads, each a u16 length and its bytes, framed with sound checksums behind a
//         sound journal header, so that what the checksums guard is reached too
// A read gives an error or a database. A database holds only sound documents; written out
// as a snapshot it reads back the same; and any cut of a journal that read gives a
// database as well (only a cut inside the header is an error). The bytes are read as a
// journal.mark too: a mark read from them, written to a slot of its own, reads back the same.
#include <bson/bson.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <span>
#include <string>
#include <vector>

#include "memdb/bson_check.h"
#include "memdb/crc32c.h"
#include "memdb/journal/format.h"

namespace {

using memdb::journal::FileKind;
using memdb::journal::Records;
using memdb::journal::State;

void Put32(std::vector<uint8_t>& out, uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<uint8_t>(v >> (8 * i)));
}

std::vector<uint8_t> Frame(const uint8_t* data, size_t size) {
  std::vector<uint8_t> file = memdb::journal::FileHeader(FileKind::kJournal, 1);
  size_t pos = 0;
  while (pos + 2 <= size) {
    size_t len = std::min<size_t>(data[pos] | size_t{data[pos + 1]} << 8, size - pos - 2);
    const uint8_t* payload = data + pos + 2;
    std::vector<uint8_t> head;
    Put32(head, static_cast<uint32_t>(len));
    Put32(head, memdb::Crc32c(std::span<const uint8_t>(payload, len)));
    Put32(head, memdb::Crc32c(std::span<const uint8_t>(head.data(), 8)));
    file.insert(file.end(), head.begin(), head.end());
    file.insert(file.end(), payload, payload + len);
    pos += 2 + len;
  }
  return file;
}

std::string Dump(const State& state) {
  std::string out;
  for (const auto& [ns, c] : state.collections) {
    out += ns + '\n' + std::to_string(c.next_seq) + '\n';
    for (const auto& [seq, doc] : c.docs) {
      out += std::to_string(seq) + ':';
      out.append(reinterpret_cast<const char*>(bson_get_data(doc.get())), doc->len);
    }
    for (const auto& def : c.indexes) {
      out += "index:";
      out.append(reinterpret_cast<const char*>(bson_get_data(def.get())), def->len);
    }
  }
  return out;
}

void CheckSound(const State& state) {
  for (const auto& [ns, c] : state.collections) {
    for (const auto& [seq, doc] : c.docs) {
      if (seq == 0 || seq >= c.next_seq) abort();
      if (!memdb::CheckDocument({bson_get_data(doc.get()), doc->len}).ok()) abort();
      bson_iter_t it;
      if (!bson_iter_init(&it, doc.get()) || !bson_iter_next(&it) ||
          std::strcmp(bson_iter_key(&it), "_id") != 0) {
        abort();
      }
    }
  }
}

void CheckSnapshotRoundTrip(const State& state) {
  Records r;
  for (const auto& [ns, c] : state.collections) {
    r.Create(ns, c.next_seq);
    for (const auto& def : c.indexes) r.CreateIndex(ns, *def);
    for (const auto& [seq, doc] : c.docs) r.Insert(ns, seq, *doc);
  }
  r.End(r.count());
  std::vector<uint8_t> file = memdb::journal::FileHeader(FileKind::kSnapshot, 9);
  file.insert(file.end(), r.bytes().begin(), r.bytes().end());
  State again;
  if (!memdb::journal::ReadFile(file, FileKind::kSnapshot, 9, false, &again).status.ok()) abort();
  if (Dump(again) != Dump(state)) abort();
}

void CheckMark(std::span<const uint8_t> bytes) {
  const memdb::journal::MarkResult r = memdb::journal::ReadMark(bytes);
  if (!r.status.ok()) return;
  std::vector<uint8_t> file(memdb::journal::kMarkFileSize, 0);
  const std::vector<uint8_t> slot = memdb::journal::MarkSlot(r.mark);
  std::copy(slot.begin(), slot.end(), file.begin() + memdb::journal::MarkSlotOffset(r.mark.count));
  const memdb::journal::MarkResult again = memdb::journal::ReadMark(file);
  if (!again.status.ok() || again.mark.count != r.mark.count ||
      again.mark.generation != r.mark.generation || again.mark.end != r.mark.end ||
      again.mark.previous_end != r.mark.previous_end) {
    abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  CheckMark({data + 1, size - 1});
  const uint8_t mode = data[0];
  std::vector<uint8_t> file =
      mode & 1 ? Frame(data + 1, size - 1) : std::vector<uint8_t>(data + 1, data + size);
  const FileKind kind = (mode & 3) == 2 ? FileKind::kSnapshot : FileKind::kJournal;

  State state;
  memdb::journal::ReadResult r = memdb::journal::ReadFile(file, kind, 1, true, &state);
  if (!r.status.ok()) return 0;
  if (r.good_end > file.size()) abort();
  // Unless torn, nothing but zeros follows the last record.
  for (size_t i = r.good_end; !r.torn && i < file.size(); ++i) {
    if (file[i] != 0) abort();
  }
  CheckSound(state);
  CheckSnapshotRoundTrip(state);

  if (kind == FileKind::kJournal) {
    const size_t header = memdb::journal::kFileHeaderSize;
    const size_t cut = header + (size_t{mode} * 7919) % (file.size() - header + 1);
    file.resize(cut);
    State prefix;
    if (!memdb::journal::ReadFile(file, kind, 1, true, &prefix).status.ok()) abort();
  }
  return 0;
}
