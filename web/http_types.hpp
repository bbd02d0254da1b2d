#pragma once
// The HTTP request and answer as REST resources see them; no Beast types reach this far.
#include <functional>
#include <memory>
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
  // The body as JSON; throws HttpError(400) when it is not JSON or nests deeper than kMaxBodyDepth.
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

// The answer to one request that its resource gives later, from any thread, so that a request
// which has to wait does not hold a worker thread meanwhile. Copies share the one answer: the
// first `send` answers and later ones do nothing. When the last copy goes without an answer the
// request is answered 500, so no client waits for ever.
class Responder {
 public:
  // What the server (or a caller waiting in place) puts behind a responder.
  class Sink {
   public:
    virtual ~Sink() = default;
    // Called once, by the responder.
    virtual void send(HttpResponse response) = 0;
    // False once the client has gone or the server is stopping: an answer would go nowhere.
    virtual bool open() const = 0;
    // `fn` runs once when the client goes or the server stops before the answer was sent (at once
    // when that has happened already); it may run on any thread and must not block.
    virtual void on_gone(std::function<void()> fn) = 0;
  };

  explicit Responder(std::shared_ptr<Sink> sink);
  void send(HttpResponse response) const;
  bool open() const;
  void on_gone(std::function<void()> fn) const;

 private:
  struct Shared;
  std::shared_ptr<Shared> shared_;
};

// Runs on a worker thread like `Handler`, but only hands the request on and returns; whoever holds
// the responder answers later.
using AsyncHandler = std::function<void(const HttpRequest&, Responder)>;

std::string percent_decode(std::string_view text);

}  // namespace korvane::web
