// A JSON value held in memory.
//
// Numbers are kept as the text they were read or written as, so an integer
// never passes through floating point and a document can be written back as
// it came. Strings are always valid UTF-8: every constructor replaces each
// byte that is not part of valid UTF-8 with U+FFFD. Object members keep the
// order in which their keys first appeared; setting a key that is already
// present replaces that member's value in place.
//
// Destruction, equality and the writers walk the tree without recursion, so
// a value nested arbitrarily deep (built by hand) cannot exhaust the stack.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

namespace morlend::json {

class Value;
struct Member;

enum class Kind { kNull, kBool, kNumber, kString, kArray, kObject };

// `s` with each byte that is not part of valid UTF-8 replaced by U+FFFD;
// returns `s` itself (no copy) when it is valid already.
[[nodiscard]] std::string ValidUTF8(std::string s);

// "null", "bool", "number", "string", "array" or "object".
[[nodiscard]] std::string_view KindName(Kind kind);

// The members of an object, in the order their keys first appeared. Lookup
// is by exact key; objects with many members keep a hash index so that
// building one from hostile input stays linear.
class Object {
 public:
  Object();
  ~Object();
  Object(const Object& other);
  Object& operator=(const Object& other);
  Object(Object&& other) noexcept;
  Object& operator=(Object&& other) noexcept;

  [[nodiscard]] size_t size() const;
  [[nodiscard]] bool empty() const;
  [[nodiscard]] const Member* begin() const;
  [[nodiscard]] const Member* end() const;
  [[nodiscard]] const Member& operator[](size_t i) const;

  // The value under `key`, or nullptr.
  [[nodiscard]] const Value* Find(std::string_view key) const;
  [[nodiscard]] Value* Find(std::string_view key);

  // Sets `key` to `value`: a new key is appended, a known one keeps its
  // place and takes the new value. Returns the stored value. The key is
  // made valid UTF-8 like every string.
  Value& Set(std::string_view key, Value value);

  // Removes every member (the storage is handed to `out` so that a caller
  // can tear a deep tree down without recursion).
  void TakeValues(std::vector<Value>& out);

  // The order in which members were last assigned: member i was set for the
  // last time as the Order()[i]-th assignment. A decoder that must apply
  // repeated keys in text order ("last one wins" across differently spelt
  // keys) sorts by it. Empty when no key was ever repeated.
  [[nodiscard]] const std::vector<uint32_t>& LastAssigned() const { return last_assigned_; }

 private:
  friend class Value;
  struct Index;
  // Copies keys, index and order from `other`; every value is left null.
  void copyShape(const Object& other);
  [[nodiscard]] ptrdiff_t indexOf(std::string_view key) const;

  std::vector<Member> members_;
  std::unique_ptr<Index> index_;
  std::vector<uint32_t> last_assigned_;
  uint32_t assignments_ = 0;
};

class Value {
 public:
  using Array = std::vector<Value>;

  // null
  Value() = default;
  Value(std::nullptr_t) {}
  Value(bool b) : kind_(Kind::kBool), bool_(b) {}
  Value(const char* s) : Value(std::string_view(s)) {}
  Value(std::string_view s);
  Value(const std::string& s) : Value(std::string_view(s)) {}
  Value(std::string&& s);
  Value(Array items);
  Value(Object object);
  template <typename T>
  requires(std::is_integral_v<T> && !std::is_same_v<T, bool>) Value(T v) {
    if constexpr (std::is_signed_v<T>) {
      setInteger(static_cast<int64_t>(v));
    } else {
      setInteger(static_cast<uint64_t>(v));
    }
  }
  // Doubles go through Value::Double, which decides their text; without
  // this a double would silently become a bool.
  Value(double) = delete;

  ~Value();
  Value(const Value& other);
  Value& operator=(const Value& other);
  Value(Value&& other) noexcept;
  Value& operator=(Value&& other) noexcept;

  // A number written exactly as `text`, which must be a JSON number (the
  // reader's numbers are; writers copy the text unchanged).
  [[nodiscard]] static Value Number(std::string text);
  // A number for a double, written as an integer when the value is integral
  // and below 1e21 in magnitude (the shortest digits that read back to the
  // same double, then zeros: 2^60 as 1152921504606847000), else in the
  // shortest such text with a fraction or exponent: 3, 0.5, 1e+21, 1.5e-7.
  // NaN and infinities have no JSON form; they give null, so callers that
  // must refuse them check std::isfinite first.
  [[nodiscard]] static Value Double(double v);
  [[nodiscard]] static Value EmptyArray() { return Value(Array{}); }
  [[nodiscard]] static Value EmptyObject() { return Value(Object{}); }

  [[nodiscard]] Kind kind() const { return kind_; }
  [[nodiscard]] bool is_null() const { return kind_ == Kind::kNull; }
  [[nodiscard]] bool is_bool() const { return kind_ == Kind::kBool; }
  [[nodiscard]] bool is_number() const { return kind_ == Kind::kNumber; }
  [[nodiscard]] bool is_string() const { return kind_ == Kind::kString; }
  [[nodiscard]] bool is_array() const { return kind_ == Kind::kArray; }
  [[nodiscard]] bool is_object() const { return kind_ == Kind::kObject; }

  // Accessors; each requires the matching kind (checked with assert).
  [[nodiscard]] bool as_bool() const;
  // The number's text, or the string's content.
  [[nodiscard]] const std::string& text() const;
  [[nodiscard]] const Array& array() const;
  [[nodiscard]] Array& array();
  [[nodiscard]] const Object& object() const;
  [[nodiscard]] Object& object();

  // For objects: the member under `key`, or nullptr (also for non-objects).
  [[nodiscard]] const Value* Find(std::string_view key) const;

  // Builders. Set requires an object (a null value becomes one first);
  // Append requires an array (a null value becomes one first).
  Value& Set(std::string_view key, Value value);
  Value& Append(Value value);

  // Structural equality: same kind, same number text, same strings, arrays
  // equal element by element, objects with the same members in the same
  // order.
  friend bool operator==(const Value& a, const Value& b);

 private:
  void setInteger(int64_t v);
  void setInteger(uint64_t v);
  // Copies `src` into this null value without recursion.
  void copyTree(const Value& src);

  Kind kind_ = Kind::kNull;
  bool bool_ = false;
  std::string text_;
  // Arrays and objects live behind a pointer: a Value stays small and a
  // moved-from one is empty.
  std::unique_ptr<Array> array_;
  std::unique_ptr<Object> object_;
};

struct Member {
  std::string key;
  Value value;
};

inline size_t Object::size() const { return members_.size(); }
inline bool Object::empty() const { return members_.empty(); }

}  // namespace morlend::json
