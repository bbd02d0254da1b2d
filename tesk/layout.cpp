#include "tesk/layout.hpp"

#include <charconv>

#include <fmt/format.h>

#include "common/utf8.hpp"

namespace tesk {

using namespace std::string_view_literals;  // literals appended with their length known: no strlen
namespace {

uint64_t read_le(const uint8_t* p, size_t width) {
  uint64_t v = 0;
  for (size_t i = 0; i < width; ++i) v |= uint64_t(p[i]) << (8 * i);
  return v;
}

int64_t sign_extend(uint64_t v, size_t width) {
  const unsigned bits = unsigned(width * 8);
  const uint64_t sign = uint64_t(1) << (bits - 1);
  return int64_t((v ^ sign) - sign);
}

void write_le(Bytes& out, uint64_t v, size_t width) {
  for (size_t i = 0; i < width; ++i) out.push_back(static_cast<uint8_t>(v >> (8 * i)));
}

// Appends a key without the ordered map's search: layouts never repeat a name.
void append_entry(ordered_json& obj, const std::string& key, ordered_json&& value) {
  auto& vec = static_cast<std::vector<std::pair<const std::string, ordered_json>>&>(
      obj.get_ref<ordered_json::object_t&>());
  vec.emplace_back(key, std::move(value));
}

std::string short_why(const Field& f, size_t need, size_t have) {
  return fmt::format("field '{}' needs {} byte(s), {} left", f.name, need, have);
}

// Integer value of a JSON number for building; absent for anything else.
std::optional<int64_t> as_integer(const ordered_json& v) {
  if (v.is_number_unsigned()) {
    uint64_t u = v.get<uint64_t>();
    if (u > uint64_t(INT64_MAX)) return std::nullopt;
    return int64_t(u);
  }
  if (v.is_number_integer()) return v.get<int64_t>();
  return std::nullopt;
}

// Sequences and texts are described rather than quoted: they may hold key material, and the
// message reaches log lines and WebSocket clients.
std::string value_for_message(const ordered_json& v) {
  if (v.is_array()) return fmt::format("[{} element(s)]", v.size());
  if (v.is_string()) return fmt::format("(text of {} character(s))", v.get_ref<const std::string&>().size());
  if (v.is_object()) return fmt::format("{{{} member(s)}}", v.size());
  return korvane::json_text(v);
}

[[noreturn]] void misfit(const Field& f, const ordered_json& v, std::string_view what) {
  throw BuildError(fmt::format("value {} of field '{}' {}", value_for_message(v), f.name, what));
}

int64_t checked_int(const Field& f, const ordered_json& v, bool is_signed) {
  auto i = as_integer(v);
  if (!i) misfit(f, v, "is not an integer");
  const unsigned bits = unsigned(f.width * 8);
  int64_t lo = is_signed ? -(int64_t(1) << (bits - 1)) : 0;
  int64_t hi = is_signed ? (int64_t(1) << (bits - 1)) - 1 : int64_t((uint64_t(1) << bits) - 1);
  if (*i < lo || *i > hi) misfit(f, v, fmt::format("is out of range {}..{}", lo, hi));
  return *i;
}

Bytes checked_byte_array(const Field& f, const ordered_json& v) {
  if (!v.is_array()) misfit(f, v, "is not a sequence of bytes");
  Bytes out;
  out.reserve(v.size());
  for (const auto& e : v) {
    auto i = as_integer(e);
    if (!i || *i < 0 || *i > 255) misfit(f, v, "holds an element that is not a byte");
    out.push_back(static_cast<uint8_t>(*i));
  }
  return out;
}

Bytes checked_hex(const Field& f, const ordered_json& v) {
  if (!v.is_string()) misfit(f, v, "is not hex text");
  auto b = parse_nice_bytes(v.get_ref<const std::string&>());
  if (!b) misfit(f, v, "is malformed hex text");
  return *b;
}

}  // namespace

Layout::Layout(std::initializer_list<Field> fields) : Layout(std::vector<Field>(fields)) {}

Layout::Layout(std::vector<Field> fields) : fields_(std::move(fields)) {
  bool fixed = true;
  size_t size = 0;
  for (size_t i = 0; i < fields_.size(); ++i) {
    auto& f = fields_[i];
    f.json_key.clear();
    korvane::append_json_string(f.json_key, f.name);
    f.json_key += ": ";
    if (!f.count_field.empty()) {
      bool found = false;
      for (size_t j = 0; j < i; ++j) {
        if (fields_[j].name == f.count_field) {
          f.count_index = j;
          found = true;
        }
      }
      if (!found) throw std::logic_error("layout field '" + f.name + "' counts by unknown field '" + f.count_field + "'");
    }
    switch (f.kind) {
      case FieldKind::UInt: case FieldKind::SInt: case FieldKind::Enum: case FieldKind::Flags: size += f.width; break;
      case FieldKind::FixedBytes: size += f.count; break;
      case FieldKind::FixedUInts: size += f.count * f.width; break;
      case FieldKind::Address: size += 6; break;
      case FieldKind::Record: if (f.sub->fixed_size()) size += f.sub->fixed_size(); else fixed = false; break;
      case FieldKind::FixedRecords: if (f.sub->fixed_size()) size += f.count * f.sub->fixed_size(); else fixed = false; break;
      default: fixed = false;
    }
  }
  fixed_size_ = fixed ? size : 0;
}

DecodeResult Layout::decode(std::span<const uint8_t> bytes) const {
  DecodeResult r;
  size_t pos = 0;
  r.status = decode_at(bytes, pos, r.record, r.why);
  if (!r.ok()) r.record = ordered_json::object();
  return r;
}

DecodeStatus Layout::decode_at(std::span<const uint8_t> bytes, size_t& pos, ordered_json& out, std::string& why) const {
  // Counts are read back from decoded values, so keep the raw integers by field position.
  int64_t ints[64];
  const size_t n = bytes.size();
  if (out.is_object()) out.get_ref<ordered_json::object_t&>().reserve(fields_.size());
  for (size_t idx = 0; idx < fields_.size(); ++idx) {
    const Field& f = fields_[idx];
    const size_t left = n - pos;
    ordered_json value;
    auto need = [&](size_t k) {
      if (left < k) {
        why = short_why(f, k, left);
        return false;
      }
      return true;
    };
    auto count_of = [&]() -> int64_t { return f.count_index < 64 ? ints[f.count_index] : 0; };
    switch (f.kind) {
      case FieldKind::UInt:
      case FieldKind::SInt:
      case FieldKind::Enum:
      case FieldKind::Flags: {
        if (!need(f.width)) return DecodeStatus::Short;
        uint64_t raw = read_le(bytes.data() + pos, f.width);
        pos += f.width;
        int64_t v = f.kind == FieldKind::SInt ? sign_extend(raw, f.width) : int64_t(raw);
        if (idx < 64) ints[idx] = v;
        if (f.kind == FieldKind::Enum) {
          auto name = f.table ? f.table->name_of(v) : std::nullopt;
          value = name ? ordered_json(std::string(*name)) : ordered_json(v);
        } else if (f.kind == FieldKind::Flags) {
          value = ordered_json::object();
          for (const auto& m : f.table->members()) {
            uint64_t bits = uint64_t(m.value);
            append_entry(value, std::string(m.name), ordered_json(bits != 0 && (raw & bits) == bits));
          }
        } else if (f.kind == FieldKind::SInt) {
          value = v;
        } else {
          value = uint64_t(raw);
        }
        break;
      }
      case FieldKind::FixedBytes:
      case FieldKind::CountedBytes:
      case FieldKind::RestBytes: {
        int64_t k = f.kind == FieldKind::FixedBytes ? int64_t(f.count)
                    : f.kind == FieldKind::RestBytes ? int64_t(left)
                                                     : count_of();
        if (k < 0) k = 0;
        if (!need(size_t(k))) return DecodeStatus::Short;
        value = ordered_json::array();
        auto& arr = value.get_ref<ordered_json::array_t&>();
        arr.reserve(size_t(k));
        for (int64_t i = 0; i < k; ++i) arr.emplace_back(uint64_t(bytes[pos + size_t(i)]));
        pos += size_t(k);
        break;
      }
      case FieldKind::FixedUInts: {
        if (!need(f.count * f.width)) return DecodeStatus::Short;
        value = ordered_json::array();
        auto& arr = value.get_ref<ordered_json::array_t&>();
        arr.reserve(f.count);
        for (size_t i = 0; i < f.count; ++i) arr.emplace_back(read_le(bytes.data() + pos + i * f.width, f.width));
        pos += f.count * f.width;
        break;
      }
      case FieldKind::CountedHex:
      case FieldKind::RestHex: {
        size_t k = f.kind == FieldKind::RestHex ? left : size_t(std::max<int64_t>(0, count_of()));
        if (!need(k)) return DecodeStatus::Short;
        value = nice_bytes(bytes.subspan(pos, k));
        pos += k;
        break;
      }
      case FieldKind::Address: {
        if (!need(6)) return DecodeStatus::Short;
        uint8_t rev[6];
        for (int i = 0; i < 6; ++i) rev[i] = bytes[pos + 5 - size_t(i)];
        value = nice_bytes(rev);
        pos += 6;
        break;
      }
      case FieldKind::CString: {
        size_t end = pos;
        while (end < n && bytes[end] != 0) ++end;
        if (end == n) {
          why = fmt::format("field '{}' has no terminating 0 byte", f.name);
          return DecodeStatus::Short;
        }
        auto text = bytes.subspan(pos, end - pos);
        if (!korvane::valid_utf8(text)) {
          why = fmt::format("field '{}' is not valid UTF-8", f.name);
          return DecodeStatus::Invalid;
        }
        value = std::string(text.begin(), text.end());
        pos = end + 1;
        break;
      }
      case FieldKind::Record: {
        value = ordered_json::object();
        auto st = f.sub->decode_at(bytes, pos, value, why);
        if (st != DecodeStatus::Ok) return st;
        break;
      }
      case FieldKind::RestRecords:
      case FieldKind::CountedRecords:
      case FieldKind::FixedRecords: {
        value = ordered_json::array();
        auto& arr = value.get_ref<ordered_json::array_t&>();
        if (f.kind == FieldKind::RestRecords) {
          while (pos < n) {
            size_t at = pos;
            ordered_json rec = ordered_json::object();
            std::string ignored;
            if (f.sub->decode_at(bytes, at, rec, ignored) != DecodeStatus::Ok) break;  // trailing partial record
            pos = at;
            arr.push_back(std::move(rec));
          }
        } else {
          int64_t k = f.kind == FieldKind::FixedRecords ? int64_t(f.count) : count_of();
          for (int64_t i = 0; i < k; ++i) {
            ordered_json rec = ordered_json::object();
            auto st = f.sub->decode_at(bytes, pos, rec, why);
            if (st != DecodeStatus::Ok) return st;
            arr.push_back(std::move(rec));
          }
        }
        break;
      }
    }
    if (!f.hidden()) append_entry(out, f.name, std::move(value));
  }
  return DecodeStatus::Ok;
}

namespace {

template <typename Int>
void append_int(std::string& out, Int v) {
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, r.ptr);
}

void append_quoted_hex(std::string& out, std::span<const uint8_t> bytes) {
  out += '"';
  append_nice_bytes(out, bytes);  // hex digits and ':' need no escapes
  out += '"';
}

}  // namespace

DecodeStatus Layout::render_json(std::span<const uint8_t> bytes, std::string& out, std::string& why,
                                 bool skip_hidden_members) const {
  const size_t mark = out.size();
  size_t pos = 0;
  const DecodeStatus st = render_at(bytes, pos, out, why, skip_hidden_members);
  if (st != DecodeStatus::Ok) out.resize(mark);
  return st;
}

// The same walk as decode_at, field for field; the two are compared byte for byte in the tests.
DecodeStatus Layout::render_at(std::span<const uint8_t> bytes, size_t& pos, std::string& out, std::string& why,
                               bool skip_hidden_members) const {
  int64_t ints[64];
  const size_t n = bytes.size();
  out += '{';
  bool first = true;
  for (size_t idx = 0; idx < fields_.size(); ++idx) {
    const Field& f = fields_[idx];
    const size_t left = n - pos;
    auto need = [&](size_t k) {
      if (left < k) {
        why = short_why(f, k, left);
        return false;
      }
      return true;
    };
    auto count_of = [&]() -> int64_t { return f.count_index < 64 ? ints[f.count_index] : 0; };
    // A hidden field is read like any other; its text is written and then taken back.
    const size_t field_mark = out.size();
    if (!first) out += ", "sv;
    out += f.json_key;
    switch (f.kind) {
      case FieldKind::UInt:
      case FieldKind::SInt:
      case FieldKind::Enum:
      case FieldKind::Flags: {
        if (!need(f.width)) return DecodeStatus::Short;
        uint64_t raw = read_le(bytes.data() + pos, f.width);
        pos += f.width;
        int64_t v = f.kind == FieldKind::SInt ? sign_extend(raw, f.width) : int64_t(raw);
        if (idx < 64) ints[idx] = v;
        if (f.kind == FieldKind::Enum) {
          auto name = f.table ? f.table->name_of(v) : std::nullopt;
          if (name) korvane::append_json_string(out, *name);
          else append_int(out, v);
        } else if (f.kind == FieldKind::Flags) {
          out += '{';
          bool first_member = true;
          for (const auto& m : f.table->members()) {
            if (skip_hidden_members && !m.name.empty() && m.name[0] == '_') continue;
            if (!first_member) out += ", "sv;
            first_member = false;
            korvane::append_json_string(out, m.name);
            uint64_t member_bits = uint64_t(m.value);
            out += member_bits != 0 && (raw & member_bits) == member_bits ? ": true" : ": false";
          }
          out += '}';
        } else if (f.kind == FieldKind::SInt) {
          append_int(out, v);
        } else {
          append_int(out, raw);
        }
        break;
      }
      case FieldKind::FixedBytes:
      case FieldKind::CountedBytes:
      case FieldKind::RestBytes: {
        int64_t k = f.kind == FieldKind::FixedBytes ? int64_t(f.count)
                    : f.kind == FieldKind::RestBytes ? int64_t(left)
                                                     : count_of();
        if (k < 0) k = 0;
        if (!need(size_t(k))) return DecodeStatus::Short;
        out += '[';
        for (int64_t i = 0; i < k; ++i) {
          if (i) out += ", "sv;
          append_int(out, unsigned(bytes[pos + size_t(i)]));
        }
        out += ']';
        pos += size_t(k);
        break;
      }
      case FieldKind::FixedUInts: {
        if (!need(f.count * f.width)) return DecodeStatus::Short;
        out += '[';
        for (size_t i = 0; i < f.count; ++i) {
          if (i) out += ", "sv;
          append_int(out, read_le(bytes.data() + pos + i * f.width, f.width));
        }
        out += ']';
        pos += f.count * f.width;
        break;
      }
      case FieldKind::CountedHex:
      case FieldKind::RestHex: {
        size_t k = f.kind == FieldKind::RestHex ? left : size_t(std::max<int64_t>(0, count_of()));
        if (!need(k)) return DecodeStatus::Short;
        append_quoted_hex(out, bytes.subspan(pos, k));
        pos += k;
        break;
      }
      case FieldKind::Address: {
        if (!need(6)) return DecodeStatus::Short;
        uint8_t rev[6];
        for (int i = 0; i < 6; ++i) rev[i] = bytes[pos + 5 - size_t(i)];
        append_quoted_hex(out, rev);
        pos += 6;
        break;
      }
      case FieldKind::CString: {
        size_t end = pos;
        while (end < n && bytes[end] != 0) ++end;
        if (end == n) {
          why = fmt::format("field '{}' has no terminating 0 byte", f.name);
          return DecodeStatus::Short;
        }
        auto text = bytes.subspan(pos, end - pos);
        if (!korvane::valid_utf8(text)) {
          why = fmt::format("field '{}' is not valid UTF-8", f.name);
          return DecodeStatus::Invalid;
        }
        korvane::append_json_string(out, std::string_view(reinterpret_cast<const char*>(text.data()), text.size()));
        pos = end + 1;
        break;
      }
      case FieldKind::Record: {
        auto st = f.sub->render_at(bytes, pos, out, why, skip_hidden_members);
        if (st != DecodeStatus::Ok) return st;
        break;
      }
      case FieldKind::RestRecords:
      case FieldKind::CountedRecords:
      case FieldKind::FixedRecords: {
        out += '[';
        bool first_record = true;
        if (f.kind == FieldKind::RestRecords) {
          while (pos < n) {
            size_t at = pos;
            const size_t record_mark = out.size();
            if (!first_record) out += ", "sv;
            std::string ignored;
            if (f.sub->render_at(bytes, at, out, ignored, skip_hidden_members) != DecodeStatus::Ok) {
              out.resize(record_mark);  // trailing partial record
              break;
            }
            first_record = false;
            pos = at;
          }
        } else {
          int64_t k = f.kind == FieldKind::FixedRecords ? int64_t(f.count) : count_of();
          for (int64_t i = 0; i < k; ++i) {
            if (!first_record) out += ", "sv;
            first_record = false;
            auto st = f.sub->render_at(bytes, pos, out, why, skip_hidden_members);
            if (st != DecodeStatus::Ok) return st;
          }
        }
        out += ']';
        break;
      }
    }
    if (f.hidden()) out.resize(field_mark);
    else first = false;
  }
  out += '}';
  return DecodeStatus::Ok;
}

Bytes Layout::encode(const ordered_json& values) const {
  Bytes out;
  encode_into(out, values);
  return out;
}

void Layout::encode_into(Bytes& out, const ordered_json& values) const {
  if (!values.is_object()) throw BuildError("values must be given as a record of field names");
  std::vector<int64_t> ints(fields_.size(), 0);
  for (size_t idx = 0; idx < fields_.size(); ++idx) {
    const Field& f = fields_[idx];
    auto it = values.find(f.name);
    if (it == values.end()) {
      if (f.hidden() && (f.kind == FieldKind::UInt || f.kind == FieldKind::SInt || f.kind == FieldKind::FixedBytes)) {
        // Padding and reserved fields are zero unless the caller says otherwise.
        size_t k = f.kind == FieldKind::FixedBytes ? f.count : f.width;
        out.insert(out.end(), k, 0);
        continue;
      }
      throw BuildError(fmt::format("no value for field '{}'", f.name));
    }
    const ordered_json& v = *it;
    auto expect_count = [&](size_t got) {
      int64_t want = ints[f.count_index];
      if (int64_t(got) != want)
        misfit(f, v, fmt::format("has {} element(s) but '{}' says {}", got, f.count_field, want));
    };
    switch (f.kind) {
      case FieldKind::UInt:
      case FieldKind::SInt: {
        int64_t i = checked_int(f, v, f.kind == FieldKind::SInt);
        ints[idx] = i;
        write_le(out, uint64_t(i), f.width);
        break;
      }
      case FieldKind::Enum: {
        int64_t i;
        if (v.is_string()) {
          auto m = f.table ? f.table->value_of(v.get_ref<const std::string&>()) : std::nullopt;
          if (!m) misfit(f, v, "names no member of " + std::string(f.table ? f.table->name() : "the enumeration"));
          i = *m;
          if (f.width < 8 && (i < 0 || uint64_t(i) >> (8 * f.width))) misfit(f, v, "names a member too wide for the field");
        } else {
          i = checked_int(f, v, false);
        }
        ints[idx] = i;
        write_le(out, uint64_t(i), f.width);
        break;
      }
      case FieldKind::Flags: {
        int64_t i = 0;
        if (v.is_object()) {
          for (auto e = v.begin(); e != v.end(); ++e) {
            auto m = f.table->value_of(e.key());
            if (!m || !e.value().is_boolean()) misfit(f, v, "is not a flag record");
            if (e.value().get<bool>()) i |= *m;
          }
        } else {
          i = checked_int(f, v, false);
        }
        write_le(out, uint64_t(i), f.width);
        break;
      }
      case FieldKind::FixedBytes: {
        Bytes b = checked_byte_array(f, v);
        if (b.size() != f.count) misfit(f, v, fmt::format("must hold exactly {} byte(s)", f.count));
        out.insert(out.end(), b.begin(), b.end());
        break;
      }
      case FieldKind::FixedUInts: {
        if (!v.is_array()) misfit(f, v, "is not a sequence of integers");
        if (v.size() != f.count) misfit(f, v, fmt::format("must hold exactly {} integer(s)", f.count));
        for (const auto& e : v) write_le(out, uint64_t(checked_int(f, e, false)), f.width);
        break;
      }
      case FieldKind::CountedBytes: {
        Bytes b = checked_byte_array(f, v);
        expect_count(b.size());
        out.insert(out.end(), b.begin(), b.end());
        break;
      }
      case FieldKind::RestBytes: {
        Bytes b = checked_byte_array(f, v);
        out.insert(out.end(), b.begin(), b.end());
        break;
      }
      case FieldKind::CountedHex: {
        Bytes b = checked_hex(f, v);
        expect_count(b.size());
        out.insert(out.end(), b.begin(), b.end());
        break;
      }
      case FieldKind::RestHex: {
        Bytes b = checked_hex(f, v);
        out.insert(out.end(), b.begin(), b.end());
        break;
      }
      case FieldKind::Address: {
        Bytes b = checked_hex(f, v);
        if (b.size() != 6) misfit(f, v, "is not a 6-byte address");
        out.insert(out.end(), b.rbegin(), b.rend());
        break;
      }
      case FieldKind::CString: {
        if (!v.is_string()) misfit(f, v, "is not text");
        const auto& s = v.get_ref<const std::string&>();
        if (s.find('\0') != std::string::npos) misfit(f, v, "holds a 0 byte");
        out.insert(out.end(), s.begin(), s.end());
        out.push_back(0);
        break;
      }
      case FieldKind::Record: {
        f.sub->encode_into(out, v);
        break;
      }
      case FieldKind::RestRecords:
      case FieldKind::CountedRecords:
      case FieldKind::FixedRecords: {
        if (!v.is_array()) misfit(f, v, "is not a sequence of records");
        if (f.kind == FieldKind::CountedRecords) expect_count(v.size());
        if (f.kind == FieldKind::FixedRecords && v.size() != f.count)
          misfit(f, v, fmt::format("must hold exactly {} record(s)", f.count));
        for (const auto& rec : v) f.sub->encode_into(out, rec);
        break;
      }
    }
  }
}

namespace fields {
namespace {
Field make(std::string name, FieldKind kind, uint8_t width = 1) {
  Field f;
  f.name = std::move(name);
  f.kind = kind;
  f.width = width;
  return f;
}
}  // namespace

Field u8(std::string name) { return make(std::move(name), FieldKind::UInt, 1); }
Field u16(std::string name) { return make(std::move(name), FieldKind::UInt, 2); }
Field u32(std::string name) { return make(std::move(name), FieldKind::UInt, 4); }
Field i8(std::string name) { return make(std::move(name), FieldKind::SInt, 1); }
Field i16(std::string name) { return make(std::move(name), FieldKind::SInt, 2); }
Field i32(std::string name) { return make(std::move(name), FieldKind::SInt, 4); }
Field enum8(std::string name, const EnumTable& table) {
  Field f = make(std::move(name), FieldKind::Enum, 1);
  f.table = &table;
  return f;
}
Field enum16(std::string name, const EnumTable& table) {
  Field f = make(std::move(name), FieldKind::Enum, 2);
  f.table = &table;
  return f;
}
Field flags32(std::string name, const EnumTable& table) {
  Field f = make(std::move(name), FieldKind::Flags, 4);
  f.table = &table;
  return f;
}
Field bytes(std::string name, size_t n) {
  Field f = make(std::move(name), FieldKind::FixedBytes);
  f.count = n;
  return f;
}
Field u16_array(std::string name, size_t n) {
  Field f = make(std::move(name), FieldKind::FixedUInts, 2);
  f.count = n;
  return f;
}
Field u32_array(std::string name, size_t n) {
  Field f = make(std::move(name), FieldKind::FixedUInts, 4);
  f.count = n;
  return f;
}
Field counted_bytes(std::string name, std::string count_field) {
  Field f = make(std::move(name), FieldKind::CountedBytes);
  f.count_field = std::move(count_field);
  return f;
}
Field counted_hex(std::string name, std::string count_field) {
  Field f = make(std::move(name), FieldKind::CountedHex);
  f.count_field = std::move(count_field);
  return f;
}
Field address(std::string name) { return make(std::move(name), FieldKind::Address); }
Field rest_hex(std::string name) { return make(std::move(name), FieldKind::RestHex); }
Field rest_bytes(std::string name) { return make(std::move(name), FieldKind::RestBytes); }
Field rest_records(std::string name, Layout sub) {
  Field f = make(std::move(name), FieldKind::RestRecords);
  f.sub = std::make_shared<const Layout>(std::move(sub));
  return f;
}
Field counted_records(std::string name, std::string count_field, Layout sub) {
  Field f = make(std::move(name), FieldKind::CountedRecords);
  f.count_field = std::move(count_field);
  f.sub = std::make_shared<const Layout>(std::move(sub));
  return f;
}
Field fixed_records(std::string name, size_t n, Layout sub) {
  Field f = make(std::move(name), FieldKind::FixedRecords);
  f.count = n;
  f.sub = std::make_shared<const Layout>(std::move(sub));
  return f;
}
Field record(std::string name, Layout sub) {
  Field f = make(std::move(name), FieldKind::Record);
  f.sub = std::make_shared<const Layout>(std::move(sub));
  return f;
}
Field cstring(std::string name) { return make(std::move(name), FieldKind::CString); }
}  // namespace fields

}  // namespace tesk
