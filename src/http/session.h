#pragma once

#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <chrono>

#include "http/handler.h"
#include "http/observer.h"
#include "http/request_parser.h"

namespace leaseq::http {

// Serves the requests of one connection in order, on the calling thread, until either side
// ends it. The caller closes the socket afterwards. With an idle timeout, a connection that
// sends nothing for that long while a request (or the rest of one) is awaited is closed.
class Session {
 public:
  // `observer` (may be null) hears of the requests the session refuses itself.
  Session(boost::asio::ip::tcp::socket& sock, const Handler& handler,
          std::chrono::milliseconds idle_timeout = {}, ServerObserver* observer = nullptr)
      : sock_(sock), handler_(handler), idle_timeout_(idle_timeout), observer_(observer) {}
  void Run();

 private:
  // Reads, handles and answers one request; false when the connection is to be closed.
  bool ServeOne();
  // Reads until `head` has a whole head or an error; kIncomplete when the connection ended
  // (or went idle for the timeout) before a request began.
  HeadParser::Status ReadHead(HeadParser& head);
  // Answers a request that cannot be served, before any handler; the connection closes
  // after it.
  void Refuse(int status);
  // Ends our side and lets the peer read what we sent before the socket goes away.
  void Close();

  boost::asio::ip::tcp::socket& sock_;
  const Handler& handler_;
  const std::chrono::milliseconds idle_timeout_;  // 0: none
  ServerObserver* observer_;
  boost::beast::flat_buffer buf_;
  bool after_post_ = false;  // the last request was a POST
};

}  // namespace leaseq::http
