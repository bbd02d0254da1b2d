#include "tesk/serial_node.hpp"

#include <cerrno>
#include <iostream>
#include <system_error>

#if defined(_WIN32)
#include <winsock2.h>
#include <windows.h>
#else
#include <poll.h>
#include <pthread.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>
#endif

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/serial_port.hpp>
#include <boost/asio/write.hpp>

#include "common/key_material.hpp"
#include "common/logging.hpp"
#include "platform/socket_io.hpp"
#include "platform/system_names.hpp"
#include "tesk/port_address.hpp"
#include "tesk/rfc2217.hpp"

namespace tesk {
namespace {

const std::shared_ptr<spdlog::logger>& serial_log() {
  static const auto logger = korvane::log::get("serialnode");
  return logger;
}

// A failure of the port itself (open, write, waiting count, read, hang-up): the only kind that
// is stored in `exception`. Everything else that ends the thread goes to standard error.
class PortFailure : public std::system_error {
 public:
  using std::system_error::system_error;
};

[[noreturn]] void throw_port(const boost::system::error_code& ec, const std::string& what) {
  throw PortFailure(static_cast<std::error_code>(ec), what);
}

// `err` is an errno value.
[[noreturn]] void throw_errno(int err, const std::string& what) {
#if defined(_WIN32)
  throw PortFailure(std::error_code(err, std::generic_category()), what);
#else
  throw PortFailure(std::error_code(err, std::system_category()), what);
#endif
}

// `err` is the socket layer's own code (errno, or Winsock's on Windows).
[[noreturn]] void throw_socket(int err, const std::string& what) {
  throw PortFailure(std::error_code(err, std::system_category()), what);
}

// How long opening a socket:// port may take to connect.
constexpr std::chrono::seconds kConnectWait{5};
// How long an rfc2217:// server may take to answer the offers and line settings once connected.
// ser2net answers at once; the bound keeps a failed open known before a device's identify
// deadline, so the failure is reported rather than a silent board.
constexpr std::chrono::milliseconds kTelnetWait{1500};
constexpr size_t kFrameHeader = 5;
constexpr size_t kReadChunk = 4096;

// DTR and RTS raised on an open serial device. Pseudo-terminals and some adapters have no modem
// lines; that is not a failure.
#if defined(_WIN32)
void raise_modem_lines(HANDLE port, const std::string& name) {
  for (const DWORD line : {SETDTR, SETRTS}) {
    if (::EscapeCommFunction(port, line)) continue;
    const DWORD err = ::GetLastError();
    if (err != ERROR_INVALID_FUNCTION && err != ERROR_NOT_SUPPORTED && err != ERROR_INVALID_PARAMETER)
      throw PortFailure(std::error_code(static_cast<int>(err), std::system_category()), "DTR/RTS " + name);
  }
}
#else
void raise_modem_lines(int fd, const std::string& name) {
  int lines = TIOCM_DTR | TIOCM_RTS;
  if (::ioctl(fd, TIOCMBIS, &lines) != 0 && errno != ENOTTY && errno != EINVAL) throw_errno(errno, "DTR/RTS " + name);
}
#endif

// The protocol of a connected TCP socket, which Asio needs to adopt it.
boost::asio::ip::tcp tcp_protocol_of(korvane::platform::NativeSocket socket) {
  sockaddr_storage address{};
#if defined(_WIN32)
  int length = sizeof address;
  const auto native = static_cast<SOCKET>(socket);
#else
  socklen_t length = sizeof address;
  const int native = socket;
#endif
  if (::getsockname(native, reinterpret_cast<sockaddr*>(&address), &length) == 0 && address.ss_family == AF_INET6)
    return boost::asio::ip::tcp::v6();
  return boost::asio::ip::tcp::v4();
}

// The thread's name as `top` shows it: the last part of the node's name, at most 15 characters.
void name_this_thread([[maybe_unused]] const std::string& name) {
#ifdef __linux__
  const auto slash = name.rfind('/');
  const std::string short_name = name.substr(slash == std::string::npos ? 0 : slash + 1).substr(0, 15);
  ::pthread_setname_np(::pthread_self(), short_name.c_str());
#endif
}

}  // namespace

std::string masked_frame_text(const TESKMessage& message, std::span<const uint8_t> frame) {
  const auto keep = korvane::key_payload_prefix(message.subsystem, message.command, message.data);
  const size_t length = message.data.size();
  if (!keep || *keep >= length || frame.size() != kFrameHeader + length + 1) return b2ascii(frame);
  // The check byte is the XOR of the key bytes among others, so it is masked as well.
  return korvane::masked_hex(frame, kFrameHeader + *keep);
}

std::string masked_message_text(const TESKMessage& message) { return message.text(); }

// The I/O loop that serves every open port: one thread running a Boost.Asio io_context. Nodes
// hold it from `start` until their link has ended; the last one to let go stops and joins it.
class SerialNode::Loop {
 public:
  static std::shared_ptr<Loop> acquire() {
    static std::mutex mutex;
    static std::weak_ptr<Loop> current;
    std::lock_guard lock(mutex);
    if (auto loop = current.lock()) return loop;
    auto loop = std::make_shared<Loop>();
    current = loop;
    return loop;
  }

  Loop() : work_(boost::asio::make_work_guard(io_)) {
    thread_ = std::thread([this] {
      name_this_thread("serialnode");
      // A handler never lets an exception out (see Link::guarded); this is the last line.
      for (;;) {
        try {
          io_.run();
          return;
        } catch (const std::exception& e) {
          std::cerr << "serialnode I/O loop: " << e.what() << std::endl;
        }
      }
    });
  }
  // Runs once no node holds the loop: every link has ended, so what is left are the completions
  // of its cancelled operations, which run before the thread ends.
  ~Loop() {
    work_.reset();
    thread_.join();
  }
  Loop(const Loop&) = delete;
  Loop& operator=(const Loop&) = delete;

  boost::asio::io_context& io() { return io_; }
  bool on_this_thread() const { return std::this_thread::get_id() == thread_.get_id(); }

 private:
  // One thread runs it: the scheduler need not wake or hand work to another, and the loop's own
  // posts stay on its private queue.
  boost::asio::io_context io_{1};
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work_;
  std::thread thread_;
};

struct SerialNode::State {
  std::atomic<bool> stop{false};
  std::mutex mutex;
  std::condition_variable cv;
  bool started = false;  // startedEvent
  bool ended = false;
  std::exception_ptr exception;
  std::string exception_text;
  std::function<void()> on_failure;
};

// The link while its port is open, for the threads that are not the loop's: `stop` and the
// out-queue's notifier post onto the loop through it. Cleared by the link when it ends, under the
// mutex, so nothing posts for a link whose loop may be gone.
struct SerialNode::Handle {
  std::mutex mutex;
  std::weak_ptr<Link> link;

  template <typename Fn>
  void post(Fn fn);
};

// The open port: Boost.Asio's serial_port for a device (raw mode, the line settings) or its TCP
// socket for socket:// and rfc2217:// ports, both on the loop's io_context.
class SerialNode::Port {
 public:
  Port(boost::asio::io_context& io, const std::string& name, int speed) : name_(name), serial_(io), tcp_(io) {
    if (open_socket(name, speed)) return;
    namespace asio = boost::asio;
    boost::system::error_code ec;
    serial_.open(korvane::platform::port_open_name(name), ec);
    if (ec) throw_port(ec, "open " + name);
    using base = asio::serial_port_base;
    if (serial_.set_option(base::baud_rate(static_cast<unsigned>(speed)), ec); ec) throw_port(ec, "baud rate " + name);
    if (serial_.set_option(base::character_size(8), ec); ec) throw_port(ec, "character size " + name);
    if (serial_.set_option(base::parity(base::parity::none), ec); ec) throw_port(ec, "parity " + name);
    if (serial_.set_option(base::stop_bits(base::stop_bits::one), ec); ec) throw_port(ec, "stop bits " + name);
    if (serial_.set_option(base::flow_control(base::flow_control::none), ec); ec) throw_port(ec, "flow control " + name);
    raise_modem_lines(serial_.native_handle(), name);
  }
  ~Port() { close(); }
  Port(const Port&) = delete;
  Port& operator=(const Port&) = delete;

  // Cancels what is pending; the completions see operation_aborted.
  void close() noexcept {
    boost::system::error_code ec;
    if (raw_socket_ != kNoSocket) korvane::platform::close_socket(raw_socket_), raw_socket_ = kNoSocket;
    tcp_.close(ec);
    serial_.close(ec);
  }

  bool remote() const { return remote_; }

  template <typename Handler>
  void async_read_some(boost::asio::mutable_buffer buffer, Handler&& handler) {
    if (remote_) tcp_.async_read_some(buffer, std::forward<Handler>(handler));
    else serial_.async_read_some(buffer, std::forward<Handler>(handler));
  }
  template <typename Handler>
  void async_write(boost::asio::const_buffer buffer, Handler&& handler) {
    if (remote_) boost::asio::async_write(tcp_, buffer, std::forward<Handler>(handler));
    else boost::asio::async_write(serial_, buffer, std::forward<Handler>(handler));
  }

  // rfc2217:// ports only (null otherwise): the Telnet session, set up while opening.
  Rfc2217Codec* telnet() { return telnet_ ? &*telnet_ : nullptr; }
  // Data bytes that came while an rfc2217:// session was set up; empty for every other port.
  Bytes take_early() { return std::exchange(early_, {}); }

 private:
  // A socket:// port is a TCP stream to a port exported elsewhere; the line settings are the
  // exporter's. An rfc2217:// port sets them itself. False for any other name.
  bool open_socket(const std::string& name, int speed) {
    std::optional<SocketAddress> address;
    try {
      address = socket_address(name);
    } catch (const std::invalid_argument& e) {
      throw_errno(EINVAL, e.what());
    }
    if (!address) return false;
    remote_ = true;
    try {
      raw_socket_ = connect_tcp(*address, kConnectWait);
    } catch (const std::system_error& e) {
      throw PortFailure(e.code(), "open " + name);
    }
    try {
      if (address->protocol == RemoteProtocol::rfc2217) start_telnet(speed);
      boost::system::error_code ec;
      tcp_.assign(tcp_protocol_of(raw_socket_), raw_socket_, ec);
      if (ec) throw_port(ec, "open " + name);
      raw_socket_ = kNoSocket;  // the Asio socket owns it now
    } catch (...) {
      close();  // a constructor that throws runs no destructor
      throw;
    }
    return true;
  }

  // rfc2217:// ports only, on the opening thread before the socket joins the loop. The Telnet
  // session is set up before the port counts as open, so the first frame already goes out at the
  // node's line settings.
  void start_telnet(int speed) {
    telnet_.emplace(static_cast<uint32_t>(speed));
    const auto deadline = std::chrono::steady_clock::now() + kTelnetWait;
    uint8_t buf[1024];
    while (!telnet_->negotiated()) {
      send_telnet_output();
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0)
        throw_errno(EPROTO, "open " + name_ + ": no RFC 2217 answer within " + std::to_string(kTelnetWait.count()) +
                                " ms (" + telnet_->summary() + "); ser2net exports RFC 2217 with accepter: telnet(rfc2217),tcp,PORT");
      const auto waited = korvane::platform::wait_readable(raw_socket_, !telnet_->output().empty(), left);
      if (waited.failed() && !waited.would_block()) throw_socket(waited.error, "poll " + name_);
      if (waited.count <= 0) continue;
      const auto n = korvane::platform::receive_now(raw_socket_, buf, sizeof buf);
      if (n.count == 0) throw_errno(EIO, "open " + name_ + ": the server closed the connection during Telnet negotiation");
      if (n.failed()) {
        if (n.would_block()) continue;
        throw_socket(n.error, "open " + name_);
      }
      // Data may follow the server's answers in the same read; it is kept for the first cut.
      const size_t got = telnet_->decode(std::span(buf, static_cast<size_t>(n.count)));
      early_.insert(early_.end(), buf, buf + got);
    }
    send_telnet_output();
    const auto& log = serial_log();
    const auto baud = telnet_->answered_baud();
    if (telnet_->com_port_refused() || !telnet_->binary_both_ways() || (baud && *baud != static_cast<uint32_t>(speed)))
      log->warn("[{}] {}", name_, telnet_->summary());
    else
      log->debug("[{}] {}", name_, telnet_->summary());
  }
  // Sends what the codec asks for as far as the socket takes it now; the rest goes out in front
  // of the first frame.
  void send_telnet_output() {
    for (auto out = telnet_->output(); !out.empty(); out = telnet_->output()) {
      const auto n = korvane::platform::send_now(raw_socket_, out.data(), out.size());
      if (n.count > 0) {
        telnet_->output_sent(static_cast<size_t>(n.count));
      } else if (n.failed() && n.error == EINTR) {
        continue;
      } else if (n.would_block()) {
        return;
      } else if (n.failed()) {
        throw_socket(n.error, "write " + name_);
      } else {
        throw_errno(EIO, "write " + name_);
      }
    }
  }

  std::string name_;
  boost::asio::serial_port serial_;
  boost::asio::ip::tcp::socket tcp_;
  bool remote_ = false;
  static constexpr auto kNoSocket = static_cast<korvane::platform::NativeSocket>(-1);
  korvane::platform::NativeSocket raw_socket_ = kNoSocket;  // while a remote port is being opened
  std::optional<Rfc2217Codec> telnet_;
  Bytes early_;
};

// One open port on the loop. Every member is touched only on the loop's thread, except what
// `Handle` and `State` guard. Each pending operation holds the link, so a completion that comes
// after the link ended (operation_aborted) finds it still there and does nothing.
class SerialNode::Link : public std::enable_shared_from_this<Link> {
 public:
  Link(boost::asio::io_context& io, const SerialNode& node, std::shared_ptr<State> state, std::shared_ptr<Handle> handle)
      : io_(io),
        port_name_(node.port_),
        inQ_(node.inQ_),
        outQ_(node.outQ_),
        parser_(node.subsystems_, &teskTypesTable(), TESKParser::kDefaultMaxPktLen, true),
        state_(std::move(state)),
        handle_(std::move(handle)),
        port_(io, node.port_, node.speed_) {}

  boost::asio::io_context& io() { return io_; }

  // Loop thread: the port counts as open from here on.
  void begin() {
    korvane::log::BoardScope scope(port_name_);
    guarded([&] {
      if (state_->stop.load()) return finish();
      recorder_ = FlightRecorders::instance().attach(port_name_);
      {
        std::lock_guard lock(state_->mutex);
        state_->started = true;
      }
      state_->cv.notify_all();
      // Bytes that came while an rfc2217:// session was set up are cut first.
      if (Bytes early = port_.take_early(); !early.empty()) {
        if (recorder_) recorder_->received(early);
        in_buffer_ = std::move(early);
        after_cut(cut_frames());
      }
      if (ended_) return;
      write_next();
      read_next();
    });
  }

  // Loop thread: closes the port and ends the link (`stop`, a failure, or the end of a pass that
  // failed otherwise). Items still on the out-queue stay there; bytes not cut are dropped.
  void finish() {
    if (ended_) return;
    ended_ = true;
    {
      std::lock_guard lock(handle_->mutex);
      handle_->link.reset();
    }
    port_.close();
    FlightRecorders::instance().detach(recorder_);
    recorder_.reset();
    in_buffer_.clear();
    state_->stop.store(true);
    {
      std::lock_guard lock(state_->mutex);
      state_->ended = true;
    }
    state_->cv.notify_all();
  }

  // Any thread: something was pushed onto the out-queue. Pushes in a row share one post.
  void out_queue_pushed() {
    if (write_posted_.exchange(true)) return;
    boost::asio::post(io_, [self = shared_from_this()] {
      self->write_posted_.store(false);
      if (self->ended_) return;
      korvane::log::BoardScope scope(self->port_name_);
      self->guarded([&] { self->write_next(); });
    });
  }

 private:
  // Runs a step of the link; whatever fails ends it, and nothing escapes onto the loop. A port
  // failure is stored in `exception`; any other failure goes to standard error.
  template <typename Fn>
  void guarded(Fn&& step) {
    try {
      step();
    } catch (const PortFailure& e) {
      fail(std::current_exception(), e.what());
      finish();
    } catch (const std::exception& e) {
      std::cerr << "serialnode [" << port_name_ << "] ended by an error: " << e.what() << std::endl;
      finish();
    } catch (...) {
      std::cerr << "serialnode [" << port_name_ << "] ended by an unknown error" << std::endl;
      finish();
    }
  }

  void fail(std::exception_ptr failure, const std::string& text) { fail_link(*state_, port_name_, std::move(failure), text); }

 public:
  static void fail_link(State& state, const std::string& port, std::exception_ptr failure, const std::string& text) {
    {
      std::lock_guard lock(state.mutex);
      state.exception = std::move(failure);
      state.exception_text = text;
    }
    serial_log()->error("{}", text);
    if (state.stop.load() || !state.on_failure) return;  // the owner is leaving: no news for it
    try {
      state.on_failure();
    } catch (const std::exception& e) {
      std::cerr << "serialnode [" << port << "] failure handler: " << e.what() << std::endl;
    }
  }

 private:
  void read_next() {
    port_.async_read_some(boost::asio::buffer(chunk_), [self = shared_from_this()](const boost::system::error_code& ec, size_t n) {
      self->on_read(ec, n);
    });
  }

  void on_read(const boost::system::error_code& ec, size_t n) {
    if (ended_) return;
    korvane::log::BoardScope scope(port_name_);
    guarded([&] {
      if (n > 0) took(n);
      if (ended_) return;
      if (ec == boost::asio::error::eof) throw_errno(EIO, "read " + port_name_ + ": hung up");
      if (ec) throw_port(ec, "read " + port_name_);
      read_next();
    });
  }

  // The bytes of one read: recorded, appended, and cut into frames that reach the in-queue
  // together.
  void took(size_t n) {
    if (auto* telnet = port_.telnet()) {
      n = telnet->decode(std::span(chunk_, n));
      if (!telnet->output().empty()) write_next();
      if (n == 0) return;
    }
    const std::span<const uint8_t> got(chunk_, n);
    if (recorder_) recorder_->received(got);
    in_buffer_.insert(in_buffer_.end(), got.begin(), got.end());
    serial_log()->debug("<<< {}", in_buffer_.size());
    after_cut(cut_frames());
  }

  // Cutting gave way to the out-queue: the rest is cut once the waiting message is on its way.
  void after_cut(bool gave_way) {
    resume_cut_ = gave_way;
    if (!gave_way || ended_) return;
    write_next();
    if (!writing_) resume_soon();
  }
  void resume_soon() {
    boost::asio::post(io_, [self = shared_from_this()] {
      if (self->ended_ || !self->resume_cut_) return;
      korvane::log::BoardScope scope(self->port_name_);
      self->guarded([&] { self->after_cut(self->cut_frames()); });
    });
  }

  // Cuts frames out of in_buffer_ onto the in-queue; true when it gave way to the out-queue with
  // bytes left.
  bool cut_frames() {
    const auto& log = serial_log();
    size_t offset = 0;
    bool gave_way = false;
    // The frames of one read reach the in-queue together, so the node handles them as one burst.
    auto& cut_now = cut_now_;
    cut_now.clear();
    while (true) {
      TESKParser::Cut cut;
      try {
        cut = parser_.cut(std::span<const uint8_t>(in_buffer_).subspan(offset), false);
      } catch (...) {
        inQ_->push_batch(cut_now);  // what was cut before the failure still counts
        throw;
      }
      offset += cut.consumed;
      note_noise(cut.noise);
      log->debug("[{}] <<< {}", port_name_, in_buffer_.size() - offset);
      if (!cut.message) break;
      if (log->should_log(spdlog::level::debug)) {
        cut.message->logged_text = masked_message_text(*cut.message);
        log->debug("[{}] <<< {}", port_name_, cut.message->logged_text);
      }
      cut_now.push_back(QMessage{1, std::move(*cut.message)});
      if (!outQ_->empty()) {
        log->debug("&&& {} We found something in outQ while we parsing input messages, we will break and return", port_name_);
        gave_way = true;
        break;
      }
    }
    inQ_->push_batch(cut_now);
    in_buffer_.erase(in_buffer_.begin(), in_buffer_.begin() + static_cast<std::ptrdiff_t>(offset));
    return gave_way && !in_buffer_.empty();
  }

  // Noise is reported once when it starts and then at most once a second per port, with the
  // number of bytes skipped: a line that sends nothing but noise would otherwise log each byte.
  void note_noise(size_t bytes) {
    if (bytes == 0 && !noise_.open) return;  // the usual case costs no clock read
    const auto now = std::chrono::steady_clock::now();
    noise_.pending += bytes;
    if (noise_.open && now - noise_.since < std::chrono::seconds(1)) return;
    if (noise_.pending == 0) {
      noise_.open = false;
      return;
    }
    korvane::log::root()->warn("[{}] Expected start of frame 0xFE; skipped {} byte{} of noise{}", port_name_, noise_.pending,
                               noise_.pending == 1 ? "" : "s", noise_.open ? " in the last second" : "");
    noise_.pending = 0;
    noise_.since = now;
    noise_.open = true;
  }

  // Starts writing the out-queue's first message, one write in flight; an rfc2217:// port's
  // Telnet answers go in front of it, or alone when no message waits.
  void write_next() {
    if (ended_ || writing_) return;
    auto* telnet = port_.telnet();
    auto item = outQ_->try_pop();
    if (!item && !(telnet && !telnet->output().empty())) return;
    frame_.clear();
    if (item) {
      const TESKMessage& message = item->item;
      frame_ = TESKParser::build(static_cast<uint8_t>(message.type), message.subsystem, message.command, message.data);
      const auto& log = serial_log();
      if (log->should_log(spdlog::level::debug)) {
        log->debug("[{}] >>> {}", port_name_, masked_message_text(message));
        log->debug("[{}] >>> {}", port_name_, masked_frame_text(message, frame_));
      }
    }
    std::span<const uint8_t> out = frame_;
    if (telnet) {
      const auto answers = telnet->output();
      wire_.assign(answers.begin(), answers.end());
      telnet->output_sent(answers.size());
      Rfc2217Codec::encode(frame_, wire_);
      out = wire_;
    }
    writing_ = true;
    port_.async_write(boost::asio::buffer(out.data(), out.size()),
                      [self = shared_from_this()](const boost::system::error_code& ec, size_t) { self->on_written(ec); });
  }

  void on_written(const boost::system::error_code& ec) {
    writing_ = false;
    if (ended_) return;
    korvane::log::BoardScope scope(port_name_);
    guarded([&] {
      if (ec) throw_port(ec, "write " + port_name_);
      if (recorder_ && !frame_.empty()) recorder_->sent(frame_);
    });
    if (ended_) return;
    // The next message goes out on a later turn of the loop, so that reads that completed
    // meanwhile are cut first: one message per pass, as before, and a message that comes while
    // frames are being cut still makes the cutting give way.
    boost::asio::post(io_, [self = shared_from_this()] {
      if (self->ended_) return;
      korvane::log::BoardScope scope(self->port_name_);
      self->guarded([&] {
        self->write_next();
        // Frames held back for the message just written are cut now, giving way again to the next.
        if (self->resume_cut_ && !self->ended_) self->after_cut(self->cut_frames());
      });
    });
  }

  boost::asio::io_context& io_;
  std::string port_name_;
  std::shared_ptr<MessageQueue> inQ_;
  std::shared_ptr<MessageQueue> outQ_;
  TESKParser parser_;
  std::shared_ptr<State> state_;
  std::shared_ptr<Handle> handle_;
  Port port_;
  bool ended_ = false;

  uint8_t chunk_[kReadChunk];
  Bytes in_buffer_;
  // The frames of one read on their way to the in-queue; the queue takes the vector whole and
  // hands back one with room, so a burst allocates no vector.
  std::vector<QMessage> cut_now_;
  struct NoiseReport {
    size_t pending = 0;
    std::chrono::steady_clock::time_point since{};
    bool open = false;
  } noise_;
  // Cutting stopped early because of the out-queue, so in_buffer_ may still hold whole frames.
  bool resume_cut_ = false;
  bool writing_ = false;
  Bytes frame_;  // the frame being written
  Bytes wire_;   // an rfc2217:// port's bytes being written: answers, then the frame with IAC doubled
  std::atomic<bool> write_posted_{false};
  // This port's flight recorder while the port is open (tesk/flight_recorder.hpp); null when
  // recording is switched off.
  std::shared_ptr<FlightRecorder> recorder_;
};

template <typename Fn>
void SerialNode::Handle::post(Fn fn) {
  std::lock_guard lock(mutex);
  if (auto l = link.lock()) fn(*l);
}

SerialNode::SerialNode(std::string port, int speed, std::shared_ptr<MessageQueue> inQ,
                       std::shared_ptr<MessageQueue> outQ, SubsystemMap subsystems, std::optional<std::string> name)
    : port_(std::move(port)),
      speed_(speed),
      inQ_(std::move(inQ)),
      outQ_(std::move(outQ)),
      subsystems_(std::move(subsystems)),
      name_(std::move(name)),
      state_(std::make_shared<State>()),
      handle_(std::make_shared<Handle>()) {
  if (!inQ_ || !outQ_) throw std::invalid_argument("SerialNode needs both queues");
  outQ_->set_on_push([handle = handle_] { handle->post([](Link& link) { link.out_queue_pushed(); }); });
}

SerialNode::~SerialNode() {
  stop();
  join();
  // Only a node destroyed by a callback of its own link gets here still holding the loop; the
  // loop cannot join its own thread, so another thread lets go of it.
  if (loop_) std::thread([loop = std::move(loop_)] {}).detach();
}

void SerialNode::set_on_failure(std::function<void()> fn) { state_->on_failure = std::move(fn); }

void SerialNode::start() {
  std::lock_guard lock(join_mutex_);
  if (launched_) return;
  launched_ = true;
  loop_ = Loop::acquire();
  opener_ = std::thread([this] {
    name_this_thread(name_.value_or(port_));
    korvane::log::BoardScope scope(port_);
    open();
  });
}

// The opening thread: opens the port and hands it to the loop, or records why it could not.
void SerialNode::open() {
  try {
    auto link = std::make_shared<Link>(loop_->io(), *this, state_, handle_);
    {
      std::lock_guard lock(handle_->mutex);
      handle_->link = link;
    }
    boost::asio::post(link->io(), [link] { link->begin(); });
    return;
  } catch (const PortFailure& e) {
    Link::fail_link(*state_, port_, std::current_exception(), e.what());
  } catch (const std::exception& e) {
    std::cerr << "serialnode [" << port_ << "] ended by an error: " << e.what() << std::endl;
  } catch (...) {
    std::cerr << "serialnode [" << port_ << "] ended by an unknown error" << std::endl;
  }
  state_->stop.store(true);
  {
    std::lock_guard lock(state_->mutex);
    state_->ended = true;
  }
  state_->cv.notify_all();
}

void SerialNode::stop() {
  state_->stop.store(true);
  handle_->post([](Link& link) {
    boost::asio::post(link.io(), [self = link.shared_from_this()] { self->finish(); });
  });
}

bool SerialNode::stopped() const { return state_->stop.load(); }

void SerialNode::join() {
  std::lock_guard lock(join_mutex_);
  // From a callback of this link (on the opening thread or the loop) there is nothing to wait for.
  if (opener_.get_id() == std::this_thread::get_id()) return;
  if (opener_.joinable()) opener_.join();
  if (!loop_ || loop_->on_this_thread()) return;
  {
    std::unique_lock state_lock(state_->mutex);
    state_->cv.wait(state_lock, [&] { return state_->ended; });
  }
  loop_.reset();
}

bool SerialNode::wait_started(std::chrono::duration<double> timeout) const {
  std::unique_lock lock(state_->mutex);
  state_->cv.wait_for(lock, timeout, [&] { return state_->started || state_->ended; });
  return state_->started;
}

bool SerialNode::started() const {
  std::lock_guard lock(state_->mutex);
  return state_->started;
}

std::optional<std::string> SerialNode::exception() const {
  std::lock_guard lock(state_->mutex);
  if (!state_->exception) return std::nullopt;
  return state_->exception_text;
}

std::exception_ptr SerialNode::exception_ptr() const {
  std::lock_guard lock(state_->mutex);
  return state_->exception;
}

}  // namespace tesk
