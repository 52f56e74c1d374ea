// The document value: a generic tree of null, booleans, numbers, strings,
// lists and mappings. Mappings keep their keys in byte order.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace tvrl_binder::model {

class Value {
 public:
  using List = std::vector<Value>;
  using Map = std::map<std::string, Value>;  // std::string compares bytes as unsigned
  enum class Kind { Null, Bool, UInt, NegInt, Float, String, List, Map };

  Value() = default;  // null
  static Value boolean(bool b) { return Value(Data(std::in_place_index<1>, b)); }
  static Value uint(std::uint64_t u) { return Value(Data(std::in_place_index<2>, u)); }
  // A non-negative integer becomes an unsigned one.
  static Value integer(std::int64_t i);
  static Value real(double d) { return Value(Data(std::in_place_index<4>, d)); }
  static Value string(std::string s) { return Value(Data(std::in_place_index<5>, std::move(s))); }
  static Value list(List l = {}) { return Value(Data(std::in_place_index<6>, std::move(l))); }
  static Value map(Map m = {}) { return Value(Data(std::in_place_index<7>, std::move(m))); }

  Kind kind() const { return static_cast<Kind>(data_.index()); }
  bool is_null() const { return kind() == Kind::Null; }
  bool is_bool() const { return kind() == Kind::Bool; }
  bool is_uint() const { return kind() == Kind::UInt; }
  bool is_float() const { return kind() == Kind::Float; }
  bool is_number() const {
    return kind() == Kind::UInt || kind() == Kind::NegInt || kind() == Kind::Float;
  }
  bool is_string() const { return kind() == Kind::String; }
  bool is_list() const { return kind() == Kind::List; }
  bool is_map() const { return kind() == Kind::Map; }

  // Accessors; each requires the matching kind.
  bool as_bool() const { return std::get<1>(data_); }
  std::uint64_t as_uint() const { return std::get<2>(data_); }
  std::int64_t as_negint() const { return std::get<3>(data_); }
  double as_float() const { return std::get<4>(data_); }
  const std::string& as_string() const { return std::get<5>(data_); }
  const List& as_list() const { return std::get<6>(data_); }
  List& as_list() { return std::get<6>(data_); }
  const Map& as_map() const { return std::get<7>(data_); }
  Map& as_map() { return std::get<7>(data_); }
  // Any number as a 64-bit float; requires is_number().
  double to_double() const;

  // Member of a mapping, or nullptr when this is no mapping or lacks the key.
  const Value* find(std::string_view key) const;
  Value* find(std::string_view key);

  friend bool operator==(const Value& a, const Value& b) { return a.data_ == b.data_; }

 private:
  using Data = std::variant<std::monostate, bool, std::uint64_t, std::int64_t, double,
                            std::string, List, Map>;
  explicit Value(Data d) : data_(std::move(d)) {}
  Data data_;
};

// Compact JSON: no white space, strings with JSON escapes (non-ASCII as
// itself), floats in the shortest round-trip layout, non-finite floats as null.
std::string to_json(const Value& v);
// A JSON string literal of the text.
std::string json_quote(std::string_view s);

}  // namespace tvrl_binder::model
