#include "wsp/wsp_resource.hpp"

#include <algorithm>
#include <cmath>
#include <optional>

#include "common/logging.hpp"
#include "startup/free_port.hpp"
#include "startup/korvane_config.hpp"

namespace korvane::wsp {
namespace {

// A whole number from 1 to 65535, or nothing.
std::optional<int> port_of(const ordered_json& value) {
  if (value.is_number_integer()) {
    auto v = value.get<std::int64_t>();
    if (v >= 1 && v <= 65535) return static_cast<int>(v);
    return std::nullopt;
  }
  if (value.is_number_float()) {
    double d = value.get<double>();
    if (std::isfinite(d) && d == std::floor(d) && d >= 1 && d <= 65535) return static_cast<int>(d);
  }
  return std::nullopt;
}

// Missing, null, zero, false or empty, as "ui_port" and "bkn_ports" count as not given.
bool absent(const ordered_json& body, const char* key) {
  auto it = body.find(key);
  if (it == body.end() || it->is_null()) return true;
  if (it->is_boolean()) return !it->get<bool>();
  if (it->is_number()) return it->get<double>() == 0;
  if (it->is_string() || it->is_array() || it->is_object()) return it->empty();
  return false;
}

web::HttpResponse failure(std::string_view message) {
  ordered_json body;
  body["success"] = false;
  body["message"] = message;
  return web::HttpResponse::json(body);
}

}  // namespace

WSP::~WSP() { stop_all(); }

void WSP::register_with(web::Router& router) {
  router.add(WSP_PATH, "POST", [this](const web::HttpRequest& r) { return post(r); }, WSP_MAX_BODY);
  router.add(WSP_PATH, "DELETE", [this](const web::HttpRequest& r) { return del(r); });
}

web::HttpResponse WSP::post(const web::HttpRequest& request) {
  // Size and nesting are looked at before a tree is built, so the tree stays near the body's size.
  if (request.body.size() > WSP_MAX_BODY) return web::HttpResponse::failure(413, "The request body is too large");
  if (json_nesting_depth(request.body) > kMaxBodyDepth)
    return web::HttpResponse::failure(400, "The request body must be {\"ui_port\": port, \"bkn_ports\": [port, ...]}");
  ordered_json body = ordered_json::parse(request.body, nullptr, false);
  if (body.is_discarded() || !body.is_object())
    return web::HttpResponse::failure(400, "The request body must be a JSON object");
  // "ui_port": "auto" lets the proxy choose the ports itself, so the UI never has to guess free ones.
  const auto given = body.find("ui_port");
  const bool proxy_chooses = given != body.end() && *given == "auto" && first_ui_port_ >= 1 && first_ui_port_ <= 65535;
  if (absent(body, "ui_port") || absent(body, "bkn_ports")) return failure("Missing ui_port or bkn_ports");

  auto ui_port = proxy_chooses ? std::optional<int>(first_ui_port_) : port_of(body["ui_port"]);
  if (!ui_port) return web::HttpResponse::failure(400, "ui_port must be a whole number from 1 to 65535");
  const auto& list = body["bkn_ports"];
  if (!list.is_array()) return web::HttpResponse::failure(400, "bkn_ports must be an array of ports");
  if (list.size() > WSP_MAX_BACKENDS_PER_POST)
    return web::HttpResponse::failure(
        400, "bkn_ports names " + std::to_string(list.size()) + " backends; at most " +
                 std::to_string(WSP_MAX_BACKENDS_PER_POST) + " are opened by one request");
  std::vector<int> backends;
  for (size_t i = 0; i < list.size(); ++i) {
    auto port = port_of(list[i]);
    if (!port)
      return web::HttpResponse::failure(400, "bkn_ports[" + std::to_string(i) + "] must be a whole number from 1 to 65535");
    backends.push_back(*port);
  }

  std::lock_guard lock(mutex_);
  // Proxies whose thread has ended hold nothing any more and do not count.
  const auto running = static_cast<std::size_t>(
      std::count_if(WS_PROXIES.begin(), WS_PROXIES.end(), [](const auto& p) { return p->running(); }));
  if (running + backends.size() > WSP_MAX_PROXIES)
    return web::HttpResponse::failure(
        400, "At most " + std::to_string(WSP_MAX_PROXIES) + " WebSocket proxies run at a time; " +
                 std::to_string(running) + " are running. DELETE them first");
  ordered_json started = ordered_json::array();
  int previous = *ui_port;
  for (size_t i = 0; i < backends.size(); ++i) {
    int candidate = i == 0 ? *ui_port : previous + static_cast<int>(i);
    int port = candidate;
    try {
      port = get_free_port(std::string(SERVER_IP), candidate, PortSearchNotes::proxy).second;
      previous = port;
      auto proxy = std::make_unique<WebSocketServerClient>(std::string(SERVER_IP), port, backends[i], listen_host_);
      proxy->start();
      WS_PROXIES.push_back(std::move(proxy));
      started.push_back(port);
      log::root()->info("Web socket running on port {}", port);
    } catch (const std::exception& e) {
      previous = port;
      log::root()->info("Failed to start WebSocket proxy on port {}: {}", port, e.what());
    }
  }
  if (started.empty()) {
    ordered_json answer;
    answer["success"] = false;
    answer["message"] = "No WebSocket proxy could be started";
    answer["data"] = started;
    return web::HttpResponse::json(answer);
  }
  ordered_json answer;
  answer["success"] = true;
  answer["data"] = started;
  return web::HttpResponse::json(answer);
}

web::HttpResponse WSP::del(const web::HttpRequest&) {
  stop_all();
  ordered_json answer;
  answer["success"] = true;
  answer["message"] = "Web sockets stopped";
  return web::HttpResponse::json(answer);
}

void WSP::stop_all() {
  std::lock_guard lock(mutex_);
  for (auto& proxy : WS_PROXIES) {
    if (proxy->running()) {
      proxy->stop();
      proxy->join();
      log::root()->info("Web socket on port {} stopped", proxy->ui_port());
    } else {
      log::root()->info("Web socket on port {} is not running", proxy->ui_port());
    }
  }
  WS_PROXIES.clear();
}

}  // namespace korvane::wsp
