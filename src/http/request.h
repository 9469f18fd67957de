#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <string_view>

namespace leaseq::http {

class Deferred;

// One piece of a request body. n == 0 && !error marks the end of the body.
struct BodyChunk {
  size_t n = 0;
  bool error = false;
};

// The request as a handler sees it. Valid while the handler runs and, when it defers its
// answer, until the step that completes the answer returns.
class Request {
 public:
  virtual ~Request() = default;

  virtual std::string_view Method() const = 0;
  // The request target as sent.
  virtual std::string_view Target() const = 0;
  // The path part of the target, as sent (still percent-encoded); for an absolute-form
  // target the part after the authority, empty when there is none; empty for CONNECT's
  // authority form; "*" for "*".
  virtual std::string_view Path() const = 0;
  // First value of header `name` (names match without regard to case), without the spaces
  // and tabs around it; nullopt when the header is absent.
  virtual std::optional<std::string_view> Header(std::string_view name) const = 0;
  // Reads the next piece of the body, at most `cap` (> 0) bytes, into `buf`; blocks until at
  // least one byte, the end, or an error. The first call sends "100 Continue" when the client
  // expects it. Never holds the whole body in memory. After an error or the end, every
  // further call returns the same result.
  virtual BodyChunk ReadBody(char* buf, size_t cap) = 0;
  // Whether the body passed the server's limit (Server::SetMaxBodyBytes) while it was read:
  // the answer is then 413, whatever the handler chose.
  virtual bool BodyTooLarge() const { return false; }
  // Whether the client has closed its side of the connection, looked up without waiting;
  // bytes it sent after this request (a pipelined one) mean it is still there. For a
  // handler that waits before it answers.
  virtual bool ClientClosed() const { return false; }
  // Leaves the answer open when the handler returns, to be completed by Deferred::Resume;
  // the connection's next request waits until then. Null where the server cannot wait so
  // (the handler then answers before it returns). Once per request, from its handler.
  virtual std::shared_ptr<Deferred> Defer() { return nullptr; }
};

}  // namespace leaseq::http
