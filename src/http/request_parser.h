#pragma once

#include <boost/beast/http/basic_parser.hpp>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace leaseq::http {

// Reads the head of one request, line by line as it arrives. Lines end in CRLF or a bare LF;
// a line that starts with a space or tab continues the field before it (joined with one
// space). The request line must be "method SP target SP HTTP/d.d" with a token for a method
// and a target TargetPath accepts; field names must be tokens, and values may hold no control
// byte but tab.
class HeadParser {
 public:
  enum class Status {
    kIncomplete,  // more bytes are needed (at the end of input: the client sent none)
    kComplete,    // Size() bytes hold the head
    kBad,         // malformed, or cut short by the end of input
    kTooLarge,    // no end of head within the limit
  };

  // `skip_blank`: up to four CR or LF bytes before the request line are dropped, which old
  // clients send after a POST body.
  HeadParser(size_t limit, bool skip_blank) : limit_(limit), skip_blank_(skip_blank) {}

  // `data` is the input from the first byte of this request on; it may grow between calls.
  // `at_end`: nothing more will arrive.
  Status Parse(std::string_view data, bool at_end);

  size_t Size() const { return pos_; }
  std::string_view Method() const { return method_; }
  std::string_view Target() const { return target_; }
  // TargetPath of the target.
  std::string_view Path() const { return std::string_view(target_).substr(path_at_, path_size_); }
  int Major() const { return major_; }
  int Minor() const { return minor_; }
  const std::vector<std::pair<std::string, std::string>>& Fields() const { return fields_; }
  // First value of `name`, matched without regard to case, without spaces and tabs around it.
  std::optional<std::string_view> Field(std::string_view name) const;
  size_t Count(std::string_view name) const;

 private:
  bool RequestLine(std::string_view line);
  // Checks and stores the field being read; false when it is malformed.
  bool EndField(std::string_view data);

  const size_t limit_;
  const bool skip_blank_;
  bool started_ = false;
  bool line_seen_ = false;  // the request line
  size_t pos_ = 0;          // start of the first line not yet read
  size_t scanned_ = 0;      // no line ends before this
  // The field being read: its first line in the input, or once continued all its lines.
  bool field_ = false;
  size_t field_at_ = 0;
  size_t field_size_ = 0;
  std::string folded_;
  std::string method_;
  std::string target_;
  size_t path_at_ = 0;
  size_t path_size_ = 0;
  int major_ = 1;
  int minor_ = 1;
  std::vector<std::pair<std::string, std::string>> fields_;
};

// How a request's body is delimited, from its head.
struct Framing {
  enum class Kind { kNone, kLength, kChunked };
  Kind kind = Kind::kNone;
  uint64_t length = 0;
  // 0, or the status that refuses the request: 400 for a malformed length or trailer
  // declaration, 501 for a transfer coding other than one "chunked".
  int refusal = 0;
  // Framing that a hop before us may have read differently (a length beside a coding, a
  // coding sent by HTTP/1.0, which has none): the connection must not carry another request.
  bool close_after = false;
};

// Transfer-Encoding counts from HTTP/1.1 on and then wins over Content-Length; several
// Content-Length fields must be written alike.
Framing ReadFraming(const HeadParser& head);

// Whether the comma-separated list `value` holds `token`, without regard to case.
bool HasToken(std::string_view value, std::string_view token);

// Whether `host` holds only what a host name, an IP literal and a port may.
bool ValidHost(std::string_view host);

// Decodes a request body whose framing the head gave, handing its bytes straight to a buffer
// the caller provides. Beast's base parser checks chunk sizes and extensions; the head it sees
// is only the framing.
class BodyParser final : public boost::beast::http::basic_parser<true> {
 public:
  using error_code = boost::beast::error_code;
  using string_view = boost::beast::string_view;

  BodyParser();

  // Body bytes go to [buf, buf + cap) until ClearSink(); Received() counts them.
  void SetSink(char* buf, size_t cap) {
    sink_ = buf;
    space_ = cap;
    received_ = 0;
  }
  void ClearSink() { SetSink(nullptr, 0); }
  size_t Received() const { return received_; }
  // Must come first: parses `framing` as the head.
  void Start(const Framing& framing);
  // The whole body has been read (or there is none).
  bool Done() const { return none_ || is_done(); }

 private:
  void on_request_impl(boost::beast::http::verb, string_view, string_view, int,
                       error_code&) override {}
  void on_response_impl(int, string_view, int, error_code&) override {}
  // Trailer fields are read past, never kept: they must not pass for headers.
  void on_field_impl(boost::beast::http::field, string_view, string_view, error_code&) override {}
  void on_header_impl(error_code&) override {}
  void on_body_init_impl(boost::optional<std::uint64_t> const&, error_code&) override {}
  size_t on_body_impl(string_view body, error_code& ec) override;
  void on_chunk_header_impl(std::uint64_t, string_view, error_code&) override {}
  size_t on_chunk_body_impl(std::uint64_t, string_view body, error_code& ec) override;
  void on_finish_impl(error_code&) override {}

  bool none_ = false;  // no body at all: the base parser is never used
  char* sink_ = nullptr;
  size_t space_ = 0;
  size_t received_ = 0;
};

}  // namespace leaseq::http
