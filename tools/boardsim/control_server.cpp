#include "tools/boardsim/control_server.hpp"

#include <cerrno>
#include <cstring>
#include <system_error>

#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include "common/logging.hpp"
#include "tools/boardsim/sim_board.hpp"

namespace boardsim {
namespace {
// A line longer than this is no command; the client is told and disconnected.
constexpr size_t kMaxLine = 4096;
}  // namespace

ControlServer::~ControlServer() { close(); }

void ControlServer::add(SimBoard& board, const std::filesystem::path& socket_path) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  const std::string p = socket_path.string();
  if (p.size() >= sizeof addr.sun_path)
    throw std::system_error(ENAMETOOLONG, std::system_category(), "control socket path " + p);
  std::memcpy(addr.sun_path, p.c_str(), p.size() + 1);
  std::error_code ignored;
  std::filesystem::remove(socket_path, ignored);
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) throw std::system_error(errno, std::system_category(), "socket");
  const mode_t old = ::umask(0177);
  const int rc = ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  ::umask(old);
  if (rc != 0 || ::listen(fd, 8) != 0) {
    const int e = errno;
    ::close(fd);
    throw std::system_error(e, std::system_category(), "control socket " + p);
  }
  listeners_.push_back({&board, fd, socket_path});
}

void ControlServer::start() {
  wake_ = std::make_unique<korvane::platform::WakeEvent>();
  thread_ = std::thread([this] { run(); });
}

void ControlServer::stop() {
  stop_ = true;
  if (wake_) wake_->notify();
}

void ControlServer::close() {
  stop();
  if (thread_.joinable()) thread_.join();
  for (auto& c : clients_) ::close(c.fd);
  clients_.clear();
  for (auto& l : listeners_) {
    ::close(l.fd);
    std::error_code ignored;
    std::filesystem::remove(l.path, ignored);
  }
  listeners_.clear();
  wake_.reset();
}

void ControlServer::run() {
  while (!stop_) {
    std::vector<pollfd> fds;
    fds.push_back({wake_->fd(), POLLIN, 0});
    for (const auto& l : listeners_) fds.push_back({l.fd, POLLIN, 0});
    for (const auto& c : clients_) fds.push_back({c.fd, POLLIN, 0});
    if (::poll(fds.data(), fds.size(), 500) < 0 && errno != EINTR) {
      korvane::log::root()->error("control server: poll failed: {}", std::strerror(errno));
      return;
    }
    size_t i = 1;
    for (auto& l : listeners_) {
      if (fds[i++].revents & POLLIN) {
        int fd = ::accept4(l.fd, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd >= 0) clients_.push_back({l.board, fd, {}});
      }
    }
    const size_t clients_before = fds.size() - i;
    std::vector<bool> closed(clients_.size(), false);
    for (size_t k = 0; k < clients_before; ++k) {
      if (!(fds[i + k].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      char buf[1024];
      const ssize_t n = ::read(clients_[k].fd, buf, sizeof buf);
      if (n <= 0) {
        closed[k] = true;
        continue;
      }
      clients_[k].in.append(buf, static_cast<size_t>(n));
      serve(clients_[k]);
      if (clients_[k].fd < 0) closed[k] = true;
    }
    for (size_t k = clients_.size(); k-- > 0;) {
      if (k < closed.size() && closed[k]) {
        if (clients_[k].fd >= 0) ::close(clients_[k].fd);
        clients_.erase(clients_.begin() + static_cast<std::ptrdiff_t>(k));
      }
    }
  }
}

void ControlServer::serve(Client& c) {
  auto reply = [&](const std::string& text) {
    const std::string line = text + "\n";
    // Answers are short; a client that does not read them loses them rather than stalling us.
    [[maybe_unused]] auto n = ::send(c.fd, line.data(), line.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
  };
  size_t pos;
  while ((pos = c.in.find('\n')) != std::string::npos) {
    std::string line = c.in.substr(0, pos);
    c.in.erase(0, pos + 1);
    if (!line.empty() && line.back() == '\r') line.pop_back();
    SimBoard* board = c.board;
    reply(board->call([board, line] { return board->control(line); }));
  }
  if (c.in.size() > kMaxLine) {
    reply("error: command line too long");
    ::close(c.fd);
    c.fd = -1;
  }
}

}  // namespace boardsim
