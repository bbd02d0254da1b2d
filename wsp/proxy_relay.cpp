#include "wsp/proxy_relay.hpp"

#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <random>
#include <vector>

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>
#include <boost/uuid/detail/sha1.hpp>
#include <simdjson.h>

#include "common/logging.hpp"
#include "web/detail/loop_access.hpp"
#include "wsp/key_masking.hpp"
#include "wsp/report_filter.hpp"
#include "wsp/ws_frames.hpp"

namespace korvane::wsp {
namespace {

namespace net = boost::asio;
using tcp = net::ip::tcp;
using error_code = boost::system::error_code;

constexpr std::size_t READ_CHUNK = 64 * 1024;
constexpr std::size_t PADDING = simdjson::SIMDJSON_PADDING;
// Below this much free room at the end of the read buffer, what is left of a frame moves to its start.
constexpr std::size_t MIN_ROOM = 4096;
// Reads of one wake-up before the output leaves; a busy socket still yields to the other side.
constexpr int READS_PER_WAKE = 16;
// Sent bytes are dropped from the front of an output buffer once they are this many.
constexpr std::size_t COMPACT_BYTES = 1024 * 1024;
constexpr std::size_t MAX_HANDSHAKE_BYTES = 16 * 1024;
constexpr auto CONNECT_TIMEOUT = std::chrono::seconds(10);
constexpr auto CLOSE_TIMEOUT = std::chrono::seconds(5);

bool normal_close(const web::WsClose& c) { return c.clean && (c.code == 1000 || c.code == 1001); }

// The code passed on to the other side when one side ends.
int relayed_code(const web::WsClose& c) {
  if (!c.clean) return 1011;
  return c.code == 1005 ? 1000 : c.code;
}

std::string base64(const unsigned char* data, std::size_t size) {
  static constexpr char table[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  for (std::size_t i = 0; i < size; i += 3) {
    std::uint32_t v = static_cast<std::uint32_t>(data[i]) << 16;
    if (i + 1 < size) v |= static_cast<std::uint32_t>(data[i + 1]) << 8;
    if (i + 2 < size) v |= data[i + 2];
    out.push_back(table[(v >> 18) & 63]);
    out.push_back(table[(v >> 12) & 63]);
    out.push_back(i + 1 < size ? table[(v >> 6) & 63] : '=');
    out.push_back(i + 2 < size ? table[v & 63] : '=');
  }
  return out;
}

// The Sec-WebSocket-Accept value that answers `key`.
std::string accept_of(const std::string& key) {
  boost::uuids::detail::sha1 sha;
  const std::string text = key + "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
  sha.process_bytes(text.data(), text.size());
  boost::uuids::detail::sha1::digest_type digest;
  sha.get_digest(digest);
  unsigned char bytes[20];
  for (int i = 0; i < 5; ++i)
    for (int j = 0; j < 4; ++j) bytes[i * 4 + j] = static_cast<unsigned char>(digest[i] >> (24 - 8 * j));
  return base64(bytes, sizeof bytes);
}

std::string lower(std::string_view s) {
  std::string out(s);
  for (auto& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// The value of a header of the response head, found by its lower-case name.
std::string_view header_value(std::string_view head, std::string_view name) {
  std::size_t at = head.find("\r\n");
  while (at != std::string_view::npos && at + 2 < head.size()) {
    const std::size_t begin = at + 2;
    std::size_t end = head.find("\r\n", begin);
    if (end == std::string_view::npos) end = head.size();
    auto line = head.substr(begin, end - begin);
    auto colon = line.find(':');
    if (colon != std::string_view::npos && lower(line.substr(0, colon)) == name) {
      auto value = line.substr(colon + 1);
      while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
      while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.remove_suffix(1);
      return value;
    }
    at = end;
  }
  return {};
}

}  // namespace

struct ProxyRelay::Impl {
  enum class Side { ui, backend };

  // One of the two connections: its socket, what was read and not yet cut, what waits to be sent.
  struct Leg {
    Leg(net::io_context& io, Side side) : side(side), socket(io), close_timer(io) {}
    Side side;
    tcp::socket socket;
    net::steady_timer close_timer;
    std::string name;
    std::vector<char> in = std::vector<char>(READ_CHUNK + PADDING);
    std::size_t head = 0, tail = 0;
    std::size_t need = 0;  // the size of a frame larger than the buffer, once its header is read
    std::string out;
    std::size_t out_sent = 0;
    std::size_t out_frame = 0;  // a frame boundary at or before `out_sent`
    std::vector<char> assembly;  // a fragmented message, followed by the padding
    std::size_t assembly_size = 0;
    WsOpcode assembly_opcode = WsOpcode::text;
    bool assembling = false;
    bool reading = false, writing = false;
    bool close_sent = false, close_received = false, failed = false;
    bool tearing_down = false;
    bool ended = false;   // reported to the relay
    bool closed = false;  // socket closed

    bool client_frames() const { return side == Side::ui; }
    std::size_t backlog() const { return out.size() - out_sent; }
  };

  Impl(ProxyRelay& owner, web::EventLoop& loop, web::WsConnectionPtr ui_connection, std::string host, int bk_port,
       int ui_port, int every, OnFinished on_finished)
      : owner(owner), io(web::detail::LoopAccess::io(loop)), ui_connection(std::move(ui_connection)),
        host(std::move(host)), bk_port(bk_port), ui_port(ui_port), filter(every), on_finished(std::move(on_finished)),
        ui(io, Side::ui), backend(io, Side::backend), resolver(io), connect_timer(io), random(std::random_device{}()) {}

  ProxyRelay& owner;
  net::io_context& io;
  web::WsConnectionPtr ui_connection;
  std::string host;
  int bk_port;
  int ui_port;
  ReportFilter filter;
  OnFinished on_finished;
  Leg ui;
  Leg backend;
  tcp::resolver resolver;
  net::steady_timer connect_timer;
  std::mt19937 random;
  std::string handshake_key;
  std::string handshake_request;
  log::LineBatch lines;
  bool connect_timed_out = false;
  bool ui_open = true;
  bool backend_open = false;
  bool close_noted = false;
  bool aborted = false;
  bool finished = false;

  std::shared_ptr<ProxyRelay> self() { return owner.shared_from_this(); }
  Leg& other(Leg& leg) { return leg.side == Side::ui ? backend : ui; }
  bool info_on() const { return log::root()->should_log(spdlog::level::info); }
  std::string& line(spdlog::level::level_enum level) { return lines.open_line(level); }
  void write_log() { log::write(*log::root(), lines); }

  std::array<std::uint8_t, 4> new_mask() {
    const std::uint32_t v = random();
    return {static_cast<std::uint8_t>(v), static_cast<std::uint8_t>(v >> 8), static_cast<std::uint8_t>(v >> 16),
            static_cast<std::uint8_t>(v >> 24)};
  }

  std::string authority() const {
    return (host.find(':') != std::string::npos ? "[" + host + "]" : host) + ":" + std::to_string(bk_port);
  }

  // ----- start and backend connection -----

  void start() {
    const int fd = ui_connection->release_socket();
    ui_connection.reset();
    if (fd < 0) {
      line(spdlog::level::err) += "Error in proxy handler: the UI connection was already gone";
      ui_open = false;
      ui.closed = ui.ended = true;
      finish();
      return write_log();
    }
    sockaddr_storage address{};
    socklen_t length = sizeof address;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
    error_code ec;
    ui.socket.assign(address.ss_family == AF_INET6 ? tcp::v6() : tcp::v4(), fd, ec);
    if (!ec) {
      auto peer = ui.socket.remote_endpoint(ec);
      ui.name = "UI connection from " + (ec ? std::string("?") : peer.address().to_string() + ":" + std::to_string(peer.port())) +
                " on port " + std::to_string(ui_port);
    }
    ui.socket.set_option(tcp::no_delay(true), ec);
    backend.name = "backend connection to port " + std::to_string(bk_port);
    connect_backend();
  }

  void connect_backend() {
    connect_timer.expires_after(CONNECT_TIMEOUT);
    connect_timer.async_wait([s = self(), this](error_code ec) {
      if (ec || backend_open || aborted) return;
      connect_timed_out = true;
      resolver.cancel();
      error_code ignored;
      backend.socket.close(ignored);
    });
    resolver.async_resolve(host, std::to_string(bk_port), [s = self(), this](error_code ec, tcp::resolver::results_type results) {
      if (aborted) return;
      if (ec) return connect_failed(ec.message());
      net::async_connect(backend.socket, results, [s, this](error_code ec, const tcp::endpoint&) {
        if (aborted) return;
        if (ec) return connect_failed(ec.message());
        error_code ignored;
        backend.socket.set_option(tcp::no_delay(true), ignored);
        send_upgrade();
      });
    });
  }

  void send_upgrade() {
    unsigned char nonce[16];
    for (auto& b : nonce) b = static_cast<unsigned char>(random());
    handshake_key = base64(nonce, sizeof nonce);
    handshake_request = "GET / HTTP/1.1\r\nHost: " + authority() +
                        "\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Key: " + handshake_key +
                        "\r\nSec-WebSocket-Version: 13\r\nUser-Agent: korvane_wsp\r\n\r\n";
    net::async_write(backend.socket, net::buffer(handshake_request), [s = self(), this](error_code ec, std::size_t) {
      if (aborted) return;
      if (ec) return connect_failed(ec.message());
      read_upgrade_answer();
    });
  }

  void read_upgrade_answer() {
    auto& leg = backend;
    leg.socket.async_read_some(
        net::buffer(leg.in.data() + leg.tail, leg.in.size() - PADDING - leg.tail), [s = self(), this](error_code ec, std::size_t n) {
          if (aborted) return;
          if (ec) return connect_failed(ec.message());
          auto& leg = backend;
          leg.tail += n;
          std::string_view got(leg.in.data(), leg.tail);
          auto end = got.find("\r\n\r\n");
          if (end == std::string_view::npos) {
            if (leg.tail >= MAX_HANDSHAKE_BYTES) return connect_failed("the handshake answer is too large");
            return read_upgrade_answer();
          }
          auto head = got.substr(0, end + 2);
          if (!head.starts_with("HTTP/1.1 101")) return connect_failed("the WebSocket handshake was declined by the remote peer");
          if (header_value(head, "sec-websocket-accept") != accept_of(handshake_key))
            return connect_failed("the handshake answer has a wrong Sec-WebSocket-Accept");
          // Frames the backend sent right after its answer stay in the buffer.
          leg.head = end + 4;
          connect_timer.cancel();
          backend_connected();
        });
  }

  void connect_failed(const std::string& why) {
    connect_timer.cancel();
    error_code ignored;
    backend.socket.close(ignored);
    backend.closed = backend.ended = true;
    const std::string error = "Cannot connect to ws://" + authority() + "/: " + (connect_timed_out ? std::string("timed out") : why);
    line(spdlog::level::err).append("Error in proxy handler: ").append(error);
    ui_open = false;
    ui.ended = true;
    close_leg(ui, 1011, "Backend unavailable");
    finish();
    flush(ui);
    arm_read(ui);
    write_log();
  }

  void backend_connected() {
    backend_open = true;
    read_ready(backend);
    if (!ui.closed) arm_read(ui);
  }

  // ----- reading -----

  void arm_read(Leg& leg) {
    if (leg.reading || leg.closed || leg.close_received || leg.failed) return;
    leg.reading = true;
    leg.socket.async_wait(tcp::socket::wait_read, [s = self(), this, &leg](error_code ec) {
      leg.reading = false;
      if (ec || leg.closed) return;
      read_ready(leg);
    });
  }

  void make_room(Leg& leg) {
    if (leg.head == leg.tail) leg.head = leg.tail = 0;
    const std::size_t capacity = leg.in.size() - PADDING;
    if (leg.head > 0 && (capacity - leg.tail < MIN_ROOM || leg.head + leg.need > capacity)) {
      std::memmove(leg.in.data(), leg.in.data() + leg.head, leg.tail - leg.head);
      leg.tail -= leg.head;
      leg.head = 0;
    }
    if (leg.need > capacity) leg.in.resize(leg.need + PADDING);
  }

  void read_ready(Leg& leg) {
    process(leg);
    for (int round = 0; round < READS_PER_WAKE && !leg.closed && !leg.close_received && !leg.failed; ++round) {
      make_room(leg);
      const std::size_t room = leg.in.size() - PADDING - leg.tail;
      const ssize_t n = ::recv(leg.socket.native_handle(), leg.in.data() + leg.tail, room, MSG_DONTWAIT);
      if (n > 0) {
        leg.tail += static_cast<std::size_t>(n);
        process(leg);
        // One batch of log lines and one send per read.
        write_log();
        flush(other(leg));
        if (static_cast<std::size_t>(n) < room) break;  // the socket has nothing more
        continue;
      }
      if (n == 0) {
        peer_gone(leg, "End of file");
        break;
      }
      if (errno == EINTR) continue;
      if (errno != EAGAIN && errno != EWOULDBLOCK) peer_gone(leg, std::strerror(errno));
      break;
    }
    flush(other(leg));
    flush(leg);
    arm_read(leg);
    write_log();
  }

  void process(Leg& leg) {
    while (leg.head < leg.tail && !leg.closed && !leg.close_received && !leg.failed) {
      auto cut = cut_frame(leg.in.data() + leg.head, leg.tail - leg.head, leg.client_frames(), MAX_MESSAGE_BYTES);
      if (cut.status == WsFrameCut::Status::bad) return protocol_error(leg, cut.close_code, cut.why);
      if (cut.status == WsFrameCut::Status::need_more) {
        leg.need = static_cast<std::size_t>(cut.header.frame_size());
        return;
      }
      leg.need = 0;
      const auto& h = cut.header;
      char* frame = leg.in.data() + leg.head;
      char* payload = frame + h.header_size;
      const auto size = static_cast<std::size_t>(h.payload_size);
      const auto frame_size = static_cast<std::size_t>(h.frame_size());
      leg.head += frame_size;
      if (h.masked) apply_mask(payload, size, h.mask);
      frame_arrived(leg, h, frame, frame_size, payload, size);
    }
  }

  void frame_arrived(Leg& leg, const WsFrameHeader& h, char* frame, std::size_t frame_size, char* payload, std::size_t size) {
    switch (h.opcode) {
      case WsOpcode::ping:
        if (!leg.close_sent) append(leg, WsOpcode::pong, {payload, size});
        return;
      case WsOpcode::pong:
        return;
      case WsOpcode::close:
        return close_arrived(leg, {payload, size});
      case WsOpcode::text:
      case WsOpcode::binary:
        if (leg.assembling) return protocol_error(leg, WS_CLOSE_PROTOCOL_ERROR, "a new message inside a fragmented one");
        if (h.fin) return message(leg, h.opcode, payload, size, frame, frame_size, h.masked ? h.mask : nullptr);
        leg.assembling = true;
        leg.assembly_opcode = h.opcode;
        leg.assembly_size = 0;
        [[fallthrough]];
      case WsOpcode::continuation: {
        if (!leg.assembling) return protocol_error(leg, WS_CLOSE_PROTOCOL_ERROR, "a continuation without a message");
        if (leg.assembly_size + size > MAX_MESSAGE_BYTES) return protocol_error(leg, WS_CLOSE_TOO_BIG, "message too big");
        if (leg.assembly.size() < leg.assembly_size + size + PADDING) leg.assembly.resize(leg.assembly_size + size + PADDING);
        std::memcpy(leg.assembly.data() + leg.assembly_size, payload, size);
        leg.assembly_size += size;
        if (!h.fin) return;
        leg.assembling = false;
        return message(leg, leg.assembly_opcode, leg.assembly.data(), leg.assembly_size, nullptr, 0, nullptr);
      }
    }
  }

  // A whole message. `frame` is its single frame as received (null for a reassembled one), whose
  // payload has been unmasked in place with `mask`.
  void message(Leg& leg, WsOpcode opcode, char* data, std::size_t size, char* frame, std::size_t frame_size,
               const std::uint8_t* mask) {
    if (leg.close_sent) return;
    const std::string_view text(data, size);
    if (leg.side == Side::backend) {
      BackendMessageKind kind;
      const auto verdict = filter.admit_padded(data, size, kind);
      if (kind == BackendMessageKind::not_utf8 && opcode == WsOpcode::text)
        return protocol_error(leg, WS_CLOSE_INVALID_PAYLOAD, "text that is not UTF-8");
      if (info_on()) {
        auto& out = line(spdlog::level::info);
        out.append("Received data from backend: ");
        // The log's layout writes line breaks and other control characters in the text as text.
        if (kind == BackendMessageKind::key_event) {
          append_masked_key_event(out, text);
        } else {
          out.append(text);
        }
      }
      if (verdict == ReportFilter::Verdict::drop_not_json) {
        line(spdlog::level::err) += "Error parsing JSON";
        return;
      }
      if (verdict == ReportFilter::Verdict::drop_report || !ui_open) return;
      forward(ui, opcode, text, frame, frame_size, mask);
    } else {
      if (opcode == WsOpcode::text && !simdjson::validate_utf8(data, size))
        return protocol_error(leg, WS_CLOSE_INVALID_PAYLOAD, "text that is not UTF-8");
      if (info_on()) {
        append_masked_ui_message(line(spdlog::level::info).append("Received data from UI: "), text);
      }
      if (!backend_open) return;
      forward(backend, opcode, text, frame, frame_size, mask);
    }
  }

  // Passes a message on: the frame as it came when there is one (masked again for a client's
  // frame, whose key the backend accepts as any other), otherwise a new frame.
  void forward(Leg& to, WsOpcode opcode, std::string_view text, char* frame, std::size_t frame_size, const std::uint8_t* mask) {
    if (to.close_sent || to.closed) return;
    if (frame) {
      if (mask) apply_mask(frame + (frame_size - text.size()), text.size(), mask);
      to.out.append(frame, frame_size);
    } else {
      append(to, opcode, text);
    }
    if (to.backlog() > HIGH_WATER_BYTES) cut_consumer(to);
  }

  void append(Leg& to, WsOpcode opcode, std::string_view payload) {
    if (to.side == Side::backend) {
      auto mask = new_mask();
      append_frame(to.out, opcode, payload, mask.data());
    } else {
      append_frame(to.out, opcode, payload);
    }
  }

  void close_arrived(Leg& leg, std::string_view body) {
    int code = 1005;
    std::string reason;
    if (body.size() == 1) return protocol_error(leg, WS_CLOSE_PROTOCOL_ERROR, "bad close frame");
    if (body.size() >= 2) {
      code = (static_cast<std::uint8_t>(body[0]) << 8) | static_cast<std::uint8_t>(body[1]);
      if (!valid_close_code(code)) return protocol_error(leg, WS_CLOSE_PROTOCOL_ERROR, "bad close code");
      if (!simdjson::validate_utf8(body.data() + 2, body.size() - 2))
        return protocol_error(leg, WS_CLOSE_INVALID_PAYLOAD, "close reason that is not UTF-8");
      reason.assign(body.substr(2));
    }
    leg.close_received = true;
    if (!leg.close_sent) {
      leg.close_sent = true;
      if (leg.side == Side::backend) {
        auto mask = new_mask();
        if (code == 1005) append_frame(leg.out, WsOpcode::close, {}, mask.data());
        else append_close(leg.out, code, reason, mask.data());
      } else {
        if (code == 1005) append_frame(leg.out, WsOpcode::close, {});
        else append_close(leg.out, code, reason);
      }
    }
    report_end(leg, {code, reason, true});
  }

  void protocol_error(Leg& leg, int code, const char* why) {
    if (!leg.close_sent) {
      leg.close_sent = true;
      if (leg.side == Side::backend) {
        auto mask = new_mask();
        append_close(leg.out, code, why, mask.data());
      } else {
        append_close(leg.out, code, why);
      }
    }
    leg.failed = true;
    report_end(leg, {1006, why, false});
  }

  void peer_gone(Leg& leg, const std::string& why) {
    close_socket(leg);
    report_end(leg, {1006, why, false});
  }

  // ----- writing -----

  // Starts the closing handshake on that side after what is queued.
  void close_leg(Leg& leg, int code, std::string reason) {
    if (leg.close_sent || leg.closed) return;
    leg.close_sent = true;
    const int sent = valid_close_code(code) ? code : 1011;
    if (leg.side == Side::backend) {
      auto mask = new_mask();
      append_close(leg.out, sent, reason, mask.data());
    } else {
      append_close(leg.out, sent, reason);
    }
    leg.close_timer.expires_after(CLOSE_TIMEOUT);
    leg.close_timer.async_wait([s = self(), this, &leg](error_code ec) {
      if (ec || leg.closed) return;
      close_socket(leg);
      report_end(leg, {1006, "the closing handshake timed out", false});
      write_log();
    });
  }

  // The consumer on this side has fallen too far behind: what it has not started to receive is
  // dropped, and it is closed.
  void cut_consumer(Leg& leg) {
    line(spdlog::level::err) += "Closing the " + leg.name + " with 1008: it fell more than 4 MiB behind";
    close_noted = true;
    std::size_t at = leg.out_frame;
    while (at < leg.out_sent) at += frame_size_at(leg, at);
    leg.out.resize(at);
    close_leg(leg, WS_CLOSE_POLICY, "Too far behind");
    report_end(leg, {WS_CLOSE_POLICY, "too far behind", false});
  }

  std::size_t frame_size_at(const Leg& leg, std::size_t at) const {
    auto cut = cut_frame(leg.out.data() + at, leg.out.size() - at, leg.side == Side::backend, UINT64_MAX >> 1);
    return cut.status == WsFrameCut::Status::complete ? static_cast<std::size_t>(cut.header.frame_size()) : leg.out.size() - at;
  }

  void flush(Leg& leg) {
    if (leg.closed || leg.writing) return;
    while (leg.out_sent < leg.out.size()) {
      const ssize_t n = ::send(leg.socket.native_handle(), leg.out.data() + leg.out_sent, leg.out.size() - leg.out_sent,
                               MSG_DONTWAIT | MSG_NOSIGNAL);
      if (n > 0) {
        leg.out_sent += static_cast<std::size_t>(n);
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
        compact(leg);
        return arm_write(leg);
      }
      peer_gone(leg, n < 0 ? std::strerror(errno) : "End of file");
      return;
    }
    leg.out.clear();
    leg.out_sent = leg.out_frame = 0;
    // Both close frames have passed, or the peer broke the rules: the connection is done.
    if (leg.close_sent && (leg.close_received || leg.failed)) teardown(leg);
  }

  // Our side of the TCP connection ends first; what the peer still sends (a client answering our
  // close, say) is read and dropped until it ends too, so it never meets a reset.
  void teardown(Leg& leg) {
    if (leg.tearing_down || leg.closed) return;
    leg.tearing_down = true;
    error_code ignored;
    leg.socket.shutdown(tcp::socket::shutdown_send, ignored);
    leg.close_timer.expires_after(CLOSE_TIMEOUT);
    leg.close_timer.async_wait([s = self(), this, &leg](error_code ec) {
      if (!ec) close_socket(leg);
    });
    drain(leg);
  }

  void drain(Leg& leg) {
    leg.socket.async_wait(tcp::socket::wait_read, [s = self(), this, &leg](error_code ec) {
      if (ec || leg.closed) return;
      for (;;) {
        const ssize_t n = ::recv(leg.socket.native_handle(), leg.in.data(), leg.in.size() - PADDING, MSG_DONTWAIT);
        if (n > 0) continue;
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return drain(leg);
        return close_socket(leg);
      }
    });
  }

  // Drops the sent front of the output once it is at least half of it, so the moves stay cheap.
  void compact(Leg& leg) {
    if (leg.out_sent < COMPACT_BYTES || leg.out_sent * 2 < leg.out.size()) return;
    std::size_t at = leg.out_frame;
    for (std::size_t next; at < leg.out_sent && (next = at + frame_size_at(leg, at)) <= leg.out_sent;) at = next;
    leg.out.erase(0, at);
    leg.out_sent -= at;
    leg.out_frame = 0;
  }

  void arm_write(Leg& leg) {
    if (leg.writing || leg.closed) return;
    leg.writing = true;
    leg.socket.async_wait(tcp::socket::wait_write, [s = self(), this, &leg](error_code ec) {
      leg.writing = false;
      if (ec || leg.closed) return;
      flush(leg);
      // What was held back by this consumer may free the other side's reader.
      write_log();
    });
  }

  void close_socket(Leg& leg) {
    if (leg.closed) return;
    leg.closed = true;
    leg.close_timer.cancel();
    error_code ignored;
    leg.socket.shutdown(tcp::socket::shutdown_both, ignored);
    leg.socket.close(ignored);
  }

  // ----- the relay's view of each side's end -----

  void report_end(Leg& leg, const web::WsClose& close) {
    if (leg.ended) return;
    leg.ended = true;
    if (leg.side == Side::ui) ui_ended(close);
    else backend_ended(close);
  }

  void note_close(const web::WsClose& close) {
    // Only the side that ended first tells why; the other side's end follows from it.
    if (close_noted) return;
    close_noted = true;
    if (!normal_close(close))
      line(spdlog::level::err).append("Connection closed with code ").append(std::to_string(close.code)).append(": ").append(close.reason);
  }

  void ui_ended(const web::WsClose& close) {
    ui_open = false;
    if (aborted) return;
    note_close(close);
    if (backend_open) {
      close_leg(backend, close.clean ? relayed_code(close) : 1001, close.clean ? close.reason : std::string());
      flush(backend);
    } else {
      finish();
    }
  }

  void backend_ended(const web::WsClose& close) {
    backend_open = false;
    if (aborted) return;
    note_close(close);
    if (ui_open) {
      close_leg(ui, relayed_code(close), close.clean ? close.reason : std::string("Backend connection lost"));
      flush(ui);
    } else {
      finish();
    }
  }

  void abort() {
    if (aborted) return;
    aborted = true;
    resolver.cancel();
    connect_timer.cancel();
    close_socket(ui);
    close_socket(backend);
    ui_open = backend_open = false;
    finish();
    write_log();
  }

  void finish() {
    if (finished) return;
    finished = true;
    line(spdlog::level::info) += "Proxy connection closed";
    if (on_finished) on_finished(&owner);
  }
};

ProxyRelay::ProxyRelay(web::EventLoop& loop, web::WsConnectionPtr ui, std::string host, int bk_port, int ui_port,
                       int cm_report_filter_count, OnFinished on_finished)
    : impl_(std::make_unique<Impl>(*this, loop, std::move(ui), std::move(host), bk_port, ui_port, cm_report_filter_count,
                                   std::move(on_finished))) {}

ProxyRelay::~ProxyRelay() = default;

void ProxyRelay::start() { impl_->start(); }

void ProxyRelay::abort() { impl_->abort(); }

}  // namespace korvane::wsp
