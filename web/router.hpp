#pragma once
// Routes a request to the resource registered for its path and method, or to the static files.
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "web/http_types.hpp"

namespace korvane::web {

class Router {
 public:
  // Registers before the server starts; the router is read-only while serving.
  void add(const std::string& path, const std::string& method, Handler handler);

  // Every GET of a path no resource claims is answered from `folder`; a file that is not there is
  // answered with `fallback` (the single-page UI's index), so client-side routes load the UI.
  void serve_static(std::filesystem::path folder, std::string fallback = "index.html");

  // Every GET of a path no resource claims goes to `handler` instead, for a shell that serves its
  // files its own way.
  void set_fallback(Handler handler);

  // Never throws: 404 for an unknown path, 405 for a known path and another method, 500 for a
  // resource that fails, every one of them with a JSON body.
  HttpResponse dispatch(const HttpRequest& request) const;

  // Methods the path answers (empty when unknown); OPTIONS answers use it.
  std::vector<std::string> methods(const std::string& path) const;

 private:
  std::optional<HttpResponse> static_file(const HttpRequest& request) const;

  std::map<std::string, std::map<std::string, Handler>> routes_;
  Handler fallback_handler_;
  std::optional<std::filesystem::path> static_folder_;
  std::string fallback_;
};

// The content type for a file name, by extension.
std::string mime_type(const std::filesystem::path& file);

}  // namespace korvane::web
