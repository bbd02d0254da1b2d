// korvane: serves the browser UI and the REST API on localhost, runs the demonstration WebSocket,
// starts the proxy program and opens the browser, then waits until it is told to end.
#include <cstdio>
#include <chrono>
#include <exception>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>

#include "ble_device/wire/key_rule.hpp"
#include "car_access/car_access_api.hpp"
#include "startup/cli.hpp"
#include "common/logging.hpp"
#include "startup/free_port.hpp"
#include "startup/korvane_config.hpp"
#include "korvane/api_document.hpp"
#include "korvane/korvane_launch.hpp"
#include "korvane/korvane_restapi.hpp"
#include "korvane/korvane_ui.hpp"
#include "startup/program_log.hpp"
#include "korvane/demo_websocket.hpp"
#include "platform/stop_request.hpp"
#include "web/http_server.hpp"
#include "web/router.hpp"

namespace korvane {
namespace {

void build_cli(cli::ArgumentParser& parser) {
  parser.add_version("Korvane v" + std::string(APP_VERSION));
  parser.add_flag({"--skip_browser"}, "Open UI in default web browser");
  parser.add_option({"--ip"}, "IP address for backend", std::string(SERVER_IP));
  parser.add_option({"--port"}, "Port number for backend", std::to_string(SERVER_PORT), cli::port_value);
  parser.add_flag({"--debug_server"}, "Set to start server in debug mode");
  parser.add_subcommand_slot("application");
}

std::shared_ptr<Devices> create_api(web::Router& app, std::shared_ptr<UiPorts> ports) {
  auto devices = add_rest_resources(app);
  app.set_fallback([folder = ui_folder(), ports](const web::HttpRequest& request) {
    return serve(folder, request, ports.get());
  });
  return devices;
}

int next_free_port(int start) { return get_free_port(std::string(SERVER_IP), start).second; }

int webserver_main(const cli::ParsedArgs& args, std::shared_ptr<const web::Router> app, UiPorts& ui_ports,
                   Devices& devices, bool debug_server) {
  auto log = log::root();
  const std::string ip = args.value("ip");

  log->info("Searching for free port ...");
  const int http_port = get_free_port(ip, args.value("port")).second;
  log->info("Free port found at {}", http_port);

  log->info("Starting WebServer...");
  web::HttpServerOptions options;
  options.address = ip;
  options.port = http_port;
  options.mode = debug_server ? web::ServerMode::development : web::ServerMode::production;
  web::HttpServer server(app, web::OriginPolicy(ip), options);
  try {
    server.start();
  } catch (const std::exception& e) {
    throw std::runtime_error("Cannot serve HTTP on " + ip + " port " + std::to_string(http_port) + ": " + e.what());
  }

  // The main thread's wait ends as soon as the server ends, whatever ended it.
  std::thread watcher([&server] {
    server.wait();
    platform::request_stop();
  });
  struct StopServer {
    web::HttpServer& server;
    std::thread& watcher;
    ~StopServer() {
      server.stop();
      watcher.join();
    }
  } stop_server{server, watcher};

  const int demo_port = next_free_port(http_port + 1);
  WebSocketServer demo(std::string(SERVER_IP), demo_port);
  try {
    demo.start();
  } catch (const std::exception& e) {
    throw std::runtime_error("Cannot serve the demonstration WebSocket on port " + std::to_string(demo_port) + ": " +
                             e.what());
  }
  log->info("Demonstration WebSocket on port {}", demo_port);

  const int proxy_port = next_free_port(demo_port + 1);
  // The UI cannot stream without the proxy, so one that ends is started again on its port.
  ChildSupervisor proxy("proxy program", wsp_command(proxy_port, ip));
  try {
    proxy.start();
  } catch (const std::exception& e) {
    throw std::runtime_error(std::string("Cannot start the proxy program: ") + e.what());
  }
  log->info("Proxy program started on port {} as process {}", proxy_port, proxy.pid());
  if (auto warning = exposure_warning(ip, http_port, proxy_port, web::read_local_addresses())) log->warn("{}", *warning);

  ui_ports.proxy = proxy_port;
  ui_ports.http = http_port;
  update_main_js(ui_folder(), http_port, proxy_port);
  log->info("Korvane UI: http://{}:{}", SERVER_IP, http_port);

  auto stop = platform::StopCause::none;
  if (!args.flag("skip_browser")) {
    stop = platform::wait_for_stop(std::chrono::milliseconds(1000));
    if (stop == platform::StopCause::none) start_webbrowser(std::string(SERVER_IP), http_port);
  }
  if (stop == platform::StopCause::none) stop = platform::wait_for_stop();

  log->info(stop == platform::StopCause::program ? "The web server has ended; shutting down" : "Shutting down");
  // A running discovery finishes; those still waiting are answered and not started.
  devices.stop();
  // Scans and monitor starts still running end first, so the server's stop finds no request
  // waiting on a board.
  car_access::shutdown();
  proxy.stop();
  demo.stop();
  return 0;
}

}  // namespace
}  // namespace korvane

int main(int argc, char** argv) {
  using namespace korvane;
  // Before any thread exists, so that only the main thread's wait takes the stop signals.
  platform::take_stop_requests();
  // Every layer's log lines mask the keys of a paired link by the pairing feature's rule.
  ble_device::wire::install_key_rule();

  try {
    setup_logging("_korvane.log");
  } catch (const std::exception& e) {
    std::fprintf(stderr, "korvane: cannot set up the program log: %s\n", e.what());
    return 1;
  }
  cli::ArgumentParser parser("korvane", "Korvane Input Arguments");
  build_cli(parser);
  const cli::ParsedArgs args = cli::parse_and_process_input_arguments(parser, argc, argv);

  int status = 1;
  try {
    auto app = std::make_shared<web::Router>();
    auto ui_ports = std::make_shared<UiPorts>();
    auto devices = create_api(*app, ui_ports);
    status = webserver_main(args, app, *ui_ports, *devices, args.flag("debug_server"));
  } catch (const std::exception& e) {
    log::root()->error("{}", e.what());
  }
  flush_program_log();
  platform::stop_finished();
  return status;
}
