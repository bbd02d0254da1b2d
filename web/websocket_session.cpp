#include "web/detail/websocket_session.hpp"

#include "common/logging.hpp"

#include <optional>

#include <boost/asio/dispatch.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/websocket.hpp>

namespace korvane::web {

void append_server_text_frame(std::string& out, std::string_view text) {
  out.push_back(static_cast<char>(0x81));
  const uint64_t n = text.size();
  if (n < 126) {
    out.push_back(static_cast<char>(n));
  } else if (n <= 0xFFFF) {
    out.push_back(static_cast<char>(126));
    for (int shift = 8; shift >= 0; shift -= 8) out.push_back(static_cast<char>((n >> shift) & 0xFF));
  } else {
    out.push_back(static_cast<char>(127));
    for (int shift = 56; shift >= 0; shift -= 8) out.push_back(static_cast<char>((n >> shift) & 0xFF));
  }
  out.append(text);
}

}  // namespace korvane::web

namespace korvane::web::detail {

namespace beast = boost::beast;
namespace websocket = beast::websocket;
namespace net = boost::asio;

namespace {

bool sendable_close_code(int code) {
  if (code == 1000 || code == 1001 || code == 1002 || code == 1003) return true;
  if (code >= 1007 && code <= 1014) return true;
  return code >= 3000 && code <= 4999;
}

// The text of the first frame that append_server_text_frame wrote into `frames`, which it then
// drops; absent when what is left is not such a frame.
std::optional<std::string_view> unframe_server_text(std::string_view& frames) {
  if (frames.size() < 2 || static_cast<unsigned char>(frames[0]) != 0x81) return std::nullopt;
  const auto code = static_cast<unsigned char>(frames[1]);
  size_t header = 2;
  uint64_t n = code;
  if (code == 126 || code == 127) {
    const size_t width = code == 126 ? 2 : 8;
    if (frames.size() < 2 + width) return std::nullopt;
    n = 0;
    for (size_t i = 0; i < width; ++i) n = (n << 8) | static_cast<unsigned char>(frames[2 + i]);
    header += width;
  }
  if (frames.size() - header < n) return std::nullopt;
  const auto text = frames.substr(header, n);
  frames.remove_prefix(header + n);
  return text;
}

}  // namespace

WsSession::WsSession(net::ip::tcp::socket socket, std::string target)
    : ws_(std::move(socket)), target_(std::move(target)) {}

void WsSession::configure(Stream& ws, bool server, std::size_t max_message) {
  auto timeouts = websocket::stream_base::timeout::suggested(server ? beast::role_type::server : beast::role_type::client);
  timeouts.idle_timeout = websocket::stream_base::none();
  timeouts.keep_alive_pings = false;
  ws.set_option(timeouts);
  ws.read_message_max(max_message);
  ws.auto_fragment(false);
  beast::error_code ec;
  ws.next_layer().socket().set_option(net::ip::tcp::no_delay(true), ec);
}

void WsSession::start(Handlers handlers) {
  if (started_) return;
  started_ = true;
  handlers_ = std::move(handlers);
  do_read();
}

void WsSession::do_read() {
  if (ended_ || reading_ || paused_ || !started_) return;
  reading_ = true;
  ws_.async_read(buffer_, [self = shared_from_this()](beast::error_code ec, std::size_t n) { self->on_read(ec, n); });
}

void WsSession::on_read(beast::error_code ec, std::size_t) {
  reading_ = false;
  if (ec) return fail(ec);
  if (ended_) return;
  FlushScheduler::note_message();
  auto data = buffer_.cdata();
  std::string_view text(static_cast<const char*>(data.data()), data.size());
  if (handlers_.on_message) handlers_.on_message(text, ws_.got_binary());
  buffer_.consume(buffer_.size());
  do_read();
}

void WsSession::send(std::string data, bool binary) {
  ++queued_sends_;
  net::dispatch(ws_.get_executor(), [self = shared_from_this(), data = std::move(data), binary]() mutable {
    self->enqueue(std::move(data), binary);
  });
}


bool WsSession::over_queue_limit(std::size_t more) const {
  if (max_queued_ == 0) return false;
  return const_cast<Stream&>(ws_).next_layer().unsent_bytes() + more > max_queued_;
}

// A peer that does not read is closed rather than buffered for: 1008, and the connection is
// dropped should the close frame not get through in time.
void WsSession::overflow() {
  if (overflowed_.exchange(true)) return;
  net::dispatch(ws_.get_executor(), [self = shared_from_this()] {
    if (self->ended_) return;
    korvane::log::root()->warn("WebSocket client {} on {} fell behind by more than {} bytes; closing it", self->peer_,
                               self->target_, self->max_queued_);
    // What waits behind the write in flight is dropped; the close frame goes next.
    while (self->queue_.size() > (self->writing_ ? 1u : 0u)) {
      self->queued_bytes_ -= self->queue_.back().data.size();
      self->queue_.pop_back();
      --self->queued_sends_;
    }
    // Nor is what it sends read any more: its answers could not go anywhere.
    self->paused_ = true;
    self->close(1008, "The client does not read its messages");
    auto timer = std::make_shared<net::steady_timer>(self->ws_.get_executor());
    timer->expires_after(std::chrono::seconds(5));
    timer->async_wait([self, timer](beast::error_code ec) {
      if (!ec && !self->ended_) self->abort();
    });
  });
}

void WsSession::send_text_now(std::string_view text) {
  if (overflowed_) return;
  if (over_queue_limit(text.size())) return overflow();
  if (!direct_texts_ || queued_sends_ > 0) return send(std::string(text), false);
  std::string frame;
  frame.reserve(text.size() + 10);
  append_server_text_frame(frame, text);
  write_frames_now(frame);
}

void WsSession::send_texts_now(const std::vector<std::string>& texts) {
  if (overflowed_) return;
  if (max_queued_ != 0) {
    std::size_t bytes = 0;
    for (const auto& t : texts) bytes += t.size();
    if (over_queue_limit(bytes)) return overflow();
  }
  if (!direct_texts_ || queued_sends_ > 0) {
    for (const auto& t : texts) send(t, false);
    return;
  }
  size_t total = 0;
  for (const auto& t : texts) total += t.size() + 10;
  std::string frames;
  frames.reserve(total);
  for (const auto& t : texts) append_server_text_frame(frames, t);
  write_frames_now(frames);
}

void WsSession::send_text_frames_now(std::string_view frames) {
  if (overflowed_) return;
  if (over_queue_limit(frames.size())) return overflow();
  if (direct_texts_ && queued_sends_ == 0) return write_frames_now(frames);
  // Behind queued messages the texts take the queue too, so that none overtakes another.
  while (!frames.empty()) {
    const auto text = unframe_server_text(frames);
    if (!text) return;
    send(std::string(*text), false);
  }
}

void WsSession::write_frames_now(std::string_view frames) {
  if (ws_.next_layer().write_from_any_thread(frames))
    net::post(ws_.get_executor(), [self = shared_from_this()] { self->ws_.next_layer().flush_queued(); });
}

void WsSession::enqueue(std::string data, bool binary) {
  if (ended_ || close_requested_ || overflowed_) {
    --queued_sends_;
    return;
  }
  if (max_queued_ != 0 && over_queue_limit(queued_bytes_ + data.size())) {
    --queued_sends_;
    return overflow();
  }
  queued_bytes_ += data.size();
  queue_.push_back({std::move(data), binary});
  if (!writing_) do_write();
}

void WsSession::do_write() {
  writing_ = true;
  auto& front = queue_.front();
  ws_.binary(front.binary);
  ws_.async_write(net::buffer(front.data),
                  [self = shared_from_this()](beast::error_code ec, std::size_t n) { self->on_write(ec, n); });
}

void WsSession::on_write(beast::error_code ec, std::size_t) {
  writing_ = false;
  if (ec) return fail(ec);
  if (ended_) return;
  queued_bytes_ -= queue_.front().data.size();
  queue_.pop_front();
  --queued_sends_;
  if (!queue_.empty()) return do_write();
  if (close_requested_) return do_close();
  if (handlers_.on_drain) handlers_.on_drain();
}

void WsSession::close(int code, std::string reason) {
  net::dispatch(ws_.get_executor(), [self = shared_from_this(), code, reason = std::move(reason)]() mutable {
    if (self->ended_ || self->close_requested_) return;
    self->close_requested_ = true;
    int sent = sendable_close_code(code) ? code : 1011;
    // A close reason is limited to 123 bytes by the frame size of control messages.
    if (reason.size() > 123) reason.resize(123);
    self->close_reason_ = websocket::close_reason(static_cast<websocket::close_code>(sent), reason);
    if (!self->writing_) self->do_close();
  });
}

void WsSession::do_close() {
  if (closing_ || ended_) return;
  closing_ = true;
  direct_texts_ = false;
  ws_.next_layer().close_direct();
  ws_.async_close(close_reason_, [self = shared_from_this()](beast::error_code ec) {
    if (self->ended_) return;
    if (ec) return self->fail(ec);
    // With a read in flight, the read reports the end; otherwise it is ours to report.
    if (!self->reading_) {
      auto& r = self->ws_.reason();
      self->end({r.code ? r.code : self->close_reason_.code, std::string(r.reason.c_str()), true});
    }
  });
}

void WsSession::abort() {
  net::dispatch(ws_.get_executor(), [self = shared_from_this()] {
    beast::error_code ignored;
    self->socket().close(ignored);
    // With nothing in flight (reading paused), no handler would report the end.
    if (!self->reading_ && !self->writing_ && !self->closing_ && !self->ended_) self->end({1006, {}, false});
  });
}

int WsSession::release_socket() {
  if (started_ || ended_ || !socket().is_open()) return -1;
  ended_ = true;
  direct_texts_ = false;
  ws_.next_layer().close_direct();
  beast::error_code ec;
  int fd = socket().release(ec);
  return ec ? -1 : fd;
}

void WsSession::pause_reading() { paused_ = true; }

void WsSession::resume_reading() {
  if (!paused_) return;
  paused_ = false;
  do_read();
}

void WsSession::fail(beast::error_code ec) {
  if (ended_) return;
  if (ec == websocket::error::closed) {
    auto& r = ws_.reason();
    end({r.code, std::string(r.reason.c_str()), true});
    return;
  }
  end({1006, ec.message(), false});
}

void WsSession::end(WsClose info) {
  ended_ = true;
  direct_texts_ = false;
  ws_.next_layer().close_direct();
  queued_sends_ -= queue_.size();
  queue_.clear();
  queued_bytes_ = 0;
  beast::error_code ignored;
  auto handlers = std::move(handlers_);
  handlers_ = {};
  if (handlers.on_close) handlers.on_close(info);
  // Cancels whatever is still pending so the session can go away.
  if (socket().is_open()) {
    socket().shutdown(net::ip::tcp::socket::shutdown_both, ignored);
    socket().close(ignored);
  }
}

}  // namespace korvane::web::detail
