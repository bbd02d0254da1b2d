#include "web/detail/http_exchange.hpp"

#include <cctype>
#include <string>
#include <string_view>
#include <utility>

#include <boost/beast/http/error.hpp>

namespace korvane::web::detail {

namespace http = boost::beast::http;

void prepare_parser(RequestParser& parser, const HttpLimits& limits) {
  parser.header_limit(static_cast<std::uint32_t>(limits.header_bytes));
  parser.body_limit(boost::none);  // set from the route once the header is known
}

HttpRequest header_view(const http::request<http::string_body>& req) {
  HttpRequest r;
  r.method = std::string(req.method_string());
  r.target = std::string(req.target());
  auto q = r.target.find('?');
  r.path = percent_decode(std::string_view(r.target).substr(0, q));
  if (q != std::string::npos) r.query = r.target.substr(q + 1);
  for (auto& field : req) {
    std::string name(field.name_string());
    for (auto& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    r.headers.emplace_back(std::move(name), std::string(field.value()));
  }
  return r;
}

int refusal_status(boost::beast::error_code ec) {
  if (ec == http::error::header_limit || ec == http::error::buffer_overflow) return 431;
  return 400;
}

HeaderVerdict judge_header(const Router& router, const OriginPolicy& policy, const HttpRequest& request,
                           const RequestParser& parser) {
  HeaderVerdict v;
  v.has_body = parser.chunked() || parser.content_length().value_or(0) > 0;
  auto answer = [&](HttpResponse response) {
    v.step = HeaderVerdict::Step::answer;
    v.response = std::move(response);
    return v;
  };
  if (auto why = policy.refusal(request)) return answer(OriginPolicy::refused(*why));
  if (request.method == "OPTIONS") {
    auto methods = router.methods(request.path);
    if (!methods.empty()) return answer(policy.preflight(request, methods));
  }
  if (!v.has_body) return v;
  // A path and method that take no body are answered without reading it.
  auto limit = router.body_limit(request.path, request.method);
  if (!limit) return answer(router.dispatch(request));
  v.body_wanted = parser.content_length().value_or(*limit);
  if (v.body_wanted > *limit) return answer(HttpResponse::failure(413, "The request body is too large"));
  v.step = HeaderVerdict::Step::read_body;
  v.body_limit = *limit;
  return v;
}

WireResponse wire_response(HttpResponse response, unsigned version, bool keep_alive, bool head) {
  WireResponse res{static_cast<http::status>(response.status), version};
  if (!response.content_type.empty()) res.set(http::field::content_type, response.content_type);
  for (auto& [k, v] : response.headers) res.insert(k, v);
  res.keep_alive(keep_alive);
  res.body() = std::move(response.body);
  res.prepare_payload();
  if (head) res.body().clear();
  return res;
}

}  // namespace korvane::web::detail
