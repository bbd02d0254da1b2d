#include "tesk/serial_node.hpp"

#include <cerrno>
#include <iostream>
#include <system_error>

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/serial_port.hpp>

#include "platform/wake_event.hpp"
#include "common/key_material.hpp"
#include "common/logging.hpp"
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

[[noreturn]] void throw_errno(int err, const std::string& what) {
  throw PortFailure(std::error_code(err, std::system_category()), what);
}

// POLLRDHUP: the far end of a TCP port closed; a serial device never reports it.
constexpr short kHangUp = POLLHUP | POLLERR | POLLNVAL | POLLRDHUP;
// How long opening a socket:// port may take to connect.
constexpr std::chrono::seconds kConnectWait{5};
// How long an rfc2217:// server may take to answer the offers and line settings once connected.
// ser2net answers at once; the bound keeps a failed open known before a device's identify
// deadline, so the failure is reported rather than a silent board.
constexpr std::chrono::milliseconds kTelnetWait{1500};
constexpr size_t kFrameHeader = 5;
constexpr size_t kReadChunk = 4096;

}  // namespace

std::string masked_frame_text(const TESKMessage& message, std::span<const uint8_t> frame) {
  const auto keep = korvane::key_payload_prefix(message.subsystem, message.command, message.data);
  const size_t length = message.data.size();
  if (!keep || *keep >= length || frame.size() != kFrameHeader + length + 1) return b2ascii(frame);
  // The check byte is the XOR of the key bytes among others, so it is masked as well.
  return korvane::masked_hex(frame, kFrameHeader + *keep);
}

std::string masked_message_text(const TESKMessage& message) { return message.text(); }

// The wake-up event that wakes an idle pass: written by `stop` and by the out-queue's push notifier
// (on the pushing thread), read only by the node's thread. Shared with the queue's notifier, so
// it lives as long as either the node or the queue.
struct SerialNode::Waker : korvane::platform::WakeEvent {};

// The open port: Boost.Asio's serial_port opens it (raw mode), sets the line and closes it; its
// native handle serves the waiting count, the modem lines, reads, writes and poll(). Lives on the
// node's thread.
class SerialNode::Port {
 public:
  Port(const std::string& name, int speed) : name_(name), port_(io_) {
    if (open_socket(name, speed)) return;
    namespace asio = boost::asio;
    boost::system::error_code ec;
    port_.open(name, ec);
    if (ec) throw_port(ec, "open " + name);
    using base = asio::serial_port_base;
    if (port_.set_option(base::baud_rate(static_cast<unsigned>(speed)), ec); ec) throw_port(ec, "baud rate " + name);
    if (port_.set_option(base::character_size(8), ec); ec) throw_port(ec, "character size " + name);
    if (port_.set_option(base::parity(base::parity::none), ec); ec) throw_port(ec, "parity " + name);
    if (port_.set_option(base::stop_bits(base::stop_bits::one), ec); ec) throw_port(ec, "stop bits " + name);
    if (port_.set_option(base::flow_control(base::flow_control::none), ec); ec) throw_port(ec, "flow control " + name);
    // Reads and writes go to the native handle without blocking; the waits are ours (poll with
    // the waker), so that a stop is noticed even while the port cannot take a frame.
    const int flags = ::fcntl(fd(), F_GETFL);
    if (flags < 0 || ::fcntl(fd(), F_SETFL, flags | O_NONBLOCK) != 0) throw_errno(errno, "non-blocking " + name);
    // Pseudo-terminals and some adapters have no modem lines; that is not a failure.
    int lines = TIOCM_DTR | TIOCM_RTS;
    if (::ioctl(fd(), TIOCMBIS, &lines) != 0 && errno != ENOTTY && errno != EINVAL) throw_errno(errno, "DTR/RTS " + name);
  }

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
    try {
      socket_ = connect_tcp(*address, kConnectWait);
    } catch (const std::system_error& e) {
      throw PortFailure(e.code(), "open " + name);
    }
    if (address->protocol != RemoteProtocol::rfc2217) return true;
    try {
      start_telnet(speed);
    } catch (...) {
      close();  // a constructor that throws runs no destructor
      throw;
    }
    return true;
  }
  ~Port() { close(); }
  Port(const Port&) = delete;
  Port& operator=(const Port&) = delete;

  void close() noexcept {
    if (socket_ >= 0) ::close(socket_), socket_ = -1;
    boost::system::error_code ec;
    port_.close(ec);
  }

  int fd() { return socket_ >= 0 ? socket_ : port_.native_handle(); }

  size_t waiting() {
    int count = 0;
    if (::ioctl(fd(), FIONREAD, &count) != 0) throw_errno(errno, "waiting bytes of " + name_);
    return count > 0 ? static_cast<size_t>(count) : 0;
  }

  // Appends what the port holds to `out`, reading until it has nothing more (a short read says
  // so), and returns how many bytes came. Asking for the waiting count first would cost a
  // system call per read.
  size_t read_available(Bytes& out) {
    size_t total = 0;
    for (;;) {
      // Read into the port's own chunk, not into room made in `out`: making room would clear
      // 4 KiB for every read of a few dozen bytes.
      const ssize_t n = ::read(fd(), chunk_, kReadChunk);
      if (n > 0) {
        const size_t got = telnet_ ? from_telnet(chunk_, static_cast<size_t>(n)) : static_cast<size_t>(n);
        out.insert(out.end(), chunk_, chunk_ + got);
        total += got;
        if (static_cast<size_t>(n) < kReadChunk) return total;
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return total;
      const int err = n == 0 ? EIO : errno;  // end of file on a serial line: it hung up
      if (total > 0) return total;  // the bytes that came first are cut before the failure shows
      throw_errno(err, "read " + name_);
    }
  }

  // Writes the whole frame. While the port cannot take more it waits, waking for stop; a stop
  // seen there abandons the rest of the frame, since the thread is ending anyway.
  void write_all(std::span<const uint8_t> bytes, const std::atomic<bool>& stop, const Waker& waker) {
    if (telnet_) bytes = to_telnet(bytes);
    size_t sent = 0;
    while (sent < bytes.size()) {
      const ssize_t n = ::write(fd(), bytes.data() + sent, bytes.size() - sent);
      if (n >= 0) {
        sent += static_cast<size_t>(n);
        continue;
      }
      if (errno == EINTR) continue;
      if (errno != EAGAIN && errno != EWOULDBLOCK) throw_errno(errno, "write " + name_);
      if (stop.load()) return;
      const short revents = wait(POLLOUT, waker, kIdleWait);
      if (revents & kHangUp) throw_errno(EIO, "write " + name_ + ": hung up");
    }
  }

  // Blocks until bytes arrive, the waker is signalled or the timeout passes. A hang-up with
  // nothing left to read is a port failure.
  void wait_readable(const Waker& waker, std::chrono::milliseconds timeout) {
    const short revents = wait(POLLIN | POLLRDHUP, waker, timeout);
    if ((revents & kHangUp) && waiting() == 0) throw_errno(EIO, "read " + name_ + ": hung up");
  }

 private:
  short wait(short events, const Waker& waker, std::chrono::milliseconds timeout) {
    pollfd fds[2] = {{fd(), events, 0}, {waker.fd(), POLLIN, 0}};
    const int rc = ::poll(fds, 2, static_cast<int>(timeout.count()));
    if (rc < 0) {
      if (errno == EINTR) return 0;
      throw_errno(errno, "poll " + name_);
    }
    if (fds[1].revents) waker.drain();
    return fds[0].revents;
  }

  // rfc2217:// ports only. The Telnet session is set up before the port counts as open, so the
  // first frame already goes out at the node's line settings.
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
      pollfd p{socket_, static_cast<short>(POLLIN | (telnet_->output().empty() ? 0 : POLLOUT)), 0};
      if (::poll(&p, 1, static_cast<int>(left.count())) < 0 && errno != EINTR) throw_errno(errno, "poll " + name_);
      if (!(p.revents & (POLLIN | kHangUp))) continue;
      const ssize_t n = ::read(socket_, buf, sizeof buf);
      if (n == 0) throw_errno(EIO, "open " + name_ + ": the server closed the connection during Telnet negotiation");
      if (n < 0) {
        if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK) continue;
        throw_errno(errno, "open " + name_);
      }
      // Data may follow the server's answers in the same read; it is kept for the first pass.
      const size_t got = telnet_->decode(std::span(buf, static_cast<size_t>(n)));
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
  size_t from_telnet(uint8_t* bytes, size_t n) {
    const size_t data = telnet_->decode(std::span(bytes, n));
    if (!telnet_->output().empty()) send_telnet_output();
    return data;
  }
  // The frame with each IAC doubled, behind any answers that did not fit into the socket before.
  std::span<const uint8_t> to_telnet(std::span<const uint8_t> frame) {
    const auto answers = telnet_->output();
    wire_.assign(answers.begin(), answers.end());
    telnet_->output_sent(answers.size());
    Rfc2217Codec::encode(frame, wire_);
    return wire_;
  }
  // Sends what the codec asks for as far as the socket takes it now; the rest goes out in front
  // of the next frame.
  void send_telnet_output() {
    for (auto out = telnet_->output(); !out.empty(); out = telnet_->output()) {
      const ssize_t n = ::send(socket_, out.data(), out.size(), MSG_NOSIGNAL);
      if (n > 0) {
        telnet_->output_sent(static_cast<size_t>(n));
      } else if (n < 0 && errno == EINTR) {
        continue;
      } else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
        return;
      } else {
        throw_errno(n < 0 ? errno : EIO, "write " + name_);
      }
    }
  }

 public:
  // Data bytes that came while an rfc2217:// session was set up; empty for every other port.
  Bytes take_early() { return std::exchange(early_, {}); }

 private:
  std::string name_;
  uint8_t chunk_[kReadChunk];
  boost::asio::io_context io_;
  boost::asio::serial_port port_;
  int socket_ = -1;
  std::optional<Rfc2217Codec> telnet_;
  Bytes wire_;
  Bytes early_;
};

SerialNode::SerialNode(std::string port, int speed, std::shared_ptr<MessageQueue> inQ,
                       std::shared_ptr<MessageQueue> outQ, SubsystemMap subsystems, std::optional<std::string> name)
    : port_(std::move(port)),
      speed_(speed),
      inQ_(std::move(inQ)),
      outQ_(std::move(outQ)),
      parser_(std::move(subsystems), &teskTypesTable(), TESKParser::kDefaultMaxPktLen, true),
      name_(std::move(name)),
      waker_(std::make_shared<Waker>()) {
  if (!inQ_ || !outQ_) throw std::invalid_argument("SerialNode needs both queues");
  outQ_->set_on_push([waker = waker_] { waker->notify(); });
}

SerialNode::~SerialNode() {
  stop();
  join();
}

void SerialNode::start() {
  std::lock_guard lock(join_mutex_);
  if (launched_) return;
  launched_ = true;
  thread_ = std::thread([this] {
    korvane::log::BoardScope scope(port_);
    run();
  });
}

void SerialNode::stop() {
  stop_.store(true);
  waker_->notify();
}

void SerialNode::join() {
  std::lock_guard lock(join_mutex_);
  if (thread_.joinable() && thread_.get_id() != std::this_thread::get_id()) thread_.join();
}

bool SerialNode::wait_started(std::chrono::duration<double> timeout) const {
  std::unique_lock lock(state_mutex_);
  state_cv_.wait_for(lock, timeout, [&] { return started_ || ended_; });
  return started_;
}

bool SerialNode::started() const {
  std::lock_guard lock(state_mutex_);
  return started_;
}

std::optional<std::string> SerialNode::exception() const {
  std::lock_guard lock(state_mutex_);
  if (!exception_) return std::nullopt;
  return exception_text_;
}

std::exception_ptr SerialNode::exception_ptr() const {
  std::lock_guard lock(state_mutex_);
  return exception_;
}

void SerialNode::run() {
#ifdef __linux__
  const std::string thread_name = name_.value_or(port_);
  const auto slash = thread_name.rfind('/');
  const std::string short_name = thread_name.substr(slash == std::string::npos ? 0 : slash + 1).substr(0, 15);
  ::pthread_setname_np(::pthread_self(), short_name.c_str());
#endif
  std::optional<Port> port;
  try {
    port.emplace(port_, speed_);
    recorder_ = FlightRecorders::instance().attach(port_);
    // Bytes that came while an rfc2217:// session was set up are cut by the first pass.
    if (Bytes early = port->take_early(); !early.empty()) {
      if (recorder_) recorder_->received(early);
      inBuffer_ = std::move(early), resume_cut_ = true;
    }
    {
      std::lock_guard lock(state_mutex_);
      started_ = true;
    }
    state_cv_.notify_all();
    while (!stop_.load()) pass(*port);
  } catch (const PortFailure& e) {
    fail(std::current_exception(), e.what());
  } catch (const std::exception& e) {
    std::cerr << "serialnode [" << port_ << "] ended by an error: " << e.what() << std::endl;
  } catch (...) {
    std::cerr << "serialnode [" << port_ << "] ended by an unknown error" << std::endl;
  }
  port.reset();  // closes the port
  FlightRecorders::instance().detach(recorder_);
  recorder_.reset();
  inBuffer_.clear();
  stop_.store(true);
  {
    std::lock_guard lock(state_mutex_);
    ended_ = true;
  }
  state_cv_.notify_all();
}

void SerialNode::pass(Port& port) {
  if (auto item = outQ_->try_pop()) write_message(port, item->item);

  const size_t held = inBuffer_.size();
  const size_t waiting = port.read_available(inBuffer_);
  if (waiting > 0 && recorder_) recorder_->received(std::span<const uint8_t>(inBuffer_).subspan(held));
  if (waiting > 0) serial_log()->debug("<<< {}", inBuffer_.size());
  // Frames left behind when cutting gave way to the out-queue are cut now, new bytes or not.
  if (waiting > 0 || resume_cut_) resume_cut_ = cut_frames();

  // The read above took all the port held, so with nothing else to do the pass waits; bytes that
  // came meanwhile end the wait at once.
  if (!resume_cut_ && outQ_->empty() && !stop_.load()) port.wait_readable(*waker_, kIdleWait);
}

bool SerialNode::cut_frames() {
  const auto& log = serial_log();
  size_t offset = 0;
  bool gave_way = false;
  // The frames of one read reach the in-queue together, so the node handles them as one burst.
  auto& cut_now = cut_now_;
  cut_now.clear();
  while (true) {
    TESKParser::Cut cut;
    try {
      cut = parser_.cut(std::span<const uint8_t>(inBuffer_).subspan(offset), false);
    } catch (...) {
      inQ_->push_many(1, std::move(cut_now));  // what was cut before the failure still counts
      cut_now.clear();
      throw;
    }
    offset += cut.consumed;
    note_noise(cut.noise);
    log->debug("[{}] <<< {}", port_, inBuffer_.size() - offset);
    if (!cut.message) break;
    if (log->should_log(spdlog::level::debug)) {
      cut.message->logged_text = masked_message_text(*cut.message);
      log->debug("[{}] <<< {}", port_, cut.message->logged_text);
    }
    cut_now.push_back(std::move(*cut.message));
    if (!outQ_->empty()) {
      log->debug("&&& {} We found something in outQ while we parsing input messages, we will break and return", port_);
      gave_way = true;
      break;
    }
  }
  inQ_->push_many(1, std::move(cut_now));
  cut_now.clear();
  inBuffer_.erase(inBuffer_.begin(), inBuffer_.begin() + static_cast<std::ptrdiff_t>(offset));
  return gave_way && !inBuffer_.empty();
}

void SerialNode::note_noise(size_t bytes) {
  if (bytes == 0 && !noise_.open) return;  // the usual case costs no clock read
  const auto now = std::chrono::steady_clock::now();
  noise_.pending += bytes;
  if (noise_.open && now - noise_.since < std::chrono::seconds(1)) return;
  if (noise_.pending == 0) {
    noise_.open = false;
    return;
  }
  korvane::log::root()->warn("[{}] Expected start of frame 0xFE; skipped {} byte{} of noise{}", port_, noise_.pending,
                             noise_.pending == 1 ? "" : "s", noise_.open ? " in the last second" : "");
  noise_.pending = 0;
  noise_.since = now;
  noise_.open = true;
}

void SerialNode::write_message(Port& port, const TESKMessage& message) {
  const Bytes frame = TESKParser::build(static_cast<uint8_t>(message.type), message.subsystem, message.command, message.data);
  const auto& log = serial_log();
  if (log->should_log(spdlog::level::debug)) {
    log->debug("[{}] >>> {}", port_, masked_message_text(message));
    log->debug("[{}] >>> {}", port_, masked_frame_text(message, frame));
  }
  port.write_all(frame, stop_, *waker_);
  if (recorder_) recorder_->sent(frame);
}

void SerialNode::fail(std::exception_ptr failure, const std::string& text) {
  {
    std::lock_guard lock(state_mutex_);
    exception_ = std::move(failure);
    exception_text_ = text;
  }
  serial_log()->error("{}", text);
  try {
    if (on_failure_) on_failure_();
  } catch (const std::exception& e) {
    std::cerr << "serialnode [" << port_ << "] failure handler: " << e.what() << std::endl;
  }
}

}  // namespace tesk
