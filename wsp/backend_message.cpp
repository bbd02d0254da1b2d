#include "wsp/backend_message.hpp"

#include <bit>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <system_error>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include <nlohmann/json.hpp>

#include "common/key_material.hpp"
#include "common/utf8.hpp"

namespace korvane::wsp {
namespace {

// An event type is the payload's first two bytes, little-endian.
bool key_event_type(std::int64_t type) {
  const uint8_t data[2] = {static_cast<uint8_t>(type & 0xFF), static_cast<uint8_t>(type >> 8)};
  const auto* rule = installed_key_rule();
  return rule && type >= 0 && type <= 0xFFFF && key_payload_prefix(rule->subsystem, rule->command, data).has_value();
}

BackendMessageKind kind_of_type(std::int64_t type) {
  if (type == CM_REPORT_EVENT_TYPE) return BackendMessageKind::cm_report;
  if (key_event_type(type)) return BackendMessageKind::key_event;
  return BackendMessageKind::other;
}

BackendMessageKind kind_of_double(double type) {
  // Event types are 16-bit; anything outside (or not whole) is no type of ours.
  if (!(type >= 0 && type <= 65535) || type != std::floor(type)) return BackendMessageKind::other;
  return kind_of_type(static_cast<std::int64_t>(type));
}

// For the rare text with a number beyond what the scan below reads (integers beyond 64 bits): a
// general JSON reader decides, as it always has for these texts.
BackendMessageKind classify_slowly(std::string_view text) {
  auto doc = nlohmann::json::parse(text.begin(), text.end(), nullptr, false);
  if (doc.is_discarded()) return BackendMessageKind::not_json;
  if (!doc.is_object()) return BackendMessageKind::other;
  auto m = doc.find("message");
  if (m == doc.end() || !m->is_object()) return BackendMessageKind::other;
  auto p = m->find("payload");
  if (p == m->end() || !p->is_object()) return BackendMessageKind::other;
  auto e = p->find("event_type");
  if (e == p->end()) return p->contains("raw_payload") ? BackendMessageKind::key_event : BackendMessageKind::other;
  if (!e->is_number() || e->is_boolean()) return BackendMessageKind::other;
  if (e->is_number_float()) return kind_of_double(e->get<double>());
  if (e->is_number_unsigned()) {
    const auto v = e->get<std::uint64_t>();
    return v <= 0xFFFF ? kind_of_type(static_cast<std::int64_t>(v)) : BackendMessageKind::other;
  }
  return kind_of_type(e->get<std::int64_t>());
}

constexpr bool is_space(unsigned char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
constexpr bool is_digit(unsigned char c) { return c >= '0' && c <= '9'; }
// What may follow a number or a literal directly.
constexpr bool ends_token(unsigned char c) {
  return is_space(c) || c == ',' || c == ':' || c == '[' || c == ']' || c == '{' || c == '}';
}
int hex_value(unsigned char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Nested non-empty objects and arrays the reader takes; one more is refused.
constexpr int MAX_DEPTH = 1023;
// The longest key we look for ("raw_payload").
constexpr std::size_t LONGEST_KEY = 11;

// The member a container's classification depends on, by where the container lies.
enum class Role : uint8_t { none, root, message, payload, event_type };

// One pass over a text, checking it as JSON and noting the one path the relay reads. `stop` says
// why the pass ended early: the text is no JSON, or it holds a number this pass does not read
// (beyond 64-bit integers, or not a number at all), which the general reader then decides.
// Each step takes the position it reads from and returns the one after what it read, or null
// when the pass stops; so the position stays in a register.
class Scan {
 public:
  enum class Stop : uint8_t { none, not_json, number };

  explicit Scan(std::string_view text) : begin_(text.data()), end_(text.data() + text.size()) {}

  BackendMessageKind document() {
    auto kind = BackendMessageKind::other;
    const char* p = skip_space(begin_);
    if (p == end_) return stop(), kind;
    p = value(p, 1, Role::root, kind);
    if (p && skip_space(p) != end_) stop();
    return kind;
  }
  Stop stopped() const { return stop_; }

 private:
  std::nullptr_t stop(Stop why = Stop::not_json) {
    stop_ = why;
    return nullptr;
  }

  [[gnu::always_inline]] const char* skip_space(const char* p) const {
    while (p != end_ && is_space(static_cast<unsigned char>(*p))) ++p;
    return p;
  }

  // A value at p (not the end), of a container at `level` when it is one. `kind` receives what
  // the value means in its `role`.
  const char* value(const char* p, int level, Role role, BackendMessageKind& kind) {
    kind = BackendMessageKind::other;
    const unsigned char c = static_cast<unsigned char>(*p);
    switch (c) {
      case '{':
        return object(p, level, role, kind);
      case '[':
        return array(p, level);
      case '"': {
        bool escaped;
        return string(p, escaped);
      }
      case 't':
        return literal(p, "true");
      case 'f':
        return literal(p, "false");
      case 'n':
        return literal(p, "null");
      default:
        if (c == '-' || is_digit(c)) return number(p, role, kind);
        return stop();
    }
  }

  // A value inside a container: strings, most of what a message holds, are read here without a
  // call of their own (the scan's calls, not its reading, took most of its time). Numbers inline
  // too measured no faster.
  [[gnu::always_inline]] const char* member_value(const char* p, int level, Role role, BackendMessageKind& kind) {
    if (*p == '"') {
      kind = BackendMessageKind::other;
      bool escaped;
      return string(p, escaped);
    }
    return value(p, level, role, kind);
  }

  const char* literal(const char* p, std::string_view word) {
    if (static_cast<std::size_t>(end_ - p) < word.size() || std::memcmp(p, word.data(), word.size()) != 0) return stop();
    p += word.size();
    if (p != end_ && !ends_token(static_cast<unsigned char>(*p))) return stop();
    return p;
  }

  // A string at p (its opening quote); `escaped` tells whether it holds an escape.
  [[gnu::always_inline]] const char* string(const char* p, bool& escaped) {
    ++p;
    escaped = false;
    for (;;) {
      p = skip_plain(p);
      if (p == end_) return stop();
      if (*p == '"') return p + 1;
      if (*p != '\\') return stop();  // a control character
      p = escape(p);
      if (!p) return stop();
      escaped = true;
    }
  }

  // Past the bytes of a string that need no look: anything but a quote, a backslash or a control
  // character. Sixteen bytes at a time where the processor compares them at once (most keys and
  // values then take one step, so the loop's end is foreseen); else eight at a time, where the
  // lowest byte the test flags is always a true one (a false flag only ever follows a true one).
  [[gnu::always_inline]] const char* skip_plain(const char* p) const {
#if defined(__SSE2__)
    const __m128i quote = _mm_set1_epi8('"'), backslash = _mm_set1_epi8('\\'), below_space = _mm_set1_epi8(0x1F);
    while (end_ - p >= 16) {
      const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
      // Unsigned v <= 0x1F as min(v, 0x1F) == v.
      const __m128i control = _mm_cmpeq_epi8(_mm_min_epu8(v, below_space), v);
      const __m128i found = _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(v, quote), _mm_cmpeq_epi8(v, backslash)), control);
      const unsigned mask = static_cast<unsigned>(_mm_movemask_epi8(found));
      if (mask) return p + __builtin_ctz(mask);
      p += 16;
    }
#endif
    constexpr std::uint64_t ones = 0x0101010101010101ull, highs = 0x8080808080808080ull;
    while (end_ - p >= 8) {
      std::uint64_t v;
      std::memcpy(&v, p, 8);
      if constexpr (std::endian::native == std::endian::big) v = __builtin_bswap64(v);
      const std::uint64_t quote = v ^ (ones * '"'), backslash = v ^ (ones * '\\');
      const std::uint64_t found =
          (((quote - ones) & ~quote) | ((backslash - ones) & ~backslash) | ((v - ones * 0x20) & ~v)) & highs;
      if (found) return p + __builtin_ctzll(found) / 8;
      p += 8;
    }
    while (p != end_) {
      const unsigned char c = static_cast<unsigned char>(*p);
      if (c == '"' || c == '\\' || c < 0x20) return p;
      ++p;
    }
    return p;
  }

  // An escape at p (its backslash); a \u escape of a surrogate must be one of a pair.
  [[gnu::noinline]] const char* escape(const char* p) const {
    if (end_ - p < 2) return nullptr;
    switch (p[1]) {
      case '"':
      case '\\':
      case '/':
      case 'b':
      case 'f':
      case 'n':
      case 'r':
      case 't':
        return p + 2;
      case 'u':
        break;
      default:
        return nullptr;
    }
    const int unit = hex4(p + 2);
    if (unit < 0 || (unit >= 0xDC00 && unit <= 0xDFFF)) return nullptr;
    if (unit < 0xD800 || unit > 0xDBFF) return p + 6;
    if (end_ - p < 12 || p[6] != '\\' || p[7] != 'u') return nullptr;
    const int low = hex4(p + 8);
    if (low < 0xDC00 || low > 0xDFFF) return nullptr;
    return p + 12;
  }

  // The four hex digits at `at`, or -1.
  int hex4(const char* at) const {
    if (end_ - at < 4) return -1;
    int v = 0;
    for (int i = 0; i < 4; ++i) {
      const int d = hex_value(static_cast<unsigned char>(at[i]));
      if (d < 0) return -1;
      v = v * 16 + d;
    }
    return v;
  }

  const char* skip_digits(const char* p) const {
    while (p != end_ && is_digit(static_cast<unsigned char>(*p))) ++p;
    return p;
  }

  const char* number(const char* p, Role role, BackendMessageKind& kind) {
    const char* start = p;
    const bool negative = *p == '-';
    if (negative) ++p;
    const char* digits = p;
    p = skip_digits(p);
    const auto whole_digits = p - digits;
    if (whole_digits == 0 || (digits[0] == '0' && whole_digits > 1)) return stop(Stop::number);
    const char* digits_end = p;
    if (p == end_ || ends_token(static_cast<unsigned char>(*p))) {
      // An integer, the common case.
      if (whole_digits > 20) return stop(Stop::number);
      std::uint64_t v = 0;
      for (const char* d = digits; d != digits_end; ++d)
        if (__builtin_mul_overflow(v, 10u, &v) || __builtin_add_overflow(v, static_cast<unsigned>(*d - '0'), &v))
          return stop(Stop::number);
      if (negative && v > (std::uint64_t{1} << 63)) return stop(Stop::number);
      // Only 0 to 65535 name an event type; -0 reads as 0.
      if (role == Role::event_type && (!negative || v == 0) && v <= 0xFFFF) kind = kind_of_type(static_cast<std::int64_t>(v));
      return p;
    }
    std::ptrdiff_t leading_fraction_zeros = 0;
    if (*p == '.') {
      const char* fraction = ++p;
      p = skip_digits(p);
      if (p == fraction) return stop(Stop::number);
      while (fraction + leading_fraction_zeros != p && fraction[leading_fraction_zeros] == '0') ++leading_fraction_zeros;
    }
    long exponent = 0;
    if (p != end_ && (*p == 'e' || *p == 'E')) {
      ++p;
      const bool negative_exponent = p != end_ && *p == '-';
      if (p != end_ && (*p == '-' || *p == '+')) ++p;
      const char* exponent_digits = p;
      for (; p != end_ && is_digit(static_cast<unsigned char>(*p)); ++p)
        if (exponent < 1000000) exponent = exponent * 10 + (*p - '0');
      if (p == exponent_digits) return stop(Stop::number);
      if (negative_exponent) exponent = -exponent;
    }
    if (p == digits_end || (p != end_ && !ends_token(static_cast<unsigned char>(*p)))) return stop(Stop::number);
    // A power of ten at most this high is finite; above it the value is read to tell.
    const long whole = digits[0] == '0' ? 0 : static_cast<long>(whole_digits);
    if (role != Role::event_type && whole + exponent <= 308) return p;
    double value = 0;
    const auto [end, error] = std::from_chars(start, p, value);
    if (error == std::errc::result_out_of_range) {
      // Too large is no number the reader takes; too small reads as zero.
      const long magnitude = (whole > 0 ? whole : -static_cast<long>(leading_fraction_zeros)) + exponent;
      if (magnitude > 0) return stop(Stop::number);
      value = 0;
    } else if (error != std::errc() || end != p || std::isinf(value)) {
      return stop(Stop::number);
    }
    if (role == Role::event_type) kind = kind_of_double(value);
    return p;
  }

  // An object at p; in the roles of the path, `kind` is what its members there make of it: the
  // last duplicate of a member decides, as it replaces the earlier ones.
  const char* object(const char* p, int level, Role role, BackendMessageKind& kind) {
    p = skip_space(p + 1);
    auto found = BackendMessageKind::other, event_kind = BackendMessageKind::other;
    bool has_event_type = false, has_raw_payload = false;
    const bool on_path = role == Role::root || role == Role::message || role == Role::payload;
    if (p != end_ && *p == '}') {
      ++p;
    } else {
      if (level > MAX_DEPTH) return stop();
      for (;;) {
        if (p == end_ || *p != '"') return stop();
        const char* key_start = p + 1;
        bool escaped;
        p = string(p, escaped);
        if (!p) return nullptr;
        auto inner = Role::none;
        if (on_path) {
          std::string_view key(key_start, static_cast<std::size_t>(p - 1 - key_start));
          char decoded[LONGEST_KEY];
          if (escaped) key = decode_key(key, decoded);
          if (role == Role::root && key == "message") {
            inner = Role::message;
          } else if (role == Role::message && key == "payload") {
            inner = Role::payload;
          } else if (role == Role::payload) {
            if (key == "event_type") inner = Role::event_type;
            else if (key == "raw_payload") has_raw_payload = true;
          }
        }
        p = skip_space(p);
        if (p == end_ || *p != ':') return stop();
        p = skip_space(p + 1);
        if (p == end_) return stop();
        BackendMessageKind k;
        p = member_value(p, level + 1, inner, k);
        if (!p) return nullptr;
        if (inner == Role::message || inner == Role::payload) {
          found = k;
        } else if (inner == Role::event_type) {
          has_event_type = true;
          event_kind = k;
        }
        p = skip_space(p);
        if (p == end_) return stop();
        if (*p == '}') {
          ++p;
          break;
        }
        if (*p != ',') return stop();
        p = skip_space(p + 1);
      }
    }
    if (role == Role::payload) {
      // A payload no layout decoded may hold a key event too; the masking looks at it.
      kind = has_event_type ? event_kind : has_raw_payload ? BackendMessageKind::key_event : BackendMessageKind::other;
    } else if (role == Role::root || role == Role::message) {
      kind = found;
    }
    return p;
  }

  const char* array(const char* p, int level) {
    p = skip_space(p + 1);
    if (p != end_ && *p == ']') return p + 1;
    if (level > MAX_DEPTH) return stop();
    for (;;) {
      if (p == end_) return stop();
      BackendMessageKind ignored;
      p = member_value(p, level + 1, Role::none, ignored);
      if (!p) return nullptr;
      p = skip_space(p);
      if (p == end_) return stop();
      if (*p == ']') return p + 1;
      if (*p != ',') return stop();
      p = skip_space(p + 1);
    }
  }

  // A key with escapes as it reads once they are undone, in `out`; empty when it cannot be one of
  // ours (too long, or beyond ASCII). Its escapes are known to be good.
  static std::string_view decode_key(std::string_view raw, char (&out)[LONGEST_KEY]) {
    std::size_t n = 0;
    for (std::size_t i = 0; i < raw.size(); ++i) {
      char c = raw[i];
      if (c == '\\') {
        switch (raw[++i]) {
          case 'b': c = '\b'; break;
          case 'f': c = '\f'; break;
          case 'n': c = '\n'; break;
          case 'r': c = '\r'; break;
          case 't': c = '\t'; break;
          case 'u': {
            int unit = 0;
            for (int k = 1; k <= 4; ++k) unit = unit * 16 + hex_value(static_cast<unsigned char>(raw[i + k]));
            if (unit >= 0x80) return {};
            c = static_cast<char>(unit);
            i += 4;
            break;
          }
          default: c = raw[i]; break;  // " \ /
        }
      }
      if (n == LONGEST_KEY) return {};
      out[n++] = c;
    }
    return {out, n};
  }

  const char* begin_;
  const char* end_;
  Stop stop_ = Stop::none;
};

// What the reader checks over the whole text before it reads a value: every string closed with no
// control character in it (a backslash escapes the next byte, in a string or not), and a text that
// opens with an object or an array ending with the byte that closes it.
bool passes_whole_text_checks(std::string_view text) {
  bool in_string = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (in_string && c < 0x20) return false;
    if (c == '\\') {
      if (++i < text.size() && in_string && static_cast<unsigned char>(text[i]) < 0x20) return false;
    } else if (c == '"') {
      in_string = !in_string;
    }
  }
  if (in_string) return false;
  std::size_t first = 0, last = text.size();
  while (first < last && is_space(static_cast<unsigned char>(text[first]))) ++first;
  while (last > first && is_space(static_cast<unsigned char>(text[last - 1]))) --last;
  if (first == last) return false;
  if (text[first] == '{') return text[last - 1] == '}';
  if (text[first] == '[') return text[last - 1] == ']';
  return true;
}

}  // namespace

BackendMessageKind classify_backend_message(std::string_view text, bool utf8_checked) {
  if (!utf8_checked && !valid_utf8(text)) return BackendMessageKind::not_utf8;
  Scan scan(text);
  const auto kind = scan.document();
  switch (scan.stopped()) {
    case Scan::Stop::none:
      return kind;
    case Scan::Stop::not_json:
      break;
    case Scan::Stop::number:
      return passes_whole_text_checks(text) ? classify_slowly(text) : BackendMessageKind::not_json;
  }
  return BackendMessageKind::not_json;
}

}  // namespace korvane::wsp
