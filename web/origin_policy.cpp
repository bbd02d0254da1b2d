#include "web/origin_policy.hpp"

#include <arpa/inet.h>

#include <algorithm>
#include <cstdlib>

namespace korvane::web {
namespace {

std::string lower(std::string_view s) {
  std::string out(s);
  for (auto& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

std::string trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '/')) s.remove_suffix(1);
  return std::string(s);
}

// Splits "host[:port]" or "[v6][:port]" and returns the host without brackets; nothing when the
// text is not of that form.
std::optional<std::string> host_of(std::string_view authority) {
  if (authority.empty()) return std::nullopt;
  if (authority.front() == '[') {
    auto close = authority.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    auto rest = authority.substr(close + 1);
    if (!rest.empty() && rest.front() != ':') return std::nullopt;
    return lower(authority.substr(1, close - 1));
  }
  auto colon = authority.find(':');
  auto host = authority.substr(0, colon);
  if (host.empty()) return std::nullopt;
  if (colon != std::string_view::npos) {
    auto port = authority.substr(colon + 1);
    if (port.empty() || !std::all_of(port.begin(), port.end(), [](char c) { return c >= '0' && c <= '9'; }))
      return std::nullopt;
  }
  return lower(host);
}

std::string normalise_bound(std::string host) {
  host = lower(host);
  if (host.size() > 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  return host;
}

}  // namespace

bool is_loopback_host(std::string_view host) {
  std::string h = lower(host);
  if (h == "localhost") return true;
  in_addr v4{};
  if (::inet_pton(AF_INET, h.c_str(), &v4) == 1) return (ntohl(v4.s_addr) >> 24) == 127;
  in6_addr v6{};
  if (::inet_pton(AF_INET6, h.c_str(), &v6) == 1) return IN6_IS_ADDR_LOOPBACK(&v6);
  return false;
}

OriginPolicy::OriginPolicy(std::string bound_host, std::vector<std::string> extra_origins)
    : bound_host_(normalise_bound(std::move(bound_host))) {
  for (auto& o : extra_origins) {
    auto t = lower(trim(o));
    if (!t.empty()) extra_origins_.push_back(t);
  }
}

std::vector<std::string> OriginPolicy::origins_from_environment() {
  std::vector<std::string> out;
  const char* env = std::getenv("KORVANE_ALLOWED_ORIGINS");
  if (!env) return out;
  std::string_view rest(env);
  while (!rest.empty()) {
    auto comma = rest.find(',');
    auto item = trim(rest.substr(0, comma));
    if (!item.empty()) out.push_back(item);
    if (comma == std::string_view::npos) break;
    rest.remove_prefix(comma + 1);
  }
  return out;
}

bool OriginPolicy::host_is_allowed(std::string host) const {
  return is_loopback_host(host) || (!bound_host_.empty() && host == bound_host_);
}

bool OriginPolicy::origin_allowed(std::string_view origin) const {
  std::string o = lower(trim(origin));
  if (std::find(extra_origins_.begin(), extra_origins_.end(), o) != extra_origins_.end()) return true;
  std::string_view rest = o;
  if (rest.rfind("http://", 0) == 0) rest.remove_prefix(7);
  else if (rest.rfind("https://", 0) == 0) rest.remove_prefix(8);
  else return false;
  if (rest.find('/') != std::string_view::npos || rest.find('@') != std::string_view::npos) return false;
  auto host = host_of(rest);
  return host && host_is_allowed(*host);
}

bool OriginPolicy::host_allowed(std::string_view host_header) const {
  auto host = host_of(trim(host_header));
  return host && host_is_allowed(*host);
}

std::optional<std::string> OriginPolicy::refusal(const HttpRequest& request) const {
  if (auto host = request.header("host"); host && !host_allowed(*host))
    return "Request refused: host '" + std::string(*host) + "' is not allowed";
  if (auto site = request.header("sec-fetch-site"); site && lower(trim(*site)) == "cross-site")
    return std::string("Request refused: cross-site requests are not allowed");
  if (auto origin = request.header("origin"); origin && !origin_allowed(*origin))
    return "Request refused: origin '" + std::string(*origin) + "' is not allowed";
  return std::nullopt;
}

HttpResponse OriginPolicy::refused(const std::string& why) { return HttpResponse::failure(403, why); }

void OriginPolicy::add_cors_headers(const HttpRequest& request, HttpResponse& response) const {
  auto origin = request.header("origin");
  if (!origin || !origin_allowed(*origin)) return;
  response.headers.emplace_back("Access-Control-Allow-Origin", std::string(*origin));
  response.headers.emplace_back("Vary", "Origin");
}

HttpResponse OriginPolicy::preflight(const HttpRequest& request, const std::vector<std::string>& methods) const {
  HttpResponse r;
  r.status = 204;
  r.content_type.clear();
  std::string allow;
  for (auto& m : methods) allow += m + ", ";
  allow += "OPTIONS";
  r.headers.emplace_back("Allow", allow);
  add_cors_headers(request, r);
  if (request.header("origin")) {
    r.headers.emplace_back("Access-Control-Allow-Methods", allow);
    auto wanted = request.header("access-control-request-headers");
    r.headers.emplace_back("Access-Control-Allow-Headers", wanted ? std::string(*wanted) : "Content-Type");
    r.headers.emplace_back("Access-Control-Max-Age", "600");
    // Chrome asks before a public page may reach a private address; the origin is already ours.
    if (request.header("access-control-request-private-network"))
      r.headers.emplace_back("Access-Control-Allow-Private-Network", "true");
  }
  return r;
}

}  // namespace korvane::web
