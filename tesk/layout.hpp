#pragma once
// Declarative payload layouts: an ordered list of field descriptors, declared once and used both
// to decode wire bytes into an ordered record and to encode values into wire bytes.
#include <cstdint>
#include <memory>
#include <span>
#include <stdexcept>
#include <string>
#include <vector>

#include "common/json_text.hpp"
#include "tesk/bytes.hpp"
#include "tesk/enum_table.hpp"

namespace tesk {

using korvane::ordered_json;

// A value that does not fit its layout; the message names the field and the problem. A bad
// argument of whoever gave the value, so callers that answer bad input catch it as one.
class BuildError : public std::invalid_argument {
 public:
  using std::invalid_argument::invalid_argument;
};

enum class FieldKind : uint8_t {
  UInt,            // 1, 2 or 4 bytes little-endian
  SInt,            // 1, 2 or 4 bytes little-endian two's complement
  Enum,            // 1 or 2 bytes; the member's name when the table has the number
  Flags,           // 4 bytes; a record of every flag of the table → all its bits set
  FixedBytes,      // n bytes → sequence of n integers
  FixedUInts,      // n unsigned little-endian integers of 2 or 4 bytes each → sequence of n integers
  CountedBytes,    // as many bytes as an earlier field says → sequence of integers
  CountedHex,      // as many bytes as an earlier field says → NiceBytes text
  Address,         // 6 bytes, reversed, NiceBytes text (most-significant byte first)
  RestHex,         // all remaining bytes → NiceBytes text
  RestBytes,       // all remaining bytes → sequence of integers
  RestRecords,     // sub-records until the payload ends; a trailing partial record is ignored
  CountedRecords,  // as many sub-records as an earlier field says
  FixedRecords,    // exactly n sub-records
  Record,          // one nested sub-record
  CString,         // UTF-8 up to a 0 byte, which is consumed
};

class Layout;

struct Field {
  std::string name;
  FieldKind kind;
  uint8_t width = 1;                 // bytes of an integer, enumeration or flag set
  const EnumTable* table = nullptr;  // Enum and Flags
  size_t count = 0;                  // FixedBytes, FixedRecords
  std::string count_field;           // Counted*: the earlier field holding the count
  size_t count_index = 0;            // resolved position of count_field
  std::shared_ptr<const Layout> sub; // *Records, Record
  std::string json_key;              // "\"name\": " as the JSON text form writes it, set by the layout

  bool hidden() const { return !name.empty() && name[0] == '_'; }
};

enum class DecodeStatus : uint8_t { Ok, Short, Invalid };

struct DecodeResult {
  ordered_json record = ordered_json::object();
  DecodeStatus status = DecodeStatus::Ok;
  std::string why;  // for Short and Invalid: what went wrong, for the caller's log line
  bool ok() const { return status == DecodeStatus::Ok; }
};

class Layout {
 public:
  Layout(std::initializer_list<Field> fields);
  explicit Layout(std::vector<Field> fields);

  const std::vector<Field>& fields() const { return fields_; }
  // Bytes that a fixed-size layout always takes; 0 when the size depends on the values.
  size_t fixed_size() const { return fixed_size_; }

  // Decodes from the first byte; bytes after the last field are ignored. Hidden fields (names
  // beginning with '_') are read but never appear in the record.
  DecodeResult decode(std::span<const uint8_t> bytes) const;
  // Encodes named values (an object of field name → value) in field order; throws BuildError.
  Bytes encode(const ordered_json& values) const;
  void encode_into(Bytes& out, const ordered_json& values) const;

  // Appends the JSON text of the record `decode` would make (korvane::append_json_text of it),
  // without building the record: a stream of reports is rendered straight from its bytes. On a
  // failure `out` is as it was and the status and `why` are decode's. `skip_hidden_members` also
  // leaves out flag members whose names begin with '_', as the registry's records do.
  DecodeStatus render_json(std::span<const uint8_t> bytes, std::string& out, std::string& why,
                           bool skip_hidden_members = false) const;

  // Internal steps, shared with nested layouts.
  DecodeStatus decode_at(std::span<const uint8_t> bytes, size_t& pos, ordered_json& out, std::string& why) const;
  DecodeStatus render_at(std::span<const uint8_t> bytes, size_t& pos, std::string& out, std::string& why,
                         bool skip_hidden_members) const;

 private:
  std::vector<Field> fields_;
  size_t fixed_size_ = 0;
};

// Field constructors, named after the wire kinds of the definitions tables.
namespace fields {
Field u8(std::string name);
Field u16(std::string name);
Field u32(std::string name);
Field i8(std::string name);
Field i16(std::string name);
Field i32(std::string name);
Field enum8(std::string name, const EnumTable& table);
Field enum16(std::string name, const EnumTable& table);
Field flags32(std::string name, const EnumTable& table);
Field bytes(std::string name, size_t n);
Field u16_array(std::string name, size_t n);
Field u32_array(std::string name, size_t n);
Field counted_bytes(std::string name, std::string count_field);
Field counted_hex(std::string name, std::string count_field);
Field address(std::string name);
Field rest_hex(std::string name);
Field rest_bytes(std::string name);
Field rest_records(std::string name, Layout sub);
Field counted_records(std::string name, std::string count_field, Layout sub);
Field fixed_records(std::string name, size_t n, Layout sub);
Field record(std::string name, Layout sub);
Field cstring(std::string name);
}  // namespace fields

}  // namespace tesk
