#pragma once
// Who may talk to our local servers. A browser page of another site must not drive the boards or
// write files through the REST API, and a DNS-rebound name must not reach it either; clients that
// send no Origin (scripts, curl) are allowed.
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "web/http_types.hpp"

namespace korvane::web {

// Why a request is refused and with which status: 400 for a Host or Origin that is not a single
// well-formed header, 403 for one that names someone else.
struct Refusal {
  int status = 403;
  std::string message;
};

class OriginPolicy {
 public:
  // Allowed: http/https origins on a loopback host (localhost, 127.0.0.0/8, [::1]) or on
  // `bound_host`, any port, plus `extra_origins` exactly. A wildcard `bound_host` (0.0.0.0, ::)
  // serves every interface, so this machine's interface addresses and host name count as well.
  // The hosts of `extra_origins` are allowed Host headers, with any port.
  explicit OriginPolicy(std::string bound_host, std::vector<std::string> extra_origins = origins_from_environment());

  // KORVANE_ALLOWED_ORIGINS, comma-separated.
  static std::vector<std::string> origins_from_environment();

  bool origin_allowed(std::string_view origin) const;
  // The Host header's host part is a loopback name or address, or the bound host.
  bool host_allowed(std::string_view host_header) const;

  // Why the request is refused, or nothing when it may go on.
  std::optional<Refusal> refusal(const HttpRequest& request) const;

  // The answer to a refused request: its status with a JSON error.
  static HttpResponse refused(const Refusal& why);
  static HttpResponse refused(const std::string& why) { return refused(Refusal{403, why}); }

  // Cross-origin headers for an allowed Origin on an answer.
  void add_cors_headers(const HttpRequest& request, HttpResponse& response) const;
  // The answer to OPTIONS on a path that answers `methods`.
  HttpResponse preflight(const HttpRequest& request, const std::vector<std::string>& methods) const;

 private:
  class LocalHosts;
  bool host_is_allowed(const std::string& host) const;

  std::string bound_host_;
  std::vector<std::string> extra_origins_;
  std::vector<std::string> extra_hosts_;
  // Set for a wildcard bound host; shared by the copies each server keeps.
  std::shared_ptr<LocalHosts> local_hosts_;
};

// A host (no port, IPv6 without brackets) that is a loopback name or address.
bool is_loopback_host(std::string_view host);

}  // namespace korvane::web
