/*
 * Splits a service URL into its parts and sends one POST to it over plain TCP or TLS, blocking
 * until there is an answer or a failure. ParseUrl fills the Url that Call resolves, connects to
 * and names in its error messages. Within Call, each step's completion starts the next: resolve,
 * connect, handshake for https, write, read. The steps share one Reply; the first to fail puts its
 * error there and starts nothing more, which ends the run.
 */
#include "ctl/client.h"

#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl/ssl_stream.hpp>

#include <charconv>

#include "version.h"

namespace leaseq::ctl {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = net::ip::tcp;

Status ParseUrl(std::string_view text, Url* out) {
  Url url;
  std::string_view rest;
  if (text.starts_with("http://")) {
    rest = text.substr(7);
  } else if (text.starts_with("https://")) {
    url.tls = true;
    rest = text.substr(8);
  } else {
    return Status::InvalidArgument("expected http[s]://HOST[:PORT][/PREFIX]");
  }
  const size_t slash = rest.find('/');
  std::string_view authority = rest.substr(0, slash);
  std::string_view prefix = slash == std::string_view::npos ? "" : rest.substr(slash);
  while (prefix.ends_with('/')) prefix.remove_suffix(1);
  std::string_view port = "1239";
  if (authority.starts_with('[')) {
    const size_t close = authority.find(']');
    if (close == std::string_view::npos) {
      return Status::InvalidArgument("an IPv6 address lacks its closing ]");
    }
    url.host = authority.substr(1, close - 1);
    std::string_view after = authority.substr(close + 1);
    if (!after.empty()) {
      if (!after.starts_with(':')) {
        return Status::InvalidArgument("expected :PORT after the IPv6 address");
      }
      port = after.substr(1);
    }
  } else {
    const size_t colon = authority.rfind(':');
    url.host = authority.substr(0, colon);
    if (colon != std::string_view::npos) port = authority.substr(colon + 1);
  }
  // from_chars stops at the first character that is no digit, so the end pointer catches "80x", ec
  // a number too big for unsigned, and the range check 0 and 70000. Writing the number back below
  // turns "080" into "80".
  unsigned value = 0;
  const auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), value);
  if (url.host.empty() || port.empty() || ec != std::errc() || end != port.data() + port.size() ||
      value == 0 || value > 65535 || url.host.find_first_of("@?# ") != std::string::npos ||
      prefix.find_first_of("?# ") != std::string_view::npos) {
    return Status::InvalidArgument("expected http[s]://HOST[:PORT][/PREFIX]");
  }
  url.port = std::to_string(value);
  url.prefix = prefix;
  // Keeps the brackets of an IPv6 address, which url.host has lost.
  url.host_header = std::string(authority);
  *out = std::move(url);
  return Status::OK();
}

bool SafeHeaderValue(std::string_view value) {
  // The explicit length keeps the NUL in the set; a bare literal would end before it.
  return value.find_first_of(std::string_view("\r\n\0", 3)) == std::string_view::npos;
}

namespace {

std::string Describe(const char* stage, const Url& url, const beast::error_code& ec) {
  // Beast reports an expired deadline as this error whichever step was waiting, so the stage tells
  // how far the call got.
  if (ec == beast::error::timeout) return std::string("no answer in time (") + stage + ")";
  return std::string(stage) + " " + url.host + ":" + url.port + ": " + ec.message();
}

// The CAs to trust and a client certificate, on the context, before a stream copies them
// from it. InvalidArgument when a file cannot be used.
Status SetUpTls(net::ssl::context& ctx, const TlsFiles& files) {
  beast::error_code ec;
  ctx.set_verify_mode(net::ssl::verify_peer);
  if (files.ca_file.empty()) {
    ctx.set_default_verify_paths(ec);
  } else {
    ctx.load_verify_file(files.ca_file, ec);
  }
  // A later call that succeeds would clear ec, so each step runs only while there is no error. The
  // certificate goes before the key, which OpenSSL then checks against it.
  if (!ec && !files.cert_file.empty()) ctx.use_certificate_chain_file(files.cert_file, ec);
  if (!ec && !files.key_file.empty()) {
    ctx.use_private_key_file(files.key_file, net::ssl::context::pem, ec);
  }
  if (ec) return Status::InvalidArgument("the TLS files: " + ec.message());
  return Status::OK();
}

// The name (or address) the service's certificate must hold, and the name sent for it.
void ExpectPeer(SSL* ssl, const std::string& host) {
  X509_VERIFY_PARAM* param = SSL_get0_param(ssl);
  beast::error_code not_address;
  net::ip::make_address(host, not_address);
  if (not_address) {
    SSL_set_tlsext_host_name(ssl, host.c_str());
    X509_VERIFY_PARAM_set1_host(param, host.c_str(), host.size());
  } else {
    X509_VERIFY_PARAM_set1_ip_asc(param, host.c_str());
  }
}

}  // namespace

// Everything runs on the calling thread inside ioc.run(). The handlers hold references to these
// locals, which works because run() returns before any of them is destroyed.
Reply Call(const Url& url, const Request& request, const TlsFiles& tls) {
  net::io_context ioc;
  tcp::resolver resolver(ioc);
  net::ssl::context ctx(net::ssl::context::tls_client);
  Reply reply;
  if (url.tls) {
    reply.error = SetUpTls(ctx, tls);
    if (!reply.error.ok()) return reply;
  }
  // Built for http too, where only its lowest layer, the TCP stream, is used; the deadline and the
  // connect are thus the same code for both schemes.
  beast::ssl_stream<beast::tcp_stream> secure(ioc, ctx);
  beast::tcp_stream& stream = beast::get_lowest_layer(secure);
  if (url.tls) {
    secure.set_verify_mode(net::ssl::verify_peer);
    ExpectPeer(secure.native_handle(), url.host);
  }
  http::request<http::string_body> req{http::verb::post, url.prefix + request.path, 11};
  req.set(http::field::host, url.host_header);
  req.set(http::field::user_agent, "leaseqctl/" LEASEQ_VERSION);
  // set() replaces a field of the same name, so a caller's header overrides the two above, and of
  // a repeated name the last value is sent.
  for (const auto& [name, value] : request.headers) req.set(name, value);
  req.body() = request.body;
  // Derives Content-Length from the body, so it has to follow the assignment.
  req.prepare_payload();

  beast::flat_buffer buffer;
  http::response_parser<http::string_body> parser;
  parser.body_limit(boost::none);  // a dead list of 1000 large payloads is a large answer
  // The handlers stand in reverse order of running, as each names the one after it. A 4xx or 5xx
  // is no error here: it arrives as a status with its body.
  auto read = [&](beast::error_code ec, size_t) {
    if (ec) {
      reply.error = Status::Unavailable(Describe("reading the answer of", url, ec));
      return;
    }
    reply.status = static_cast<int>(parser.get().result_int());
    reply.body = std::move(parser.get().body());
  };
  auto written = [&](beast::error_code ec, size_t) {
    if (ec) {
      reply.error = Status::Unavailable(Describe("sending to", url, ec));
    } else if (url.tls) {
      http::async_read(secure, buffer, parser, read);
    } else {
      http::async_read(stream, buffer, parser, read);
    }
  };
  auto shaken = [&](beast::error_code ec) {
    if (ec) {
      reply.error = Status::Unavailable(Describe("TLS with", url, ec));
    } else {
      http::async_write(secure, req, written);
    }
  };
  // Set once and not renewed, so the steps share it: with 30 s, a lookup of 5 s leaves 25 s for
  // the rest.
  stream.expires_after(request.timeout);
  // The resolver ignores the stream's deadline; names resolve from /etc/hosts or DNS quickly
  // enough, and the deadline covers all that follows.
  resolver.async_resolve(
      url.host, url.port, [&](beast::error_code ec, tcp::resolver::results_type r) {
        if (ec) {
          reply.error = Status::Unavailable(Describe("resolving", url, ec));
          return;
        }
        // Tries the resolved endpoints in turn until one accepts, all within the same deadline.
        stream.async_connect(r, [&](beast::error_code ec, const tcp::endpoint&) {
          if (ec) {
            reply.error = Status::Unavailable(Describe("connecting to", url, ec));
          } else if (url.tls) {
            secure.async_handshake(net::ssl::stream_base::client, shaken);
          } else {
            http::async_write(stream, req, written);
          }
        });
      });
  // Returns when no step is pending: after the answer is read or an error is recorded.
  ioc.run();
  beast::error_code ignored;
  // The result is not needed: the reply is settled, and after a failed lookup the socket was never
  // opened.
  stream.socket().shutdown(tcp::socket::shutdown_both, ignored);
  return reply;
}

}  // namespace leaseq::ctl
