#pragma once

#include <boost/beast/http/basic_parser.hpp>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace leaseq::http {

// A request parser that keeps the head in plain strings and hands body bytes straight to a
// buffer the caller provides. Beast's own request_parser stores fields with 16-bit offsets
// and throws on a value over 64 KiB, far below the head limit we must allow. Beast's base
// parser still does the syntax: it joins obs-folded lines with spaces (refusing a folded value
// over 4 KiB) and checks chunk extensions, Content-Length and Transfer-Encoding.
class RequestParser final : public boost::beast::http::basic_parser<true> {
 public:
  using error_code = boost::beast::error_code;
  using string_view = boost::beast::string_view;

  std::string_view Method() const { return method_; }
  std::string_view Target() const { return target_; }
  int Version() const { return version_; }
  const std::vector<std::pair<std::string, std::string>>& Fields() const { return fields_; }
  // First value of `name`, matched without regard to case.
  std::optional<std::string_view> Field(std::string_view name) const;
  size_t Count(std::string_view name) const;

  // Body bytes go to [buf, buf + cap) until ClearSink(); Received() counts them.
  void SetSink(char* buf, size_t cap) {
    sink_ = buf;
    space_ = cap;
    received_ = 0;
  }
  void ClearSink() { SetSink(nullptr, 0); }
  size_t Received() const { return received_; }

 private:
  void on_request_impl(boost::beast::http::verb, string_view method, string_view target,
                       int version, error_code& ec) override;
  void on_response_impl(int, string_view, int, error_code&) override {}
  void on_field_impl(boost::beast::http::field, string_view name, string_view value,
                     error_code& ec) override;
  void on_header_impl(error_code&) override {}
  void on_body_init_impl(boost::optional<std::uint64_t> const&, error_code&) override {}
  size_t on_body_impl(string_view body, error_code& ec) override;
  void on_chunk_header_impl(std::uint64_t, string_view, error_code&) override {}
  size_t on_chunk_body_impl(std::uint64_t, string_view body, error_code& ec) override;
  void on_finish_impl(error_code&) override {}

  std::string method_;
  std::string target_;
  int version_ = 11;
  std::vector<std::pair<std::string, std::string>> fields_;
  char* sink_ = nullptr;
  size_t space_ = 0;
  size_t received_ = 0;
};

}  // namespace leaseq::http
