#include "korvane/korvane_ui.hpp"

#include <cerrno>
#include <fstream>
#include <optional>
#include <system_error>
#include <vector>

#include "common/logging.hpp"
#include "startup/korvane_config.hpp"
#include "web/origin_policy.hpp"
#include "web/router.hpp"

namespace korvane {
namespace fs = std::filesystem;
namespace {

// Windows also reads a backslash as a separator, and a colon in a name as a drive or a file's
// stream, which no UI file has.
#if defined(_WIN32)
constexpr const char* kSeparators = "/\\";
#else
constexpr const char* kSeparators = "/";
#endif

// `inner` lies inside `outer`; both are canonical.
bool contains(const fs::path& outer, const fs::path& inner) {
  auto o = outer.begin();
  auto i = inner.begin();
  for (; o != outer.end(); ++o, ++i) {
    if (o->empty()) continue;  // the trailing empty element of a path ending in a separator
    if (i == inner.end() || *o != *i) return false;
  }
  return true;
}

// The system's text for the error of the stream call that just failed (the C library's open,
// read, write or close underneath sets errno on every system).
std::string last_error_text() { return std::generic_category().message(errno); }

// Whole-file read and write with the system's own error text; a folder or device is no file.
std::optional<std::string> read_whole(const fs::path& file, std::string& error) {
  std::error_code ec;
  const auto status = fs::status(file, ec);
  if (!ec && !fs::is_regular_file(status)) {
    error = fs::is_directory(status) ? std::make_error_code(std::errc::is_a_directory).message() : "not a regular file";
    return std::nullopt;
  }
  errno = 0;
  std::ifstream in(file, std::ios::binary);
  if (!in) {
    error = ec ? ec.message() : last_error_text();
    return std::nullopt;
  }
  std::string text;
  char buffer[16384];
  while (in.read(buffer, sizeof buffer) || in.gcount() > 0) text.append(buffer, static_cast<size_t>(in.gcount()));
  if (in.bad()) {
    error = last_error_text();
    return std::nullopt;
  }
  return text;
}

bool write_whole(const fs::path& file, std::string_view text, std::string& error) {
  errno = 0;
  std::ofstream out(file, std::ios::binary | std::ios::trunc);
  if (!out) {
    error = last_error_text();
    return false;
  }
  out.write(text.data(), static_cast<std::streamsize>(text.size()));
  out.close();
  if (!out) {
    error = last_error_text();
    return false;
  }
  return true;
}

void replace_field(std::string& text, std::string_view name, int port) {
  const std::string value = std::to_string(port);
  size_t at = 0;
  while ((at = text.find(name, at)) != std::string::npos) {
    size_t digits = at + name.size();
    size_t end = digits;
    while (end < text.size() && text[end] >= '0' && text[end] <= '9') ++end;
    if (end == digits) {
      at = digits;
      continue;
    }
    text.replace(digits, end - digits, value);
    at = digits + value.size();
  }
}

}  // namespace

fs::path ui_folder() { return program_folder() / "ui" / "browser"; }

UiLookup resolve_ui_path(const fs::path& folder, std::string_view target) {
  std::string_view raw = target.substr(0, target.find_first_of("?#"));
  const std::string path = web::percent_decode(raw);
  if (path.find('\0') != std::string::npos) return {};

  // Lexical walk first, so "..", however spelt, can never climb above the folder.
  std::vector<std::string> parts;
  size_t start = 0;
  while (start <= path.size()) {
    size_t slash = path.find_first_of(kSeparators, start);
    if (slash == std::string::npos) slash = path.size();
    std::string part = path.substr(start, slash - start);
    start = slash + 1;
#if defined(_WIN32)
    if (part.find(':') != std::string::npos) return {};
#endif
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      if (parts.empty()) return {};
      parts.pop_back();
      continue;
    }
    parts.push_back(std::move(part));
  }

  std::error_code ec;
  const fs::path root = fs::canonical(folder, ec);
  if (ec) return {};
  auto index = [&]() -> UiLookup {
    fs::path file = root / "index.html";
    std::error_code e;
    if (!fs::is_regular_file(file, e)) return {};
    return {UiLookup::Kind::index, file};
  };
  if (parts.empty()) return index();

  fs::path candidate = root;
  for (auto& part : parts) candidate /= part;
  auto status = fs::status(candidate, ec);
  if (ec || !fs::exists(status)) {
    // A dangling link names something all the same; it is not served, nor replaced by the index.
    if (fs::is_symlink(fs::symlink_status(candidate, ec))) return {};
    return index();
  }
  const fs::path real = fs::canonical(candidate, ec);
  if (ec || !contains(root, real)) return {};
  if (!fs::is_regular_file(status)) return {};
  return {UiLookup::Kind::file, real};
}

web::HttpResponse serve(const fs::path& folder, const web::HttpRequest& request, const UiPorts* ports) {
  UiLookup found = resolve_ui_path(folder, request.target);
  if (found.kind == UiLookup::Kind::not_found) return web::HttpResponse::failure(404, "Not found: " + request.path);
  std::string error;
  auto body = read_whole(found.file, error);
  if (!body) {
    log::root()->error("Cannot read {}: {}", found.file.string(), error);
    return web::HttpResponse::failure(404, "Not found: " + request.path);
  }
  if (ports && ports->http > 0 && found.file.filename() == "main.js") {
    std::error_code ec;
    if (fs::equivalent(found.file, fs::canonical(folder, ec) / "main.js", ec))
      *body = patch_main_js_text(*body, ports->http, ports->proxy);
  }
  web::HttpResponse response;
  response.content_type = web::mime_type(found.file);
  response.body = std::move(*body);
  // main.js changes at every start; the browser must ask again rather than use an old copy.
  response.headers.emplace_back("Cache-Control", "no-cache");
  return response;
}

std::string patch_main_js_text(std::string_view text, int http_port, int proxy_port) {
  std::string out(text);
  // The first pass also rewrites the tail of "proxy_server_port:"; the second sets it right.
  replace_field(out, "server_port:", http_port);
  replace_field(out, "proxy_server_port:", proxy_port);
  return out;
}

MainJsUpdate update_main_js(const fs::path& folder, int http_port, int proxy_port) {
  const fs::path file = folder / "main.js";
  std::error_code ec;
  if (!fs::exists(fs::symlink_status(file, ec))) return MainJsUpdate::missing;

  for (int port : {http_port, proxy_port}) {
    if (port < 1000 || port > 9999)
      log::root()->warn("Port {} does not have four digits; {} is patched with it all the same", port, file.string());
  }

  std::string error;
  auto text = read_whole(file, error);
  if (!text) {
    log::root()->error("Cannot read {}: {}", file.string(), error);
    return MainJsUpdate::failed;
  }
  std::string patched = patch_main_js_text(*text, http_port, proxy_port);
  if (patched == *text) return MainJsUpdate::unchanged;

  if (!write_whole(file, patched, error)) {
    log::root()->error("Cannot write {}: {}", file.string(), error);
    return MainJsUpdate::failed;
  }
  return MainJsUpdate::patched;
}

std::optional<std::string> exposure_warning(const std::string& ip, int http_port, int proxy_port,
                                            const web::LocalAddresses& local) {
  const std::string bound = web::canonical_host(ip);
  if (web::is_loopback_host(bound)) return std::nullopt;
  auto url = [http_port](const std::string& host) {
    return "http://" + (host.find(':') != std::string::npos ? "[" + host + "]" : host) + ":" + std::to_string(http_port);
  };
  std::string where;
  if (web::is_wildcard_address(bound)) {
    const bool v4_only = bound == "0.0.0.0";
    for (const auto& address : local.addresses) {
      if (web::is_loopback_host(address) || (v4_only && address.find(':') != std::string::npos)) continue;
      where += (where.empty() ? "" : ", ") + url(address);
    }
    where = "every address of this machine, now " + (where.empty() ? std::string("none but loopback") : where);
  } else {
    where = url(bound);
  }
  return "--ip " + ip + ": the UI, the REST API and the board streams (proxy port " + std::to_string(proxy_port) +
         ") are reachable without authentication on " + where;
}

}  // namespace korvane
