#pragma once
// core::json::Value: a generic JSON document, for the few places that must keep what they do not
// understand (the value of a block of an unknown kind is written back as it was read).
//
// Objects keep their members in the order read; a key given twice keeps its last value in the
// place of the first. Numbers keep what was read: an unsigned or a negative 64-bit integer, or a
// double; they are written back from that value. Equality compares object members regardless of
// their order, and numbers by kind and value (1 and 1.0 differ).

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace core::json {

class Reader;

class Value {
public:
  enum class Type { Null, Bool, Number, String, Array, Object };
  struct Number {
    enum class Kind { Unsigned, Negative, Float } kind = Kind::Unsigned;
    std::uint64_t u = 0; // Unsigned
    std::int64_t i = 0;  // Negative: below zero
    double f = 0;        // Float
    bool operator==(const Number& other) const;
  };
  struct Member;
  using Array = std::vector<Value>;
  using Object = std::vector<Member>;

  // Defined below, where Member is complete.
  Value(); // null
  Value(std::nullptr_t);
  Value(bool v);
  Value(std::uint64_t v);
  Value(std::int64_t v);
  Value(int v);
  Value(double v);
  Value(std::string v);
  Value(std::string_view v);
  Value(const char* v);
  Value(Array v);
  Value(Object v);
  Value(const Value& other);
  Value(Value&& other) noexcept;
  Value& operator=(const Value& other);
  Value& operator=(Value&& other) noexcept;
  ~Value();

  Type type() const;
  bool is_null() const { return type() == Type::Null; }
  bool is_string() const { return type() == Type::String; }
  bool is_object() const { return type() == Type::Object; }
  bool is_array() const { return type() == Type::Array; }

  bool as_bool() const;
  const Number& as_number() const;
  const std::string& as_string() const;
  const Array& as_array() const;
  Array& as_array();
  const Object& as_object() const;
  Object& as_object();

  // The member of an object with this key, or null when there is none (or this is no object).
  const Value* find(std::string_view key) const;
  // Sets a member of an object: a key already present keeps its place and takes the new value.
  Value& set(std::string key, Value value);

  bool operator==(const Value& other) const;

  // The compact JSON text.
  std::string to_string() const;

private:
  std::variant<std::monostate, bool, Number, std::string, Array, Object> v_;
};

struct Value::Member {
  std::string key;
  Value value;
  bool operator==(const Member&) const = default;
};

inline Value::Value() = default;
inline Value::Value(std::nullptr_t) {}
inline Value::Value(bool v) : v_(v) {}
inline Value::Value(std::uint64_t v) : v_(Number{Number::Kind::Unsigned, v, 0, 0}) {}
inline Value::Value(int v) : Value(static_cast<std::int64_t>(v)) {}
inline Value::Value(double v) : v_(Number{Number::Kind::Float, 0, 0, v}) {}
inline Value::Value(std::string v) : v_(std::move(v)) {}
inline Value::Value(std::string_view v) : v_(std::string(v)) {}
inline Value::Value(const char* v) : v_(std::string(v)) {}
inline Value::Value(Array v) : v_(std::move(v)) {}
inline Value::Value(Object v) : v_(std::move(v)) {}
inline Value::Value(const Value& other) = default;
inline Value::Value(Value&& other) noexcept = default;
inline Value& Value::operator=(const Value& other) = default;
inline Value& Value::operator=(Value&& other) noexcept = default;
inline Value::~Value() = default;

inline Value::Type Value::type() const { return static_cast<Type>(v_.index()); }
inline bool Value::as_bool() const { return std::get<bool>(v_); }
inline const Value::Number& Value::as_number() const { return std::get<Number>(v_); }
inline const std::string& Value::as_string() const { return std::get<std::string>(v_); }
inline const Value::Array& Value::as_array() const { return std::get<Array>(v_); }
inline Value::Array& Value::as_array() { return std::get<Array>(v_); }
inline const Value::Object& Value::as_object() const { return std::get<Object>(v_); }
inline Value::Object& Value::as_object() { return std::get<Object>(v_); }

} // namespace core::json
