#include "tesk/capture.hpp"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <system_error>

#include <fcntl.h>
#if defined(_WIN32)
#include <io.h>
#include <sys/stat.h>
#else
#include <sys/utsname.h>
#include <unistd.h>
#endif

#include "common/logging.hpp"

namespace tesk {
namespace {

constexpr size_t kNoiseRun = 4096;

using pcapng::Direction;

Direction direction_of(RecordKind kind) {
  return kind == RecordKind::sent ? Direction::outbound : Direction::inbound;
}

// Feeds one recorder's chunks to a cutter per direction; a lost stretch or a new session ends
// whatever frame was being cut.
void cut_chunks(const RecordedChunks& chunks, PacketCutter& received, PacketCutter& sent,
                const std::function<void(Direction, uint64_t, PacketKind, std::span<const uint8_t>)>& emit) {
  const PacketCutter::Emit to_host = [&](uint64_t t, PacketKind k, std::span<const uint8_t> b) { emit(Direction::inbound, t, k, b); };
  const PacketCutter::Emit to_board = [&](uint64_t t, PacketKind k, std::span<const uint8_t> b) { emit(Direction::outbound, t, k, b); };
  for (const auto& c : chunks.chunks) {
    if (c.after_gap || c.kind == RecordKind::opened) {
      received.flush(to_host);
      sent.flush(to_board);
    }
    if (c.kind == RecordKind::opened) continue;
    if (direction_of(c.kind) == Direction::inbound) received.feed(c.time_us, chunks.bytes_of(c), to_host);
    else sent.feed(c.time_us, chunks.bytes_of(c), to_board);
  }
}

}  // namespace

PacketKind classify_packet(const TESKParser& parser, std::span<const uint8_t> bytes, uint32_t flags) {
  if (bytes.empty() || bytes[0] != TESKParser::kSof) return PacketKind::noise;
  if (bytes.size() < 5) return (flags & pcapng::kFlagStartDelimiterError) ? PacketKind::noise : PacketKind::truncated;
  if (!parser.plausible_header(bytes.first(5))) return PacketKind::noise;
  const size_t total = size_t(bytes[1] | (bytes[2] << 8)) + 6;
  if (total > bytes.size()) return PacketKind::truncated;
  if (total < bytes.size()) return PacketKind::noise;
  return TESKParser::fcs(bytes.subspan(1, total - 2)) == bytes[total - 1] ? PacketKind::frame : PacketKind::bad_checksum;
}

void PacketCutter::packet(uint64_t time_us, PacketKind kind, std::span<const uint8_t> bytes, const Emit& emit) {
  emit_noise(emit);
  emit(time_us, kind, bytes);
}

void PacketCutter::emit_noise(const Emit& emit) {
  if (noise_.empty()) return;
  emit(noise_time_, PacketKind::noise, noise_);
  noise_.clear();
}

void PacketCutter::feed(uint64_t time_us, std::span<const uint8_t> bytes, const Emit& emit) {
  last_time_ = time_us;
  pending_.insert(pending_.end(), bytes.begin(), bytes.end());
  const std::span<const uint8_t> all(pending_);
  size_t at = 0;
  while (at < all.size()) {
    const TESKParser::Found found = parser_.scan(all.subspan(at));
    // What the link skipped before the frame: frames with a bad checksum, a frame start that the
    // next frame cut short, and noise.
    const size_t skipped_end = at + found.start;
    for (size_t p = at; p < skipped_end;) {
      if (all[p] == TESKParser::kSof && p + 5 <= all.size() && parser_.plausible_header(all.subspan(p, 5))) {
        const size_t total = size_t(all[p + 1] | (all[p + 2] << 8)) + 6;
        const size_t end = p + total <= skipped_end ? p + total : skipped_end;
        packet(time_us, end == p + total ? PacketKind::bad_checksum : PacketKind::truncated, all.subspan(p, end - p), emit);
        p = end;
        continue;
      }
      // Noise up to the next start byte (this one, if it is a start byte, opens no frame).
      const void* next = std::memchr(all.data() + p + 1, TESKParser::kSof, skipped_end - p - 1);
      const size_t run_end = next ? size_t(static_cast<const uint8_t*>(next) - all.data()) : skipped_end;
      while (p < run_end) {
        const size_t take = std::min(run_end - p, kNoiseRun - noise_.size());
        noise_.insert(noise_.end(), all.begin() + p, all.begin() + p + take);
        noise_time_ = time_us;
        p += take;
        if (noise_.size() >= kNoiseRun) emit_noise(emit);
      }
    }
    at = skipped_end;
    if (found.length == 0) break;
    packet(time_us, PacketKind::frame, all.subspan(at, found.length), emit);
    at += found.length;
  }
  pending_.erase(pending_.begin(), pending_.begin() + static_cast<std::ptrdiff_t>(at));
}

void PacketCutter::flush(const Emit& emit) {
  if (!pending_.empty()) packet(last_time_, PacketKind::truncated, pending_, emit);
  emit_noise(emit);
  pending_.clear();
}

std::string capture_application(std::string_view program) {
  std::string text(program);
#if defined(_WIN32)
  text += " on Windows";
#else
  utsname u{};
  if (::uname(&u) == 0) text += std::string(" on ") + u.sysname + " " + u.release;
#endif
  return text;
}

namespace {
// Creates `file` for writing, refusing one that exists, so a capture never overwrites another.
FILE* create_new_file(const std::filesystem::path& file) {
#if defined(_WIN32)
  const int fd = ::_wopen(file.c_str(), _O_WRONLY | _O_CREAT | _O_EXCL | _O_BINARY | _O_NOINHERIT, _S_IREAD | _S_IWRITE);
#else
  const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
#endif
  if (fd < 0) throw std::system_error(errno, std::generic_category(), "cannot create " + file.string());
  FILE* out = ::fdopen(fd, "wb");
  if (!out) {
    const int err = errno;
    ::close(fd);
    throw std::system_error(err, std::generic_category(), "cannot open " + file.string());
  }
  return out;
}
}  // namespace

Bytes write_capture(const std::vector<CaptureBoard>& boards, const SubsystemMap& subsystems, std::string_view application) {
  const TESKParser parser(subsystems);
  struct Entry {
    uint64_t time_us;
    uint32_t interface;
    uint32_t flags;
    size_t offset, length;
  };
  std::vector<Entry> entries;
  Bytes arena;
  Bytes out;
  pcapng::Writer writer(out);
  writer.section_header(application);
  for (uint32_t i = 0; i < boards.size(); ++i) {
    writer.interface({boards[i].recorder->port(), boards[i].description});
    const RecordedChunks chunks = boards[i].recorder->read();
    PacketCutter received(parser), sent(parser);
    const auto emit = [&](Direction d, uint64_t t, PacketKind k, std::span<const uint8_t> b) {
      entries.push_back({t, i, pcapng::flags_of(k, d), arena.size(), b.size()});
      arena.insert(arena.end(), b.begin(), b.end());
    };
    cut_chunks(chunks, received, sent, emit);
    received.flush([&](uint64_t t, PacketKind k, std::span<const uint8_t> b) { emit(Direction::inbound, t, k, b); });
    sent.flush([&](uint64_t t, PacketKind k, std::span<const uint8_t> b) { emit(Direction::outbound, t, k, b); });
  }
  // Each board's packets are in order already; merged by time, a board's own order kept.
  std::stable_sort(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) { return a.time_us < b.time_us; });
  out.reserve(out.size() + arena.size() + entries.size() * pcapng::Writer::packet_block_size(0));
  for (const auto& e : entries) writer.packet(e.interface, e.time_us, e.flags, std::span(arena).subspan(e.offset, e.length));
  return out;
}

CaptureRecording::CaptureRecording(Options options, SubsystemMap subsystems)
    : options_(std::move(options)), parser_(std::move(subsystems)) {
  file_ = create_new_file(options_.file);
  Bytes header;
  pcapng::Writer(header).section_header(options_.application);
  std::fwrite(header.data(), 1, header.size(), file_);
  std::fflush(file_);
  status_.file = options_.file;
  status_.max_bytes = options_.max_bytes;
  status_.bytes = header.size();
  status_.running = true;
  thread_ = std::thread([this] { run(); });
}

CaptureRecording::~CaptureRecording() {
  stop();
  if (thread_.joinable()) thread_.join();
}

void CaptureRecording::stop() {
  {
    std::lock_guard lock(mutex_);
    stop_ = true;
  }
  cv_.notify_all();
  if (thread_.joinable() && thread_.get_id() != std::this_thread::get_id()) thread_.join();
}

CaptureRecording::Status CaptureRecording::status() const {
  std::lock_guard lock(mutex_);
  return status_;
}

bool CaptureRecording::wanted(const std::string& port) const {
  return options_.ports.empty() || std::find(options_.ports.begin(), options_.ports.end(), port) != options_.ports.end();
}

void CaptureRecording::add_boards(Bytes& out) {
  pcapng::Writer writer(out);
  for (const auto& recorder : FlightRecorders::instance().all()) {
    if (!wanted(recorder->port())) continue;
    if (std::any_of(boards_.begin(), boards_.end(), [&](const Board& b) { return b.recorder == recorder; })) continue;
    Board b;
    b.recorder = recorder;
    b.interface = static_cast<uint32_t>(boards_.size());
    b.received = std::make_unique<PacketCutter>(parser_);
    b.sent = std::make_unique<PacketCutter>(parser_);
    writer.interface({recorder->port(), options_.describe ? options_.describe(recorder->port()) : std::string()});
    boards_.push_back(std::move(b));
    std::lock_guard lock(mutex_);
    status_.ports.push_back(recorder->port());
  }
}

bool CaptureRecording::drain(bool last) {
  Bytes out;
  add_boards(out);
  std::vector<Pending> packets;
  uint64_t gaps = 0;
  for (auto& b : boards_) {
    const RecordedChunks chunks = b.recorder->read(b.cursor);
    if (!chunks.chunks.empty() && chunks.chunks.front().after_gap && b.cursor > 0) ++gaps;
    b.cursor = chunks.next;
    const auto emit = [&](Direction d, uint64_t t, PacketKind k, std::span<const uint8_t> bytes) {
      packets.push_back({t, b.interface, pcapng::flags_of(k, d), Bytes(bytes.begin(), bytes.end())});
    };
    cut_chunks(chunks, *b.received, *b.sent, emit);
    if (last) {
      b.received->flush([&](uint64_t t, PacketKind k, std::span<const uint8_t> bytes) { emit(Direction::inbound, t, k, bytes); });
      b.sent->flush([&](uint64_t t, PacketKind k, std::span<const uint8_t> bytes) { emit(Direction::outbound, t, k, bytes); });
    }
  }
  std::stable_sort(packets.begin(), packets.end(), [](const Pending& a, const Pending& b) { return a.time_us < b.time_us; });
  uint64_t bytes, written = 0;
  {
    std::lock_guard lock(mutex_);
    bytes = status_.bytes;
    status_.gaps += gaps;
  }
  bool room = bytes + out.size() <= options_.max_bytes;
  if (!room) out.clear();
  pcapng::Writer writer(out);
  for (const auto& p : packets) {
    if (!room) break;
    if (bytes + out.size() + pcapng::Writer::packet_block_size(p.bytes.size()) > options_.max_bytes) {
      room = false;
      break;
    }
    writer.packet(p.interface, p.time_us, p.flags, p.bytes);
    ++written;
  }
  if (!out.empty()) {
    if (std::fwrite(out.data(), 1, out.size(), file_) != out.size() || std::fflush(file_) != 0) {
      std::lock_guard lock(mutex_);
      status_.ended = "cannot write " + options_.file.string();
      return false;
    }
  }
  std::lock_guard lock(mutex_);
  status_.bytes += out.size();
  status_.packets += written;
  if (!room) status_.ended = "size_limit";
  return room;
}

void CaptureRecording::run() {
  bool going = true;
  while (going) {
    bool stopping;
    {
      std::unique_lock lock(mutex_);
      cv_.wait_for(lock, options_.interval, [this] { return stop_; });
      stopping = stop_;
    }
    going = drain(stopping) && !stopping;
  }
  std::fclose(file_);
  file_ = nullptr;
  std::lock_guard lock(mutex_);
  status_.running = false;
  if (status_.ended.empty()) status_.ended = "stopped";
  korvane::log::root()->info("Capture recording {} ended ({}): {} packets, {} bytes", options_.file.string(), status_.ended,
                             status_.packets, status_.bytes);
}

}  // namespace tesk
