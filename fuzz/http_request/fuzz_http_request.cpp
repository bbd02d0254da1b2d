// Arbitrary bytes as what one client sends on an HTTP connection, read in memory with the
// server's own steps (web/detail/http_exchange.hpp): its parser and bounds, the request record,
// the origin policy, the router with a body limit, and the answer's wire form. Request lines,
// headers, bodies, chunked encoding, trailers and pipelined requests all come from the input.
// Oracles: nothing escapes but std::exception (which ends a connection in the server), every
// answer is a complete HTTP/1.x message with a status of 100..599, and requests are answered in
// order until one ends the connection.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>

#include <boost/asio/buffer.hpp>
#include <boost/asio/error.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/write.hpp>

#include "web/detail/http_exchange.hpp"
#include "web/router.hpp"

namespace {

namespace beast = boost::beast;
namespace http = beast::http;
namespace net = boost::asio;
using korvane::web::HttpRequest;
using korvane::web::HttpResponse;
namespace detail = korvane::web::detail;

void check(bool ok) {
  if (!ok) std::abort();
}

// The client's bytes as a stream that gives them as fast as asked, then the end of the stream.
class InputStream {
 public:
  explicit InputStream(std::string_view bytes) : bytes_(bytes) {}
  template <class Buffers>
  std::size_t read_some(const Buffers& buffers, beast::error_code& ec) {
    if (bytes_.empty()) {
      ec = net::error::eof;
      return 0;
    }
    ec = {};
    const std::size_t n = net::buffer_copy(buffers, net::buffer(bytes_.data(), bytes_.size()));
    bytes_.remove_prefix(n);
    return n;
  }
  template <class Buffers>
  std::size_t read_some(const Buffers& buffers) {
    beast::error_code ec;
    const std::size_t n = read_some(buffers, ec);
    if (ec) throw beast::system_error(ec);
    return n;
  }

 private:
  std::string_view bytes_;
};

// What the server writes back, collected.
class OutputStream {
 public:
  template <class Buffers>
  std::size_t write_some(const Buffers& buffers, beast::error_code& ec) {
    ec = {};
    const std::size_t n = net::buffer_size(buffers);
    const std::size_t at = text.size();
    text.resize(at + n);
    net::buffer_copy(net::buffer(text.data() + at, n), buffers);
    return n;
  }
  template <class Buffers>
  std::size_t write_some(const Buffers& buffers) {
    beast::error_code ec;
    return write_some(buffers, ec);
  }
  std::string text;
};

struct Server {
  korvane::web::Router router;
  korvane::web::OriginPolicy policy{"127.0.0.1", {}};
  korvane::web::HttpLimits limits;
};

const Server& server() {
  static const Server* s = [] {
    auto* made = new Server;
    made->router.add("/api/echo", "POST", [](const HttpRequest& r) {
      return HttpResponse::json({{"got", r.json()}});
    }, 4096);
    made->router.add("/api/state", "GET", [](const HttpRequest& r) {
      return HttpResponse::json({{"path", r.path}, {"query", r.query}});
    });
    made->router.set_fallback([](const HttpRequest&) { return HttpResponse::json({{"ui", true}}); });
    // Small bounds, so that inputs of a few KiB reach them.
    made->limits.header_bytes = 1024;
    made->limits.read_buffer_bytes = 2048;
    return made;
  }();
  return *s;
}

// The answer checked and written to `out`, as the connection writes it.
void answer(OutputStream& out, HttpResponse response, unsigned version, bool keep_alive, bool head) {
  check(response.status >= 100 && response.status <= 599);
  auto wire = detail::wire_response(std::move(response), version, keep_alive, head);
  const std::size_t before = out.text.size();
  beast::error_code ec;
  http::write(out, wire, ec);
  check(!ec);
  const std::string_view written = std::string_view(out.text).substr(before);
  check(written.starts_with("HTTP/1.1 ") || written.starts_with("HTTP/1.0 "));
}

// One connection: requests read and answered in order; false once the connection ends.
bool serve_one(const Server& s, InputStream& in, beast::flat_buffer& buffer, OutputStream& out) {
  detail::RequestParser parser;
  detail::prepare_parser(parser, s.limits);
  beast::error_code ec;
  http::read_header(in, buffer, parser, ec);
  unsigned version = 11;
  // The connection's answers to a read that failed (HttpServer's read_failed).
  auto failed = [&](beast::error_code e) {
    if (e == http::error::end_of_stream || e == net::error::eof || !parser.got_some()) return false;
    if (e == http::error::body_limit) {
      answer(out, HttpResponse::failure(413, "The request body is too large"), version, false, false);
    } else {
      answer(out, HttpResponse::failure(detail::refusal_status(e), "The request is malformed: " + e.message()), version,
             false, false);
    }
    return false;
  };
  if (ec) return failed(ec);
  version = parser.get().version();
  bool keep_alive = parser.get().keep_alive();
  HttpRequest request = detail::header_view(parser.get());
  const bool head = request.method == "HEAD";
  auto verdict = detail::judge_header(s.router, s.policy, request, parser);
  switch (verdict.step) {
    case detail::HeaderVerdict::Step::answer:
      keep_alive = keep_alive && !verdict.has_body;
      answer(out, std::move(verdict.response), version, keep_alive, head);
      return keep_alive;
    case detail::HeaderVerdict::Step::read_body:
      parser.body_limit(verdict.body_limit);
      http::read(in, buffer, parser, ec);
      if (ec) return failed(ec);
      request.body = std::move(parser.get().body());
      check(request.body.size() <= verdict.body_limit);
      break;
    case detail::HeaderVerdict::Step::dispatch:
      break;
  }
  HttpResponse response = s.router.dispatch(request);
  s.policy.add_cors_headers(request, response);
  answer(out, std::move(response), version, keep_alive, head);
  return keep_alive;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const Server& s = server();
  InputStream in(std::string_view(reinterpret_cast<const char*>(data), size));
  beast::flat_buffer buffer(s.limits.read_buffer_bytes);
  OutputStream out;
  try {
    for (int requests = 0; requests < 64 && serve_one(s, in, buffer, out); ++requests) {
    }
  } catch (const std::exception&) {
    // The server's connection ends here, and the others go on.
  }
  return 0;
}
