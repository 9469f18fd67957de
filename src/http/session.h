#pragma once

#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>

#include "http/handler.h"
#include "http/observer.h"

namespace leaseq::http {

// Serves the requests of one connection in order, on the calling thread, until either side
// ends it. The caller closes the socket afterwards.
class Session {
 public:
  // `observer` (may be null) hears of the requests the session refuses itself.
  Session(boost::asio::ip::tcp::socket& sock, const Handler& handler,
          ServerObserver* observer = nullptr)
      : sock_(sock), handler_(handler), observer_(observer) {}
  void Run();

 private:
  // Reads, handles and answers one request; false when the connection is to be closed.
  bool ServeOne();
  // Answers a request the handler never sees; the connection closes after it.
  void Refuse(int status, bool with_body, int version);
  // Ends our side and lets the peer read what we sent before the socket goes away.
  void Close();

  boost::asio::ip::tcp::socket& sock_;
  const Handler& handler_;
  ServerObserver* observer_;
  boost::beast::flat_buffer buf_;
};

}  // namespace leaseq::http
