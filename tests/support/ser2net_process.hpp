#pragma once
// ser2net exporting one serial device (a simulated board's pseudo-terminal, or a link to it) as
// a raw TCP port, or through its Telnet RFC 2217 accepter, on the loopback interface, as a lab
// machine exports its boards.
#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>

#include <netinet/in.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace korvane::test {

enum class Ser2netAccepter { raw, rfc2217 };

class Ser2netProcess {
 public:
  // Starts ser2net for `device`; `error()` says why when it could not start. A raw accepter sets
  // the line to 460800 8N1 itself. Behind the RFC 2217 accepter the line starts at 9600, so that
  // only the client's settings can bring it to the board's rate.
  Ser2netProcess(const std::string& device, const std::filesystem::path& dir,
                 Ser2netAccepter accepter = Ser2netAccepter::raw)
      : accepter_(accepter) {
    port_ = free_port();
    const auto config = dir / "ser2net.yaml";
    const bool telnet = accepter == Ser2netAccepter::rfc2217;
    std::ofstream(config) << "connection: &board\n"
                          << "  accepter: " << (telnet ? "telnet(rfc2217),tcp,127.0.0.1," : "tcp,127.0.0.1,") << port_
                          << "\n"
                          << "  connector: serialdev," << device << (telnet ? ",9600n81,local\n" : ",460800n81,local\n")
                          << "  options:\n    kickolduser: true\n";
    const std::string binary = find_binary();
    if (binary.empty()) {
      error_ = "ser2net is not installed (scripts/install-deps installs it)";
      return;
    }
    std::vector<std::string> args{binary, "-n", "-u", "-c", config.string(), "-P", (dir / "ser2net.pid").string()};
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    if (::posix_spawn(&pid_, argv[0], nullptr, nullptr, argv.data(), environ) != 0) {
      pid_ = -1;
      error_ = "ser2net could not be started";
      return;
    }
    // Up once its port takes connections; the probe connection is closed again at once.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!accepts()) {
      int status = 0;
      if (::waitpid(pid_, &status, WNOHANG) == pid_) {
        pid_ = -1;
        error_ = "ser2net ended at start (status " + std::to_string(status) + ")";
        return;
      }
      if (std::chrono::steady_clock::now() > deadline) {
        error_ = "ser2net did not take connections on port " + std::to_string(port_);
        return;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  }
  ~Ser2netProcess() {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      int status = 0;
      ::waitpid(pid_, &status, 0);
    }
  }
  Ser2netProcess(const Ser2netProcess&) = delete;
  Ser2netProcess& operator=(const Ser2netProcess&) = delete;

  const std::optional<std::string>& error() const { return error_; }
  int port() const { return port_; }
  std::string url() const {
    return (accepter_ == Ser2netAccepter::rfc2217 ? "rfc2217://127.0.0.1:" : "socket://127.0.0.1:") + std::to_string(port_);
  }

 private:
  static std::string find_binary() {
    for (const char* p : {"/usr/sbin/ser2net", "/usr/bin/ser2net"})
      if (::access(p, X_OK) == 0) return p;
    return {};
  }
  static int free_port() {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t len = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    ::close(fd);
    return ntohs(a.sin_port);
  }
  bool accepts() const {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<uint16_t>(port_));
    const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    ::close(fd);
    return ok;
  }

  Ser2netAccepter accepter_;
  int port_ = 0;
  pid_t pid_ = -1;
  std::optional<std::string> error_;
};

}  // namespace korvane::test
