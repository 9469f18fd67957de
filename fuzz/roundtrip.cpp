// A payload decoded from a request is written back as a response would carry it. The
// writer must accept every document the decoder builds, its output must be valid JSON, and
// putting that output again must read back as the very same text.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

#include <boost/json/parse.hpp>
#include <boost/json/parse_options.hpp>
#include <boost/json/value.hpp>

#include "json/decode.h"
#include "json/encode.h"

namespace {

// Decodes {"payload":<text>} and writes the payload; nullopt when there is none to write.
std::optional<std::string> RoundTrip(std::string_view text) {
  leaseq::json::Payload payload;
  leaseq::json::RecordDecoder d;
  d.BindPayload("payload", &payload);
  d.Feed("{\"payload\":");
  if (!d.Feed(text)) d.Feed("}");
  if (d.Finish() != leaseq::json::DecodeStatus::kOk || !payload.doc) return std::nullopt;
  leaseq::json::Writer w;
  if (!w.BsonDocument(payload.doc.get())) abort();  // nothing put can be unwritable
  return w.Release();
}

// Aborts unless `text` is a JSON object.
void CheckIsJsonObject(const std::string& text) {
  boost::json::parse_options opts;
  opts.max_depth = 2 * leaseq::json::kMaxDepth;
  boost::json::error_code ec;
  boost::json::value v = boost::json::parse(text, ec, {}, opts);
  if (ec || !v.is_object()) abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  std::optional<std::string> out = RoundTrip(text);
  if (!out) return 0;

  CheckIsJsonObject(*out);
  std::optional<std::string> again = RoundTrip(*out);
  if (!again || *again != *out) abort();
  return 0;
}
