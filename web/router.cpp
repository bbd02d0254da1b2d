#include "web/router.hpp"

#include <condition_variable>
#include <fstream>
#include <mutex>
#include <sstream>

#include "common/logging.hpp"

namespace korvane::web {
namespace {

std::optional<std::string> read_file(const std::filesystem::path& file) {
  std::error_code ec;
  if (!std::filesystem::is_regular_file(file, ec)) return std::nullopt;
  std::ifstream in(file, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

template <class Methods>
std::string allow_header(const Methods& methods) {
  std::string s;
  for (auto& [m, h] : methods) s += (s.empty() ? "" : ", ") + m;
  return s.empty() ? "OPTIONS" : s + ", OPTIONS";
}

// Stands behind an asynchronous resource when the caller waits for the answer in place.
class WaitingSink : public Responder::Sink {
 public:
  void send(HttpResponse response) override {
    std::lock_guard lock(mutex_);
    answer_ = std::move(response);
    answered_.notify_all();
  }
  bool open() const override { return true; }
  void on_gone(std::function<void()>) override {}
  HttpResponse wait() {
    std::unique_lock lock(mutex_);
    answered_.wait(lock, [&] { return answer_.has_value(); });
    return std::move(*answer_);
  }

 private:
  std::mutex mutex_;
  std::condition_variable answered_;
  std::optional<HttpResponse> answer_;
};

HttpResponse failure_of(const HttpRequest& request) {
  try {
    throw;
  } catch (const HttpError& e) {
    return HttpResponse::failure(e.status(), e.what());
  } catch (const std::exception& e) {
    log::root()->error("{} {} failed: {}", request.method, request.path, e.what());
  } catch (...) {
    log::root()->error("{} {} failed", request.method, request.path);
  }
  return HttpResponse::failure(500, "Internal Server Error");
}

}  // namespace

void Router::add_async(const std::string& path, const std::string& method, AsyncHandler handler,
                       std::uint64_t max_body) {
  routes_[path][method] = Route{nullptr, max_body, std::move(handler)};
}

const Router::Route* Router::route_of(const HttpRequest& request) const {
  auto route = routes_.find(request.path);
  if (route == routes_.end()) return nullptr;
  auto handler = route->second.find(request.method);
  if (handler == route->second.end() && request.method == "HEAD") handler = route->second.find("GET");
  return handler == route->second.end() ? nullptr : &handler->second;
}

bool Router::asynchronous(const HttpRequest& request) const {
  const Route* route = route_of(request);
  return route && route->async_handler;
}

void Router::dispatch_async(const HttpRequest& request, Responder responder) const {
  const Route* route = route_of(request);
  if (!route || !route->async_handler) return responder.send(dispatch(request));
  try {
    route->async_handler(request, responder);
  } catch (...) {
    responder.send(failure_of(request));
  }
}

void Router::add(const std::string& path, const std::string& method, Handler handler, std::uint64_t max_body) {
  routes_[path][method] = Route{std::move(handler), max_body, nullptr};
}

std::optional<std::uint64_t> Router::body_limit(const std::string& path, const std::string& method) const {
  auto route = routes_.find(path);
  if (route == routes_.end()) return std::nullopt;
  auto handler = route->second.find(method);
  if (handler == route->second.end() && method == "HEAD") handler = route->second.find("GET");
  if (handler == route->second.end()) return std::nullopt;
  return handler->second.max_body;
}

void Router::set_fallback(Handler handler) { fallback_handler_ = std::move(handler); }

void Router::serve_static(std::filesystem::path folder, std::string fallback) {
  static_folder_ = std::move(folder);
  fallback_ = std::move(fallback);
}

std::vector<std::string> Router::methods(const std::string& path) const {
  std::vector<std::string> out;
  if (auto it = routes_.find(path); it != routes_.end()) {
    for (auto& [m, h] : it->second) out.push_back(m);
  } else if (static_folder_ || fallback_handler_) {
    out = {"GET", "HEAD"};
  }
  return out;
}

std::vector<RouteEntry> Router::routes() const {
  std::vector<RouteEntry> out;
  for (auto& [path, methods] : routes_)
    for (auto& [method, route] : methods) out.push_back({path, method});
  return out;
}

HttpResponse Router::dispatch(const HttpRequest& request) const {
  try {
    auto route = routes_.find(request.path);
    if (route == routes_.end()) {
      bool get = request.method == "GET" || request.method == "HEAD";
      if (fallback_handler_ && get) return fallback_handler_(request);
      if (static_folder_ && get)
        if (auto r = static_file(request)) return *r;
      if (static_folder_ || fallback_handler_) {
        auto r = HttpResponse::failure(405, "Method not allowed");
        r.headers.emplace_back("Allow", "GET, HEAD, OPTIONS");
        return r;
      }
      return HttpResponse::failure(404, "Not found: " + request.path);
    }
    auto& methods = route->second;
    auto handler = methods.find(request.method);
    if (handler == methods.end() && request.method == "HEAD") handler = methods.find("GET");
    if (handler == methods.end()) {
      auto r = HttpResponse::failure(405, "Method " + request.method + " not allowed on " + request.path);
      r.headers.emplace_back("Allow", allow_header(methods));
      return r;
    }
    if (handler->second.async_handler) {
      auto sink = std::make_shared<WaitingSink>();
      dispatch_async(request, Responder(sink));
      return sink->wait();
    }
    return handler->second.handler(request);
  } catch (...) {
    return failure_of(request);
  }
}

std::optional<HttpResponse> Router::static_file(const HttpRequest& request) const {
  std::filesystem::path relative;
  std::string_view path = request.path;
  while (!path.empty() && path.front() == '/') path.remove_prefix(1);
  for (auto& part : std::filesystem::path(std::string(path))) {
    // No step outside the folder, whatever the request spells.
    if (part == ".." || part == ".") return HttpResponse::failure(404, "Not found: " + request.path);
    relative /= part;
  }
  std::optional<std::string> body;
  std::filesystem::path served;
  if (!relative.empty()) {
    served = *static_folder_ / relative;
    body = read_file(served);
  }
  if (!body) {
    served = *static_folder_ / fallback_;
    body = read_file(served);
  }
  if (!body) return HttpResponse::failure(404, "Not found: " + request.path);
  HttpResponse r;
  r.content_type = mime_type(served);
  r.body = std::move(*body);
  r.headers.emplace_back("Cache-Control", "no-cache");
  return r;
}

std::string mime_type(const std::filesystem::path& file) {
  static const std::map<std::string, std::string> types = {
      {".html", "text/html; charset=utf-8"}, {".htm", "text/html; charset=utf-8"},
      {".js", "text/javascript; charset=utf-8"}, {".mjs", "text/javascript; charset=utf-8"},
      {".css", "text/css; charset=utf-8"}, {".json", "application/json"},
      {".png", "image/png"}, {".jpg", "image/jpeg"}, {".jpeg", "image/jpeg"},
      {".gif", "image/gif"}, {".svg", "image/svg+xml"}, {".ico", "image/x-icon"},
      {".woff", "font/woff"}, {".woff2", "font/woff2"}, {".ttf", "font/ttf"},
      {".txt", "text/plain; charset=utf-8"}, {".map", "application/json"}, {".wasm", "application/wasm"},
  };
  std::string ext = file.extension().string();
  for (auto& c : ext) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  auto it = types.find(ext);
  return it == types.end() ? "application/octet-stream" : it->second;
}

}  // namespace korvane::web
