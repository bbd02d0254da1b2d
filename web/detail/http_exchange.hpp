#pragma once
// The steps of one HTTP request that do not depend on where its bytes come from: the parser and
// its bounds, the request record made from the header, what the header alone decides, and the
// answer in Beast's form. The server's connections take them on sockets; the request fuzz target
// takes them on bytes in memory, so both go through the same rules.
#include <cstdint>

#include <boost/beast/core/error.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/string_body.hpp>

#include "web/http_server.hpp"
#include "web/http_types.hpp"
#include "web/origin_policy.hpp"
#include "web/router.hpp"

namespace korvane::web::detail {

using RequestParser = boost::beast::http::request_parser<boost::beast::http::string_body>;
using WireResponse = boost::beast::http::response<boost::beast::http::string_body>;

// Ready for the next request: the header bounded by `limits`, no body limit until the route is known.
void prepare_parser(RequestParser& parser, const HttpLimits& limits);

// The request record of a parsed header (header names in lower case, the path percent-decoded).
HttpRequest header_view(const boost::beast::http::request<boost::beast::http::string_body>& request);

// A request the parser refused: 431 for fields too large, 400 for any other fault.
int refusal_status(boost::beast::error_code ec);

// What the header decides before any body byte is read.
struct HeaderVerdict {
  enum class Step {
    answer,     // answer with `response` now; a body the request has stays unread
    dispatch,   // no body: the request goes to its resource
    read_body,  // read the body, at most `body_limit` bytes, `body_wanted` of them expected
  };
  Step step = Step::dispatch;
  bool has_body = false;
  HttpResponse response;
  std::uint64_t body_limit = 0;
  std::uint64_t body_wanted = 0;
};
HeaderVerdict judge_header(const Router& router, const OriginPolicy& policy, const HttpRequest& request,
                           const RequestParser& parser);

// The answer as it goes on the wire; a HEAD answer keeps its length and drops its body.
WireResponse wire_response(HttpResponse response, unsigned version, bool keep_alive, bool head);

}  // namespace korvane::web::detail
