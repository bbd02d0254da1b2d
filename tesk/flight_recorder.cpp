#include "tesk/flight_recorder.hpp"

#include <algorithm>
#include <chrono>
#include <cstring>

#include "tesk/port_address.hpp"

namespace tesk {
namespace {

constexpr size_t kKeptRecords = 1024;
constexpr size_t kHeaderSize = 16;

uint64_t now_us() {
  return static_cast<uint64_t>(
      std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::system_clock::now().time_since_epoch()).count());
}

}  // namespace

FlightRecorder::FlightRecorder(std::string port, size_t capacity)
    : port_(std::move(port)), capacity_(std::max(capacity, size_t(4096))), ring_(new uint8_t[capacity_]) {
  static_assert(sizeof(Header) == kHeaderSize);
  opening_.reserve(kOpeningKept);
  kept_.reserve(kKeptRecords);
}

void FlightRecorder::put(uint64_t position, const void* data, size_t n) {
  if (n == 0) return;  // a marker's empty record: no bytes, and maybe no pointer
  const size_t at = static_cast<size_t>(position % capacity_);
  const size_t first = std::min(n, capacity_ - at);
  std::memcpy(ring_.get() + at, data, first);
  std::memcpy(ring_.get(), static_cast<const uint8_t*>(data) + first, n - first);
}

void FlightRecorder::get(uint64_t position, void* data, size_t n) const {
  if (n == 0) return;
  const size_t at = static_cast<size_t>(position % capacity_);
  const size_t first = std::min(n, capacity_ - at);
  std::memcpy(data, ring_.get() + at, first);
  std::memcpy(static_cast<uint8_t*>(data) + first, ring_.get(), n - first);
}

FlightRecorder::Header FlightRecorder::header_at(uint64_t position) const {
  Header h;
  get(position, &h, sizeof h);
  return h;
}

void FlightRecorder::record(RecordKind kind, std::span<const uint8_t> bytes) {
  const uint64_t time = now_us();
  // A read larger than the whole ring keeps its newest bytes.
  if (bytes.size() > capacity_ - kHeaderSize) bytes = bytes.last(capacity_ - kHeaderSize);
  Header h{time, static_cast<uint32_t>(bytes.size()), static_cast<uint8_t>(kind), {}};
  const size_t need = kHeaderSize + bytes.size();
  std::lock_guard lock(mutex_);
  while (end_ + need - begin_ > capacity_) begin_ += kHeaderSize + header_at(begin_).length;
  const uint64_t position = end_;
  put(position, &h, kHeaderSize);
  put(position + kHeaderSize, bytes.data(), bytes.size());
  end_ += need;
  last_us_ = time;
  ++records_;
  if (!keeping_) return;
  if (opening_.size() + bytes.size() > kOpeningKept || kept_.size() == kKeptRecords) {
    keeping_ = false;
    return;
  }
  kept_.push_back({position, h, opening_.size()});
  opening_.insert(opening_.end(), bytes.begin(), bytes.end());
}

void FlightRecorder::opened() {
  {
    std::lock_guard lock(mutex_);
    ++open_;
    opening_.clear();
    kept_.clear();
    keeping_ = true;
  }
  record(RecordKind::opened, {});
}

void FlightRecorder::closed() {
  std::lock_guard lock(mutex_);
  if (open_ > 0) --open_;
  keeping_ = false;
}

RecordedChunks FlightRecorder::read(uint64_t from) const {
  RecordedChunks out;
  std::lock_guard lock(mutex_);
  // Sized once: the whole ring at most, and the opening.
  size_t total = static_cast<size_t>(end_ - std::max(from, begin_));
  for (const auto& k : kept_)
    if (k.position >= from && k.position < begin_) total += k.header.length;
  out.bytes.reserve(total);
  std::optional<uint64_t> expected;
  if (from > 0) expected = from;
  auto add = [&](uint64_t position, const Header& h) {
    // From the start, the first record follows a gap when something before it was lost.
    const bool gap = expected ? position != *expected : position > 0 && h.kind != static_cast<uint8_t>(RecordKind::opened);
    out.chunks.push_back({static_cast<RecordKind>(h.kind), gap, h.time_us, out.bytes.size(), h.length});
    expected = position + kHeaderSize + h.length;
  };
  for (const auto& k : kept_) {
    if (k.position < from || k.position >= begin_) continue;
    add(k.position, k.header);
    out.bytes.insert(out.bytes.end(), opening_.begin() + static_cast<std::ptrdiff_t>(k.offset),
                     opening_.begin() + static_cast<std::ptrdiff_t>(k.offset + k.header.length));
  }
  for (uint64_t p = std::max(from, begin_); p < end_;) {
    const Header h = header_at(p);
    add(p, h);
    const size_t at = out.bytes.size();
    out.bytes.resize(at + h.length);
    get(p + kHeaderSize, out.bytes.data() + at, h.length);
    p += kHeaderSize + h.length;
  }
  out.next = end_;
  return out;
}

FlightRecorder::Info FlightRecorder::info() const {
  Info i;
  i.port = port_;
  std::lock_guard lock(mutex_);
  i.open = open_ > 0;
  i.bytes = static_cast<size_t>(end_ - begin_);
  i.written = end_;
  i.records = records_;
  for (const auto& k : kept_) {
    if (k.position >= begin_) continue;
    i.bytes += kHeaderSize + k.header.length;
    if (!i.first_us) i.first_us = k.header.time_us;
  }
  if (end_ > begin_) {
    if (!i.first_us) i.first_us = header_at(begin_).time_us;
    i.last_us = last_us_;
  }
  return i;
}

FlightRecorders& FlightRecorders::instance() {
  static FlightRecorders recorders;
  return recorders;
}

std::shared_ptr<FlightRecorder> FlightRecorders::attach(const std::string& port) {
  std::shared_ptr<FlightRecorder> recorder;
  {
    std::lock_guard lock(mutex_);
    if (!enabled_) return nullptr;
    auto& slot = recorders_[port];
    if (!slot) slot = std::make_shared<FlightRecorder>(port, capacity_);
    recorder = slot;
    std::erase(closed_order_, port);
  }
  recorder->opened();
  return recorder;
}

void FlightRecorders::detach(const std::shared_ptr<FlightRecorder>& recorder) {
  if (!recorder) return;
  recorder->closed();
  std::lock_guard lock(mutex_);
  if (recorder->info().open) return;
  std::erase(closed_order_, recorder->port());
  closed_order_.push_back(recorder->port());
  while (closed_order_.size() > kClosedKept) {
    recorders_.erase(closed_order_.front());
    closed_order_.erase(closed_order_.begin());
  }
}

std::shared_ptr<FlightRecorder> FlightRecorders::find(const std::string& port) const {
  std::lock_guard lock(mutex_);
  auto it = recorders_.find(port);
  return it == recorders_.end() ? nullptr : it->second;
}

std::vector<std::shared_ptr<FlightRecorder>> FlightRecorders::all() const {
  std::lock_guard lock(mutex_);
  std::vector<std::shared_ptr<FlightRecorder>> out;
  for (const auto& [port, r] : recorders_) out.push_back(r);
  std::sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return port_order_less(a->port(), b->port()); });
  return out;
}

void FlightRecorders::set_enabled(bool enabled) {
  std::lock_guard lock(mutex_);
  enabled_ = enabled;
}

bool FlightRecorders::enabled() const {
  std::lock_guard lock(mutex_);
  return enabled_;
}

void FlightRecorders::set_capacity(size_t bytes) {
  std::lock_guard lock(mutex_);
  capacity_ = bytes;
}

}  // namespace tesk
