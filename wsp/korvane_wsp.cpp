// korvane_wsp: the WebSocket proxy program. The main program starts it with the port of its REST
// API; the UI then asks it to open one proxy per board stream.
#include <cstdio>
#include <filesystem>
#include <string>
#include <thread>

#include "ble_device/wire/key_rule.hpp"
#include "common/logging.hpp"
#include "platform/process.hpp"
#include "platform/stop_request.hpp"
#include "startup/cli.hpp"
#include "startup/korvane_config.hpp"
#include "startup/program_log.hpp"
#include "web/http_server.hpp"
#include "wsp/wsp_resource.hpp"

using namespace korvane;

int main(int argc, char** argv) {
  // Before any thread exists, so that only the main thread's wait takes the stop requests.
  platform::take_stop_requests();
  // Started by korvane, we end with it, however it ends: in order, as on a stop request.
  platform::end_with_parent([] { platform::request_stop(); });

  // The relay's log lines mask the keys of a paired link by the pairing feature's rule.
  ble_device::wire::install_key_rule();

  std::string prog = argc > 0 ? std::filesystem::path(argv[0]).filename().string() : "korvane_wsp";
  cli::ArgumentParser parser(prog, "Korvane Input Arguments");
  try {
    setup_logging("_wsp.log");
  } catch (const std::exception& e) {
    std::fprintf(stderr, "Cannot set up the program log: %s\n", e.what());
    return 1;
  }
  parser.add_version("Korvane WSP v" + std::string(APP_VERSION));
  parser.add_option({"--proxy_port"}, "Port number for websocket proxy backend", "7779", cli::port_value);
  // korvane passes its own --ip when it serves more than the loopback address, so that a UI
  // loaded from another machine reaches the proxies too.
  parser.add_option({"--ip"}, "IP address the proxy listens on", std::string(SERVER_IP));
  auto args = cli::parse_and_process_input_arguments(parser, argc, argv);
  int port = std::stoi(args.value("proxy_port"));
  const std::string ip = args.value("ip");

  auto router = std::make_shared<web::Router>();
  wsp::WSP resource(ip, port < 65535 ? port + 1 : 0);
  resource.register_with(*router);

  web::HttpServerOptions options;
  options.address = ip;
  options.port = port;
  options.mode = web::ServerMode::development;
  web::HttpServer server(router, web::OriginPolicy(ip), options);
  try {
    server.start();
    // Announced once it listens, so whoever waits for this line can connect at once.
    log::root()->info("Starting HTTP server on http://{}:{}", ip, port);
  } catch (const std::exception& e) {
    log::root()->error("Cannot serve on {}:{}: {}", ip, port, e.what());
    flush_program_log();
    platform::stop_finished();
    return 1;
  }

  // The main thread's wait ends as soon as the server ends, whatever ended it.
  std::thread watcher([&server] {
    server.wait();
    platform::request_stop();
  });
  if (platform::wait_for_stop() == platform::StopCause::outside) {
#if defined(_WIN32)
    log::root()->info("Stopping on a console stop");
#else
    log::root()->info("Stopping on a stop signal");
#endif
  }
  server.stop();
  watcher.join();
  resource.stop_all();
  flush_program_log();
  platform::stop_finished();
  return 0;
}
