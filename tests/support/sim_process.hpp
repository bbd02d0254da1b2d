#pragma once
// Test helpers around the staged simulator: SimProcess runs korvane_boardsim as a child with its
// ports file in a fresh temporary folder and reads the lines it prints; HostLink opens one board
// with the project's SerialNode and offers send and wait-for-message steps.
#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include <poll.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include "rtls/rtls_subsystem.hpp"
#include "tesk/serial_node.hpp"

extern char** environ;

namespace korvane::test {

inline std::filesystem::path dist_dir() { return KORVANE_DIST_DIR; }

// Runs a program, returns (exit code, standard error).
inline std::pair<int, std::string> run_program(const std::vector<std::string>& args, const std::vector<std::string>& env_add = {}) {
  int err_pipe[2];
  if (::pipe(err_pipe) != 0) throw std::runtime_error("pipe");
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, err_pipe[1], 2);
  posix_spawn_file_actions_addclose(&fa, err_pipe[0]);
  std::vector<std::string> env;
  for (char** e = environ; *e; ++e) env.emplace_back(*e);
  for (const auto& e : env_add) env.push_back(e);
  std::vector<char*> argv, envp;
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  pid_t pid;
  const int rc = posix_spawn(&pid, args[0].c_str(), &fa, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&fa);
  ::close(err_pipe[1]);
  if (rc != 0) {
    ::close(err_pipe[0]);
    throw std::runtime_error("cannot start " + args[0]);
  }
  std::string err;
  char buf[1024];
  for (ssize_t n; (n = ::read(err_pipe[0], buf, sizeof buf)) > 0;) err.append(buf, static_cast<size_t>(n));
  ::close(err_pipe[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, err};
}

class SimProcess {
 public:
  explicit SimProcess(std::vector<std::string> args) {
    char tmpl[] = "/tmp/korvane-simtest-XXXXXX";
    if (!::mkdtemp(tmpl)) throw std::runtime_error("mkdtemp");
    dir_ = tmpl;
    ports_file_ = dir_ / "ports.json";
    int out_pipe[2];
    if (::pipe(out_pipe) != 0) throw std::runtime_error("pipe");
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, out_pipe[1], 1);
    posix_spawn_file_actions_addclose(&fa, out_pipe[0]);
    std::vector<std::string> all{(dist_dir() / "korvane_boardsim").string()};
    all.insert(all.end(), args.begin(), args.end());
    all.push_back("--ports-file");
    all.push_back(ports_file_.string());
    std::vector<char*> argv;
    for (auto& a : all) argv.push_back(a.data());
    argv.push_back(nullptr);
    if (posix_spawn(&pid_, argv[0], &fa, nullptr, argv.data(), environ) != 0) throw std::runtime_error("spawn boardsim");
    posix_spawn_file_actions_destroy(&fa);
    ::close(out_pipe[1]);
    out_ = out_pipe[0];
    // Read the start-up lines until the ports file line.
    std::string text;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (text.find("ports file: ") == std::string::npos || text.back() != '\n') {
      pollfd p{out_, POLLIN, 0};
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) <= 0) throw std::runtime_error("boardsim did not start: " + text);
      char buf[512];
      const ssize_t n = ::read(out_, buf, sizeof buf);
      if (n <= 0) throw std::runtime_error("boardsim ended: " + text);
      text.append(buf, static_cast<size_t>(n));
    }
    size_t pos = 0;
    while (pos < text.size()) {
      const size_t end = text.find('\n', pos);
      const std::string line = text.substr(pos, end - pos);
      pos = end + 1;
      if (line.rfind("board ", 0) == 0) {
        const size_t colon = line.find(": ");
        ptys_[line.substr(6, colon - 6)] = line.substr(colon + 2);
        order_.push_back(line.substr(6, colon - 6));
      } else if (line.rfind("ports file: ", 0) == 0) {
        printed_ports_file_ = line.substr(12);
      }
    }
  }
  ~SimProcess() {
    stop();
    std::error_code ignored;
    std::filesystem::remove_all(dir_, ignored);
  }
  // SIGTERM and wait; returns the exit status.
  int stop() {
    if (pid_ <= 0) return exit_code_;
    ::kill(pid_, SIGTERM);
    int status = 0;
    ::waitpid(pid_, &status, 0);
    pid_ = -1;
    if (out_ >= 0) ::close(out_), out_ = -1;
    exit_code_ = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return exit_code_;
  }

  const std::string& pty(const std::string& board) const { return ptys_.at(board); }
  const std::vector<std::string>& boards() const { return order_; }
  const std::filesystem::path& ports_file() const { return ports_file_; }
  const std::string& printed_ports_file() const { return printed_ports_file_; }
  const std::filesystem::path& dir() const { return dir_; }

  nlohmann::json entry(const std::string& board) const {
    std::ifstream in(ports_file_);
    auto doc = nlohmann::json::parse(in);
    for (const auto& e : doc)
      if (e["board"] == board) return e;
    throw std::runtime_error("no ports entry for " + board);
  }

  // One control command; the answer line without its line feed.
  std::string control(const std::string& board, const std::string& command) const {
    const std::string path = entry(board)["control"];
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
    int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
      ::close(fd);
      throw std::runtime_error("cannot connect to " + path);
    }
    const std::string line = command + "\n";
    if (::write(fd, line.data(), line.size()) < 0) throw std::runtime_error("write control");
    std::string answer;
    pollfd p{fd, POLLIN, 0};
    while (answer.find('\n') == std::string::npos && ::poll(&p, 1, 3000) > 0) {
      char buf[512];
      const ssize_t n = ::read(fd, buf, sizeof buf);
      if (n <= 0) break;
      answer.append(buf, static_cast<size_t>(n));
    }
    ::close(fd);
    return answer.substr(0, answer.find('\n'));
  }

 private:
  std::filesystem::path dir_, ports_file_;
  std::string printed_ports_file_;
  std::map<std::string, std::string> ptys_;
  std::vector<std::string> order_;
  pid_t pid_ = -1;
  int out_ = -1;
  int exit_code_ = -1;
};

class HostLink {
 public:
  explicit HostLink(const std::string& port)
      : in_(std::make_shared<tesk::MessageQueue>()),
        out_(std::make_shared<tesk::MessageQueue>()),
        node_(port, tesk::SerialNode::kDefaultSpeed, in_, out_, rtls::nodeSubsystemMap()) {
    node_.start();
    if (!node_.wait_started(std::chrono::seconds(3))) throw std::runtime_error("serial node did not open " + port);
  }
  ~HostLink() {
    node_.stop();
    node_.join();
  }

  tesk::SerialNode& node() { return node_; }

  void send(std::string_view definition, const tesk::Values& values = {}) {
    auto q = rtls::rtlsDefinition().find(definition)->build(values);
    out_->push(q.priority, std::move(q.item));
  }
  void send_nwp(uint8_t app, uint8_t cmd, const tesk::Bytes& data) {
    nlohmann::ordered_json bytes = data;
    send("NwpAsyncReq", {app, cmd, data.size(), bytes});
  }

  // The first message that satisfies `match` within the timeout; earlier ones are dropped.
  std::optional<tesk::TESKMessage> wait_for(const std::function<bool(const tesk::TESKMessage&)>& match,
                                            std::chrono::milliseconds timeout = std::chrono::seconds(3)) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
      const auto left = deadline - std::chrono::steady_clock::now();
      if (left <= std::chrono::steady_clock::duration::zero()) return std::nullopt;
      auto m = in_->pop_for(left);
      if (!m) return std::nullopt;
      if (match(m->item)) return std::move(m->item);
    }
  }
  // The next NWP event of that type.
  std::optional<tesk::TESKMessage> wait_event(uint16_t event, std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
    return wait_for([event](const tesk::TESKMessage& m) { return is_event(m, event); }, timeout);
  }
  std::optional<tesk::TESKMessage> wait_command(uint8_t type, uint8_t command,
                                                std::chrono::milliseconds timeout = std::chrono::seconds(3)) {
    return wait_for([=](const tesk::TESKMessage& m) {
      return m.subsystem == rtls::kRtlsSubsystem && static_cast<uint8_t>(m.type) == type && m.command == command;
    }, timeout);
  }
  // The identify answer, asking again every `every` until one comes within `timeout`: a board
  // still booting takes no request, and boots slower on a loaded machine.
  std::optional<tesk::TESKMessage> identify_within(std::chrono::milliseconds timeout,
                                                   std::chrono::milliseconds every = std::chrono::milliseconds(500)) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
      send("IdentifyReq");
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (auto m = wait_command(3, 0, std::max(std::min(every, left), std::chrono::milliseconds(1)))) return m;
      if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
    }
  }
  // Drops every message received so far (answers to requests asked again, for one).
  void drain() {
    while (in_->pop_for(std::chrono::milliseconds(0))) {
    }
  }
  static bool is_event(const tesk::TESKMessage& m, uint16_t event) {
    return m.subsystem == rtls::kRtlsSubsystem && m.command == 144 && m.data.size() >= 2 &&
           (m.data[0] | (m.data[1] << 8)) == event;
  }

 private:
  std::shared_ptr<tesk::MessageQueue> in_, out_;
  tesk::SerialNode node_;
};

}  // namespace korvane::test
