#include "http/session.h"

#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <boost/asio/write.hpp>
#include <boost/beast/core/string.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/read.hpp>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdio>

#include "http/path.h"
#include "http/request_parser.h"
#include "http/sniff.h"
#include "http/wire.h"

namespace leaseq::http {

namespace asio = boost::asio;
namespace bhttp = boost::beast::http;
using tcp = asio::ip::tcp;
using boost::system::error_code;

namespace {

constexpr size_t kHeaderLimit = (1 << 20) + 4096;
constexpr size_t kBuffered = 2048;  // larger bodies are streamed
constexpr size_t kSniffLen = 512;
constexpr size_t kDiscardLimit = 256 << 10;  // unread body we drain to keep the connection
constexpr size_t kIdleBuffer = 16 << 10;
constexpr auto kLinger = std::chrono::milliseconds(500);

// False when nothing arrives within `timeout` (or the wait fails).
bool WaitReadable(int fd, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    const auto left =
        std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    pollfd pfd{fd, POLLIN, 0};
    const int r = ::poll(&pfd, 1, static_cast<int>(std::max<int64_t>(left.count(), 0)));
    if (r > 0) return true;
    if (r == 0 || errno != EINTR) return false;
  }
}

bool EqualsIgnoreCase(std::string_view a, std::string_view b) {
  return boost::beast::iequals(boost::beast::string_view(a.data(), a.size()),
                               boost::beast::string_view(b.data(), b.size()));
}

bool BodyAllowed(int status) { return status != 204 && status != 304; }

bool IsServerOwned(std::string_view name) {
  for (std::string_view owned : {"Date", "Content-Length", "Transfer-Encoding", "Connection"}) {
    if (EqualsIgnoreCase(name, owned)) return true;
  }
  return false;
}

bool IsSafeHeaderText(std::string_view s) {
  return s.find_first_of(std::string_view("\r\n\0", 3)) == std::string_view::npos;
}

// The path of an origin-form ("/p?q") or absolute-form ("http://h/p?q") target; nullopt for
// anything else.
std::optional<std::string_view> TargetPath(std::string_view target) {
  std::string_view path = target.substr(0, target.find('?'));
  if (!path.empty() && path[0] == '/') return path;
  const size_t scheme_end = path.find("://");
  if (scheme_end == std::string_view::npos || scheme_end == 0) return std::nullopt;
  for (char c : path.substr(0, scheme_end)) {
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '+' && c != '-' && c != '.') {
      return std::nullopt;
    }
  }
  const size_t slash = path.find('/', scheme_end + 3);
  if (slash == std::string_view::npos) return std::string_view("/");
  return path.substr(slash);
}

// Whether the request line in `buf` is "method SP target SP HTTP/d.d", so that a version the
// parser refused is one we do not speak rather than garbage.
bool IsWellFormedVersion(const boost::beast::flat_buffer& buf) {
  const std::string_view data(static_cast<const char*>(buf.data().data()), buf.size());
  const size_t eol = data.find("\r\n");
  if (eol == std::string_view::npos || eol < 9) return false;
  const std::string_view line = data.substr(0, eol);
  if (std::count(line.begin(), line.end(), ' ') != 2) return false;
  const std::string_view v = line.substr(eol - 9);
  return v[0] == ' ' && v.substr(1, 5) == "HTTP/" &&
         std::isdigit(static_cast<unsigned char>(v[6])) && v[7] == '.' &&
         std::isdigit(static_cast<unsigned char>(v[8]));
}

// Whether the request's Transfer-Encoding, if any, is the plain "chunked" we can decode.
// Beast reads a body as chunked when "chunked" comes last and as absent for other codings;
// both would leave the body's bytes to be taken for the next request.
bool TransferEncodingSupported(const RequestParser& parser) {
  size_t codings = 0;
  bool chunked = false;
  for (const auto& [name, value] : parser.Fields()) {
    if (!EqualsIgnoreCase(name, "Transfer-Encoding")) continue;
    std::string_view list = value;
    while (!list.empty()) {
      const size_t comma = list.find(',');
      std::string_view item = list.substr(0, comma);
      while (!item.empty() && (item.front() == ' ' || item.front() == '\t')) item.remove_prefix(1);
      while (!item.empty() && (item.back() == ' ' || item.back() == '\t')) item.remove_suffix(1);
      if (!item.empty()) {
        ++codings;
        chunked = EqualsIgnoreCase(item, "chunked");
      }
      if (comma == std::string_view::npos) break;
      list.remove_prefix(comma + 1);
    }
  }
  return codings == 0 || (codings == 1 && chunked);
}

class ResponseImpl;

class RequestImpl final : public Request {
 public:
  RequestImpl(tcp::socket& sock, boost::beast::flat_buffer& buf, RequestParser& parser,
              std::string_view path, bool expects_continue, std::chrono::milliseconds idle_timeout)
      : sock_(sock),
        buf_(buf),
        parser_(parser),
        path_(path),
        idle_timeout_(idle_timeout),
        expects_continue_(expects_continue) {}

  std::string_view Method() const override { return parser_.Method(); }
  std::string_view Target() const override { return parser_.Target(); }
  std::string_view Path() const override { return path_; }
  std::optional<std::string_view> Header(std::string_view name) const override {
    return parser_.Field(name);
  }
  BodyChunk ReadBody(char* buf, size_t cap) override;
  bool ClientClosed() const override;

  void SetResponse(const ResponseImpl* resp) { resp_ = resp; }
  bool Failed() const { return failed_; }
  bool Done() const { return parser_.is_done(); }
  // True while the client still waits for "100 Continue" before it sends the body.
  bool Withheld() const { return expects_continue_ && !continue_sent_ && !parser_.is_done(); }
  // Reads and drops what is left of the body, at most kDiscardLimit bytes; true when the
  // body ended within that.
  bool Discard();

 private:
  tcp::socket& sock_;
  boost::beast::flat_buffer& buf_;
  RequestParser& parser_;
  std::string_view path_;
  const std::chrono::milliseconds idle_timeout_;
  const ResponseImpl* resp_ = nullptr;
  bool expects_continue_;
  bool continue_sent_ = false;
  bool failed_ = false;
};

class ResponseImpl final : public ResponseWriter {
 public:
  ResponseImpl(tcp::socket& sock, bool head, int version, bool keep_alive)
      : sock_(sock), head_(head), version_(version), keep_alive_(keep_alive) {}

  void SetHeader(std::string_view name, std::string_view value) override;
  void WriteHeader(int status) override {
    if (status_ == 0 && status >= 200 && status <= 999) status_ = status;
  }
  bool Write(std::string_view data) override;

  bool Committed() const { return committed_; }
  bool Gone() const { return gone_; }
  // Sends whatever has not gone out; false when the connection must close afterwards.
  bool Finish(bool close);

 private:
  std::string Head(bool close, std::optional<size_t> length, bool chunked) const;
  bool Send(std::initializer_list<asio::const_buffer> pieces);
  bool SendBodyPiece(std::string_view data);

  tcp::socket& sock_;
  const bool head_;
  const int version_;
  const bool keep_alive_;
  int status_ = 0;
  std::vector<std::pair<std::string, std::string>> headers_;
  std::string buffered_;  // the first kBuffered bytes; also what the type is sniffed from
  size_t total_ = 0;      // body bytes the handler wrote
  bool committed_ = false;
  bool chunked_ = false;
  bool gone_ = false;
};

BodyChunk RequestImpl::ReadBody(char* buf, size_t cap) {
  if (failed_ || cap == 0) return {0, true};
  if (parser_.is_done()) return {0, false};
  if (expects_continue_ && !continue_sent_) {
    continue_sent_ = true;
    // Once our answer has started, the client is told through it instead.
    if (resp_ == nullptr || !resp_->Committed()) {
      static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
      error_code ec;
      asio::write(sock_, asio::buffer(kContinue.data(), kContinue.size()), ec);
      if (ec) {
        failed_ = true;
        return {0, true};
      }
    }
  }
  parser_.SetSink(buf, cap);
  for (;;) {
    // A body that stops arriving counts as idle too.
    if (idle_timeout_.count() > 0 && buf_.size() == 0 &&
        !WaitReadable(sock_.native_handle(), idle_timeout_)) {
      parser_.ClearSink();
      failed_ = true;
      return {0, true};
    }
    error_code ec;
    bhttp::read_some(sock_, buf_, parser_, ec);
    if (ec == bhttp::error::need_buffer) ec = {};
    const size_t n = parser_.Received();
    if (ec) {
      parser_.ClearSink();
      failed_ = true;
      return {n, true};
    }
    if (n > 0 || parser_.is_done()) {
      parser_.ClearSink();
      return {n, false};
    }
  }
}

bool RequestImpl::ClientClosed() const {
  // Input already buffered is a request that follows this one: the client is there.
  if (buf_.size() > 0) return false;
  char byte;
  const ssize_t n = ::recv(sock_.native_handle(), &byte, 1, MSG_PEEK | MSG_DONTWAIT);
  if (n > 0) return false;
  if (n == 0) return true;
  return errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR;
}

bool RequestImpl::Discard() {
  std::array<char, 16384> scratch;
  size_t dropped = 0;
  while (!parser_.is_done()) {
    if (dropped > kDiscardLimit) return false;
    const size_t want = std::min(scratch.size(), kDiscardLimit + 1 - dropped);
    const BodyChunk chunk = ReadBody(scratch.data(), want);
    if (chunk.error) return false;
    dropped += chunk.n;
  }
  return dropped <= kDiscardLimit;
}

void ResponseImpl::SetHeader(std::string_view name, std::string_view value) {
  if (committed_ || name.empty() || IsServerOwned(name) || !IsSafeHeaderText(name) ||
      !IsSafeHeaderText(value) || name.find_first_of(" \t:") != std::string_view::npos) {
    return;
  }
  for (auto& [n, v] : headers_) {
    if (EqualsIgnoreCase(n, name)) {
      v = std::string(value);
      return;
    }
  }
  headers_.emplace_back(std::string(name), std::string(value));
}

std::string ResponseImpl::Head(bool close, std::optional<size_t> length, bool chunked) const {
  std::string head = "HTTP/1.1 " + std::to_string(status_) + " ";
  head += ReasonPhrase(status_);
  head += "\r\n";
  bool has_type = false;
  for (const auto& [name, value] : headers_) {
    has_type = has_type || EqualsIgnoreCase(name, "Content-Type");
    head += name + ": " + value + "\r\n";
  }
  if (!has_type && total_ > 0) {
    head += "Content-Type: ";
    head += SniffContentType(std::string_view(buffered_).substr(0, kSniffLen));
    head += "\r\n";
  }
  head += "Date: ";
  head += HttpDateNow();
  head += "\r\n";
  if (length) head += "Content-Length: " + std::to_string(*length) + "\r\n";
  if (chunked) head += "Transfer-Encoding: chunked\r\n";
  if (close && version_ >= 11) head += "Connection: close\r\n";
  if (!close && version_ < 11) head += "Connection: keep-alive\r\n";
  head += "\r\n";
  return head;
}

bool ResponseImpl::Send(std::initializer_list<asio::const_buffer> pieces) {
  if (gone_) return false;
  error_code ec;
  asio::write(sock_, pieces, ec);
  if (ec) gone_ = true;
  return !gone_;
}

bool ResponseImpl::SendBodyPiece(std::string_view data) {
  if (data.empty()) return !gone_;  // an empty chunk would end the body
  if (!chunked_) return Send({asio::buffer(data.data(), data.size())});
  char size[20];
  const int len = std::snprintf(size, sizeof size, "%zx\r\n", data.size());
  return Send({asio::buffer(size, static_cast<size_t>(len)), asio::buffer(data.data(), data.size()),
               asio::buffer("\r\n", 2)});
}

bool ResponseImpl::Write(std::string_view data) {
  if (status_ == 0) status_ = 200;
  if (gone_ || !BodyAllowed(status_)) return false;
  total_ += data.size();
  if (head_ || !committed_) {
    if (buffered_.size() < kBuffered) {
      buffered_.append(data.substr(0, kBuffered - buffered_.size()));
    }
    // HEAD sends no body, so it never needs to commit early.
    if (head_ || total_ <= kBuffered) return true;
    // Too long for Content-Length: stream it. HTTP/1.0 has no chunking, so the end of
    // the body is marked by closing the connection.
    chunked_ = version_ >= 11;
    committed_ = true;
    const std::string head = Head(!keep_alive_ || !chunked_, std::nullopt, chunked_);
    const size_t earlier = total_ - data.size();
    if (!Send({asio::buffer(head)})) return false;
    if (!SendBodyPiece(std::string_view(buffered_).substr(0, earlier))) return false;
    buffered_.clear();
    return SendBodyPiece(data);
  }
  return SendBodyPiece(data);
}

bool ResponseImpl::Finish(bool close) {
  if (status_ == 0) status_ = 200;
  if (gone_) return false;
  if (committed_) {
    if (chunked_) Send({asio::buffer("0\r\n\r\n", 5)});
    return !gone_ && chunked_ && keep_alive_ && !close;
  }
  committed_ = true;
  std::optional<size_t> length;
  if (BodyAllowed(status_) && (!head_ || (total_ > 0 && total_ <= kBuffered))) length = total_;
  const std::string head = Head(close, length, false);
  if (head_) {
    Send({asio::buffer(head)});
  } else {
    Send({asio::buffer(head), asio::buffer(buffered_)});
  }
  return !gone_ && !close;
}

}  // namespace

void Session::Run() {
  while (ServeOne()) {
  }
  Close();
}

void Session::Refuse(int status, bool with_body, int version) {
  if (observer_ != nullptr) observer_->Refused(status);
  std::string body;
  if (with_body) body = std::to_string(status) + " " + std::string(ReasonPhrase(status));
  std::string head =
      "HTTP/1.1 " + std::to_string(status) + " " + std::string(ReasonPhrase(status)) + "\r\n";
  if (with_body) head += "Content-Type: text/plain; charset=utf-8\r\n";
  head += "Date: ";
  head += HttpDateNow();
  head += "\r\n";
  head += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  if (version >= 11) head += "Connection: close\r\n";
  head += "\r\n";
  error_code ec;
  asio::write(sock_, std::array{asio::buffer(head), asio::buffer(body)}, ec);
}

void Session::Close() {
  error_code ec;
  sock_.shutdown(tcp::socket::shutdown_send, ec);
  // Closing with unread input makes the kernel send a reset, which can destroy our last
  // answer before the client has read it; so read until the client closes, for a moment.
  const auto deadline = std::chrono::steady_clock::now() + kLinger;
  std::array<char, 16384> scratch;
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    pollfd pfd{sock_.native_handle(), POLLIN, 0};
    if (::poll(&pfd, 1, static_cast<int>(left.count())) <= 0) break;
    const ssize_t n = ::recv(sock_.native_handle(), scratch.data(), scratch.size(), 0);
    if (n <= 0) break;
  }
}

bool Session::AwaitHead() {
  size_t searched = 0;
  for (;;) {
    const std::string_view data(static_cast<const char*>(buf_.data().data()), buf_.size());
    if (data.find("\r\n\r\n", searched) != std::string_view::npos || data.size() > kHeaderLimit) {
      return true;
    }
    searched = data.size() < 3 ? 0 : data.size() - 3;
    if (!WaitReadable(sock_.native_handle(), idle_timeout_)) return false;
    error_code ec;
    const size_t n = sock_.read_some(buf_.prepare(16 << 10), ec);
    if (ec) return true;  // the parser meets the end or the error itself
    buf_.commit(n);
  }
}

bool Session::ServeOne() {
  // An idle connection keeps a small buffer, whatever size its last request needed.
  if (buf_.capacity() > kIdleBuffer && buf_.size() <= kIdleBuffer) buf_.shrink_to_fit();
  if (idle_timeout_.count() > 0 && !AwaitHead()) return false;
  RequestParser parser;
  parser.header_limit(kHeaderLimit);
  parser.body_limit(boost::none);
  error_code ec;
  const size_t head_size = bhttp::read_header(sock_, buf_, parser, ec);
  // Beast applies its limit to the request line and to the fields separately; the rule is
  // for both together.
  if (!ec && head_size > kHeaderLimit) ec = bhttp::error::header_limit;
  if (ec) {
    if (ec == bhttp::error::header_limit) {
      Refuse(431, true, parser.Version());
    } else if (ec == bhttp::error::bad_version && IsWellFormedVersion(buf_)) {
      Refuse(505, true, 11);
    } else if (ec.category() == bhttp::make_error_code(bhttp::error::bad_target).category() &&
               ec != bhttp::error::end_of_stream && ec != bhttp::error::partial_message) {
      Refuse(400, true, parser.Version());
    }
    return false;
  }

  const int version = parser.Version();
  const std::string_view target = parser.Target();
  std::optional<std::string_view> path;
  if (target == "*") {
    path = "*";
  } else {
    path = TargetPath(target);
    if (path && !WellFormedPath(*path)) path.reset();
  }
  const size_t hosts = parser.Count("Host");
  if (!path || hosts > 1 || (version >= 11 && hosts == 0)) {
    Refuse(400, true, version);
    return false;
  }

  if (!TransferEncodingSupported(parser)) {
    Refuse(501, true, version);
    return false;
  }

  bool expects_continue = false;
  if (const auto expect = parser.Field("Expect")) {
    if (EqualsIgnoreCase(*expect, "100-continue")) {
      expects_continue = version >= 11 && !parser.is_done();
    } else if (!expect->empty()) {
      Refuse(417, false, version);
      return false;
    }
  }

  // "*" names no resource: only OPTIONS can ask about it, and anything else is refused as
  // a request that cannot be served.
  if (target == "*" && parser.Method() != "OPTIONS") {
    Refuse(400, false, version);
    return false;
  }

  const bool head = parser.Method() == "HEAD";
  RequestImpl req(sock_, buf_, parser, *path, expects_continue, idle_timeout_);
  ResponseImpl resp(sock_, head, version, parser.keep_alive());
  req.SetResponse(&resp);
  if (target == "*") {
    resp.WriteHeader(200);  // OPTIONS: the others were refused above
  } else {
    handler_(resp, req);
  }

  bool close = !parser.keep_alive() || resp.Gone();
  if (req.Failed()) {
    close = true;
    // A body that broke off is the client's fault; say so unless the handler already did.
    resp.WriteHeader(400);
  } else if (!req.Done()) {
    // A client still waiting for "100 Continue" never sends the body, so there is nothing
    // to drain.
    if (req.Withheld() || !req.Discard()) close = true;
  }
  return resp.Finish(close);
}

}  // namespace leaseq::http
