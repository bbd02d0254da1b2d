#pragma once
// The HTTP request and answer as REST resources see them; no Beast types reach this far.
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/json_text.hpp"

namespace korvane::web {

using Headers = std::vector<std::pair<std::string, std::string>>;

struct HttpRequest {
  std::string method;  // "GET", "POST", ... as sent
  std::string target;  // path and query as sent
  std::string path;    // target up to '?', percent-decoded
  std::string query;   // after '?', as sent
  Headers headers;     // names in lower case
  std::string body;

  // The first header of that (lower-case) name.
  std::optional<std::string_view> header(std::string_view name) const;
  // The body as JSON; throws HttpError(400) when it is not JSON.
  ordered_json json() const;
};

struct HttpResponse {
  int status = 200;
  std::string content_type = "application/json";
  std::string body;
  Headers headers;

  static HttpResponse json(const ordered_json& value, int status = 200);
  // {"success": false, "message": message} with the given status.
  static HttpResponse failure(int status, std::string_view message);
};

// Thrown by a resource to answer with this status and {"success": false, "message": what()}.
class HttpError : public std::runtime_error {
 public:
  HttpError(int status, const std::string& message) : std::runtime_error(message), status_(status) {}
  int status() const { return status_; }

 private:
  int status_;
};

// Runs on one of the server's worker threads; several may run at the same time.
using Handler = std::function<HttpResponse(const HttpRequest&)>;

std::string percent_decode(std::string_view text);

}  // namespace korvane::web
