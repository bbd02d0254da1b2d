#pragma once
// Name tables of wire enumerations. Tables are static data; names handed out point into them.
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tesk {

struct EnumMember {
  std::string_view name;
  int64_t value;
};

class EnumTable {
 public:
  EnumTable(std::string_view name, std::initializer_list<EnumMember> members)
      : name_(name), members_(members) {}

  std::string_view name() const { return name_; }
  const std::vector<EnumMember>& members() const { return members_; }

  // The first member with this value (declaration order), as Python's enum lookup does.
  std::optional<std::string_view> name_of(int64_t value) const {
    for (const auto& m : members_)
      if (m.value == value) return m.name;
    return std::nullopt;
  }
  std::optional<int64_t> value_of(std::string_view name) const {
    for (const auto& m : members_)
      if (m.name == name) return m.value;
    return std::nullopt;
  }
  // "[<Name.A: 1>, <Name.B: 2>]" — the listing the registry's error texts reproduce.
  std::string repr_list() const {
    std::string out = "[";
    for (size_t i = 0; i < members_.size(); ++i) {
      if (i) out += ", ";
      out += "<" + std::string(name_) + "." + std::string(members_[i].name) + ": " +
             std::to_string(members_[i].value) + ">";
    }
    return out + "]";
  }

 private:
  std::string_view name_;
  std::vector<EnumMember> members_;
};

}  // namespace tesk
