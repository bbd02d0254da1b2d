#pragma once
// One WebSocket connection once its upgrade is done, server or client side, speaking the frames
// itself (web/ws_frames.hpp): each read takes what the socket holds and hands over every whole
// message in it at once; what is sent collects in one output buffer that leaves in as few writes
// as the socket allows. Reading, the closing handshake and the limits live on the loop's thread;
// the output buffer is shared with the threads that send, under its own lock. Every pending
// operation holds the session, so it lives until the last of them has completed.
#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <random>
#include <string>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>

#include "platform/socket_io.hpp"
#include "web/websocket.hpp"
#include "web/ws_frames.hpp"

namespace korvane::web::detail {

struct WsSessionOptions {
  bool server = true;  // the peer's frames are masked and ours are not
  std::string target;
  std::string peer;
  WsLimits limits;
};

class WsSession final : public WsConnection, public std::enable_shared_from_this<WsSession> {
 public:
  using tcp = boost::asio::ip::tcp;
  using error_code = boost::system::error_code;

  WsSession(boost::asio::io_context& io, tcp::socket socket, WsSessionOptions options);

  void start(Handlers handlers) override;
  void send(std::string_view data, bool binary) override;
  void send_many(std::span<const WsMessage> messages) override;
  void send_text_frames(std::string_view frames) override;
  void flush_now() override;
  void close(int code, std::string reason) override;
  void abort() override;
  void pause_reading() override;
  void resume_reading() override;
  std::size_t queued_bytes() const override;
  const std::string& target() const override { return options_.target; }
  const std::string& peer() const override { return options_.peer; }

  // Loop thread: `fn` runs on the loop thread once the TCP connection is closed for good (at
  // once if it already is).
  void on_socket_closed(std::function<void()> fn);
  bool socket_closed() const { return socket_closed_; }

 private:
  enum class Write { done, blocked, failed };

  bool on_loop_thread() const { return executor_.running_in_this_thread(); }

  // Output, any thread.
  template <class Append>
  void queue(std::size_t bytes, bool control, Append&& append);
  const std::uint8_t* next_key(std::uint8_t (&key)[4]);
  Write write_locked();
  std::size_t frame_size_at(std::size_t at) const;
  void compact_locked();
  void drop_unsent_locked();
  void overflow();

  // Loop thread.
  void flush();
  void on_writable(const error_code& ec);
  void after_flush();
  void on_overflow();
  void send_close(int code, std::string_view reason);
  void arm_close_timer();
  void on_close_timer();
  // Bytes the socket has taken and the peer not yet acknowledged, or -1 when it cannot tell.
  long kernel_unsent() const;
  bool wants_input() const;
  void arm_read();
  void read_ready();
  void make_room();
  void process();
  void frame(const WsFrameHeader& h, char* payload, std::size_t size);
  void message(const char* data, std::size_t size, bool binary);
  void deliver();
  void close_arrived(std::string_view body);
  void protocol_error(int code, const char* why);
  void peer_gone(const std::string& why);
  void teardown();
  void drain();
  void close_socket();
  void end(WsClose info);

  const WsSessionOptions options_;
  const boost::asio::io_context::executor_type executor_;
  tcp::socket socket_;
  const korvane::platform::NativeSocket fd_;
  boost::asio::steady_timer close_timer_;
  Handlers handlers_;
  std::function<void()> on_socket_closed_;
  WsClose end_info_;

  // Reading and closing: loop thread only.
  std::vector<char> in_;
  std::size_t head_ = 0, tail_ = 0;
  std::size_t need_ = 0;  // the size of a frame larger than what is buffered, once its header is read
  std::vector<char> assembly_;  // a fragmented message, followed by the padding
  std::size_t assembly_size_ = 0;
  bool assembly_binary_ = false;
  bool assembling_ = false;
  std::vector<WsMessage> batch_;
  bool started_ = false, reading_ = false, paused_ = false;
  bool close_sent_ = false, close_received_ = false, failed_ = false;
  bool tearing_down_ = false, ended_ = false;
  bool reading_held_ = false;  // after the peer fell behind, until our close frame has left
  std::size_t written_at_timer_ = 0;
  long kernel_unsent_at_timer_ = 0;

  // Output: under `out_mutex_`, since other threads send. `out_frame_` is a frame boundary at or
  // before `out_sent_`, from which the frames of the output can be walked.
  mutable std::mutex out_mutex_;
  std::string out_;
  std::size_t out_sent_ = 0;
  std::size_t out_frame_ = 0;
  std::size_t written_ = 0;
  int write_error_ = 0;
  bool write_armed_ = false;
  bool flush_posted_ = false;
  bool sends_closed_ = false;
  std::mt19937 random_;
  // Written under `out_mutex_`; read anywhere.
  std::atomic<bool> socket_closed_{false};
  std::atomic<bool> overflowed_{false};
};

}  // namespace korvane::web::detail
