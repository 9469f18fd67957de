/*
 * Turns the bytes of one wire message into a command document and builds the bytes of replies.
 * ParseMessage checks the header and hands the rest to the parser for its opcode, which walks it
 * with a Reader, validates the BSON and only then copies it into message.command. Input can be
 * turned down in two ways: Fail returns an error status in a fresh result, while a refusal is a
 * code and text recorded in the message, leaving the status alone. Spans and string views taken
 * while parsing point into the caller's buffer, so it must outlive the parse.
 */
#include "memdb/wire.h"

#include <cstdio>
#include <cstring>
#include <string_view>

#include "memdb/crc32c.h"

namespace memdb {
namespace {

// A bounds-checked cursor over bytes it does not own. A read that returns false leaves the
// position where it was, and a copy advances independently of the reader it was copied from.
class Reader {
 public:
  explicit Reader(std::span<const uint8_t> bytes) : bytes_(bytes) {}

  size_t remaining() const { return bytes_.size() - pos_; }
  size_t pos() const { return pos_; }
  const uint8_t* here() const { return bytes_.data() + pos_; }

  // The next n bytes (n <= remaining()) as a reader of their own; skips them here.
  Reader Sub(size_t n) {
    Reader sub(bytes_.subspan(pos_, n));
    pos_ += n;
    return sub;
  }

  bool Int32(int32_t* out) {
    uint32_t u = 0;
    if (!Uint32(&u)) return false;
    *out = static_cast<int32_t>(u);
    return true;
  }

  bool Uint32(uint32_t* out) {
    if (remaining() < 4) return false;
    // Assembled byte by byte, so neither the host's byte order nor the alignment matters: 10 27 00
    // 00 gives 0x2710, which is 10000.
    const uint8_t* p = here();
    *out = uint32_t{p[0]} | uint32_t{p[1]} << 8 | uint32_t{p[2]} << 16 | uint32_t{p[3]} << 24;
    pos_ += 4;
    return true;
  }

  bool Byte(uint8_t* out) {
    if (remaining() < 1) return false;
    *out = bytes_[pos_++];
    return true;
  }

  // The terminator must lie within the remaining bytes. The view leaves it out but the cursor
  // skips it: "ab" followed by a zero yields length 2 and advances 3.
  bool CString(std::string_view* out) {
    const void* nul = std::memchr(here(), 0, remaining());
    if (nul == nullptr) return false;
    size_t len = static_cast<const uint8_t*>(nul) - here();
    *out = std::string_view(reinterpret_cast<const char*>(here()), len);
    pos_ += len + 1;
    return true;
  }

  // Peeks the length prefix of the BSON document at the cursor and checks it fits.
  bool DocumentSpan(std::span<const uint8_t>* out) {
    // The smallest BSON document is 5 bytes, a 4-byte length and a closing zero. On success the
    // cursor moves past the document.
    if (remaining() < 5) return false;
    const uint8_t* p = here();
    uint32_t len =
        uint32_t{p[0]} | uint32_t{p[1]} << 8 | uint32_t{p[2]} << 16 | uint32_t{p[3]} << 24;
    if (len < 5 || len > remaining()) return false;
    *out = std::span<const uint8_t>(p, len);
    pos_ += len;
    return true;
  }

 private:
  std::span<const uint8_t> bytes_;
  size_t pos_ = 0;
};

// kTooDeep is kept apart from kInvalid because the parsers answer it with a refusal, whereas
// kInvalid fails the whole message.
enum class DocStatus { kOk, kTooDeep, kInvalid };

// Validates one BSON document in place. Nesting is bounded first, since libbson's
// validator recurses.
DocStatus CheckDocument(std::span<const uint8_t> span, std::string* error) {
  // A yes here skips everything below, the depth limit included, so PlainlySound may accept only
  // documents that would pass those checks too.
  if (PlainlySound(span)) return DocStatus::kOk;
  bson_t view;
  if (!bson_init_static(&view, span.data(), span.size())) {
    *error = "invalid BSON document length";
    return DocStatus::kInvalid;
  }
  bson_iter_t it;
  if (!bson_iter_init(&it, &view)) {
    *error = "invalid BSON document";
    return DocStatus::kInvalid;
  }
  if (!DepthWithin(&it, 1)) return DocStatus::kTooDeep;
  bson_error_t err;
  // With no flags set libbson checks structure only, not its optional rules such as UTF-8 strings
  // or keys containing dots or dollars.
  if (!bson_validate_with_error(&view, BSON_VALIDATE_NONE, &err)) {
    *error = std::string("invalid BSON: ") + err.message;
    return DocStatus::kInvalid;
  }
  return DocStatus::kOk;
}

// Validates one BSON document into an owned copy.
DocStatus ReadDocument(std::span<const uint8_t> span, leaseq::BsonPtr* out, std::string* error) {
  const DocStatus status = CheckDocument(span, error);
  if (status == DocStatus::kOk) *out = leaseq::BsonFromData(span.data(), span.size());
  return status;
}

// The first refusal wins, and a size equal to the limit passes. Parsing goes on afterwards, so
// later malformed bytes still fail the message. A size of 20000000 is reported as "20000000
// (0x1312d00)".
void RefuseOversized(Message& m, size_t size) {
  if (m.refusal.code != 0 || size <= static_cast<size_t>(kMaxInternalBsonSize)) return;
  char hex[24];
  std::snprintf(hex, sizeof hex, "%zx", size);
  m.refusal = {10334,  // BSONObjectTooLarge
               "BSONObj size: " + std::to_string(size) + " (0x" + hex +
                   ") is invalid. Size must be between 0 and " +
                   std::to_string(kMaxInternalBsonSize) + "(16MB)"};
}

// Replaces a refusal for size recorded earlier, and keeps the header and flags already parsed.
ParseResult RefuseTooDeep(ParseResult r) {
  r.message.command.reset();
  r.message.refusal = {
      15,  // Overflow
      "BSON object exceeds maximum nesting depth of " + std::to_string(kMaxBsonDepth)};
  return r;
}

struct Sequence {
  std::string_view id;
  std::vector<std::span<const uint8_t>> docs;
};

// Looks at top-level fields only, comparing names by exact length and bytes.
bool HasKey(const bson_t& doc, std::string_view key) {
  bson_iter_t it;
  if (!bson_iter_init(&it, &doc)) return false;
  while (bson_iter_next(&it)) {
    if (key == std::string_view(bson_iter_key(&it), bson_iter_key_len(&it))) return true;
  }
  return false;
}

ParseResult Fail(std::string_view error) {
  ParseResult r;
  r.status = leaseq::Status::InvalidArgument(error);
  return r;
}

// `in` starts after the header, while `whole` includes it because the checksum covers it. Sections
// may come in any order, so the loop only collects spans; validation and copying wait until the
// body is known to exist.
ParseResult ParseOpMsg(Reader in, std::span<const uint8_t> whole, ParseResult r) {
  if (!in.Uint32(&r.message.flags)) return Fail("OP_MSG too short for flags");
  const uint32_t flags = r.message.flags;
  // Only the low 16 bits are mandatory to understand; an unknown bit above them, such as 0x10000,
  // is masked off and ignored.
  if ((flags & 0xFFFFu) & ~(kChecksumPresent | kMoreToCome)) {
    return Fail("OP_MSG has unknown required flag bits");
  }
  if (flags & kChecksumPresent) {
    // The checksum is the last 4 bytes and covers everything before them. It is then cut off the
    // reader, or the loop below would take it for another section.
    if (in.remaining() < 4) return Fail("OP_MSG too short for its checksum");
    const size_t end = whole.size() - 4;
    const uint8_t* c = whole.data() + end;
    uint32_t stored =
        uint32_t{c[0]} | uint32_t{c[1]} << 8 | uint32_t{c[2]} << 16 | uint32_t{c[3]} << 24;
    if (Crc32c(whole.first(end)) != stored) return Fail("OP_MSG checksum mismatch");
    in = in.Sub(in.remaining() - 4);
  }

  std::span<const uint8_t> body;
  bool have_body = false;
  std::vector<Sequence> sequences;
  while (in.remaining() > 0) {
    uint8_t kind = 0;
    in.Byte(&kind);
    if (kind == 0) {
      if (have_body) return Fail("OP_MSG has more than one body section");
      if (!in.DocumentSpan(&body)) return Fail("OP_MSG body section is truncated");
      have_body = true;
    } else if (kind == 1) {
      uint32_t size = 0;
      // The size counts its own 4 bytes, already consumed here: 20 leaves 16 for the identifier
      // and documents. Testing for less than 4 first keeps the subtraction from wrapping around.
      if (!in.Uint32(&size) || size < 4 || size - 4 > in.remaining()) {
        return Fail("OP_MSG document sequence has a bad size");
      }
      Reader seq = in.Sub(size - 4);
      Sequence s;
      if (!seq.CString(&s.id)) return Fail("OP_MSG document sequence lacks an identifier");
      // The identifier becomes a field name of the command, which must be valid UTF-8.
      if (!bson_utf8_validate(s.id.data(), s.id.size(), false)) {
        return Fail("OP_MSG document sequence identifier is not valid UTF-8");
      }
      while (seq.remaining() > 0) {
        std::span<const uint8_t> doc;
        if (!seq.DocumentSpan(&doc)) return Fail("OP_MSG document sequence is truncated");
        s.docs.push_back(doc);
      }
      // Each identifier becomes a field of the command, and appending would not reject a duplicate
      // name.
      for (const Sequence& other : sequences) {
        if (other.id == s.id) return Fail("OP_MSG repeats a document sequence identifier");
      }
      sequences.push_back(std::move(s));
    } else {
      return Fail("OP_MSG has an unknown section kind");
    }
  }
  if (!have_body) return Fail("OP_MSG has no body section");

  std::string error;
  DocStatus status = CheckDocument(body, &error);
  if (status == DocStatus::kInvalid) return Fail(error);
  if (status == DocStatus::kTooDeep) return RefuseTooDeep(std::move(r));
  RefuseOversized(r.message, body.size());
  // The command is built once at its final size: the documents of a batch are validated
  // where they lie and copied only into it.
  size_t total = body.size();
  for (const Sequence& s : sequences) {
    total += 1 + s.id.size() + 1 + 5;  // the array's type, name and frame
    // An upper bound for each element: a type byte, an index key of up to 10 digits with its zero,
    // and the document. Two 100-byte documents under "documents" add 16 + 2 * 112 = 240 bytes to
    // the body's size.
    for (size_t i = 0; i < s.docs.size(); ++i) total += 1 + 11 + s.docs[i].size();
  }
  // Too large a total only gives up the preallocation; the buffer then grows as fields are
  // appended.
  leaseq::BsonPtr command(bson_sized_new(total < INT32_MAX ? total : 0));
  bson_t view;
  if (!bson_init_static(&view, body.data(), body.size()) || !bson_concat(command.get(), &view)) {
    return Fail("OP_MSG body section is too large");
  }
  for (const Sequence& s : sequences) {
    if (HasKey(*command, s.id)) return Fail("OP_MSG document sequence repeats a body field");
    // The array is written inside the command's own buffer, so the command must not be appended to
    // until the array is ended.
    bson_t array;
    bson_append_array_begin(command.get(), s.id.data(), static_cast<int>(s.id.size()), &array);
    for (size_t i = 0; i < s.docs.size(); ++i) {
      RefuseOversized(r.message, s.docs[i].size());
      status = CheckDocument(s.docs[i], &error);
      if (status == DocStatus::kInvalid) return Fail(error);
      if (status == DocStatus::kTooDeep) return RefuseTooDeep(std::move(r));
      bson_t doc;
      bson_init_static(&doc, s.docs[i].data(), s.docs[i].size());
      char buf[16];
      const char* key = nullptr;
      // For small indexes libbson points key at a static string and leaves buf unused, so read
      // key, not buf.
      size_t key_len = bson_uint32_to_string(static_cast<uint32_t>(i), &key, buf, sizeof buf);
      bson_append_document(&array, key, static_cast<int>(key_len), &doc);
    }
    bson_append_array_end(command.get(), &array);
  }
  r.message.command = std::move(command);
  return r;
}

// Skip, limit and the optional field selector are read to check the layout, and the selector is
// validated too, but none of them reaches the message.
ParseResult ParseOpQuery(Reader in, ParseResult r) {
  int32_t flags = 0, skip = 0, limit = 0;
  std::string_view ns;
  std::span<const uint8_t> query;
  if (!in.Int32(&flags) || !in.CString(&ns) || !in.Int32(&skip) || !in.Int32(&limit) ||
      !in.DocumentSpan(&query)) {
    return Fail("OP_QUERY is truncated");
  }
  std::span<const uint8_t> fields;
  if (in.remaining() > 0 && !in.DocumentSpan(&fields)) {
    return Fail("OP_QUERY field selector is truncated");
  }
  if (in.remaining() > 0) return Fail("OP_QUERY has trailing bytes");
  r.message.flags = static_cast<uint32_t>(flags);
  r.message.ns = std::string(ns);
  std::string error;
  leaseq::BsonPtr command, selector;
  DocStatus status = ReadDocument(query, &command, &error);
  // An empty span means the selector was absent, since one that is present has at least 5 bytes.
  if (status == DocStatus::kOk && !fields.empty()) {
    status = ReadDocument(fields, &selector, &error);
  }
  if (status == DocStatus::kInvalid) return Fail(error);
  if (status == DocStatus::kTooDeep) return RefuseTooDeep(std::move(r));
  // Measures the outer document, before any wrapper is removed.
  RefuseOversized(r.message, query.size());

  // Drivers may wrap a command as {$query: {...}, $readPreference: ...}.
  bson_iter_t it;
  // Only the first field is examined: {$query: {ping: 1}, $readPreference: {...}} becomes {ping:
  // 1}, and the wrapper's other fields are dropped.
  if (bson_iter_init(&it, command.get()) && bson_iter_next(&it) && BSON_ITER_HOLDS_DOCUMENT(&it) &&
      (std::string_view(bson_iter_key(&it)) == "$query" ||
       std::string_view(bson_iter_key(&it)) == "query")) {
    uint32_t len = 0;
    const uint8_t* data = nullptr;
    bson_iter_document(&it, &len, &data);
    // data points into the old command, which is released only once the new document has been made
    // from it.
    command = leaseq::BsonFromData(data, len);
    if (!command) return Fail("OP_QUERY wrapped query is invalid");
  }
  r.message.command = std::move(command);
  return r;
}

// Little-endian; going through unsigned makes the shifts well defined for negative values, so -1
// becomes ff ff ff ff.
void PutInt32(std::vector<uint8_t>& out, int32_t v) {
  uint32_t u = static_cast<uint32_t>(v);
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<uint8_t>(u >> (8 * i)));
}

void PutHeader(std::vector<uint8_t>& out, int32_t request_id, int32_t response_to, int32_t op) {
  PutInt32(out, 0);  // length, patched by Finish
  PutInt32(out, request_id);
  PutInt32(out, response_to);
  PutInt32(out, op);
}

// Must run after the last byte is appended, as the length covers the whole message, header
// included: 300 bytes gives 2c 01 00 00.
void PatchLength(std::vector<uint8_t>& out) {
  uint32_t len = static_cast<uint32_t>(out.size());
  for (int i = 0; i < 4; ++i) out[i] = static_cast<uint8_t>(len >> (8 * i));
}

}  // namespace

// Bytes beyond the header are allowed and ignored here. The length counts the header itself, so a
// smaller or negative one is rejected; the fields may have been written even when this returns
// false.
bool ParseHeader(std::span<const uint8_t> bytes, MsgHeader* header) {
  Reader in(bytes);
  if (!in.Int32(&header->length) || !in.Int32(&header->request_id) ||
      !in.Int32(&header->response_to) || !in.Int32(&header->op_code)) {
    return false;
  }
  return header->length >= kHeaderSize && header->length <= kMaxMessageSize;
}

ParseResult ParseMessage(std::span<const uint8_t> bytes) {
  ParseResult r;
  if (!ParseHeader(bytes, &r.message.header)) return Fail("bad message header");
  // The buffer must hold exactly one message. ParseHeader has already ruled out a negative length,
  // so the cast is sound.
  if (static_cast<size_t>(r.message.header.length) != bytes.size()) {
    return Fail("message length does not match its header");
  }
  Reader in(bytes.subspan(kHeaderSize));
  switch (r.message.header.op_code) {
    case kOpMsg:
      return ParseOpMsg(in, bytes, std::move(r));
    case kOpQuery:
      return ParseOpQuery(in, std::move(r));
    case kOpCompressed:
      return Fail("OP_COMPRESSED is not supported");
    default:
      return Fail("unsupported opcode " + std::to_string(r.message.header.op_code));
  }
}

std::vector<uint8_t> EncodeOpMsg(int32_t request_id, int32_t response_to, const bson_t& body) {
  std::vector<uint8_t> out;
  // The 5 is the flags word plus the section kind byte; with the flags zero, no checksum follows
  // the body.
  out.reserve(kHeaderSize + 5 + body.len);
  PutHeader(out, request_id, response_to, kOpMsg);
  PutInt32(out, 0);  // flags
  out.push_back(0);  // section kind 0
  const uint8_t* data = bson_get_data(&body);
  out.insert(out.end(), data, data + body.len);
  PatchLength(out);
  return out;
}

std::vector<uint8_t> EncodeOpReply(int32_t request_id, int32_t response_to, int32_t flags,
                                   const bson_t& doc) {
  std::vector<uint8_t> out;
  // The 20 bytes are flags, an 8-byte cursor id, startingFrom and numberReturned; the reply always
  // carries one document and no open cursor.
  out.reserve(kHeaderSize + 20 + doc.len);
  PutHeader(out, request_id, response_to, kOpReply);
  PutInt32(out, flags);
  PutInt32(out, 0);  // cursorID, 8 bytes
  PutInt32(out, 0);
  PutInt32(out, 0);  // startingFrom
  PutInt32(out, 1);  // numberReturned
  const uint8_t* data = bson_get_data(&doc);
  out.insert(out.end(), data, data + doc.len);
  PatchLength(out);
  return out;
}

}  // namespace memdb
