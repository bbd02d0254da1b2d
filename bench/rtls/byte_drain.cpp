#include "bench/rtls/byte_drain.hpp"

#include <cerrno>
#include <cstring>
#include <stdexcept>

#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include "bench/rtls/flood_report.hpp"
#include "rtls/rtls_subsystem.hpp"
#include "tesk/teskparser.hpp"
#include "tools/boardsim/flood.hpp"

namespace korvane::bench {

namespace {

// The frame rule the serial link cuts with: start byte, header, length and checksum.
const tesk::TESKParser& frame_parser() {
  static const tesk::TESKParser parser(rtls::nodeSubsystemMap());
  return parser;
}

constexpr size_t kHeader = 5;  // start byte, length (2), cmd0, cmd1

uint32_t u32_at(const uint8_t* p) { return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24; }

// The stamp of a flood report's frame, or absent for any other frame.
std::optional<FloodStamp> read_frame(std::span<const uint8_t> frame, uint16_t event_type, size_t layout_size) {
  const size_t length = frame[1] | size_t(frame[2]) << 8;
  if (length < layout_size || frame.size() < kHeader + layout_size) return std::nullopt;
  const uint8_t* payload = frame.data() + kHeader;
  if ((payload[0] | uint16_t(payload[1]) << 8) != event_type) return std::nullopt;
  // seq and send_time_us are the layout's last two fields.
  return FloodStamp{u32_at(payload + layout_size - 8), u32_at(payload + layout_size - 4)};
}

// The same frame through the full frame decoder and the layout; empty when both agree with `stamp`.
std::string check_frame(std::span<const uint8_t> frame, boardsim::FloodKind kind, const FloodStamp& stamp) {
  try {
    const tesk::Frame f = frame_parser().parse(frame);
    const auto decoded = boardsim::floodLayout(kind).decode(f.data);
    if (!decoded.ok() || decoded.record.value("seq", uint32_t(~stamp.seq)) != stamp.seq ||
        decoded.record.value("send_time_us", uint32_t(~stamp.send_time_us)) != stamp.send_time_us)
      return "a direct-path frame does not decode to the seq and send_time_us it was read as";
    return {};
  } catch (const std::exception& e) {
    return std::string("a direct-path frame the scan accepted does not parse: ") + e.what();
  }
}

}  // namespace

ByteDrain::ByteDrain(const std::vector<int>& ports, boardsim::FloodKind kind) : kind_(kind) {
  auto close_all = [this] {
    for (const auto& c : connections_) ::close(c.fd);
    if (stop_fd_ >= 0) ::close(stop_fd_);
  };
  for (int port : ports) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
      close_all();
      throw std::runtime_error(std::string("socket: ") + std::strerror(errno));
    }
    connections_.push_back({fd, {}, {}});
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(static_cast<uint16_t>(port));
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
      const std::string why = std::strerror(errno);
      close_all();
      throw std::runtime_error("connect to the direct path's port " + std::to_string(port) + ": " + why);
    }
  }
  stop_fd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (stop_fd_ < 0) {
    close_all();
    throw std::runtime_error(std::string("eventfd: ") + std::strerror(errno));
  }
  thread_ = std::thread([this] { run(); });
}

ByteDrain::~ByteDrain() {
  const uint64_t one = 1;
  [[maybe_unused]] auto n = ::write(stop_fd_, &one, sizeof one);
  thread_.join();
  for (const auto& c : connections_) ::close(c.fd);
  ::close(stop_fd_);
}

void ByteDrain::reset() {
  std::lock_guard lock(mutex_);
  received_ = 0;
  window_ = DrainWindow{};
  ++generation_;
}

bool ByteDrain::wait_for(uint64_t bytes, std::chrono::steady_clock::time_point deadline) {
  std::unique_lock lock(mutex_);
  return cv_.wait_until(lock, deadline, [&] { return received_ >= bytes || !error_.empty(); }) && received_ >= bytes;
}

uint64_t ByteDrain::received() const {
  std::lock_guard lock(mutex_);
  return received_;
}

DrainWindow ByteDrain::take_window() {
  std::lock_guard lock(mutex_);
  DrainWindow w = std::move(window_);
  window_ = DrainWindow{};
  window_.latencies_us.reserve(w.latencies_us.capacity());
  return w;
}

std::string ByteDrain::error() const {
  std::lock_guard lock(mutex_);
  return error_;
}

std::string ByteDrain::fault() const {
  std::lock_guard lock(mutex_);
  return fault_;
}

void ByteDrain::cut_frames(Connection& c, uint32_t now_us, DrainWindow& w) {
  const uint16_t event_type = flood_event_type(kind_);
  const size_t layout_size = boardsim::floodLayout(kind_).fixed_size();
  std::span<const uint8_t> rest(c.pending);
  for (;;) {
    const auto found = frame_parser().scan(rest);
    if (found.length == 0) {
      rest = rest.subspan(found.start);
      break;
    }
    const auto frame = rest.subspan(found.start, found.length);
    rest = rest.subspan(found.start + found.length);
    const auto stamp = read_frame(frame, event_type, layout_size);
    if (!stamp) {
      ++w.other;
      continue;
    }
    if (!checked_) {
      // The fast reading is checked once per run against the full decoder and the layout.
      checked_ = true;
      if (auto why = check_frame(frame, kind_, *stamp); !why.empty()) {
        std::lock_guard lock(mutex_);
        fault_ = std::move(why);
      }
    }
    ++w.reports;
    w.latencies_us.push_back(now_us - stamp->send_time_us);
    const int64_t seq = stamp->seq;
    if (!c.next) c.next = seq;
    if (seq > *c.next) w.lost += uint64_t(seq - *c.next);
    else if (seq < *c.next) ++w.late;
    if (seq >= *c.next) c.next = seq + 1;
  }
  c.pending.erase(c.pending.begin(), c.pending.end() - std::ptrdiff_t(rest.size()));
}

void ByteDrain::run() {
  std::vector<pollfd> fds;
  for (const auto& c : connections_) fds.push_back({c.fd, POLLIN, 0});
  fds.push_back({stop_fd_, POLLIN, 0});
  uint8_t buf[64 * 1024];
  uint64_t generation = 0;
  DrainWindow got;
  for (;;) {
    if (::poll(fds.data(), fds.size(), -1) < 0) {
      if (errno == EINTR) continue;
      std::lock_guard lock(mutex_);
      error_ = std::string("poll: ") + std::strerror(errno);
      cv_.notify_all();
      return;
    }
    if (fds.back().revents) return;
    uint64_t bytes = 0;
    for (size_t i = 0; i + 1 < fds.size(); ++i) {
      if (!fds[i].revents) continue;
      const ssize_t n = ::recv(fds[i].fd, buf, sizeof buf, 0);
      // The arrival is stamped before the bytes are cut, as the WebSocket clients stamp theirs.
      const uint32_t now = monotonic_us();
      if (n > 0) {
        bytes += static_cast<uint64_t>(n);
        auto& c = connections_[i];
        c.pending.insert(c.pending.end(), buf, buf + n);
        cut_frames(c, now, got);
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      std::lock_guard lock(mutex_);
      error_ = n == 0 ? "the direct path closed a connection" : std::string("recv: ") + std::strerror(errno);
      cv_.notify_all();
      return;
    }
    if (bytes == 0) continue;
    std::lock_guard lock(mutex_);
    if (generation != generation_) {
      // A reset came while these bytes were on the way; the floods start again from 0.
      generation = generation_;
      for (auto& c : connections_) c.next.reset();
      got = DrainWindow{};
      continue;
    }
    received_ += bytes;
    window_.reports += got.reports;
    window_.lost += got.lost;
    window_.late += got.late;
    window_.other += got.other;
    window_.latencies_us.insert(window_.latencies_us.end(), got.latencies_us.begin(), got.latencies_us.end());
    got.reports = got.lost = got.late = got.other = 0;
    got.latencies_us.clear();
    cv_.notify_all();
  }
}

}  // namespace korvane::bench
