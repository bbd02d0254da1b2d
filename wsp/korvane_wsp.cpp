// korvane_wsp: the WebSocket proxy program. The main program starts it with the port of its REST
// API; the UI then asks it to open one proxy per board stream.
#if defined(_WIN32)
#include <condition_variable>
#include <mutex>

#include "platform/console_stop.hpp"
#else
#include <signal.h>
#include <unistd.h>

#include <csignal>
#include <cstring>
#endif
#include <filesystem>
#include <string>

#include "ble_device/wire/key_rule.hpp"
#include "common/logging.hpp"
#include "platform/process.hpp"
#include "startup/cli.hpp"
#include "startup/korvane_config.hpp"
#include "startup/program_log.hpp"
#include "web/http_server.hpp"
#include "wsp/wsp_resource.hpp"

using namespace korvane;

#if defined(_WIN32)
namespace {

// Ctrl-C, Ctrl-Break and the console's close ask the main thread to stop the server, as SIGINT
// and SIGTERM do on POSIX systems. A child of korvane is ended by the system with its parent.
class StopRequest {
 public:
  void request() {
    std::lock_guard lock(mutex_);
    requested_ = true;
    cv_.notify_all();
  }
  // Whether a stop was asked for within `timeout`.
  bool wait_for(std::chrono::milliseconds timeout) {
    std::unique_lock lock(mutex_);
    return cv_.wait_for(lock, timeout, [&] { return requested_; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  bool requested_ = false;
};

// Outlives main: the system's console thread may still call in while the program ends.
StopRequest stop_request;

}  // namespace
#endif

int main(int argc, char** argv) {
#if defined(_WIN32)
  platform::on_console_stop([] { stop_request.request(); });
  platform::end_with_parent([] { stop_request.request(); });
#else
  // Blocked before any thread starts, so only the main thread's wait below takes them.
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);
  // A closed standard error must not end the program; sockets never raise it.
  std::signal(SIGPIPE, SIG_IGN);
  // Started by korvane, we end with it, however it ends: in order, as on SIGTERM.
  platform::end_with_parent([] { ::kill(::getpid(), SIGTERM); });
#endif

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
#if defined(_WIN32)
    platform::console_stop_finished();
#endif
    return 1;
  }

#if defined(_WIN32)
  // The server can also end on its own; the wait for a stop request looks at it every 100 ms, as
  // the signal wait does on POSIX systems.
  while (!server.wait_for(std::chrono::milliseconds(0))) {
    if (stop_request.wait_for(std::chrono::milliseconds(100))) {
      log::root()->info("Stopping on a console stop");
      server.stop();
    }
  }
#else
  const timespec tick{0, 100'000'000};
  while (!server.wait_for(std::chrono::milliseconds(0))) {
    int signal = sigtimedwait(&signals, nullptr, &tick);
    if (signal > 0) {
      log::root()->info("Stopping on signal {}", strsignal(signal));
      server.stop();
    }
  }
#endif
  resource.stop_all();
  flush_program_log();
#if defined(_WIN32)
  platform::console_stop_finished();
#endif
  return 0;
}
