#pragma once
// The staged korvane run as a user runs it: from a private copy of the staged tree, with its own
// working folder and environment, its console collected, and HTTP requests over real sockets.
// Header-only, POSIX; used by the program tests and the discovery benchmark.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <cerrno>
#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <regex>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "tests/support/program_run.hpp"

namespace korvane::test {

// A copy of the staged programs and UI; the reset tool's folder only when asked for.
class StagedTree {
 public:
  explicit StagedTree(const std::filesystem::path& dist, bool with_reset_tool = true) {
    namespace fs = std::filesystem;
    std::string pattern = (fs::temp_directory_path() / "korvane-staged-XXXXXX").string();
    if (!::mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
    dir_ = pattern;
    for (const char* program : {"korvane", "korvane_wsp"}) fs::copy_file(dist / program, dir_ / program);
    fs::copy(dist / "ui", dir_ / "ui", fs::copy_options::recursive);
    if (with_reset_tool) fs::copy(dist / "halden_util", dir_ / "halden_util", fs::copy_options::recursive);
  }
  ~StagedTree() {
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
  StagedTree(const StagedTree&) = delete;
  StagedTree& operator=(const StagedTree&) = delete;
  const std::filesystem::path& dir() const { return dir_; }

 private:
  std::filesystem::path dir_;
};

struct HttpAnswer {
  int status = 0;
  std::string body;
  std::string content_type;
  std::string content_disposition;
  std::string allow;
};

inline HttpAnswer http_request(int port, boost::beast::http::verb method, const std::string& target,
                               std::chrono::seconds timeout = std::chrono::seconds(60), const std::string& body = {}) {
  namespace beast = boost::beast;
  namespace http = beast::http;
  using tcp = boost::asio::ip::tcp;
  boost::asio::io_context io;
  beast::tcp_stream stream(io);
  stream.expires_after(timeout);
  stream.connect(tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(port)));
  http::request<http::string_body> req{method, target, 11};
  req.set(http::field::host, "127.0.0.1:" + std::to_string(port));
  if (!body.empty()) {
    req.set(http::field::content_type, "application/json");
    req.body() = body;
  }
  req.prepare_payload();
  http::write(stream, req);
  beast::flat_buffer buffer;
  http::response<http::string_body> res;
  http::read(stream, buffer, res);
  beast::error_code ignored;
  stream.socket().shutdown(tcp::socket::shutdown_both, ignored);
  return {static_cast<int>(res.result_int()), res.body(), std::string(res[http::field::content_type]),
          std::string(res["Content-Disposition"]), std::string(res[http::field::allow])};
}

// A POST (or other method) with a JSON body.
inline HttpAnswer http_send(int port, boost::beast::http::verb method, const std::string& target, const std::string& body,
                            std::chrono::seconds timeout = std::chrono::seconds(120)) {
  return http_request(port, method, target, timeout, body);
}

inline HttpAnswer http_get(int port, const std::string& target) {
  return http_request(port, boost::beast::http::verb::get, target);
}

// The ports a started korvane reports.
struct Ports {
  int http = 0, demo = 0, proxy = 0;
  pid_t proxy_pid = -1;
};

inline constexpr const char* kKorvaneReady = R"(Korvane UI: http://127\.0\.0\.1:(\d+))";

// The ports korvane reports at start, once it is ready (its UI line printed); nothing when it is
// not ready within `timeout`.
inline std::optional<Ports> read_ports(ProgramRun& run, std::chrono::milliseconds timeout = std::chrono::seconds(20)) {
  auto ready = run.wait_for(kKorvaneReady, timeout);
  if (!ready) return std::nullopt;
  Ports ports;
  ports.http = std::stoi((*ready)[1]);
  const std::string out = run.output();
  std::smatch m;
  if (std::regex_search(out, m, std::regex(R"(Demonstration WebSocket on port (\d+))"))) ports.demo = std::stoi(m[1]);
  if (std::regex_search(out, m, std::regex(R"(Proxy program started on port (\d+) as process (\d+))"))) {
    ports.proxy = std::stoi(m[1]);
    ports.proxy_pid = std::stoi(m[2]);
  }
  return ports;
}

// korvane --skip_browser from `tree`, its working folder the tree itself, ready to serve.
class KorvaneProcess {
 public:
  // `env` is added to the test's environment; `options` may add arguments after the start port,
  // more of the environment and the user to run as.
  KorvaneProcess(const StagedTree& tree, int start_port, std::vector<std::pair<std::string, std::string>> env = {},
                 RunOptions options = {}) {
    options.args.insert(options.args.begin(), {"--skip_browser", "--port", std::to_string(start_port)});
    options.env.insert(options.env.begin(), env.begin(), env.end());
    if (options.working_dir.empty()) options.working_dir = tree.dir();
    run_ = std::make_unique<ProgramRun>(tree.dir() / "korvane", options);
    auto ports = read_ports(*run_);
    if (!ports) {
      const std::string text = run_->output();
      stop();
      throw std::runtime_error("korvane did not start:\n" + text);
    }
    ports_ = *ports;
  }
  ~KorvaneProcess() { stop(); }
  KorvaneProcess(const KorvaneProcess&) = delete;
  KorvaneProcess& operator=(const KorvaneProcess&) = delete;

  int port() const { return ports_.http; }
  const Ports& ports() const { return ports_; }
  pid_t pid() const { return run_->pid(); }
  // The proxy child korvane reported at start, or -1.
  pid_t proxy_pid() const { return ports_.proxy_pid; }
  ProgramRun& run() { return *run_; }

  std::string output() { return run_->output(); }
  // Bytes korvane and its children wrote to the console so far.
  size_t output_bytes() { return run_->output_bytes(); }
  // A long run keeps at most this much of the console: its start and its latest part.
  void limit_output(size_t bytes) { run_->limit_output(bytes); }

  // The first match of `pattern` in the console output, waiting for it up to `timeout`.
  std::optional<std::vector<std::string>> wait_for(const std::string& pattern, std::chrono::milliseconds timeout) {
    return run_->wait_for(pattern, timeout);
  }
  // Whether `text` appears at least `count` times in the console output, waiting for it up to
  // `timeout`.
  bool wait_count(const std::string& text, size_t count, std::chrono::milliseconds timeout) {
    return run_->wait_count(text, count, timeout);
  }

  // SIGTERM to korvane and its proxy child, then waits for korvane to end; its exit status, or -1
  // when it did not exit normally (or was stopped before).
  int stop() {
    if (!run_ || stopped_) return -1;
    stopped_ = true;
    if (ports_.proxy_pid > 0) ::kill(ports_.proxy_pid, SIGTERM);
    const int status = run_->end(SIGTERM);
    return status >= 0 ? status : -1;
  }

 private:
  std::unique_ptr<ProgramRun> run_;
  Ports ports_;
  bool stopped_ = false;
};

// A start port that differs between test processes; korvane searches upward from it anyway.
inline int start_port_for_this_process(int first = 12000, int spread = 2000) {
  return first + static_cast<int>(::getpid() % spread) * 8;
}

}  // namespace korvane::test
