#pragma once
// The REST resource that opens one proxy per backend stream (POST) and stops them all (DELETE).
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "web/http_types.hpp"
#include "web/router.hpp"
#include "wsp/websocket_server_client.hpp"

namespace korvane::wsp {

inline constexpr const char* WSP_PATH = "/wsp/api/open-websocket";
// A POST names a few boards: its body is small, and proxies are threads, so both are capped.
inline constexpr std::uint64_t WSP_MAX_BODY = 64 * 1024;
inline constexpr std::size_t WSP_MAX_PROXIES = 64;
inline constexpr std::size_t WSP_MAX_BACKENDS_PER_POST = 16;

class WSP {
 public:
  // Proxies listen on `listen_host` (empty: SERVER_IP) and reach their backends at SERVER_IP. A POST
  // with "ui_port": "auto" searches its ports from `first_ui_port` up (the program passes its own
  // port + 1).
  explicit WSP(std::string listen_host = {}, int first_ui_port = 0)
      : listen_host_(std::move(listen_host)), first_ui_port_(first_ui_port) {}
  ~WSP();

  void register_with(web::Router& router);

  web::HttpResponse post(const web::HttpRequest& request);
  web::HttpResponse del(const web::HttpRequest& request);

  // Stops and forgets every proxy, as DELETE does.
  void stop_all();

 private:
  // Held for the whole of a POST or DELETE: two POSTs at once would otherwise find the same free
  // ports, and one of them could not listen.
  std::mutex mutex_;
  std::string listen_host_;
  int first_ui_port_;
  std::vector<std::unique_ptr<WebSocketServerClient>> WS_PROXIES;
};

}  // namespace korvane::wsp
