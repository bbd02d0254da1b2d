#pragma once
// Routes a request to the resource registered for its path and method, or to the static files.
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "web/http_types.hpp"

namespace korvane::web {

// The largest request body a resource takes unless it says otherwise (the configuration).
inline constexpr std::uint64_t DEFAULT_BODY_LIMIT = 1024 * 1024;

// One registered resource: a path and a method exactly as `add` was given them.
struct RouteEntry {
  std::string path;
  std::string method;
  auto operator<=>(const RouteEntry&) const = default;
};

class Router {
 public:
  // Registers before the server starts; the router is read-only while serving. A body larger
  // than `max_body` is refused with 413 before it is read.
  void add(const std::string& path, const std::string& method, Handler handler,
           std::uint64_t max_body = DEFAULT_BODY_LIMIT);
  // A resource that answers later through the responder it is given (see `Responder`).
  void add_async(const std::string& path, const std::string& method, AsyncHandler handler,
                 std::uint64_t max_body = DEFAULT_BODY_LIMIT);

  // Every GET of a path no resource claims is answered from `folder`; a file that is not there is
  // answered with `fallback` (the single-page UI's index), so client-side routes load the UI.
  void serve_static(std::filesystem::path folder, std::string fallback = "index.html");

  // Every GET of a path no resource claims goes to `handler` instead, for a shell that serves its
  // files its own way.
  void set_fallback(Handler handler);

  // Never throws: 404 for an unknown path, 405 for a known path and another method, 500 for a
  // resource that fails, every one of them with a JSON body. An asynchronous resource is waited
  // for on the calling thread.
  HttpResponse dispatch(const HttpRequest& request) const;
  // Whether the request goes to a resource registered with `add_async`.
  bool asynchronous(const HttpRequest& request) const;
  // Hands the request to its asynchronous resource; never throws, and a resource that fails before
  // it has taken the request is answered 500 through `responder`.
  void dispatch_async(const HttpRequest& request, Responder responder) const;

  // Methods the path answers (empty when unknown); OPTIONS answers use it.
  std::vector<std::string> methods(const std::string& path) const;

  // The largest body the request's resource takes, known from its header alone; absent when no
  // resource takes the path and method, so the answer needs no body at all.
  std::optional<std::uint64_t> body_limit(const std::string& path, const std::string& method) const;

  // Every (path, method) registered with `add`, ordered by path and then method; the static files
  // and the fallback are not resources and are not listed. The API document is checked against it.
  std::vector<RouteEntry> routes() const;

 private:
  struct Route {
    Handler handler;
    std::uint64_t max_body;
    AsyncHandler async_handler;  // set instead of `handler` for a resource that answers later
  };
  const Route* route_of(const HttpRequest& request) const;
  std::optional<HttpResponse> static_file(const HttpRequest& request) const;

  std::map<std::string, std::map<std::string, Route>> routes_;
  Handler fallback_handler_;
  std::optional<std::filesystem::path> static_folder_;
  std::string fallback_;
};

// The content type for a file name, by extension.
std::string mime_type(const std::filesystem::path& file);

}  // namespace korvane::web
