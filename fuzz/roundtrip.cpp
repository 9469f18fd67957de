// A payload decoded from a request is written back as a response would carry it. The
// writer must accept every document the decoder builds, its output must be valid JSON,
// and putting that output again must give back the same values: numbers keep their value
// (a written -0 is read back as the integer 0, which is equal), strings and members stay.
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

bool IsInteger(const boost::json::value& v) { return v.is_int64() || v.is_uint64(); }

bool Equal(const boost::json::value& a, const boost::json::value& b) {
  if (a.is_number() && b.is_number()) {
    if (IsInteger(a) && IsInteger(b)) return a == b;
    return a.to_number<double>() == b.to_number<double>();
  }
  if (a.kind() != b.kind()) return false;
  if (a.is_object()) {
    const boost::json::object& x = a.get_object();
    const boost::json::object& y = b.get_object();
    if (x.size() != y.size()) return false;
    for (auto i = x.begin(), j = y.begin(); i != x.end(); ++i, ++j) {
      if (i->key() != j->key() || !Equal(i->value(), j->value())) return false;
    }
    return true;
  }
  if (a.is_array()) {
    const boost::json::array& x = a.get_array();
    const boost::json::array& y = b.get_array();
    if (x.size() != y.size()) return false;
    for (size_t i = 0; i < x.size(); ++i) {
      if (!Equal(x[i], y[i])) return false;
    }
    return true;
  }
  return a == b;
}

boost::json::value Parse(const std::string& text) {
  boost::json::parse_options opts;
  opts.max_depth = 2 * leaseq::json::kMaxDepth;
  boost::json::error_code ec;
  boost::json::value v = boost::json::parse(text, ec, {}, opts);
  if (ec || !v.is_object()) abort();
  return v;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  std::optional<std::string> out = RoundTrip(text);
  if (!out) return 0;

  boost::json::value first = Parse(*out);
  std::optional<std::string> again = RoundTrip(*out);
  if (!again || !Equal(first, Parse(*again))) abort();
  return 0;
}
