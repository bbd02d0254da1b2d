#include "web/origin_policy.hpp"

#if defined(_WIN32)
#include <winsock2.h>
#include <ws2tcpip.h>
#else
#include <arpa/inet.h>
#endif

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <mutex>

#include "web/local_addresses.hpp"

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

bool is_port(std::string_view port) {
  if (port.empty() || port.size() > 5) return false;
  if (!std::all_of(port.begin(), port.end(), [](char c) { return c >= '0' && c <= '9'; })) return false;
  return std::stoi(std::string(port)) <= 65535;
}

// Splits "host[:port]" or "[v6][:port]" and returns the host in `canonical_host` form; nothing
// when the text is not of that form (userinfo, a port that is not a number up to 65535, brackets
// around something other than an IPv6 address).
std::optional<std::string> host_of(std::string_view authority) {
  if (authority.empty() || authority.find('@') != std::string_view::npos) return std::nullopt;
  std::string_view host, rest;
  if (authority.front() == '[') {
    auto close = authority.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    host = authority.substr(1, close - 1);
    rest = authority.substr(close + 1);
    in6_addr v6{};
    if (::inet_pton(AF_INET6, std::string(host).c_str(), &v6) != 1) return std::nullopt;
  } else {
    auto colon = authority.find(':');
    host = authority.substr(0, colon);
    if (colon != std::string_view::npos) rest = authority.substr(colon);
  }
  if (host.empty()) return std::nullopt;
  if (!rest.empty() && (rest.front() != ':' || !is_port(rest.substr(1)))) return std::nullopt;
  return canonical_host(host);
}

size_t count_headers(const HttpRequest& request, std::string_view name) {
  return static_cast<size_t>(std::count_if(request.headers.begin(), request.headers.end(),
                                           [&](const auto& h) { return h.first == name; }));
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

// The machine's addresses as last read; read again once they are a second old, so an address
// that appears (a new DHCP lease) is accepted a moment later without a restart.
class OriginPolicy::LocalHosts {
 public:
  bool contains(const std::string& host) {
    std::lock_guard lock(mutex_);
    const auto now = std::chrono::steady_clock::now();
    if (!read_at_ || now - *read_at_ >= std::chrono::seconds(1)) {
      current_ = read_local_addresses();
      read_at_ = now;
    }
    return host == current_.host_name ||
           std::find(current_.addresses.begin(), current_.addresses.end(), host) != current_.addresses.end();
  }

 private:
  std::mutex mutex_;
  std::optional<std::chrono::steady_clock::time_point> read_at_;
  LocalAddresses current_;
};

OriginPolicy::OriginPolicy(std::string bound_host, std::vector<std::string> extra_origins)
    : bound_host_(canonical_host(bound_host)) {
  if (is_wildcard_address(bound_host_)) local_hosts_ = std::make_shared<LocalHosts>();
  for (auto& o : extra_origins) {
    auto t = lower(trim(o));
    if (t.empty()) continue;
    extra_origins_.push_back(t);
    std::string_view authority = t;
    if (auto scheme = authority.find("://"); scheme != std::string_view::npos) authority.remove_prefix(scheme + 3);
    if (auto host = host_of(authority.substr(0, authority.find('/')))) extra_hosts_.push_back(*host);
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

bool OriginPolicy::host_is_allowed(const std::string& host) const {
  if (is_loopback_host(host) || (!bound_host_.empty() && host == bound_host_)) return true;
  return local_hosts_ && local_hosts_->contains(host);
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
  if (!host) return false;
  return host_is_allowed(*host) ||
         std::find(extra_hosts_.begin(), extra_hosts_.end(), *host) != extra_hosts_.end();
}

std::optional<Refusal> OriginPolicy::refusal(const HttpRequest& request) const {
  // Two of them would let a front and a back end each check a different one.
  if (count_headers(request, "host") > 1) return Refusal{400, "Request refused: more than one Host header"};
  if (count_headers(request, "origin") > 1) return Refusal{400, "Request refused: more than one Origin header"};
  if (auto host = request.header("host"); host && !host_allowed(*host)) {
    if (!trim(*host).empty() && !host_of(trim(*host)))
      return Refusal{400, "Request refused: host '" + std::string(*host) + "' is not a valid host"};
    return Refusal{403, "Request refused: host '" + std::string(*host) + "' is not allowed"};
  }
  if (auto site = request.header("sec-fetch-site"); site && lower(trim(*site)) == "cross-site")
    return Refusal{403, "Request refused: cross-site requests are not allowed"};
  if (auto origin = request.header("origin"); origin && !origin_allowed(*origin))
    return Refusal{403, "Request refused: origin '" + std::string(*origin) + "' is not allowed"};
  return std::nullopt;
}

HttpResponse OriginPolicy::refused(const Refusal& why) { return HttpResponse::failure(why.status, why.message); }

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
