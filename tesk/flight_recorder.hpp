#pragma once
// The flight recorder of a board's serial line: what the serial node read and wrote, each read or
// written frame as one record with its time in microseconds, kept in a ring of fixed size (the
// newest kept) plus the opening of the current session, so that a capture taken after minutes of
// streaming still holds the identify exchange. The serial node records per read, not per frame:
// one copy into the ring and no allocation. Frames are cut out of the records only when a capture
// is made (tesk/capture.hpp).
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "tesk/bytes.hpp"

namespace tesk {

enum class RecordKind : uint8_t {
  received = 1,  // bytes the node read from the port
  sent = 2,      // one frame the node wrote
  opened = 3,    // the port was opened: a new session begins (no bytes)
};

// Records copied out of a recorder, oldest first; each chunk's bytes lie in `bytes`.
struct RecordedChunks {
  struct Chunk {
    RecordKind kind;
    bool after_gap;  // records before this one were lost (overwritten before they were read)
    uint64_t time_us;
    size_t offset;
    size_t length;
  };
  std::vector<Chunk> chunks;
  Bytes bytes;
  uint64_t next = 0;  // where a later `read` goes on from

  std::span<const uint8_t> bytes_of(const Chunk& c) const { return std::span(bytes).subspan(c.offset, c.length); }
};

class FlightRecorder {
 public:
  static constexpr size_t kDefaultCapacity = 8 * 1024 * 1024;
  // The first bytes of a session that stay when the ring has moved on.
  static constexpr size_t kOpeningKept = 64 * 1024;

  explicit FlightRecorder(std::string port, size_t capacity = kDefaultCapacity);
  FlightRecorder(const FlightRecorder&) = delete;
  FlightRecorder& operator=(const FlightRecorder&) = delete;

  const std::string& port() const { return port_; }

  // The serial I/O loop's thread.
  void opened();
  void received(std::span<const uint8_t> bytes) { record(RecordKind::received, bytes); }
  void sent(std::span<const uint8_t> frame) { record(RecordKind::sent, frame); }
  void closed();

  // Any thread: every record held from `from` on (0: all, the kept opening first when the ring
  // has moved past it). A `from` the ring has overwritten marks the first chunk after_gap.
  RecordedChunks read(uint64_t from = 0) const;

  struct Info {
    std::string port;
    bool open = false;
    size_t bytes = 0;  // record bytes held, ring and opening
    std::optional<uint64_t> first_us, last_us;
    uint64_t written = 0;  // record bytes ever written
    uint64_t records = 0;  // records ever written
  };
  Info info() const;

 private:
  struct Header {
    uint64_t time_us;
    uint32_t length;
    uint8_t kind;
    uint8_t pad[3];
  };
  struct Kept {
    uint64_t position;
    Header header;
    size_t offset;  // in opening_
  };

  void record(RecordKind kind, std::span<const uint8_t> bytes);
  void put(uint64_t position, const void* data, size_t n);
  void get(uint64_t position, void* data, size_t n) const;
  Header header_at(uint64_t position) const;

  const std::string port_;
  const size_t capacity_;
  mutable std::mutex mutex_;
  std::unique_ptr<uint8_t[]> ring_;  // untouched pages cost no memory until written
  uint64_t begin_ = 0;  // position of the oldest record in the ring
  uint64_t end_ = 0;    // position after the newest
  uint64_t last_us_ = 0;
  uint64_t records_ = 0;
  Bytes opening_;       // reserved once; the current session's first records
  std::vector<Kept> kept_;
  bool keeping_ = false;
  int open_ = 0;
};

// Every board port's recorder in this process, filled by the serial nodes: a node takes its port's
// recorder when it opens the port and hands it back when it ends. A closed port's recorder stays
// (the last boards to go are often the ones a capture is wanted of) until newer ones push it out.
class FlightRecorders {
 public:
  static constexpr size_t kClosedKept = 16;

  static FlightRecorders& instance();

  // The port's recorder, made when there is none, with a new session opened; null while
  // recording is switched off.
  std::shared_ptr<FlightRecorder> attach(const std::string& port);
  void detach(const std::shared_ptr<FlightRecorder>& recorder);

  std::shared_ptr<FlightRecorder> find(const std::string& port) const;
  // Ordered by port, as people read port names (see port_order_less).
  std::vector<std::shared_ptr<FlightRecorder>> all() const;

  // Recording is on by default; a benchmark measures the node without it.
  void set_enabled(bool enabled);
  bool enabled() const;
  // For recorders made from now on.
  void set_capacity(size_t bytes);

 private:
  mutable std::mutex mutex_;
  std::map<std::string, std::shared_ptr<FlightRecorder>> recorders_;
  std::vector<std::string> closed_order_;  // least recently closed first
  bool enabled_ = true;
  size_t capacity_ = FlightRecorder::kDefaultCapacity;
};

}  // namespace tesk
