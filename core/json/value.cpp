/*
 * Holds the parts of the JSON value tree that need more than a one-line body: lookup, update,
 * comparison, printing and parsing. Text enters through `Reader::read_value`, which builds the
 * tree recursively from the reader's primitives, and leaves through `to_string`, which hands it to
 * `Writer::write_value` for an equally recursive walk. Objects are member lists in insertion
 * order, and both `set` and `read_value` keep their keys unique, which comparison relies on when
 * it pairs members.
 */
#include "core/json/value.h"

#include <algorithm>
#include <unordered_map>

#include "core/json/reader.h"
#include "core/json/writer.h"

namespace core::json {

// Non-negative input is held as Unsigned because number equality compares kinds first: a signed 5
// must equal an unsigned 5. Only input such as -3 becomes Negative.
Value::Value(std::int64_t v) {
  if (v >= 0) {
    v_ = Number{Number::Kind::Unsigned, static_cast<std::uint64_t>(v), 0, 0};
  } else {
    v_ = Number{Number::Kind::Negative, 0, v, 0};
  }
}

// Numbers of different kinds are never equal, so an Unsigned 1 differs from a Float 1.0. A Float
// NaN is not equal even to itself.
bool Value::Number::operator==(const Number& other) const {
  if (kind != other.kind) return false;
  switch (kind) {
  case Kind::Unsigned:
    return u == other.u;
  case Kind::Negative:
    return i == other.i;
  case Kind::Float:
    return f == other.f;
  }
  return false;
}

// Null means either that the key is absent or that this value is not an object. The pointer refers
// into the member list, so don't keep it across changes to the object.
const Value* Value::find(std::string_view key) const {
  if (!is_object()) return nullptr;
  for (const Member& m : as_object()) {
    if (m.key == key) return &m.value;
  }
  return nullptr;
}

// A key already present keeps its position and gets the new value; a new key goes last.
Value& Value::set(std::string key, Value value) {
  Object& members = as_object();
  for (Member& m : members) {
    if (m.key == key) {
      m.value = std::move(value);
      return m.value;
    }
  }
  members.push_back(Member{std::move(key), std::move(value)});
  return members.back().value;
}

bool Value::operator==(const Value& other) const {
  if (type() != other.type()) return false;
  if (!is_object()) return v_ == other.v_;
  // Objects are equal when they hold the same keys with equal values, in any order.
  const Object& a = as_object();
  const Object& b = other.as_object();
  if (a.size() != b.size()) return false;
  // Sorting pointers pairs up members by key without copying or reordering either object:
  // {"a":1,"b":2} equals {"b":2,"a":1}.
  std::vector<const Member*> sa, sb;
  sa.reserve(a.size());
  sb.reserve(b.size());
  for (const Member& m : a)
    sa.push_back(&m);
  for (const Member& m : b)
    sb.push_back(&m);
  const auto by_key = [](const Member* x, const Member* y) { return x->key < y->key; };
  std::sort(sa.begin(), sa.end(), by_key);
  std::sort(sb.begin(), sb.end(), by_key);
  for (std::size_t k = 0; k < sa.size(); ++k) {
    if (sa[k]->key != sb[k]->key || !(sa[k]->value == sb[k]->value)) return false;
  }
  return true;
}

std::string Value::to_string() const {
  std::string out;
  Writer w(out);
  w.value(*this);
  return out;
}

void Writer::write_value(const Value& v) {
  switch (v.type()) {
  case Value::Type::Null:
    null();
    return;
  case Value::Type::Bool:
    boolean(v.as_bool());
    return;
  case Value::Type::Number: {
    const Value::Number& n = v.as_number();
    switch (n.kind) {
    case Value::Number::Kind::Unsigned:
      integer(n.u);
      return;
    case Value::Number::Kind::Negative:
      integer(n.i);
      return;
    case Value::Number::Kind::Float:
      number(n.f);
      return;
    }
    return;
  }
  case Value::Type::String:
    string(v.as_string());
    return;
  case Value::Type::Array:
    begin_array();
    for (const Value& e : v.as_array())
      write_value(e);
    end_array();
    return;
  case Value::Type::Object:
    begin_object();
    for (const Value::Member& m : v.as_object()) {
      key(m.key);
      write_value(m.value);
    }
    end_object();
    return;
  }
}

// Use `out` only after true is returned: the literal cases assign it before the rest of the word
// has been checked, so "nul" fails with `out` already changed.
bool Reader::read_value(Value& out) {
  const int c = value_start();
  if (c == kFailed) return false;
  if (c == kEnd) return fail_peek(kEofValue);
  switch (c) {
  case 'n':
    ++i_;
    out = Value();
    return parse_ident("ull");
  case 't':
    ++i_;
    out = Value(true);
    return parse_ident("rue");
  case 'f':
    ++i_;
    out = Value(false);
    return parse_ident("alse");
  case '"': {
    ++i_;
    std::string_view text;
    if (!parse_str(text)) return false;
    // The text is copied because the view lasts only until the reader's next call.
    out = Value(std::string(text));
    return true;
  }
  case '[': {
    if (!enter()) return false;
    // Elements collect in a local, so `out` is replaced only once the whole array has been read.
    Value::Array elements;
    bool first = true;
    bool ok = true;
    for (;;) {
      const Step step = next_element(first);
      if (step == Step::End) break;
      if (step == Step::Failed || !read_value(elements.emplace_back())) {
        ok = false;
        break;
      }
    }
    leave();
    if (!end_seq(ok)) return false;
    out = Value(std::move(elements));
    return true;
  }
  case '{': {
    if (!enter()) return false;
    Value::Object members;
    // Large objects find repeated keys through an index instead of a scan.
    std::unordered_map<std::string, std::size_t> index;
    bool first = true;
    bool ok = true;
    std::string_view key_view;
    for (;;) {
      const Step step = next_key(first, &key_view);
      if (step == Step::End) break;
      Value value;
      std::string key;
      // The key is copied before its value is read, since reading the value ends the view's
      // validity.
      if (step != Step::Failed) key.assign(key_view);
      if (step == Step::Failed || !read_value(value)) {
        ok = false;
        break;
      }
      // A repeated key keeps its first position and takes the last value: {"a":1,"b":2,"a":3}
      // gives a=3, then b=2.
      if (members.size() < 16) {
        auto it = std::find_if(members.begin(), members.end(),
                               [&](const Value::Member& m) { return m.key == key; });
        if (it != members.end()) {
          it->value = std::move(value);
        } else {
          members.push_back(Value::Member{std::move(key), std::move(value)});
        }
        continue;
      }
      // Filled once, when a member arrives with 16 already stored. Members are never removed or
      // moved to another position here, so the stored positions stay right.
      if (index.empty()) {
        for (std::size_t k = 0; k < members.size(); ++k)
          index.emplace(members[k].key, k);
      }
      // `key` is passed as an lvalue so the index takes its own copy, leaving the original to be
      // moved into the member below.
      const auto [it, fresh] = index.try_emplace(key, members.size());
      if (fresh) {
        members.push_back(Value::Member{std::move(key), std::move(value)});
      } else {
        members[it->second].value = std::move(value);
      }
    }
    leave();
    if (!end_map(ok)) return false;
    out = Value(std::move(members));
    return true;
  }
  default: {
    if (c != '-' && (c < '0' || c > '9')) return fail_peek(kExpectedValue);
    Number num;
    // Only the minus is taken here; a first digit is left for `parse_number`. For "-12" it starts
    // at the 1 with `positive` false.
    if (c == '-') ++i_;
    if (!parse_number(c != '-', num)) return false;
    switch (num.kind) {
    case Number::U64:
      out = Value(num.u);
      break;
    case Number::I64:
      out = Value(num.i);
      break;
    case Number::F64:
      out = Value(num.f);
      break;
    }
    return true;
  }
  }
}

} // namespace core::json
