#include "ctl/client.h"

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http.hpp>

#include <charconv>

#include "version.h"

namespace leaseq::ctl {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = net::ip::tcp;

std::optional<Url> ParseUrl(std::string_view text, std::string* error) {
  constexpr std::string_view kScheme = "http://";
  if (!text.starts_with(kScheme)) {
    *error = text.starts_with("https://") ? "the service speaks plain HTTP: give an http:// URL"
                                          : "expected http://HOST[:PORT][/PREFIX]";
    return std::nullopt;
  }
  std::string_view rest = text.substr(kScheme.size());
  const size_t slash = rest.find('/');
  std::string_view authority = rest.substr(0, slash);
  std::string_view prefix = slash == std::string_view::npos ? "" : rest.substr(slash);
  while (prefix.ends_with('/')) prefix.remove_suffix(1);
  Url url;
  std::string_view port = "1239";
  if (authority.starts_with('[')) {
    const size_t close = authority.find(']');
    if (close == std::string_view::npos) {
      *error = "an IPv6 address lacks its closing ]";
      return std::nullopt;
    }
    url.host = authority.substr(1, close - 1);
    std::string_view after = authority.substr(close + 1);
    if (!after.empty()) {
      if (!after.starts_with(':')) {
        *error = "expected :PORT after the IPv6 address";
        return std::nullopt;
      }
      port = after.substr(1);
    }
  } else {
    const size_t colon = authority.rfind(':');
    url.host = authority.substr(0, colon);
    if (colon != std::string_view::npos) port = authority.substr(colon + 1);
  }
  unsigned value = 0;
  const auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), value);
  if (url.host.empty() || port.empty() || ec != std::errc() || end != port.data() + port.size() ||
      value == 0 || value > 65535 || url.host.find_first_of("@?# ") != std::string::npos ||
      prefix.find_first_of("?# ") != std::string_view::npos) {
    *error = "expected http://HOST[:PORT][/PREFIX]";
    return std::nullopt;
  }
  url.port = std::to_string(value);
  url.prefix = prefix;
  url.hostHeader = std::string(authority);
  return url;
}

bool SafeHeaderValue(std::string_view value) {
  return value.find_first_of(std::string_view("\r\n\0", 3)) == std::string_view::npos;
}

namespace {

std::string Describe(const char* stage, const Url& url, const beast::error_code& ec) {
  if (ec == beast::error::timeout) return std::string("no answer in time (") + stage + ")";
  return std::string(stage) + " " + url.host + ":" + url.port + ": " + ec.message();
}

}  // namespace

Reply Call(const Url& url, const Request& request) {
  net::io_context ioc;
  tcp::resolver resolver(ioc);
  beast::tcp_stream stream(ioc);
  http::request<http::string_body> req{http::verb::post, url.prefix + request.path, 11};
  req.set(http::field::host, url.hostHeader);
  req.set(http::field::user_agent, "leaseqctl/" LEASEQ_VERSION);
  for (const auto& [name, value] : request.headers) req.set(name, value);
  req.body() = request.body;
  req.prepare_payload();

  Reply reply;
  beast::flat_buffer buffer;
  http::response_parser<http::string_body> parser;
  parser.body_limit(boost::none);  // a dead list of 1000 large payloads is a large answer
  stream.expires_after(request.timeout);
  // The resolver ignores the stream's deadline; names resolve from /etc/hosts or DNS quickly
  // enough, and the deadline covers all that follows.
  resolver.async_resolve(
      url.host, url.port, [&](beast::error_code ec, tcp::resolver::results_type r) {
        if (ec) {
          reply.error = Describe("resolving", url, ec);
          return;
        }
        stream.async_connect(r, [&](beast::error_code ec, const tcp::endpoint&) {
          if (ec) {
            reply.error = Describe("connecting to", url, ec);
            return;
          }
          http::async_write(stream, req, [&](beast::error_code ec, size_t) {
            if (ec) {
              reply.error = Describe("sending to", url, ec);
              return;
            }
            http::async_read(stream, buffer, parser, [&](beast::error_code ec, size_t) {
              if (ec) {
                reply.error = Describe("reading the answer of", url, ec);
                return;
              }
              reply.status = static_cast<int>(parser.get().result_int());
              reply.body = std::move(parser.get().body());
            });
          });
        });
      });
  ioc.run();
  beast::error_code ignored;
  stream.socket().shutdown(tcp::socket::shutdown_both, ignored);
  return reply;
}

}  // namespace leaseq::ctl
