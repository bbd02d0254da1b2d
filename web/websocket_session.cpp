#include "web/detail/websocket_session.hpp"

#include <cerrno>
#include <chrono>
#include <cstring>

#include <boost/asio/dispatch.hpp>
#include <boost/asio/post.hpp>

#include "common/logging.hpp"
#include "common/utf8.hpp"
#include "platform/socket_io.hpp"

namespace korvane::web::detail {

namespace net = boost::asio;

namespace {

constexpr std::size_t READ_CHUNK = 64 * 1024;
// Below this much free room at the end of the read buffer, what is left of a frame moves to its start.
constexpr std::size_t MIN_ROOM = 4096;
// Reads of one wake-up; a busy socket still yields to the loop's other connections.
constexpr int READS_PER_WAKE = 16;
// Sent bytes are dropped from the front of the output once they are this many and half of it.
constexpr std::size_t COMPACT_BYTES = 1024 * 1024;
// An output buffer above this size is given back once it has been written out.
constexpr std::size_t KEEP_CAPACITY = 4 * 1024 * 1024;
// How long a closing handshake may wait for the peer, counted again while it still takes bytes.
constexpr auto CLOSE_TIMEOUT = std::chrono::seconds(5);

}  // namespace

WsSession::WsSession(net::io_context& io, tcp::socket socket, WsSessionOptions options)
    : options_(std::move(options)), executor_(io.get_executor()), socket_(std::move(socket)),
      fd_(socket_.native_handle()), close_timer_(io), in_(READ_CHUNK + WS_MESSAGE_PADDING),
      random_(std::random_device{}()) {
  error_code ignored;
  socket_.set_option(tcp::no_delay(true), ignored);
#if defined(_WIN32)
  // The reads and writes that take what the socket holds cannot ask per call there.
  socket_.non_blocking(true, ignored);
#endif
}

void WsSession::start(Handlers handlers) {
  if (started_) return;
  started_ = true;
  if (ended_) {
    // It ended before anyone listened: say so once, as to any other listener.
    if (handlers.on_close) handlers.on_close(end_info_);
    return;
  }
  handlers_ = std::move(handlers);
  // Bytes the peer sent with or right after its upgrade may be waiting already.
  net::post(executor_, [self = shared_from_this()] { self->read_ready(); });
}

// ----- output, any thread -----

const std::uint8_t* WsSession::next_key(std::uint8_t (&key)[4]) {
  if (options_.server) return nullptr;
  const std::uint32_t v = random_();
  std::memcpy(key, &v, 4);
  return key;
}

template <class Append>
void WsSession::queue(std::size_t bytes, bool control, Append&& append) {
  std::unique_lock lock(out_mutex_);
  if (socket_closed_ || (sends_closed_ && !control)) return;
  const std::size_t unsent = out_.size() - out_sent_;
  if (!control && options_.limits.max_queued_bytes != 0 && unsent + bytes > options_.limits.max_queued_bytes) {
    lock.unlock();
    return overflow();
  }
  const bool idle = unsent == 0 && !write_armed_ && !flush_posted_;
  append(out_);
  if (!idle) return;  // a write is on its way: posted, or waiting for the socket
  // Another thread writes at once; what the socket does not take waits for the loop.
  if (!on_loop_thread() && write_locked() == Write::done) return;
  flush_posted_ = true;
  lock.unlock();
  net::post(executor_, [self = shared_from_this()] { self->flush(); });
}

void WsSession::send(std::string_view data, bool binary) {
  queue(data.size(), false, [&](std::string& out) {
    std::uint8_t key[4];
    append_frame(out, binary ? WsOpcode::binary : WsOpcode::text, data, next_key(key));
  });
}

void WsSession::send_many(std::span<const WsMessage> messages) {
  if (messages.empty()) return;
  std::size_t bytes = 0;
  for (const auto& m : messages) bytes += m.data.size();
  queue(bytes, false, [&](std::string& out) {
    for (const auto& m : messages) {
      std::uint8_t key[4];
      append_frame(out, m.binary ? WsOpcode::binary : WsOpcode::text, m.data, next_key(key));
    }
  });
}

void WsSession::send_text_frames(std::string_view frames) {
  queue(frames.size(), false, [&](std::string& out) {
    if (options_.server) return out.append(frames), void();
    // A client's frames are masked: each text is framed again with a key of its own.
    while (!frames.empty()) {
      auto cut = cut_frame(frames.data(), frames.size(), false, UINT64_MAX >> 1);
      if (cut.status != WsFrameCut::Status::complete) return;
      std::uint8_t key[4];
      append_frame(out, cut.header.opcode, frames.substr(cut.header.header_size, cut.header.payload_size), next_key(key));
      frames.remove_prefix(static_cast<std::size_t>(cut.header.frame_size()));
    }
  });
}

WsSession::Write WsSession::write_locked() {
  while (out_sent_ < out_.size()) {
    const auto sent = korvane::platform::send_now(fd_, out_.data() + out_sent_, out_.size() - out_sent_);
    if (sent.count > 0) {
      out_sent_ += static_cast<std::size_t>(sent.count);
      written_ += static_cast<std::size_t>(sent.count);
      continue;
    }
    if (sent.would_block()) return Write::blocked;
    write_error_ = sent.failed() ? sent.error : EPIPE;
    return Write::failed;
  }
  out_.clear();
  out_sent_ = out_frame_ = 0;
  if (out_.capacity() > KEEP_CAPACITY) std::string().swap(out_);
  return Write::done;
}

std::size_t WsSession::frame_size_at(std::size_t at) const {
  auto cut = cut_frame(out_.data() + at, out_.size() - at, !options_.server, UINT64_MAX >> 1);
  return cut.status == WsFrameCut::Status::complete ? static_cast<std::size_t>(cut.header.frame_size()) : out_.size() - at;
}

void WsSession::compact_locked() {
  if (out_sent_ < COMPACT_BYTES || out_sent_ * 2 < out_.size()) return;
  std::size_t at = out_frame_;
  for (std::size_t next; at < out_sent_ && (next = at + frame_size_at(at)) <= out_sent_;) at = next;
  out_.erase(0, at);
  out_sent_ -= at;
  out_frame_ = 0;
}

// What the peer has not started to receive; the frame it is in the middle of stays whole.
void WsSession::drop_unsent_locked() {
  std::size_t at = out_frame_;
  while (at < out_sent_) at += frame_size_at(at);
  out_.resize(at);
}

void WsSession::flush_now() {
  if (!on_loop_thread()) return;
  bool posted;
  {
    std::lock_guard lock(out_mutex_);
    posted = flush_posted_;
  }
  // The flush already posted then finds nothing left to do.
  if (posted) flush();
}

std::size_t WsSession::queued_bytes() const {
  std::lock_guard lock(out_mutex_);
  return out_.size() - out_sent_;
}

void WsSession::overflow() {
  if (overflowed_.exchange(true)) return;
  net::post(executor_, [self = shared_from_this()] { self->on_overflow(); });
}

// ----- output, loop thread -----

void WsSession::flush() {
  std::unique_lock lock(out_mutex_);
  flush_posted_ = false;
  if (socket_closed_ || write_armed_) return;
  const Write result = write_locked();
  if (result == Write::blocked) {
    compact_locked();
    write_armed_ = true;
    lock.unlock();
    socket_.async_wait(tcp::socket::wait_write, [self = shared_from_this()](const error_code& ec) { self->on_writable(ec); });
    return;
  }
  const int error = write_error_;
  lock.unlock();
  if (result == Write::failed) return peer_gone(korvane::platform::SocketIo{-1, error}.error_text());
  after_flush();
}

void WsSession::on_writable(const error_code& ec) {
  {
    std::lock_guard lock(out_mutex_);
    write_armed_ = false;
  }
  if (!ec) flush();
}

// Everything sent has left: once both close frames have passed, or the peer broke the rules, the
// connection is done.
void WsSession::after_flush() {
  if (reading_held_) {
    // The close frame has left: the peer's answer may now be read.
    reading_held_ = false;
    arm_read();
  }
  if (close_sent_ && (close_received_ || failed_)) teardown();
}

// A peer that does not read is closed rather than buffered for.
void WsSession::on_overflow() {
  if (ended_ || close_sent_) return;
  log::root()->warn("WebSocket {} {} on {} fell behind by more than {} bytes; closing it with 1008",
                    options_.server ? "client" : "server", options_.peer, options_.target, options_.limits.max_queued_bytes);
  {
    std::lock_guard lock(out_mutex_);
    drop_unsent_locked();
  }
  // Nor is what it sends read any more until our close frame has reached it: its answers could
  // not go anywhere.
  reading_held_ = true;
  send_close(WS_CLOSE_POLICY, options_.server ? "The client does not read its messages" : "The server does not read its messages");
  // Its owner lets go of it now; the close frame still goes out behind what the peer is receiving.
  end({WS_CLOSE_POLICY, "fell behind", false});
}

void WsSession::close(int code, std::string reason) {
  {
    // Nothing sent after this call goes out, from whichever thread.
    std::lock_guard lock(out_mutex_);
    sends_closed_ = true;
  }
  net::dispatch(executor_, [self = shared_from_this(), code, reason = std::move(reason)] {
    if (self->ended_ || self->close_sent_) return;
    self->send_close(valid_close_code(code) ? code : WS_CLOSE_INTERNAL_ERROR, reason);
  });
}

void WsSession::send_close(int code, std::string_view reason) {
  if (close_sent_ || socket_closed_) return;
  close_sent_ = true;
  queue(0, true, [&](std::string& out) {
    std::uint8_t key[4];
    append_close(out, code, reason, next_key(key));
    sends_closed_ = true;
  });
  arm_close_timer();
  // The peer's answer is read even while reading is paused.
  arm_read();
}

void WsSession::arm_close_timer() {
  {
    std::lock_guard lock(out_mutex_);
    written_at_timer_ = written_;
  }
  kernel_unsent_at_timer_ = kernel_unsent();
  close_timer_.expires_after(CLOSE_TIMEOUT);
  close_timer_.async_wait([self = shared_from_this()](const error_code& ec) {
    if (!ec) self->on_close_timer();
  });
}

void WsSession::on_close_timer() {
  if (socket_closed_) return;
  if (tearing_down_) return close_socket();
  bool progress;
  {
    std::lock_guard lock(out_mutex_);
    progress = written_ != written_at_timer_;
  }
  const long unsent = kernel_unsent();
  progress = progress || (unsent > 0 && unsent < kernel_unsent_at_timer_);
  // The peer still takes a backlog that stands before the close frame: it gets more time.
  if (progress) return arm_close_timer();
  end({WS_CLOSE_ABNORMAL, "the closing handshake timed out", false});
  bool delivered;
  {
    std::lock_guard lock(out_mutex_);
    delivered = out_sent_ == out_.size();
  }
  // A peer that took the close frame and did not answer gets our side's TCP close after it; one
  // that takes nothing at all is dropped.
  if (delivered) teardown();
  else close_socket();
}

long WsSession::kernel_unsent() const { return korvane::platform::unsent_bytes(fd_); }

// ----- reading, loop thread -----

bool WsSession::wants_input() const {
  if (socket_closed_ || close_received_ || failed_ || tearing_down_) return false;
  if (close_sent_) return !reading_held_;
  return started_ && !paused_;
}

void WsSession::arm_read() {
  if (reading_ || !wants_input()) return;
  reading_ = true;
  socket_.async_wait(tcp::socket::wait_read, [self = shared_from_this()](const error_code& ec) {
    self->reading_ = false;
    if (ec || self->socket_closed_) return;
    self->read_ready();
  });
}

void WsSession::read_ready() {
  process();
  for (int round = 0; round < READS_PER_WAKE && wants_input(); ++round) {
    make_room();
    const std::size_t room = in_.size() - WS_MESSAGE_PADDING - tail_;
    const auto got = korvane::platform::receive_now(fd_, in_.data() + tail_, room);
    const std::ptrdiff_t n = got.count;
    if (n > 0) {
      tail_ += static_cast<std::size_t>(n);
      process();
      if (static_cast<std::size_t>(n) < room) break;  // the socket has nothing more
      continue;
    }
    if (n == 0) {
      peer_gone("End of file");
      break;
    }
    if (!got.would_block()) peer_gone(got.error_text());
    break;
  }
  arm_read();
}

void WsSession::make_room() {
  if (head_ == tail_) {
    head_ = tail_ = 0;
    // A message far above the usual chunk made the buffer grow; it shrinks once that is done.
    if (need_ == 0 && in_.size() > 4 * READ_CHUNK) {
      in_.resize(READ_CHUNK + WS_MESSAGE_PADDING);
      in_.shrink_to_fit();
    }
  }
  const std::size_t capacity = in_.size() - WS_MESSAGE_PADDING;
  if (head_ > 0 && (capacity - tail_ < MIN_ROOM || head_ + need_ > capacity)) {
    std::memmove(in_.data(), in_.data() + head_, tail_ - head_);
    tail_ -= head_;
    head_ = 0;
  }
  if (need_ > capacity) in_.resize(need_ + WS_MESSAGE_PADDING);
}

void WsSession::process() {
  while (head_ < tail_ && !socket_closed_ && !close_received_ && !failed_) {
    if (!wants_input()) break;  // what is buffered waits for `resume_reading`
    auto cut = cut_frame(in_.data() + head_, tail_ - head_, options_.server, options_.limits.max_message_bytes);
    if (cut.status == WsFrameCut::Status::bad) {
      protocol_error(cut.close_code, cut.why);
      break;
    }
    if (cut.status == WsFrameCut::Status::need_more) {
      need_ = static_cast<std::size_t>(cut.header.frame_size());
      break;
    }
    need_ = 0;
    const auto& h = cut.header;
    char* payload = in_.data() + head_ + h.header_size;
    const auto size = static_cast<std::size_t>(h.payload_size);
    head_ += static_cast<std::size_t>(h.frame_size());
    if (h.masked) apply_mask(payload, size, h.mask);
    frame(h, payload, size);
  }
  deliver();
}

void WsSession::frame(const WsFrameHeader& h, char* payload, std::size_t size) {
  switch (h.opcode) {
    case WsOpcode::ping:
      if (!close_sent_)
        queue(0, true, [&](std::string& out) {
          std::uint8_t key[4];
          append_frame(out, WsOpcode::pong, {payload, size}, next_key(key));
        });
      return;
    case WsOpcode::pong:
      return;
    case WsOpcode::close:
      return close_arrived({payload, size});
    case WsOpcode::text:
    case WsOpcode::binary:
      if (assembling_) return protocol_error(WS_CLOSE_PROTOCOL_ERROR, "a new message inside a fragmented one");
      if (h.fin) return message(payload, size, h.opcode == WsOpcode::binary);
      assembling_ = true;
      assembly_binary_ = h.opcode == WsOpcode::binary;
      assembly_size_ = 0;
      [[fallthrough]];
    case WsOpcode::continuation: {
      if (!assembling_) return protocol_error(WS_CLOSE_PROTOCOL_ERROR, "a continuation without a message");
      if (assembly_size_ + size > options_.limits.max_message_bytes) return protocol_error(WS_CLOSE_TOO_BIG, "message too big");
      if (assembly_.size() < assembly_size_ + size + WS_MESSAGE_PADDING) assembly_.resize(assembly_size_ + size + WS_MESSAGE_PADDING);
      std::memcpy(assembly_.data() + assembly_size_, payload, size);
      assembly_size_ += size;
      if (!h.fin) return;
      assembling_ = false;
      // What came before it first; and this one at once, since the next fragmented message
      // reuses its buffer.
      deliver();
      message(assembly_.data(), assembly_size_, assembly_binary_);
      deliver();
      if (assembly_.size() > 4 * READ_CHUNK) std::vector<char>().swap(assembly_);
      return;
    }
  }
}

void WsSession::message(const char* data, std::size_t size, bool binary) {
  // After our close frame, what the peer still sends goes nowhere.
  if (close_sent_ || ended_) return;
  if (!binary && !valid_utf8(std::string_view(data, size)))
    return protocol_error(WS_CLOSE_INVALID_PAYLOAD, "text that is not UTF-8");
  batch_.push_back({std::string_view(data, size), binary});
}

void WsSession::deliver() {
  if (batch_.empty()) return;
  if (!ended_ && handlers_.on_messages) handlers_.on_messages(batch_);
  batch_.clear();
}

void WsSession::close_arrived(std::string_view body) {
  const auto c = read_close_body(body);
  if (c.bad) return protocol_error(c.bad, c.why);
  close_received_ = true;
  send_close(c.code, c.reason);  // the answer, unless this closes what we began
  deliver();
  end({c.code, std::string(c.reason), true});
  flush();
}

// The peer broke the rules: our close frame tells it why, and nothing it sends is read any more.
void WsSession::protocol_error(int code, const char* why) {
  failed_ = true;
  send_close(code, why);
  deliver();
  end({WS_CLOSE_ABNORMAL, why, false});
  flush();
}

void WsSession::peer_gone(const std::string& why) {
  close_socket();
  end({WS_CLOSE_ABNORMAL, why, false});
}

// Our side of the TCP connection ends first; what the peer still sends (its answer to our close,
// say) is read and dropped until it ends too, so that it never meets a reset.
void WsSession::teardown() {
  if (tearing_down_ || socket_closed_) return;
  tearing_down_ = true;
  error_code ignored;
  socket_.shutdown(tcp::socket::shutdown_send, ignored);
  close_timer_.expires_after(CLOSE_TIMEOUT);
  close_timer_.async_wait([self = shared_from_this()](const error_code& ec) {
    if (!ec) self->close_socket();
  });
  drain();
}

void WsSession::drain() {
  socket_.async_wait(tcp::socket::wait_read, [self = shared_from_this()](const error_code& ec) {
    if (ec || self->socket_closed_) return;
    for (;;) {
      const auto got = korvane::platform::receive_now(self->fd_, self->in_.data(), self->in_.size());
      if (got.count > 0) continue;
      if (got.would_block()) return self->drain();
      return self->close_socket();
    }
  });
}

void WsSession::close_socket() {
  {
    // Under the lock: no other thread is writing to the descriptor while it closes.
    std::lock_guard lock(out_mutex_);
    if (socket_closed_) return;
    socket_closed_ = true;
    sends_closed_ = true;
    error_code ignored;
    socket_.close(ignored);
    std::string().swap(out_);
    out_sent_ = out_frame_ = 0;
  }
  close_timer_.cancel();
  if (auto fn = std::move(on_socket_closed_)) fn();
}

void WsSession::end(WsClose info) {
  if (ended_) return;
  ended_ = true;
  batch_.clear();
  auto handlers = std::move(handlers_);
  handlers_ = {};
  if (handlers.on_close) handlers.on_close(info);
  else end_info_ = std::move(info);
}

// ----- the rest of the loop's operations -----

void WsSession::abort() {
  net::dispatch(executor_, [self = shared_from_this()] {
    self->close_socket();
    self->end({});
  });
}

void WsSession::pause_reading() { paused_ = true; }

void WsSession::resume_reading() {
  if (!paused_) return;
  paused_ = false;
  // Messages already buffered go out from the loop, not from within the caller.
  net::post(executor_, [self = shared_from_this()] { self->read_ready(); });
}

void WsSession::on_socket_closed(std::function<void()> fn) {
  if (socket_closed_) return fn();
  on_socket_closed_ = std::move(fn);
}

}  // namespace korvane::web::detail
