#include "tesk/pcapng.hpp"

#include <fmt/format.h>

namespace tesk::pcapng {
namespace {

constexpr uint16_t kOptEnd = 0;
constexpr uint16_t kShbOs = 3;
constexpr uint16_t kShbUserAppl = 4;
constexpr uint16_t kIfName = 2;
constexpr uint16_t kIfDescription = 3;
constexpr uint16_t kIfTsResol = 9;
constexpr uint16_t kEpbFlags = 2;
// The largest block the reader takes: a TESK frame is at most 65541 bytes, so anything near this
// is not a capture of ours or is damaged.
constexpr uint32_t kMaxBlock = 16 * 1024 * 1024;

size_t padded(size_t n) { return (n + 3) & ~size_t(3); }

void put16(Bytes& out, uint16_t v) {
  out.push_back(static_cast<uint8_t>(v));
  out.push_back(static_cast<uint8_t>(v >> 8));
}
void put32(Bytes& out, uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<uint8_t>(v >> (8 * i)));
}
void put_bytes(Bytes& out, std::span<const uint8_t> data) {
  out.insert(out.end(), data.begin(), data.end());
  out.insert(out.end(), padded(data.size()) - data.size(), 0);
}
void put_option(Bytes& out, uint16_t code, std::string_view text) {
  if (text.empty()) return;
  const size_t n = std::min<size_t>(text.size(), 0xFFFF);
  put16(out, code);
  put16(out, static_cast<uint16_t>(n));
  put_bytes(out, {reinterpret_cast<const uint8_t*>(text.data()), n});
}

// A block begins with its type and a length that is filled in when it ends.
size_t begin_block(Bytes& out, uint32_t type) {
  const size_t at = out.size();
  put32(out, type);
  put32(out, 0);
  return at;
}
void end_block(Bytes& out, size_t at) {
  const uint32_t total = static_cast<uint32_t>(out.size() - at + 4);
  put32(out, total);
  for (int i = 0; i < 4; ++i) out[at + 4 + i] = static_cast<uint8_t>(total >> (8 * i));
}

class Cursor {
 public:
  Cursor(std::span<const uint8_t> bytes, bool big_endian) : bytes_(bytes), big_(big_endian) {}
  size_t left() const { return bytes_.size() - at_; }
  uint16_t u16() { return static_cast<uint16_t>(get(2)); }
  uint32_t u32() { return static_cast<uint32_t>(get(4)); }
  std::span<const uint8_t> take(size_t n) {
    auto s = bytes_.subspan(at_, n);
    at_ += n;
    return s;
  }
  void skip(size_t n) { at_ += n; }

 private:
  uint64_t get(size_t n) {
    uint64_t v = 0;
    for (size_t i = 0; i < n; ++i) {
      const uint64_t b = bytes_[at_ + i];
      v |= big_ ? b << (8 * (n - 1 - i)) : b << (8 * i);
    }
    at_ += n;
    return v;
  }
  std::span<const uint8_t> bytes_;
  bool big_;
  size_t at_ = 0;
};

struct Option {
  uint16_t code;
  std::span<const uint8_t> value;
};

std::vector<Option> read_options(Cursor& c, const std::string& where) {
  std::vector<Option> out;
  while (c.left() >= 4) {
    const uint16_t code = c.u16();
    const uint16_t length = c.u16();
    if (code == kOptEnd) break;
    if (padded(length) > c.left()) throw FormatError(fmt::format("{}: option {} of {} bytes runs past its block", where, code, length));
    out.push_back({code, c.take(length)});
    c.skip(padded(length) - length);
  }
  return out;
}

std::string text_of(std::span<const uint8_t> value) { return std::string(value.begin(), value.end()); }

uint64_t ticks_per_second(uint8_t tsresol, const std::string& where) {
  const unsigned exponent = tsresol & 0x7F;
  if (tsresol & 0x80) {
    if (exponent > 63) throw FormatError(fmt::format("{}: time resolution 2^-{} is out of range", where, exponent));
    return uint64_t(1) << exponent;
  }
  if (exponent > 19) throw FormatError(fmt::format("{}: time resolution 10^-{} is out of range", where, exponent));
  uint64_t v = 1;
  for (unsigned i = 0; i < exponent; ++i) v *= 10;
  return v;
}

uint64_t to_us(uint64_t ticks, uint64_t per_second) {
  if (per_second == 1000000) return ticks;
  return static_cast<uint64_t>(static_cast<unsigned __int128>(ticks) * 1000000 / per_second);
}

}  // namespace

std::string_view packet_kind_name(PacketKind kind) {
  switch (kind) {
    case PacketKind::frame: return "frame";
    case PacketKind::bad_checksum: return "bad_checksum";
    case PacketKind::truncated: return "truncated";
    case PacketKind::noise: return "noise";
  }
  return "frame";
}

uint32_t flags_of(PacketKind kind, Direction direction) {
  uint32_t flags = static_cast<uint32_t>(direction);
  switch (kind) {
    case PacketKind::frame: break;
    case PacketKind::bad_checksum: flags |= kFlagCrcError; break;
    case PacketKind::truncated: flags |= kFlagTooShort; break;
    case PacketKind::noise: flags |= kFlagStartDelimiterError; break;
  }
  return flags;
}

void Writer::section_header(std::string_view application, std::string_view os) {
  const size_t at = begin_block(out_, kSectionHeader);
  put32(out_, kByteOrderMagic);
  put16(out_, 1);
  put16(out_, 0);
  put32(out_, 0xFFFFFFFF);  // section length not given
  put32(out_, 0xFFFFFFFF);
  put_option(out_, kShbOs, os);
  put_option(out_, kShbUserAppl, application);
  put32(out_, kOptEnd);
  end_block(out_, at);
}

void Writer::interface(const Interface& interface) {
  const size_t at = begin_block(out_, kInterfaceDescription);
  put16(out_, interface.link_type);
  put16(out_, 0);
  put32(out_, 0);  // no snapshot length: packets are kept whole
  put_option(out_, kIfName, interface.name);
  put_option(out_, kIfDescription, interface.description);
  put32(out_, kOptEnd);
  end_block(out_, at);
}

size_t Writer::packet_block_size(size_t data_size) { return 28 + padded(data_size) + 12 + 4 + 4; }

void Writer::packet(uint32_t interface, uint64_t time_us, uint32_t flags, std::span<const uint8_t> data) {
  const size_t at = begin_block(out_, kEnhancedPacket);
  put32(out_, interface);
  put32(out_, static_cast<uint32_t>(time_us >> 32));
  put32(out_, static_cast<uint32_t>(time_us));
  put32(out_, static_cast<uint32_t>(data.size()));
  put32(out_, static_cast<uint32_t>(data.size()));
  put_bytes(out_, data);
  put16(out_, kEpbFlags);
  put16(out_, 4);
  put32(out_, flags);
  put32(out_, kOptEnd);
  end_block(out_, at);
}

bool looks_like_pcapng(std::span<const uint8_t> bytes) {
  return bytes.size() >= 4 && bytes[0] == 0x0A && bytes[1] == 0x0D && bytes[2] == 0x0D && bytes[3] == 0x0A;
}

Capture read(std::span<const uint8_t> file) {
  Capture capture;
  if (!looks_like_pcapng(file)) throw FormatError("not a pcapng file: it does not begin with a section header block");
  bool big = false;
  bool first_section = true;
  std::vector<uint32_t> section_interfaces;  // section-local number → index in capture.interfaces
  size_t at = 0;
  size_t block_number = 0;
  while (file.size() - at >= 12) {
    ++block_number;
    const std::string where = fmt::format("block {} at byte {}", block_number, at);
    const auto head = file.subspan(at, 12);
    const uint32_t raw_type = uint32_t(head[0]) | uint32_t(head[1]) << 8 | uint32_t(head[2]) << 16 | uint32_t(head[3]) << 24;
    if (raw_type == kSectionHeader) {
      const uint32_t magic_le = uint32_t(head[8]) | uint32_t(head[9]) << 8 | uint32_t(head[10]) << 16 | uint32_t(head[11]) << 24;
      if (magic_le == kByteOrderMagic) big = false;
      else if (magic_le == 0x4D3C2B1A) big = true;
      else throw FormatError(where + ": section header without the byte-order magic");
      section_interfaces.clear();
    }
    Cursor c(file.subspan(at), big);
    const uint32_t type = c.u32();
    const uint32_t total = c.u32();
    if (total < 12 || total % 4 != 0 || total > kMaxBlock)
      throw FormatError(fmt::format("{}: block length {} is not a multiple of 4 between 12 and {}", where, total, kMaxBlock));
    if (total > file.size() - at) break;  // cut short: the file is still being written, or was cut
    Cursor body(file.subspan(at + 8, total - 12), big);
    switch (type) {
      case kSectionHeader: {
        if (body.left() < 16) throw FormatError(where + ": section header too short");
        body.skip(4);
        const uint16_t major = body.u16();
        if (major != 1) throw FormatError(fmt::format("{}: pcapng version {} is not 1", where, major));
        body.skip(2 + 8);
        for (const auto& o : read_options(body, where))
          if (o.code == kShbUserAppl && first_section) capture.application = text_of(o.value);
        first_section = false;
        break;
      }
      case kInterfaceDescription: {
        if (body.left() < 8) throw FormatError(where + ": interface description too short");
        Interface i;
        i.link_type = body.u16();
        body.skip(6);
        for (const auto& o : read_options(body, where)) {
          if (o.code == kIfName) i.name = text_of(o.value);
          else if (o.code == kIfDescription) i.description = text_of(o.value);
          else if (o.code == kIfTsResol && !o.value.empty()) i.ticks_per_second = ticks_per_second(o.value[0], where);
        }
        section_interfaces.push_back(static_cast<uint32_t>(capture.interfaces.size()));
        capture.interfaces.push_back(std::move(i));
        break;
      }
      case kEnhancedPacket: {
        if (body.left() < 20) throw FormatError(where + ": packet block too short");
        const uint32_t local = body.u32();
        const uint64_t ticks = uint64_t(body.u32()) << 32 | body.u32();
        const uint32_t captured = body.u32();
        const uint32_t original = body.u32();
        if (local >= section_interfaces.size())
          throw FormatError(fmt::format("{}: packet names interface {}, which has no description before it", where, local));
        if (padded(captured) > body.left())
          throw FormatError(fmt::format("{}: packet of {} bytes runs past its block", where, captured));
        Packet p;
        p.interface = section_interfaces[local];
        p.time_us = to_us(ticks, capture.interfaces[p.interface].ticks_per_second);
        const auto data = body.take(captured);
        p.data.assign(data.begin(), data.end());
        p.original_length = original;
        body.skip(padded(captured) - captured);
        for (const auto& o : read_options(body, where))
          if (o.code == kEpbFlags && o.value.size() == 4) {
            Cursor f(o.value, big);
            p.flags = f.u32();
          }
        capture.packets.push_back(std::move(p));
        break;
      }
      case kSimplePacket: {
        if (section_interfaces.empty()) throw FormatError(where + ": simple packet without an interface description");
        if (body.left() < 4) throw FormatError(where + ": simple packet block too short");
        Packet p;
        p.interface = section_interfaces[0];
        p.original_length = body.u32();
        const auto data = body.take(std::min<size_t>(p.original_length, body.left()));
        p.data.assign(data.begin(), data.end());
        capture.packets.push_back(std::move(p));
        break;
      }
      default:
        break;  // name resolution, statistics, custom blocks: nothing a TESK capture needs
    }
    at += total;
  }
  return capture;
}

}  // namespace tesk::pcapng
