#pragma once
// The staged korvane run as a user runs it: from a private copy of the staged tree, with its own
// working folder and environment, its console collected, and HTTP requests over real sockets.
// Header-only, POSIX; used by the discovery tests and the discovery benchmark.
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
          std::string(res["Content-Disposition"])};
}

// A POST (or other method) with a JSON body.
inline HttpAnswer http_send(int port, boost::beast::http::verb method, const std::string& target, const std::string& body,
                            std::chrono::seconds timeout = std::chrono::seconds(120)) {
  return http_request(port, method, target, timeout, body);
}

inline HttpAnswer http_get(int port, const std::string& target) {
  return http_request(port, boost::beast::http::verb::get, target);
}

// korvane --skip_browser from `tree`, its working folder the tree itself, ready to serve.
class KorvaneProcess {
 public:
  KorvaneProcess(const StagedTree& tree, int start_port, std::vector<std::pair<std::string, std::string>> env = {}) {
    int out[2];
    if (::pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
    const std::string program = (tree.dir() / "korvane").string();
    std::vector<std::string> args{program, "--skip_browser", "--port", std::to_string(start_port)};
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_ = ::fork();
    if (pid_ == 0) {
      ::dup2(out[1], 1);
      ::dup2(out[1], 2);
      if (::chdir(tree.dir().c_str()) != 0) _exit(126);
      for (auto& [name, value] : env) ::setenv(name.c_str(), value.c_str(), 1);
      ::execv(argv[0], argv.data());
      _exit(127);
    }
    ::close(out[1]);
    if (::pipe2(quit_, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
    reader_ = std::thread([this, fd = out[0]] {
      char buffer[4096];
      for (;;) {
        // A reset tool left running may hold the console open after korvane has gone; the quit
        // pipe ends the reader then.
        pollfd p[2] = {{fd, POLLIN, 0}, {quit_[0], POLLIN, 0}};
        if (::poll(p, 2, -1) < 0 && errno == EINTR) continue;
        ssize_t n = 0;
        if (!(p[1].revents & POLLIN)) n = ::read(fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        std::lock_guard lock(mutex_);
        if (n <= 0) {
          closed_ = true;
          changed_.notify_all();
          break;
        }
        output_.append(buffer, static_cast<size_t>(n));
        output_bytes_ += static_cast<size_t>(n);
        if (output_.size() > output_limit_) {
          // The start (the start-up lines) and the latest part are kept.
          const size_t keep = output_limit_ / 2;
          output_.erase(keep, output_.size() - 2 * keep);
        }
        changed_.notify_all();
      }
      ::close(fd);
    });
    auto ready = wait_for(R"(Korvane UI: http://127\.0\.0\.1:(\d+))", std::chrono::seconds(20));
    if (!ready) {
      const std::string text = output();
      stop();
      throw std::runtime_error("korvane did not start:\n" + text);
    }
    port_ = std::stoi((*ready)[1]);
    std::smatch m;
    const std::string text = output();
    if (std::regex_search(text, m, std::regex(R"(Proxy program started on port \d+ as process (\d+))")))
      proxy_pid_ = std::stoi(m[1]);
  }
  ~KorvaneProcess() { stop(); }
  KorvaneProcess(const KorvaneProcess&) = delete;
  KorvaneProcess& operator=(const KorvaneProcess&) = delete;

  int port() const { return port_; }
  pid_t pid() const { return pid_; }
  // The proxy child korvane reported at start, or -1.
  pid_t proxy_pid() const { return proxy_pid_; }

  std::string output() {
    std::lock_guard lock(mutex_);
    return output_;
  }
  // Bytes korvane and its children wrote to the console so far.
  size_t output_bytes() {
    std::lock_guard lock(mutex_);
    return output_bytes_;
  }
  // A long run keeps at most this much of the console: its start and its latest part.
  void limit_output(size_t bytes) {
    std::lock_guard lock(mutex_);
    output_limit_ = std::max<size_t>(bytes, 2);
  }

  // The first match of `pattern` in the console output, waiting for it up to `timeout`.
  std::optional<std::smatch> wait_for(const std::string& pattern, std::chrono::milliseconds timeout) {
    const std::regex re(pattern);
    std::unique_lock lock(mutex_);
    std::optional<std::smatch> found;
    changed_.wait_for(lock, timeout, [&] {
      std::smatch m;
      if (std::regex_search(output_, m, re)) found = m;
      return found.has_value() || closed_;
    });
    return found;
  }

  // Whether `text` appears at least `count` times in the console output, waiting for it up to
  // `timeout`.
  bool wait_count(const std::string& text, size_t count, std::chrono::milliseconds timeout) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, timeout, [&] {
      size_t n = 0;
      for (size_t at = output_.find(text); at != std::string::npos && n < count; at = output_.find(text, at + text.size())) ++n;
      return n >= count || closed_;
    }) && !closed_;
  }

  // SIGTERM to korvane and its proxy child, then waits for korvane to end; its exit status, or -1
  // when it did not exit normally (or was stopped before).
  int stop() {
    if (pid_ <= 0) return -1;
    if (proxy_pid_ > 0) ::kill(proxy_pid_, SIGTERM);
    ::kill(pid_, SIGTERM);
    int status;
    ::waitpid(pid_, &status, 0);
    pid_ = -1;
    {
      std::unique_lock lock(mutex_);
      changed_.wait_for(lock, std::chrono::seconds(5), [&] { return closed_; });
    }
    const char quit = 'q';
    ssize_t ignored = ::write(quit_[1], &quit, 1);
    (void)ignored;
    reader_.join();
    ::close(quit_[0]);
    ::close(quit_[1]);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

 private:
  pid_t pid_ = -1;
  pid_t proxy_pid_ = -1;
  int quit_[2] = {-1, -1};
  int port_ = 0;
  std::thread reader_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::string output_;
  size_t output_bytes_ = 0;
  size_t output_limit_ = static_cast<size_t>(-1);
  bool closed_ = false;
};

// A start port that differs between test processes; korvane searches upward from it anyway.
inline int start_port_for_this_process(int first = 12000, int spread = 2000) {
  return first + static_cast<int>(::getpid() % spread) * 8;
}

}  // namespace korvane::test
