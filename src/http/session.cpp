#include "http/session.h"

#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <boost/asio/write.hpp>
#include <boost/beast/core/read_size.hpp>
#include <boost/beast/core/string.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/read.hpp>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <limits>

#include "http/path.h"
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
// "OPTIONS *" is answered by the server, which reads a body of at most this much with it.
constexpr size_t kOptionsBodyLimit = 4 << 10;
// How far a chunk-size line or a trailer may grow the buffer past what it holds.
constexpr size_t kBodyLookahead = 64 << 10;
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

// What became of the body a handler left unread, settled when the answer's head goes out.
enum class Leftover {
  kNone,      // nothing is left: the connection may serve another request
  kTooLarge,  // more than may be read away: the answer says the connection closes
  kBroken,    // it broke off, or its client still waits for "100 Continue"
};

class ResponseImpl;

bool AtLeast11(const HeadParser& head) {
  return head.Major() > 1 || (head.Major() == 1 && head.Minor() >= 1);
}

class RequestImpl final : public Request {
 public:
  RequestImpl(tcp::socket& sock, boost::beast::flat_buffer& buf, const HeadParser& head,
              BodyParser& body, std::string_view path, bool expects_continue,
              std::chrono::milliseconds idle_timeout)
      : sock_(sock),
        buf_(buf),
        head_(head),
        body_(body),
        path_(path),
        idle_timeout_(idle_timeout),
        expects_continue_(expects_continue) {}

  std::string_view Method() const override { return head_.Method(); }
  std::string_view Target() const override { return head_.Target(); }
  std::string_view Path() const override { return path_; }
  std::optional<std::string_view> Header(std::string_view name) const override {
    return head_.Field(name);
  }
  BodyChunk ReadBody(char* buf, size_t cap) override;
  bool ClientClosed() const override;

  void SetResponse(const ResponseImpl* resp) { resp_ = resp; }
  bool Failed() const { return failed_; }
  // Reads away what the handler left of the body, at most `limit` bytes (none when more is
  // declared), so that the connection can serve the next request.
  Leftover Drain(size_t limit);
  // Drain(kDiscardLimit), unless the client still waits for "100 Continue" and so never
  // sends the body.
  Leftover Settle();

 private:
  tcp::socket& sock_;
  boost::beast::flat_buffer& buf_;
  const HeadParser& head_;
  BodyParser& body_;
  std::string_view path_;
  const std::chrono::milliseconds idle_timeout_;
  const ResponseImpl* resp_ = nullptr;
  bool expects_continue_;
  bool continue_sent_ = false;
  bool failed_ = false;
};

class ResponseImpl final : public ResponseWriter {
 public:
  // `head`: answers a HEAD request. The status line says HTTP/1.0 to HTTP/1.0 requests.
  ResponseImpl(tcp::socket& sock, RequestImpl& req, bool head, const HeadParser& request,
               bool keep_alive)
      : sock_(sock), req_(req), head_(head), http11_(AtLeast11(request)), close_(!keep_alive) {}

  void SetHeader(std::string_view name, std::string_view value) override;
  void WriteHeader(int status) override {
    if (status_ == 0 && status >= 200 && status <= 999) status_ = status;
  }
  bool Write(std::string_view data) override;

  // Whether a status has been chosen: a client waiting for "100 Continue" gets that instead.
  bool Answered() const { return status_ != 0; }
  // The connection closes after this answer. `announce`: the answer says so even to
  // HTTP/1.0, where closing is the default and keep-alive had been asked for.
  void Close(bool announce) {
    close_ = true;
    announce_ = announce_ || announce;
  }
  // Closes the connection after this answer when `left` keeps it from another request.
  void CloseFor(Leftover left) {
    if (left != Leftover::kNone) Close(left == Leftover::kTooLarge);
  }
  // Sends whatever has not gone out.
  void Finish();
  bool KeepsAlive() const { return !close_ && !gone_; }

 private:
  // Settles what the handler left of the request body, then forms the head; once only.
  std::string Head(std::optional<size_t> length, bool chunked);
  bool Send(std::initializer_list<asio::const_buffer> pieces);
  bool SendBodyPiece(std::string_view data);

  tcp::socket& sock_;
  RequestImpl& req_;
  const bool head_;
  const bool http11_;  // 1.1 and later; else 1.0
  bool close_;
  bool announce_ = false;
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
  if (body_.Done()) return {0, false};
  if (expects_continue_ && !continue_sent_) {
    continue_sent_ = true;
    // Once the handler has chosen its answer, the client learns from that instead.
    if (resp_ == nullptr || !resp_->Answered()) {
      static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
      error_code ec;
      asio::write(sock_, asio::buffer(kContinue.data(), kContinue.size()), ec);
      if (ec) {
        failed_ = true;
        return {0, true};
      }
    }
  }
  body_.SetSink(buf, cap);
  for (;;) {
    // A body that stops arriving counts as idle too.
    if (idle_timeout_.count() > 0 && buf_.size() == 0 &&
        !WaitReadable(sock_.native_handle(), idle_timeout_)) {
      body_.ClearSink();
      failed_ = true;
      return {0, true};
    }
    error_code ec;
    // A chunk-size line or a trailer that never ends must not take memory without end.
    buf_.max_size(buf_.size() + kBodyLookahead);
    bhttp::read_some(sock_, buf_, body_, ec);
    buf_.max_size(std::numeric_limits<size_t>::max());
    if (ec == bhttp::error::need_buffer) ec = {};
    const size_t n = body_.Received();
    if (ec) {
      body_.ClearSink();
      failed_ = true;
      return {n, true};
    }
    if (n > 0 || body_.Done()) {
      body_.ClearSink();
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

Leftover RequestImpl::Drain(size_t limit) {
  if (failed_) return Leftover::kBroken;
  if (body_.Done()) return Leftover::kNone;
  // Waiting for a body that will not be kept would only hold the answer back.
  if (const auto declared = body_.content_length_remaining(); declared && *declared > limit) {
    return Leftover::kTooLarge;
  }
  std::array<char, 16384> scratch;
  size_t dropped = 0;
  while (!body_.Done()) {
    if (dropped > limit) return Leftover::kTooLarge;
    const BodyChunk chunk = ReadBody(scratch.data(), std::min(scratch.size(), limit + 1 - dropped));
    if (chunk.error) return Leftover::kBroken;
    dropped += chunk.n;
  }
  return dropped <= limit ? Leftover::kNone : Leftover::kTooLarge;
}

Leftover RequestImpl::Settle() {
  if (failed_) return Leftover::kBroken;
  if (body_.Done()) return Leftover::kNone;
  if (expects_continue_ && !continue_sent_) return Leftover::kBroken;
  return Drain(kDiscardLimit);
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

std::string ResponseImpl::Head(std::optional<size_t> length, bool chunked) {
  // A connection that closes anyway keeps no body for the next request.
  if (!close_) CloseFor(req_.Settle());
  std::string head = StatusLine(http11_, status_);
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
  if (close_ && (http11_ || announce_)) head += "Connection: close\r\n";
  if (!close_ && !http11_) head += "Connection: keep-alive\r\n";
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
    chunked_ = http11_;
    committed_ = true;
    if (!chunked_) close_ = true;
    const std::string head = Head(std::nullopt, chunked_);
    const size_t earlier = total_ - data.size();
    if (!Send({asio::buffer(head)})) return false;
    if (!SendBodyPiece(std::string_view(buffered_).substr(0, earlier))) return false;
    buffered_.clear();
    return SendBodyPiece(data);
  }
  return SendBodyPiece(data);
}

void ResponseImpl::Finish() {
  if (status_ == 0) status_ = 200;
  if (gone_) return;
  if (committed_) {
    if (chunked_) Send({asio::buffer("0\r\n\r\n", 5)});
    return;
  }
  committed_ = true;
  std::optional<size_t> length;
  if (BodyAllowed(status_) && (!head_ || (total_ > 0 && total_ <= kBuffered))) length = total_;
  const std::string head = Head(length, false);
  if (head_) {
    Send({asio::buffer(head)});
  } else {
    Send({asio::buffer(head), asio::buffer(buffered_)});
  }
}

// Whether the request's "Connection" fields keep the connection: HTTP/1.0 only when the
// first asks for keep-alive, later versions unless one asks to close.
bool KeepAlive(const HeadParser& head) {
  bool close = false;
  for (const auto& [name, value] : head.Fields()) {
    close = close || (EqualsIgnoreCase(name, "Connection") && HasToken(value, "close"));
  }
  if (close) return false;
  if (head.Major() == 1 && head.Minor() == 0) {
    const auto connection = head.Field("Connection");
    return connection && HasToken(*connection, "keep-alive");
  }
  return true;
}

// HTTP/2 is not spoken here, but its preface passes, to be refused as a request for "*".
bool IsPreface(const HeadParser& head) {
  return head.Major() == 2 && head.Minor() == 0 && head.Method() == "PRI" && head.Target() == "*";
}

// The status that refuses a request before any handler sees it; 0 for none.
int Refusal(const HeadParser& head, const Framing& framing) {
  const size_t hosts = head.Count("Host");
  if (hosts > 1) return 400;
  if (framing.refusal != 0) return framing.refusal;
  if (head.Major() != 1 && !IsPreface(head)) return 505;
  // The bare preface has no fields at all.
  const bool needs_host = AtLeast11(head) && !(IsPreface(head) && head.Fields().empty());
  if (needs_host && hosts == 0) return 400;
  if (hosts == 1 && !ValidHost(*head.Field("Host"))) return 400;
  return 0;
}

// Answers "*" itself, and hands every other request to `handler`.
void Dispatch(const Handler& handler, ServerObserver* observer, const HeadParser& head,
              RequestImpl& req, ResponseImpl& resp) {
  if (head.Target() != "*") {
    handler(resp, req);
  } else if (head.Method() == "OPTIONS") {
    // Read before answering, so that a client waiting for "100 Continue" gets it.
    resp.CloseFor(req.Drain(kOptionsBodyLimit));
    resp.WriteHeader(200);
  } else {
    // "*" names no resource to act on; like one not found, it keeps an HTTP/1.0 connection.
    if (observer != nullptr) observer->Refused(400);
    if (AtLeast11(head)) resp.Close(false);
    resp.WriteHeader(400);
  }
}

}  // namespace

void Session::Run() {
  while (ServeOne()) {
  }
  Close();
}

void Session::Refuse(int status) {
  if (observer_ != nullptr) observer_->Refused(status);
  const std::string body = std::to_string(status) + " " + std::string(ReasonPhrase(status));
  std::string head = StatusLine(true, status) + "Content-Type: text/plain; charset=utf-8\r\n";
  head += "Date: ";
  head += HttpDateNow();
  head += "\r\nContent-Length: " + std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n";
  error_code ec;
  asio::write(sock_, std::array{asio::const_buffer(asio::buffer(head)), asio::buffer(body)}, ec);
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

HeadParser::Status Session::ReadHead(HeadParser& head) {
  bool at_end = false;
  for (;;) {
    const std::string_view data(static_cast<const char*>(buf_.data().data()), buf_.size());
    const HeadParser::Status status = head.Parse(data, at_end);
    if (status != HeadParser::Status::kIncomplete || at_end) return status;
    if (idle_timeout_.count() > 0 && !WaitReadable(sock_.native_handle(), idle_timeout_)) {
      return HeadParser::Status::kIncomplete;
    }
    error_code ec;
    const size_t n = sock_.read_some(buf_.prepare(boost::beast::read_size(buf_, 65536)), ec);
    if (ec == asio::error::eof) {
      at_end = true;
    } else if (ec) {
      return HeadParser::Status::kIncomplete;  // reset: nobody left to answer
    }
    buf_.commit(n);
  }
}

bool Session::ServeOne() {
  // An idle connection keeps a small buffer, whatever size its last request needed.
  if (buf_.capacity() > kIdleBuffer && buf_.size() <= kIdleBuffer) buf_.shrink_to_fit();
  HeadParser head(kHeaderLimit, after_post_);
  switch (ReadHead(head)) {
    case HeadParser::Status::kIncomplete:
      return false;
    case HeadParser::Status::kTooLarge:
      Refuse(431);
      return false;
    case HeadParser::Status::kBad:
      Refuse(400);
      return false;
    case HeadParser::Status::kComplete:
      break;
  }
  buf_.consume(head.Size());
  after_post_ = head.Method() == "POST";
  const Framing framing = ReadFraming(head);
  if (const int status = Refusal(head, framing)) {
    Refuse(status);
    return false;
  }

  BodyParser body;
  body.Start(framing);
  bool expects_continue = false;
  bool unmet_expectation = false;
  if (const auto expect = head.Field("Expect")) {
    if (HasToken(*expect, "100-continue")) {
      expects_continue = AtLeast11(head) && !body.Done();
    } else {
      unmet_expectation = !expect->empty();
    }
  }
  RequestImpl req(sock_, buf_, head, body, head.Path(), expects_continue, idle_timeout_);
  ResponseImpl resp(sock_, req, head.Method() == "HEAD", head, KeepAlive(head) && !IsPreface(head));
  req.SetResponse(&resp);
  if (framing.close_after) resp.Close(true);
  if (unmet_expectation) {
    if (observer_ != nullptr) observer_->Refused(417);
    resp.Close(true);
    resp.WriteHeader(417);
  } else {
    Dispatch(handler_, observer_, head, req, resp);
  }
  if (req.Failed()) {
    // A body that broke off is the client's fault; say so unless the handler already did.
    resp.WriteHeader(400);
    resp.Close(false);
  }
  resp.Finish();
  return resp.KeepsAlive();
}

}  // namespace leaseq::http
