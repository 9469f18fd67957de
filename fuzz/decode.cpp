// Decodes a request body with the bindings of every endpoint's body, once whole and once in pieces
// whose sizes come from the input itself. A streaming decoder must not care where a body
// is cut, so both runs have to agree on the outcome and on every field. Strict decoding
// (unknown members refused) must agree the same way, and accept only what the lax one does,
// with the same fields.
#include <bson/bson.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>

#include "bson/owned.h"
#include "json/decode.h"

namespace {

// As the endpoints bind a task id: one byte past its length.
constexpr size_t kIdKeep = leaseq::kIdHexDigits + 1;

struct Fields {
  leaseq::json::DecodeStatus status = leaseq::json::DecodeStatus::kOk;
  int64_t seconds_to_execute = 0;
  std::optional<int64_t> delay;
  std::optional<bool> all;
  std::string id;
  std::optional<std::string> after;
  std::string unknown;  // strict: the member refused
  bool has_payload = false;
  std::string payload;  // the document's bytes
};

// piece == 0 feeds the whole body at once.
Fields Decode(std::string_view body, size_t piece, bool strict) {
  Fields f;
  leaseq::json::Payload payload;
  leaseq::json::RecordDecoder d;
  d.BindPayload("payload", &payload);
  d.BindInt64("seconds_to_execute", &f.seconds_to_execute);
  d.BindOptionalInt64("delay", &f.delay);
  d.BindString("id", &f.id, kIdKeep);
  d.BindOptionalBool("all", &f.all);
  d.BindOptionalString("after", &f.after, kIdKeep);
  if (strict) d.RejectUnknownMembers(&f.unknown);
  if (piece == 0) {
    d.Feed(body);
  } else {
    for (size_t at = 0; at < body.size(); at += piece) {
      if (d.Feed(body.substr(at, piece))) break;
    }
  }
  f.status = d.Finish();
  if (payload.doc) {
    f.has_payload = true;
    f.payload.assign(reinterpret_cast<const char*>(bson_get_data(payload.doc.get())),
                     payload.doc->len);
    if (!bson_validate(payload.doc.get(), BSON_VALIDATE_NONE, nullptr)) abort();
  }
  if (f.id.size() > kIdKeep || (f.after && f.after->size() > kIdKeep)) abort();
  if (!f.unknown.empty() && f.status == leaseq::json::DecodeStatus::kOk) abort();
  return f;
}

bool Same(const Fields& a, const Fields& b) {
  return a.status == b.status && a.seconds_to_execute == b.seconds_to_execute &&
         a.delay == b.delay && a.all == b.all && a.id == b.id && a.after == b.after &&
         a.has_payload == b.has_payload && a.payload == b.payload;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  size_t piece = data[0] % 16 + 1;
  std::string_view body(reinterpret_cast<const char*>(data) + 1, size - 1);
  Fields whole = Decode(body, 0, false);
  Fields split = Decode(body, piece, false);
  if (!Same(whole, split)) abort();
  Fields strict = Decode(body, 0, true);
  Fields strict_split = Decode(body, piece, true);
  if (!Same(strict, strict_split) || strict.unknown != strict_split.unknown) abort();
  if (strict.status == leaseq::json::DecodeStatus::kOk && !Same(strict, whole)) abort();
  // Fields are set only on success.
  if (whole.status != leaseq::json::DecodeStatus::kOk &&
      (whole.seconds_to_execute != 0 || whole.delay || whole.all || !whole.id.empty() ||
       whole.after || whole.has_payload))
    abort();
  return 0;
}
