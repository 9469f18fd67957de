#include "http/session.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/uio.h>

#include <algorithm>
#include <array>
#include <boost/asio/post.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/string.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/read.hpp>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <deque>
#include <limits>
#include <optional>
#include <vector>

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
// "OPTIONS *" is answered by the server, which reads a body of at most this much with it.
constexpr size_t kOptionsBodyLimit = 4 << 10;
// How far a chunk-size line or a trailer may grow the buffer past what it holds.
constexpr size_t kBodyLookahead = 64 << 10;
constexpr size_t kIdleBuffer = 16 << 10;
// A body of at most this much, which the server would read before answering anyway, is read
// by the I/O thread before the handler runs: a slow client then holds no handler thread.
constexpr size_t kPreread = 64 << 10;
constexpr auto kLinger = std::chrono::milliseconds(500);
// How long a handler's thread stays on a kept connection for the next request: a client
// that sends it right after reading the answer (a worker's loop, a few round trips on one
// network) gets it served without two thread hand-offs and an epoll wait; a client that
// pauses costs the thread no more than this, sleeping.
constexpr auto kStay = std::chrono::microseconds(2000);
// A thread that stays looks this often whether other work has come to wait for a thread, so
// that under load the threads go back to the queue.
constexpr auto kStaySlice = std::chrono::microseconds(500);
// How often a waiting answer looks again whether a TLS client that sent something has
// closed its side meanwhile.
constexpr auto kGoneRecheck = std::chrono::milliseconds(100);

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

bool WouldBlock(int err) { return err == EAGAIN || err == EWOULDBLOCK; }

tcp LocalProtocol(const tcp::socket& sock) {
  error_code ec;
  const tcp::endpoint local = sock.local_endpoint(ec);
  return ec ? tcp::v4() : local.protocol();
}

// What became of the body a handler left unread, settled when the answer's head goes out.
enum class Leftover {
  kNone,      // nothing is left: the connection may serve another request
  kTooLarge,  // more than may be read away: the answer says the connection closes
  kBroken,    // it broke off, or its client still waits for "100 Continue"
};

bool AtLeast11(const HeadParser& head) {
  return head.Major() > 1 || (head.Major() == 1 && head.Minor() >= 1);
}

// The socket read from a handler thread, for Beast's parser: each read waits (in poll) for
// bytes, the end or an error, at most the idle timeout when there is one.
class BlockingReader {
 public:
  explicit BlockingReader(Session& s) : s_(s) {}

  template <class Buffers>
  size_t read_some(const Buffers& buffers, error_code& ec) {
    const asio::mutable_buffer b = *asio::buffer_sequence_begin(buffers);
    const int timeout =
        s_.IdleTimeout().count() > 0
            ? static_cast<int>(std::min<int64_t>(s_.IdleTimeout().count(), INT32_MAX))
            : -1;
    for (;;) {
      int err = 0;
      const long n = s_.Receive(static_cast<char*>(b.data()), b.size(), err);
      if (n > 0) return static_cast<size_t>(n);
      if (n == 0) {
        ec = asio::error::eof;
        return 0;
      }
      if (n == -2) {
        ec.assign(err, boost::system::system_category());
        return 0;
      }
      if (s_.InputTimedOut()) {
        ec = asio::error::timed_out;
        return 0;
      }
      pollfd pfd{s_.Fd(), POLLIN, 0};
      const int r = ::poll(&pfd, 1, timeout);
      if (r == 0) {
        ec = asio::error::timed_out;  // a body that stops arriving counts as idle too
        return 0;
      }
      if (r < 0 && errno != EINTR) {
        ec.assign(errno, boost::system::system_category());
        return 0;
      }
    }
  }
  template <class Buffers>
  size_t read_some(const Buffers& buffers) {
    error_code ec;
    const size_t n = read_some(buffers, ec);
    if (ec) throw boost::system::system_error(ec);
    return n;
  }

 private:
  Session& s_;
};

class ResponseImpl;

class RequestImpl final : public Request {
 public:
  RequestImpl(Session& s, Exchange& ex, const HeadParser& head, BodyParser& body,
              bool expects_continue)
      : s_(s),
        ex_(ex),
        head_(head),
        body_(body),
        path_(head.Path()),
        expects_continue_(expects_continue) {}

  std::string_view Method() const override { return head_.Method(); }
  std::string_view Target() const override { return head_.Target(); }
  std::string_view Path() const override { return path_; }
  std::optional<std::string_view> Header(std::string_view name) const override {
    return head_.Field(name);
  }
  BodyChunk ReadBody(char* buf, size_t cap) override;
  bool ClientClosed() const override;
  std::shared_ptr<Deferred> Defer() override;

  void SetResponse(const ResponseImpl* resp) { resp_ = resp; }
  bool Failed() const { return failed_; }
  bool BodyTooLarge() const override { return too_large_; }
  // Reads away what the handler left of the body, at most `limit` bytes (none when more is
  // declared), so that the connection can serve the next request.
  Leftover Drain(size_t limit);
  // Drain(kDiscardLimit), unless the client still waits for "100 Continue" and so never
  // sends the body.
  Leftover Settle();

 private:
  Session& s_;
  Exchange& ex_;
  const HeadParser& head_;
  BodyParser& body_;
  std::string_view path_;
  const ResponseImpl* resp_ = nullptr;
  bool expects_continue_;
  bool continue_sent_ = false;
  bool failed_ = false;
  bool too_large_ = false;
  uint64_t received_ = 0;  // body bytes read so far
};

class ResponseImpl final : public ResponseWriter {
 public:
  // `head`: answers a HEAD request. The status line says HTTP/1.0 to HTTP/1.0 requests.
  ResponseImpl(Session& s, RequestImpl& req, bool head, const HeadParser& request, bool keep_alive)
      : s_(s), req_(req), head_(head), http11_(AtLeast11(request)), close_(!keep_alive) {}

  void SetHeader(std::string_view name, std::string_view value) override;
  void WriteHeader(int status) override {
    if (status_ == 0 && status >= 200 && status <= 999) status_ = status;
  }
  bool Write(std::string_view data) override;

  // Whether a status has been chosen: a client waiting for "100 Continue" gets that instead.
  bool Answered() const { return status_ != 0; }
  // Replaces whatever the handler chose but sent nothing of yet by an empty `status`.
  void Override(int status) {
    if (committed_) return;
    status_ = status;
    buffered_.clear();
    total_ = 0;
  }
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

  Session& s_;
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

}  // namespace

// One request and its answer, from the head's first byte until the answer is complete; the
// Deferred of a handler that waits.
class Exchange final : public Deferred, public std::enable_shared_from_this<Exchange> {
 public:
  Exchange(std::shared_ptr<Session> s, bool after_post)
      : head(kHeaderLimit, after_post), session_(std::move(s)) {}

  HeadParser head;
  Framing framing;
  BodyParser body;
  bool expects_continue = false;
  bool unmet_expectation = false;
  bool keep_alive = false;

  // On a handler thread: runs the handler, then whatever answers for it. Set when the
  // answer was given at once, not deferred, and not yet reported to the session: whether
  // the connection is kept.
  std::optional<bool> Handle();
  void Resume(Step step) override;
  void OnClientGone(std::function<void()> gone) override;
  std::shared_ptr<Deferred> Defer();
  // On the I/O thread: the client has closed while the answer waits.
  void NoticeGone();
  // Stop(): an answer that waits ends without being given.
  void StopWaiting();
  bool Done();

 private:
  // On the handler thread that ran the handler or a step: `complete` tells whether the
  // answer is; else the next queued step runs, or the thread leaves. Set when the answer
  // is complete: whether the connection is kept (the session is yet to be told).
  std::optional<bool> Continue(bool complete);
  bool Complete();
  // The answer will not be given: the connection closes.
  void Abandon();

  std::shared_ptr<Session> session_;
  std::optional<RequestImpl> req_;
  std::optional<ResponseImpl> resp_;

  std::mutex mu_;
  bool deferred_ = false;
  bool running_ = true;  // a handler thread owns the answer: the handler first
  bool done_ = false;
  bool gone_ = false;
  bool watched_ = false;
  std::deque<Step> steps_;
  std::function<void()> gone_cb_;
};

namespace {

BodyChunk RequestImpl::ReadBody(char* buf, size_t cap) {
  if (failed_ || cap == 0) return {0, true};
  if (body_.Done()) return {0, false};
  if (expects_continue_ && !continue_sent_) {
    continue_sent_ = true;
    // Once the handler has chosen its answer, the client learns from that instead.
    if (resp_ == nullptr || !resp_->Answered()) {
      static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
      if (!s_.Send({asio::buffer(kContinue.data(), kContinue.size())})) {
        failed_ = true;
        return {0, true};
      }
    }
  }
  body_.SetSink(buf, cap);
  boost::beast::flat_buffer& in = s_.Input();
  BlockingReader reader(s_);
  for (;;) {
    error_code ec;
    // A chunk-size line or a trailer that never ends must not take memory without end.
    in.max_size(in.size() + kBodyLookahead);
    bhttp::read_some(reader, in, body_, ec);
    in.max_size(std::numeric_limits<size_t>::max());
    if (ec == bhttp::error::need_buffer) ec = {};
    const size_t n = body_.Received();
    if (ec) {
      body_.ClearSink();
      failed_ = true;
      return {n, true};
    }
    if (n > 0 || body_.Done()) {
      body_.ClearSink();
      received_ += n;
      if (const uint64_t max = s_.Core().max_body; max != 0 && received_ > max) {
        too_large_ = failed_ = true;
        return {0, true};
      }
      return {n, false};
    }
  }
}

bool RequestImpl::ClientClosed() const {
  // Input already buffered is a request that follows this one: the client is there.
  if (s_.Input().size() > 0) return false;
  char byte;
  const ssize_t n = ::recv(s_.Fd(), &byte, 1, MSG_PEEK | MSG_DONTWAIT);
  // Over TLS, what is there may be the client's close_notify before its end.
  if (n > 0) return s_.Tls() && s_.PeerEnded();
  if (n == 0) return true;
  return !WouldBlock(errno) && errno != EINTR;
}

std::shared_ptr<Deferred> RequestImpl::Defer() { return ex_.Defer(); }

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
  if (!s_.Send(pieces)) gone_ = true;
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
void Route(const Handler& handler, ServerObserver* observer, const HeadParser& head,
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

// --- Exchange: on handler threads, but for NoticeGone and StopWaiting.

std::optional<bool> Exchange::Handle() {
  Session& s = *session_;
  ServerCore& core = s.Core();
  bool complete = true;
  try {
    req_.emplace(s, *this, head, body, expects_continue);
    resp_.emplace(s, *req_, head.Method() == "HEAD", head, keep_alive);
    req_->SetResponse(&*resp_);
    if (framing.close_after) resp_->Close(true);
    if (core.stopping) {
      Abandon();
      return std::nullopt;
    }
    if (unmet_expectation) {
      if (core.observer != nullptr) core.observer->Refused(417);
      resp_->Close(true);
      resp_->WriteHeader(417);
    } else {
      Route(core.handler, core.observer, head, *req_, *resp_);
    }
    std::lock_guard lock(mu_);
    complete = !deferred_;
  } catch (...) {
    // A throwing handler or an allocation failure ends this connection only.
    Abandon();
    return std::nullopt;
  }
  const std::optional<bool> kept = Continue(complete);
  if (kept && !complete) {
    s.Answered(*kept);  // a deferred answer: the I/O thread reads what follows
    return std::nullopt;
  }
  return kept;
}

std::shared_ptr<Deferred> Exchange::Defer() {
  std::lock_guard lock(mu_);
  deferred_ = true;
  return shared_from_this();
}

std::optional<bool> Exchange::Continue(bool complete) {
  Session& s = *session_;
  for (;;) {
    std::unique_lock lock(mu_);
    if (complete) {
      done_ = true;
      running_ = false;
      steps_.clear();
      gone_cb_ = nullptr;
      lock.unlock();
      return Complete();
    }
    if (s.Core().stopping) {
      lock.unlock();
      Abandon();
      return std::nullopt;
    }
    if (steps_.empty()) {
      // Bytes already here are a request that follows: this client is there.
      const bool watch = !watched_ && s.Input().size() == 0;
      watched_ = true;
      s.Release();
      running_ = false;  // from here on a Resume may start a step on another thread
      lock.unlock();
      if (watch) s.WatchGone(shared_from_this());
      // Stop() may have found the session still ours, and left the wait to us.
      if (s.Core().stopping) StopWaiting();
      return std::nullopt;
    }
    Step step = std::move(steps_.front());
    steps_.pop_front();
    lock.unlock();
    try {
      complete = step(*resp_, *req_);
    } catch (...) {
      Abandon();
      return std::nullopt;
    }
  }
}

bool Exchange::Complete() {
  if (req_->BodyTooLarge()) {
    if (ServerObserver* observer = session_->Core().observer) observer->Refused(413);
    resp_->Override(413);
    resp_->Close(true);
  } else if (req_->Failed()) {
    // A body that broke off is the client's fault; say so unless the handler already did.
    resp_->WriteHeader(400);
    resp_->Close(false);
  }
  resp_->Finish();
  return resp_->KeepsAlive();
}

void Exchange::Abandon() {
  {
    std::lock_guard lock(mu_);
    done_ = true;
    running_ = false;
    steps_.clear();
    gone_cb_ = nullptr;
  }
  session_->Abandon();
}

void Exchange::Resume(Step step) {
  std::unique_lock lock(mu_);
  if (done_) return;
  try {
    steps_.push_back(std::move(step));
  } catch (const std::bad_alloc&) {
    return;
  }
  if (running_) return;  // the thread that owns the answer runs it next
  running_ = true;
  lock.unlock();
  auto self = shared_from_this();
  const bool posted = session_->Core().pool.Post([self] {
    if (const std::optional<bool> kept = self->Continue(false)) self->session_->Answered(*kept);
  });
  if (!posted) Abandon();
}

void Exchange::OnClientGone(std::function<void()> gone) {
  std::unique_lock lock(mu_);
  if (done_) return;
  if (!gone_) {
    gone_cb_ = std::move(gone);
    return;
  }
  lock.unlock();
  gone();
}

void Exchange::NoticeGone() {
  std::function<void()> gone;
  {
    std::lock_guard lock(mu_);
    if (done_ || gone_) return;
    gone_ = true;
    gone.swap(gone_cb_);
  }
  if (gone) gone();
  if (session_->Core().stopping) StopWaiting();
}

void Exchange::StopWaiting() {
  {
    std::lock_guard lock(mu_);
    // A handler thread that owns the answer sees the stop itself.
    if (done_ || running_ || !deferred_) return;
  }
  Abandon();
}

bool Exchange::Done() {
  std::lock_guard lock(mu_);
  return done_;
}

// --- Session: on its I/O thread, but where said otherwise.

Session::Session(std::shared_ptr<ServerCore> core, tcp::socket sock,
                 std::chrono::milliseconds idle_timeout, std::unique_ptr<TlsConnection> tls)
    : core_(std::move(core)),
      sock_(std::move(sock)),
      fd_(sock_.native_handle()),
      protocol_(LocalProtocol(sock_)),
      idle_timeout_(idle_timeout),
      tls_(std::move(tls)) {}

Session::~Session() {
  // Only when the I/O threads stopped before it ended (the server is going away).
  if (!ended_) End();
  if (detached_) ::close(fd_);
}

void Session::Start() {
  counted_ = true;
  asio::post(sock_.get_executor(), [self = shared_from_this()] {
    try {
      if (self->tls_) {
        self->Handshake();
      } else {
        self->ReadHead();
      }
    } catch (...) {
      self->End();
    }
  });
}

void Session::Handshake() {
  const long r = tls_->Handshake();
  if (r > 0) {
    ReadHead();
  } else if (r == TlsConnection::kWantRead || r == TlsConnection::kWantWrite) {
    // A client that stalls its handshake is idle like one that stalls its request.
    AwaitInput(
        WaitTimeout(),
        [this](Ready ready) {
          if (ready == Ready::kReadable) {
            Handshake();
          } else {
            Close();
          }
        },
        r == TlsConnection::kWantWrite);
  } else {
    Close();  // not TLS, or not what this server accepts: nothing to answer in
  }
}

void Session::Shutdown() {
  ::shutdown(fd_, SHUT_RDWR);
  // Wakes every wait but one for a deferred answer that knows of no client leaving.
  if (auto self = weak_from_this().lock()) {
    asio::post(sock_.get_executor(), [self] {
      if (self->ended_) return;
      std::shared_ptr<Exchange> x;
      {
        std::lock_guard lock(self->own_mu_);
        // A pool thread that owns the session sees the stop itself: its waits end with
        // the socket's.
        if (self->owner_ == Owner::kPool) return;
        x = self->current_;
      }
      if (x) x->StopWaiting();
    });
  }
}

long Session::Receive(char* buf, size_t cap, int& err) {
  if (tls_) {
    const long n = tls_->Read(buf, cap);
    if (n >= 0 || n == TlsConnection::kWantRead) return n;
    // A read that must write first cannot come without renegotiation, which is off.
    err = EPROTO;
    return -2;
  }
  for (;;) {
    const ssize_t n = ::recv(fd_, buf, cap, MSG_DONTWAIT);
    if (n >= 0) return n;
    if (errno == EINTR) continue;
    if (WouldBlock(errno)) return -1;
    err = errno;
    return -2;
  }
}

long Session::ReadAvailable() {
  // As large as a TLS record's text, so that a read never leaves part of one inside
  // OpenSSL, where no readiness of the socket would tell of it.
  thread_local std::array<char, 16384> scratch;
  int err = 0;
  const long n = Receive(scratch.data(), scratch.size(), err);
  if (n > 0) {
    const auto into = buf_.prepare(static_cast<size_t>(n));
    std::memcpy(into.data(), scratch.data(), static_cast<size_t>(n));
    buf_.commit(static_cast<size_t>(n));
  }
  return n;
}

long Session::Discard() {
  thread_local std::array<char, 16384> scratch;
  for (;;) {
    const ssize_t n = ::recv(fd_, scratch.data(), scratch.size(), MSG_DONTWAIT);
    if (n >= 0) return n;
    if (errno == EINTR) continue;
    return WouldBlock(errno) ? -1 : -2;
  }
}

void Session::AwaitInput(std::chrono::milliseconds timeout, std::function<void(Ready)> next,
                         bool writable) {
  const uint64_t gen = ++wait_gen_;
  auto self = shared_from_this();
  // Only ever after a read found nothing, on this thread: the readiness that asio reports
  // from then on cannot have been used up before the wait began.
  const auto what = writable ? tcp::socket::wait_write : tcp::socket::wait_read;
  sock_.async_wait(what, [self, gen, next = std::move(next)](error_code ec) {
    if (self->ended_) return;
    const bool timed_out = self->expired_gen_ == gen;
    ++self->wait_gen_;  // a timer still to come is stale
    if (self->timer_) self->timer_->cancel();
    try {
      next(timed_out ? Ready::kTimedOut : ec ? Ready::kFailed : Ready::kReadable);
    } catch (...) {
      self->End();
    }
  });
  if (timeout.count() <= 0) return;
  if (!timer_) timer_ = std::make_unique<asio::steady_timer>(sock_.get_executor());
  timer_->expires_after(timeout);
  timer_->async_wait([self, gen](error_code ec) {
    if (ec || self->ended_ || gen != self->wait_gen_) return;
    self->expired_gen_ = gen;
    self->sock_.cancel(ec);
  });
}

void Session::ReadHead() {
  for (;;) {
    if (!current_ && (buf_.size() > 0 || at_end_)) {
      current_ = std::make_shared<Exchange>(shared_from_this(), after_post_);
    }
    if (current_) {
      const std::string_view data(static_cast<const char*>(buf_.data().data()), buf_.size());
      const HeadParser::Status status = current_->head.Parse(data, at_end_);
      if (status != HeadParser::Status::kIncomplete || at_end_) {
        OnHead(static_cast<int>(status));
        return;
      }
    }
    const long n = ReadAvailable();
    if (n > 0) {
      quiet_since_ = {};
      continue;
    }
    if (n == 0) {
      at_end_ = true;
      continue;
    }
    if (n == -2) {
      Close();  // reset: nobody left to answer
      return;
    }
    AwaitInput(WaitTimeout(), [this](Ready r) {
      if (r == Ready::kReadable) {
        ReadHead();
      } else {
        Close();
      }
    });
    return;
  }
}

void Session::OnHead(int status) {
  switch (static_cast<HeadParser::Status>(status)) {
    case HeadParser::Status::kIncomplete:  // the connection ended before a request began
      Close();
      return;
    case HeadParser::Status::kTooLarge:
      Refuse(431);
      return;
    case HeadParser::Status::kBad:
      Refuse(400);
      return;
    case HeadParser::Status::kComplete:
      break;
  }
  int refusal = 0;
  switch (Begin(refusal)) {
    case Next::kRefuse:
      Refuse(refusal);
      return;
    case Next::kPreread:
      Preread();
      return;
    case Next::kDispatch:
      Dispatch();
      return;
  }
}

Session::Next Session::Begin(int& refusal) {
  Exchange& x = *current_;
  buf_.consume(x.head.Size());
  after_post_ = x.head.Method() == "POST";
  x.framing = ReadFraming(x.head);
  refusal = Refusal(x.head, x.framing);
  if (refusal == 0 && core_->max_body != 0 && x.framing.kind == Framing::Kind::kLength &&
      x.framing.length > core_->max_body) {
    refusal = 413;
  }
  if (refusal != 0) return Next::kRefuse;
  x.body.Start(x.framing);
  if (const auto expect = x.head.Field("Expect")) {
    if (HasToken(*expect, "100-continue")) {
      x.expects_continue = AtLeast11(x.head) && !x.body.Done();
    } else {
      x.unmet_expectation = !expect->empty();
    }
  }
  x.keep_alive = KeepAlive(x.head) && !IsPreface(x.head);
  input_timed_out_ = false;
  // Only a body that the answer would wait for anyway.
  if (x.framing.kind == Framing::Kind::kLength && x.framing.length <= kPreread &&
      !x.expects_continue && !x.unmet_expectation && x.keep_alive && !x.framing.close_after &&
      x.head.Target() != "*") {
    return Next::kPreread;
  }
  return Next::kDispatch;
}

void Session::Preread() {
  const size_t want = static_cast<size_t>(current_->framing.length);
  while (buf_.size() < want && !at_end_) {
    const long n = ReadAvailable();
    if (n > 0) continue;
    if (n == 0) {
      at_end_ = true;
      break;
    }
    if (n == -2) break;  // the handler's read meets the error
    AwaitInput(WaitTimeout(), [this](Ready r) {
      if (r == Ready::kReadable) {
        Preread();
        return;
      }
      input_timed_out_ = r == Ready::kTimedOut;
      Dispatch();
    });
    return;
  }
  Dispatch();
}

void Session::Dispatch() {
  {
    std::lock_guard lock(own_mu_);
    owner_ = Owner::kPool;
  }
  // A thread of the urgent few serves its one request and goes back: staying on the
  // connection could make it wait behind others after all.
  const bool urgent = core_->is_urgent && core_->is_urgent(current_->head.Target());
  WorkerPool& pool = urgent ? core_->urgent : core_->pool;
  if (pool.Post([self = shared_from_this(), x = current_, urgent] { self->Serve(x, !urgent); })) {
    return;
  }
  {
    std::lock_guard lock(own_mu_);
    owner_ = Owner::kIo;
  }
  Close();
}

void Session::Serve(std::shared_ptr<Exchange> x, bool may_stay) {
  try {
    for (;;) {
      const std::optional<bool> kept = x->Handle();
      x.reset();
      if (!kept) return;  // the exchange has handed the session on itself
      if (!*kept || !may_stay || !MayStay()) {
        Answered(*kept);
        return;
      }
      x = AwaitNext();
      if (!x) return;
    }
  } catch (...) {
    Abandon();  // only an allocation failure
  }
}

bool Session::MayStay() {
  if (core_->stopping || core_->pool.Backlogged()) return false;
  std::lock_guard lock(out_mu_);
  return !out_busy_ && !out_failed_;
}

std::shared_ptr<Exchange> Session::AwaitNext() {
  using Clock = std::chrono::steady_clock;
  {
    std::lock_guard lock(own_mu_);
    current_.reset();
  }
  const bool timed = idle_timeout_.count() > 0;
  const Clock::time_point start = Clock::now();
  const Clock::time_point until =
      start + (timed ? std::min<Clock::duration>(kStay, idle_timeout_) : kStay);
  if (timed) quiet_since_ = start;
  std::shared_ptr<Exchange> x;
  bool body = false;  // the head is in and its body is read first, as Preread does
  // Right after an answer the next request has rarely come yet: the first read would find
  // nothing, so wait before it. Not over TLS, where OpenSSL may hold bytes that no readiness
  // of the socket shows, nor when the thread is about to go back to the queue anyway.
  bool wait_first = !tls_ && buf_.size() == 0 && !at_end_ && !core_->pool.Backlogged();
  for (;;) {
    if (core_->stopping) {
      HandBack(std::move(x), [](Session& s) { s.Close(); });
      return nullptr;
    }
    if (!x && (buf_.size() > 0 || at_end_))
      x = std::make_shared<Exchange>(shared_from_this(), after_post_);
    if (x && !body) {
      const std::string_view data(static_cast<const char*>(buf_.data().data()), buf_.size());
      const HeadParser::Status status = x->head.Parse(data, at_end_);
      if (status != HeadParser::Status::kIncomplete || at_end_) {
        // Whatever ends or refuses the connection is the I/O thread's to do.
        if (status != HeadParser::Status::kComplete) {
          HandBack(std::move(x), [status](Session& s) { s.OnHead(static_cast<int>(status)); });
          return nullptr;
        }
        {
          std::lock_guard lock(own_mu_);
          current_ = x;
        }
        int refusal = 0;
        switch (Begin(refusal)) {
          case Next::kRefuse:
            HandBack(std::move(x), [refusal](Session& s) { s.Refuse(refusal); });
            return nullptr;
          case Next::kPreread:
            body = true;
            break;
          case Next::kDispatch:
            return x;
        }
      }
    }
    if (body && (buf_.size() >= static_cast<size_t>(x->framing.length) || at_end_)) return x;
    const long n = wait_first ? -1 : ReadAvailable();
    wait_first = false;
    if (n > 0) {
      if (timed) quiet_since_ = Clock::now();
      continue;
    }
    if (n == 0) {
      at_end_ = true;
      continue;
    }
    if (n == -2) {
      if (body) return x;  // the handler's read meets the error
      HandBack(std::move(x), [](Session& s) { s.Close(); });
      return nullptr;
    }
    const Clock::duration left = std::min<Clock::duration>(until - Clock::now(), kStaySlice);
    if (left <= Clock::duration::zero() || core_->pool.Backlogged()) {
      // Nothing came in time, or others need the thread: the I/O thread waits from here.
      if (body) {
        HandBack(std::move(x), [](Session& s) { s.Preread(); });
      } else if (x) {
        HandBack(std::move(x), [](Session& s) { s.ReadHead(); });
      } else {
        HandBack(nullptr, [](Session& s) { s.NextRequest(); });
      }
      return nullptr;
    }
    Detach();
    const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(left).count();
    const timespec wait{static_cast<time_t>(ns / 1000000000), static_cast<long>(ns % 1000000000)};
    // Stop() shuts the socket down, which ends this wait at once.
    pollfd pfd{fd_, POLLIN, 0};
    ::ppoll(&pfd, 1, &wait, nullptr);
  }
}

void Session::HandBack(std::shared_ptr<Exchange> x, std::function<void(Session&)> then) {
  Attach();
  {
    std::lock_guard lock(own_mu_);
    current_ = std::move(x);
    owner_ = Owner::kIo;
  }
  asio::post(sock_.get_executor(), [self = shared_from_this(), then = std::move(then)] {
    if (self->ended_) return;
    try {
      then(*self);
    } catch (...) {
      self->End();
    }
  });
}

std::chrono::milliseconds Session::WaitTimeout() {
  if (idle_timeout_.count() <= 0 || quiet_since_ == std::chrono::steady_clock::time_point{}) {
    return idle_timeout_;
  }
  const auto waited = std::chrono::duration_cast<std::chrono::milliseconds>(
      std::chrono::steady_clock::now() - quiet_since_);
  quiet_since_ = {};
  return std::max(idle_timeout_ - waited, std::chrono::milliseconds(1));
}

void Session::Detach() {
  if (detached_) return;
  error_code ec;
  sock_.release(ec);
  detached_ = !ec;
}

void Session::Attach() {
  if (!detached_) return;
  error_code ec;
  sock_.assign(protocol_, fd_, ec);
  // Failing (no room in epoll), the socket stays closed to asio: the I/O thread's next wait
  // fails and ends the session, and the destructor closes the descriptor.
  detached_ = static_cast<bool>(ec);
}

void Session::Release() {
  Attach();
  std::lock_guard lock(own_mu_);
  owner_ = Owner::kIo;
}

void Session::Answered(bool keep_alive) {
  Release();
  asio::post(sock_.get_executor(), [self = shared_from_this(), keep_alive] {
    try {
      self->AfterAnswer(keep_alive);
    } catch (...) {
      self->End();
    }
  });
}

void Session::Abandon() {
  Release();
  asio::post(sock_.get_executor(), [self = shared_from_this()] {
    self->current_.reset();
    self->Close();
  });
}

void Session::AfterAnswer(bool keep_alive) {
  if (ended_) return;
  current_.reset();
  {
    std::lock_guard lock(out_mu_);
    if (out_busy_) {
      after_flush_ = keep_alive ? Then::kNext : Then::kClose;
      return;
    }
    keep_alive = keep_alive && !out_failed_;
  }
  if (keep_alive) {
    NextRequest();
  } else {
    Close();
  }
}

void Session::NextRequest() {
  if (core_->stopping) {
    Close();
    return;
  }
  // An idle connection keeps no buffer, whatever size its last request needed.
  if (buf_.size() == 0) {
    buf_ = boost::beast::flat_buffer();
  } else if (buf_.capacity() > kIdleBuffer && buf_.size() <= kIdleBuffer) {
    buf_.shrink_to_fit();
  }
  ReadHead();
}

void Session::Refuse(int status) {
  if (core_->observer != nullptr) core_->observer->Refused(status);
  const std::string body = std::to_string(status) + " " + std::string(ReasonPhrase(status));
  std::string head = StatusLine(true, status) + "Content-Type: text/plain; charset=utf-8\r\n";
  head += "Date: ";
  head += HttpDateNow();
  head += "\r\nContent-Length: " + std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n";
  Send({asio::buffer(head), asio::buffer(body)});
  AfterAnswer(false);
}

bool Session::Send(std::initializer_list<asio::const_buffer> pieces) {
  std::lock_guard lock(out_mu_);
  if (out_failed_) return false;
  size_t skip = 0;  // bytes of `pieces` already sent
  if (!out_busy_ && tls_) {
    // One write of them all: a record each would cost its own framing and seal.
    thread_local std::string joined;
    joined.clear();
    for (const asio::const_buffer& p : pieces) {
      joined.append(static_cast<const char*>(p.data()), p.size());
    }
    while (skip < joined.size()) {
      const long n = tls_->Write(joined.data() + skip, joined.size() - skip);
      if (n > 0) {
        skip += static_cast<size_t>(n);
        continue;
      }
      if (n == TlsConnection::kFailed || n == 0) {
        out_failed_ = true;
        return false;
      }
      break;  // the rest, starting where the record stopped, goes through Flush
    }
    const bool all = skip == joined.size();
    if (joined.capacity() > kIdleBuffer) std::string().swap(joined);
    if (all) return true;
  } else if (!out_busy_) {
    std::array<iovec, 4> iov{};
    size_t count = 0;
    size_t total = 0;
    for (const asio::const_buffer& p : pieces) {
      if (p.size() == 0 || count == iov.size()) continue;
      iov[count++] = {const_cast<void*>(p.data()), p.size()};
      total += p.size();
    }
    size_t at = 0;  // first iovec not wholly sent
    while (skip < total) {
      msghdr msg{};
      msg.msg_iov = iov.data() + at;
      msg.msg_iovlen = count - at;
      const ssize_t n = ::sendmsg(fd_, &msg, MSG_NOSIGNAL | MSG_DONTWAIT);
      if (n < 0) {
        if (errno == EINTR) continue;
        if (WouldBlock(errno)) break;
        out_failed_ = true;
        return false;
      }
      skip += static_cast<size_t>(n);
      for (size_t left = static_cast<size_t>(n); left > 0 && at < count;) {
        const size_t take = std::min(left, iov[at].iov_len);
        iov[at].iov_base = static_cast<char*>(iov[at].iov_base) + take;
        iov[at].iov_len -= take;
        left -= take;
        if (iov[at].iov_len == 0) ++at;
      }
    }
    if (skip == total) return true;
  }
  // The socket takes no more now: the I/O thread sends the rest as it can.
  for (const asio::const_buffer& p : pieces) {
    const size_t from = std::min(skip, p.size());
    skip -= from;
    queued_.append(static_cast<const char*>(p.data()) + from, p.size() - from);
  }
  if (!out_busy_) {
    out_busy_ = true;
    Attach();
    asio::post(sock_.get_executor(), [self = shared_from_this()] { self->Flush(); });
  }
  return true;
}

void Session::Flush() {
  if (ended_) return;
  {
    std::lock_guard lock(out_mu_);
    sending_.swap(queued_);
  }
  if (tls_) {
    FlushTls(0);
    return;
  }
  asio::async_write(sock_, asio::buffer(sending_),
                    [self = shared_from_this()](error_code ec, size_t) { self->Flushed(ec); });
}

void Session::FlushTls(size_t from) {
  while (from < sending_.size()) {
    const long n = tls_->Write(sending_.data() + from, sending_.size() - from);
    if (n > 0) {
      from += static_cast<size_t>(n);
      continue;
    }
    if (n == TlsConnection::kWantRead || n == TlsConnection::kWantWrite) {
      const auto what =
          n == TlsConnection::kWantRead ? tcp::socket::wait_read : tcp::socket::wait_write;
      sock_.async_wait(what, [self = shared_from_this(), from](error_code ec) {
        if (self->ended_) return;
        if (ec) {
          self->Flushed(ec);
        } else {
          self->FlushTls(from);
        }
      });
      return;
    }
    Flushed(asio::error::broken_pipe);
    return;
  }
  Flushed({});
}

void Session::Flushed(error_code ec) {
  std::string().swap(sending_);
  Then then = Then::kNothing;
  bool failed = false;
  bool more = false;
  {
    std::lock_guard lock(out_mu_);
    if (ec) {
      out_failed_ = true;
      std::string().swap(queued_);
    }
    // More came meanwhile; what follows the answer waits for it. Flush takes the lock
    // itself, so it is called after this scope.
    more = !queued_.empty();
    if (!more) {
      out_busy_ = false;
      then = after_flush_;
      after_flush_ = Then::kNothing;
      failed = out_failed_;
    }
  }
  if (more) {
    Flush();
    return;
  }
  if (ended_) return;
  try {
    if (then == Then::kNext && !failed) {
      NextRequest();
    } else if (then != Then::kNothing) {
      Close();
    }
  } catch (...) {
    End();
  }
}

void Session::WatchGone(std::shared_ptr<Exchange> ex) {
  asio::post(sock_.get_executor(), [self = shared_from_this(), ex = std::move(ex)] {
    if (self->ended_ || ex->Done()) return;
    char byte;
    const ssize_t n = ::recv(self->fd_, &byte, 1, MSG_PEEK | MSG_DONTWAIT);
    if (n > 0 && self->tls_) {
      if (self->PeerEnded()) {
        ex->NoticeGone();
        return;
      }
      // Encrypted, the bytes may as well be the client's close_notify, its end to follow:
      // looked at again in a while.
      if (!self->gone_timer_) {
        self->gone_timer_ = std::make_unique<asio::steady_timer>(self->sock_.get_executor());
      }
      self->gone_timer_->expires_after(kGoneRecheck);
      std::weak_ptr<Exchange> weak = ex;
      self->gone_timer_->async_wait([self, weak](error_code ec) {
        if (auto e = weak.lock(); !ec && e && !self->ended_ && !e->Done()) self->WatchGone(e);
      });
      return;
    }
    if (n > 0) return;  // a request that follows: the client is there
    if (n < 0 && (WouldBlock(errno) || errno == EINTR)) {
      std::weak_ptr<Exchange> weak = ex;
      self->sock_.async_wait(tcp::socket::wait_read, [self, weak](error_code) {
        if (auto e = weak.lock(); e && !self->ended_ && !e->Done()) self->WatchGone(e);
      });
      return;
    }
    ex->NoticeGone();
  });
}

bool Session::PeerEnded() const {
  pollfd pfd{fd_, POLLRDHUP, 0};
  return ::poll(&pfd, 1, 0) > 0 && (pfd.revents & (POLLRDHUP | POLLHUP | POLLERR)) != 0;
}

void Session::Close() {
  if (closing_ || ended_) return;
  closing_ = true;
  current_.reset();
  if (tls_) tls_->Shutdown();
  error_code ec;
  sock_.shutdown(tcp::socket::shutdown_send, ec);
  // Closing with unread input makes the kernel send a reset, which can destroy our last
  // answer before the client has read it; so read until the client closes, for a moment.
  Linger(std::chrono::steady_clock::now() + kLinger);
}

void Session::Linger(std::chrono::steady_clock::time_point until) {
  buf_.consume(buf_.size());
  for (;;) {
    const long n = Discard();
    const auto left =
        std::chrono::ceil<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
    if (n == 0 || n == -2 || left.count() <= 0) {
      End();
      return;
    }
    if (n > 0) continue;
    AwaitInput(left, [this, until](Ready r) {
      if (r == Ready::kReadable) {
        Linger(until);
      } else {
        End();
      }
    });
    return;
  }
}

void Session::End() {
  if (ended_) return;
  ended_ = true;
  if (!counted_) return;  // the socket closes with it
  {
    // Only after this may the descriptor be closed and reused: Stop() shuts down what it
    // finds in `sessions`.
    std::lock_guard lock(core_->mu);
    core_->sessions.erase(this);
  }
  error_code ec;
  if (timer_) timer_->cancel();
  if (gone_timer_) gone_timer_->cancel();
  sock_.close(ec);
  current_.reset();
  buf_ = boost::beast::flat_buffer();
  if (core_->observer != nullptr) core_->observer->ConnectionClosed();
  {
    std::lock_guard lock(core_->mu);
    --core_->active;
  }
  core_->cv.notify_all();
}

}  // namespace leaseq::http
