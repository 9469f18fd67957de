/*
 * Takes the callbacks of Beast's parser, copying the request line and fields into owned strings
 * and body bytes into the caller's sink. The caller sets a sink, feeds the parser, then reads
 * Received() before setting or clearing the sink, which zeroes the count.
 */
#include "http/request_parser.h"

#include <boost/beast/core/string.hpp>
#include <boost/beast/http/error.hpp>
#include <cstring>

namespace leaseq::http {
namespace {

std::string_view TrimOws(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

bool EqualsIgnoreCase(std::string_view a, std::string_view b) {
  return boost::beast::iequals(boost::beast::string_view(a.data(), a.size()),
                               boost::beast::string_view(b.data(), b.size()));
}

}  // namespace

// The view points into fields_, so a field added later may invalidate it.
std::optional<std::string_view> RequestParser::Field(std::string_view name) const {
  for (const auto& [n, v] : fields_) {
    if (EqualsIgnoreCase(n, name)) return std::string_view(v);
  }
  return std::nullopt;
}

// Repeated headers stay separate entries: one sent twice counts 2, while Field sees only the
// first.
size_t RequestParser::Count(std::string_view name) const {
  size_t count = 0;
  for (const auto& field : fields_) count += EqualsIgnoreCase(field.first, name);
  return count;
}

void RequestParser::on_request_impl(boost::beast::http::verb, string_view method,
                                    string_view target, int version, error_code&) {
  method_.assign(method.data(), method.size());
  target_.assign(target.data(), target.size());
  version_ = version;
}

void RequestParser::on_field_impl(boost::beast::http::field, string_view name, string_view value,
                                  error_code&) {
  fields_.emplace_back(std::string(name.data(), name.size()),
                       std::string(TrimOws(std::string_view(value.data(), value.size()))));
}

size_t RequestParser::on_body_impl(string_view body, error_code& ec) {
  // With 10 bytes of space and 16 of body, 10 are copied and returned as consumed. Without a sink
  // the space is 0, so sink_ is never touched.
  const size_t n = std::min(space_, body.size());
  if (n > 0) {
    std::memcpy(sink_, body.data(), n);
    sink_ += n;
    space_ -= n;
    received_ += n;
  }
  // Stops the parser here; the rest stays in the read buffer for the next call.
  if (n < body.size()) ec = boost::beast::http::error::need_buffer;
  return n;
}

// The base parser has removed the chunk framing, so the sink receives payload only.
size_t RequestParser::on_chunk_body_impl(std::uint64_t, string_view body, error_code& ec) {
  return on_body_impl(body, ec);
}

}  // namespace leaseq::http
