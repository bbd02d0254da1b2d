#pragma once
// A TCP socket for the WebSocket streams that reads in large chunks and coalesces writes: while
// one socket write is in flight, further frames collect and leave together in the next one. A
// relay under load then makes one system call per batch instead of one per message. Every write,
// control frames included, passes through the same queue, so frames never interleave.
#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include <sys/socket.h>

#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/bind_handler.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/beast/core/role.hpp>
#include <boost/beast/websocket/teardown.hpp>

namespace korvane::web::detail {

// A move-only callable taking an error code; completion handlers cannot be copied.
class ErrorCallback {
 public:
  ErrorCallback() = default;
  template <class F>
  ErrorCallback(F f) : impl_(std::make_unique<Impl<F>>(std::move(f))) {}  // NOLINT: implicit by design
  void operator()(boost::beast::error_code ec) { impl_->call(ec); }

 private:
  struct Base {
    virtual ~Base() = default;
    virtual void call(boost::beast::error_code ec) = 0;
  };
  template <class F>
  struct Impl final : Base {
    explicit Impl(F f) : f(std::move(f)) {}
    void call(boost::beast::error_code ec) override { f(ec); }
    F f;
  };
  std::unique_ptr<Base> impl_;
};

class CoalescingSocket;

// Per loop thread: sockets with frames waiting, and how many messages the thread's readers have
// handed out. Frames wait while readers keep handing out messages already received (they would
// join the same batch) and go out as soon as a look finds no progress, or after a few looks.
struct FlushScheduler {
  static constexpr int MAX_LOOKS = 128;
  std::vector<CoalescingSocket*> waiting;
  unsigned long consumed = 0;
  unsigned long consumed_at_check = 0;
  int looks = 0;
  bool scheduled = false;

  // A reader on this thread has handed out one message.
  static void note_message() { ++here().consumed; }

  static FlushScheduler& here() {
    thread_local FlushScheduler s;
    return s;
  }
};

class CoalescingSocket {
 public:
  using executor_type = boost::asio::ip::tcp::socket::executor_type;
  using next_layer_type = boost::asio::ip::tcp::socket;

  explicit CoalescingSocket(boost::asio::ip::tcp::socket socket) : socket_(std::move(socket)) {}
  CoalescingSocket(CoalescingSocket&&) = delete;
  ~CoalescingSocket() {
    auto& s = FlushScheduler::here();
    std::erase(s.waiting, this);
  }

  executor_type get_executor() noexcept { return socket_.get_executor(); }
  next_layer_type& next_layer() noexcept { return socket_; }
  next_layer_type& socket() noexcept { return socket_; }

  template <class MutableBuffers, class Token>
  auto async_read_some(const MutableBuffers& buffers, Token&& token) {
    return boost::asio::async_initiate<Token, void(boost::beast::error_code, std::size_t)>(
        [self = this](auto handler, const MutableBuffers& buffers) { self->start_read(std::move(handler), buffers); }, token, buffers);
  }

  template <class ConstBuffers, class Token>
  auto async_write_some(const ConstBuffers& buffers, Token&& token) {
    return boost::asio::async_initiate<Token, void(boost::beast::error_code, std::size_t)>(
        [self = this](auto handler, const ConstBuffers& buffers) { self->start_write(std::move(handler), buffers); }, token, buffers);
  }

  // Calls `done` once everything written so far has left (or failed).
  void when_flushed(ErrorCallback done) {
    std::unique_lock lock(mutex_);
    if (!in_flight_ && pending_.empty()) {
      auto ec = error_;
      lock.unlock();
      boost::asio::post(socket_.get_executor(), [done = std::move(done), ec]() mutable { done(ec); });
      return;
    }
    flushed_.push_back(std::move(done));
  }

  // Any thread: bytes of whole frames written at once by the calling thread when nothing is
  // waiting to be written, else queued behind what is. Returns true when the loop must run
  // `flush_queued` to send what stayed queued. After `close_direct` the bytes are dropped.
  bool write_from_any_thread(std::string_view bytes) {
    std::lock_guard lock(mutex_);
    if (direct_closed_ || error_) return false;
    if (!in_flight_ && pending_.empty()) {
      ssize_t n = ::send(socket_.native_handle(), bytes.data(), bytes.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
      if (n == static_cast<ssize_t>(bytes.size())) return false;
      if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
        error_ = boost::beast::error_code(errno, boost::system::system_category());
        return false;
      }
      bytes.remove_prefix(n > 0 ? static_cast<std::size_t>(n) : 0);
    }
    pending_.insert(pending_.end(), bytes.begin(), bytes.end());
    return true;
  }

  // Loop thread: sends what `write_from_any_thread` left queued.
  void flush_queued() {
    std::unique_lock lock(mutex_);
    if (in_flight_ || pending_.empty()) return;
    lock.unlock();
    schedule_flush();
  }

  // Any thread: bytes taken for writing that the socket has not yet accepted.
  std::size_t unsent_bytes() {
    std::lock_guard lock(mutex_);
    return pending_.size() + in_flight_bytes_;
  }

  // Any thread: no more bytes from `write_from_any_thread`; a closing frame follows.
  void close_direct() {
    std::lock_guard lock(mutex_);
    direct_closed_ = true;
  }

 private:
  static constexpr std::size_t READ_CHUNK = 64 * 1024;
  // Above this much unsent data, a write completes only once the socket has taken some.
  static constexpr std::size_t HIGH_WATER = 1024 * 1024;
  // A batch this large leaves at once, whatever readers are doing.
  static constexpr std::size_t BATCH_LIMIT = 256 * 1024;

  template <class Handler>
  void complete(Handler&& handler, boost::beast::error_code ec, std::size_t n) {
    auto ex = boost::asio::get_associated_executor(handler, socket_.get_executor());
    boost::asio::post(ex, boost::beast::bind_front_handler(std::forward<Handler>(handler), ec, n));
  }

  template <class Handler, class MutableBuffers>
  void start_read(Handler handler, const MutableBuffers& buffers) {
    if (read_pos_ < read_buf_.size()) return complete(std::move(handler), {}, copy_out(buffers));
    read_buf_.resize(READ_CHUNK);
    read_pos_ = 0;
    socket_.async_read_some(boost::asio::buffer(read_buf_),
                            [this, handler = std::move(handler), buffers](boost::beast::error_code ec, std::size_t n) mutable {
                              read_buf_.resize(n);
                              if (ec) return handler(ec, std::size_t{0});
                              handler(ec, copy_out(buffers));
                            });
  }

  template <class MutableBuffers>
  std::size_t copy_out(const MutableBuffers& buffers) {
    std::size_t n = boost::asio::buffer_copy(buffers, boost::asio::buffer(read_buf_.data() + read_pos_, read_buf_.size() - read_pos_));
    read_pos_ += n;
    return n;
  }

  template <class Handler, class ConstBuffers>
  void start_write(Handler handler, const ConstBuffers& buffers) {
    std::unique_lock lock(mutex_);
    if (error_) {
      auto ec = error_;
      lock.unlock();
      return complete(std::move(handler), ec, 0);
    }
    std::size_t n = boost::asio::buffer_size(buffers);
    std::size_t at = pending_.size();
    pending_.resize(at + n);
    boost::asio::buffer_copy(boost::asio::buffer(pending_.data() + at, n), buffers);
    const bool idle = !in_flight_;
    const bool below_high_water = pending_.size() + in_flight_bytes_ <= HIGH_WATER;
    if (!below_high_water)
      waiting_.push_back([this, handler = std::move(handler), n](boost::beast::error_code ec) mutable {
        complete(std::move(handler), ec, ec ? 0 : n);
      });
    lock.unlock();
    if (idle) schedule_flush();
    if (below_high_water) complete(std::move(handler), {}, n);
  }

  void schedule_flush() {
    if (pending_size() >= BATCH_LIMIT) return flush();
    auto& s = FlushScheduler::here();
    if (std::find(s.waiting.begin(), s.waiting.end(), this) == s.waiting.end()) s.waiting.push_back(this);
    if (s.scheduled) return;
    s.scheduled = true;
    s.looks = 0;
    s.consumed_at_check = s.consumed;
    boost::asio::post(socket_.get_executor(), [ex = socket_.get_executor()] { run_scheduler(ex); });
  }

  static void run_scheduler(executor_type ex) {
    auto& s = FlushScheduler::here();
    if (s.consumed != s.consumed_at_check && ++s.looks < FlushScheduler::MAX_LOOKS) {
      // Readers are still handing out messages: look again after their next ones.
      s.consumed_at_check = s.consumed;
      boost::asio::post(ex, [ex] { run_scheduler(ex); });
      return;
    }
    s.scheduled = false;
    auto waiting = std::move(s.waiting);
    s.waiting.clear();
    for (auto* socket : waiting) socket->flush();
  }

  std::size_t pending_size() {
    std::lock_guard lock(mutex_);
    return pending_.size();
  }

  void flush() {
    std::erase(FlushScheduler::here().waiting, this);
    {
      std::lock_guard lock(mutex_);
      if (pending_.empty() || in_flight_) return;
      in_flight_ = true;
      sending_.swap(pending_);
      pending_.clear();
      in_flight_bytes_ = sending_.size();
    }
    boost::asio::async_write(socket_, boost::asio::buffer(sending_), [this](boost::beast::error_code ec, std::size_t) {
      std::unique_lock lock(mutex_);
      in_flight_ = false;
      in_flight_bytes_ = 0;
      sending_.clear();
      if (ec) error_ = ec;
      const bool more = !ec && !pending_.empty();
      const auto error = error_;
      // Writers held back by the high-water mark go on once the socket has taken a batch.
      auto waiting = std::move(waiting_);
      waiting_.clear();
      std::vector<ErrorCallback> flushed;
      if (!more || error) {
        flushed = std::move(flushed_);
        flushed_.clear();
      }
      lock.unlock();
      if (more) schedule_flush();
      for (auto& w : waiting) w(error);
      for (auto& f : flushed) f(error);
    });
  }

  boost::asio::ip::tcp::socket socket_;
  // Guards the write state: `write_from_any_thread` runs on other threads than the loop.
  std::mutex mutex_;
  bool direct_closed_ = false;
  std::vector<char> read_buf_;
  std::size_t read_pos_ = 0;
  std::vector<char> pending_, sending_;
  std::size_t in_flight_bytes_ = 0;
  bool in_flight_ = false;
  boost::beast::error_code error_;
  std::vector<ErrorCallback> waiting_;
  std::vector<ErrorCallback> flushed_;
};

// The closing handshake's teardown, after the last frames have left.
inline void teardown(boost::beast::role_type role, CoalescingSocket& s, boost::beast::error_code& ec) {
  boost::beast::websocket::teardown(role, s.socket(), ec);
}

template <class Handler>
void async_teardown(boost::beast::role_type role, CoalescingSocket& s, Handler&& handler) {
  s.when_flushed([role, &s, handler = std::forward<Handler>(handler)](boost::beast::error_code) mutable {
    boost::beast::websocket::async_teardown(role, s.socket(), std::move(handler));
  });
}

}  // namespace korvane::web::detail
