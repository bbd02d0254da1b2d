#pragma once
// A board's line over loopback TCP, for systems without pseudo-terminals: the code under test
// opens `slave_path()` (a socket:// port) as if it were a board's serial port, the test plays the
// board on the accepting side. The same calls as PtyPair; one thread reads, any thread writes.
#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <span>
#include <stdexcept>
#include <string>
#include <vector>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>

#include "platform/socket_io.hpp"

namespace korvane::test {

class SocketLine {
 public:
  using Bytes = std::vector<uint8_t>;
  using Clock = std::chrono::steady_clock;

  SocketLine() : acceptor_(io_, {boost::asio::ip::address_v4::loopback(), 0}) {
    path_ = "socket://127.0.0.1:" + std::to_string(acceptor_.local_endpoint().port());
  }
  ~SocketLine() { close_master(); }
  SocketLine(const SocketLine&) = delete;
  SocketLine& operator=(const SocketLine&) = delete;

  const std::string& slave_path() const { return path_; }

  // Writes all bytes to the connected node (the board speaking); waits up to `timeout` for the
  // node to connect and throws when it does not or the line is closed.
  void write(std::span<const uint8_t> bytes, std::chrono::milliseconds timeout = std::chrono::seconds(2)) {
    std::shared_ptr<Socket> socket;
    {
      std::unique_lock lock(mutex_);
      if (!cv_.wait_for(lock, timeout, [&] { return socket_ || closed_; }) || closed_)
        throw std::runtime_error("SocketLine: no node connected to " + path_);
      socket = socket_;
    }
    boost::system::error_code ec;
    boost::asio::write(*socket, boost::asio::buffer(bytes.data(), bytes.size()), ec);
    if (ec) throw std::runtime_error("SocketLine: write: " + ec.message());
  }
  void write(std::initializer_list<uint8_t> bytes) { write(std::span<const uint8_t>(bytes.begin(), bytes.size())); }

  // Reads until `count` bytes have come or `timeout` has passed; returns what came (maybe fewer).
  // A node that closes its end is waited for again, as a pseudo-terminal's slave can be reopened.
  Bytes read(size_t count, std::chrono::milliseconds timeout = std::chrono::seconds(2)) {
    const auto deadline = Clock::now() + timeout;
    Bytes out;
    while (out.size() < count) {
      const auto left = std::max(std::chrono::milliseconds(0),
                                 std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()));
      std::shared_ptr<Socket> socket;
      {
        std::lock_guard lock(mutex_);
        if (closed_) break;
        socket = socket_;
      }
      if (!socket) {
        if (!accept_within(left)) break;
        continue;
      }
      const auto ready = platform::wait_readable(static_cast<platform::NativeSocket>(socket->native_handle()), false, left);
      if (ready.count <= 0) break;
      uint8_t buf[4096];
      boost::system::error_code ec;
      const size_t n = socket->read_some(boost::asio::buffer(buf, std::min(sizeof buf, count - out.size())), ec);
      if (ec) {
        drop(socket);
        continue;
      }
      out.insert(out.end(), buf, buf + n);
    }
    return out;
  }

  // Everything that arrives within `timeout` (for checking that nothing more was sent).
  Bytes read_for(std::chrono::milliseconds timeout) { return read(SIZE_MAX, timeout); }

  // Hangs up the line and stops listening, like an unplugged board.
  void close_master() {
    std::lock_guard lock(mutex_);
    closed_ = true;
    boost::system::error_code ec;
    if (socket_) {
      socket_->shutdown(Socket::shutdown_both, ec);
      socket_->close(ec);
      socket_.reset();
    }
    acceptor_.close(ec);
    cv_.notify_all();
  }

 private:
  using Socket = boost::asio::ip::tcp::socket;

  bool accept_within(std::chrono::milliseconds timeout) {
    const auto ready = platform::wait_readable(static_cast<platform::NativeSocket>(acceptor_.native_handle()), false, timeout);
    if (ready.count <= 0) return false;
    auto socket = std::make_shared<Socket>(io_);
    boost::system::error_code ec;
    acceptor_.accept(*socket, ec);
    if (ec) return false;
    std::lock_guard lock(mutex_);
    if (closed_) return false;
    socket_ = std::move(socket);
    cv_.notify_all();
    return true;
  }

  void drop(const std::shared_ptr<Socket>& socket) {
    std::lock_guard lock(mutex_);
    boost::system::error_code ec;
    socket->close(ec);
    if (socket_ == socket) socket_.reset();
  }

  boost::asio::io_context io_;
  boost::asio::ip::tcp::acceptor acceptor_;
  std::string path_;
  std::mutex mutex_;
  std::condition_variable cv_;
  std::shared_ptr<Socket> socket_;
  bool closed_ = false;
};

}  // namespace korvane::test
