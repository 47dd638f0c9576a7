/*
 * A JSON value tree. Value holds a kind, a bool, text for numbers and strings, and an owned array
 * or Object. Object keeps members in insertion order, adds a hash index once it grows large, and
 * records the order of later reassignments of the same key. Copying, destroying and comparing walk
 * the tree with explicit stacks, so deep nesting costs heap, not call stack. String values and
 * object keys pass through ValidUTF8 on the way in.
 */
#include "internal/json/value.h"

#include <cassert>
#include <charconv>
#include <cmath>
#include <cstring>

#include "absl/container/flat_hash_map.h"
#include "absl/strings/string_view.h"
#include "internal/base/strings.h"

namespace morlend::json {

// Returns the string unchanged when it is already valid and ToValidUTF8's repaired copy otherwise.
std::string ValidUTF8(std::string s) {
  if (base::IsValidUTF8(s)) return s;
  return base::ToValidUTF8(s);
}

std::string_view KindName(Kind kind) {
  switch (kind) {
    case Kind::kNull:
      return "null";
    case Kind::kBool:
      return "bool";
    case Kind::kNumber:
      return "number";
    case Kind::kString:
      return "string";
    case Kind::kArray:
      return "array";
    case Kind::kObject:
      return "object";
  }
  // Reached only for a value outside the listed enumerators.
  return "unknown";
}

// ---- Object ----

// Small objects are searched linearly; from this many members on, a hash
// index maps each key to its position.
constexpr size_t kIndexFrom = 16;

// Maps each key to its position in members_; it is kept in step with members_ by Set and dropped
// by TakeValues.
struct Object::Index {
  absl::flat_hash_map<std::string, uint32_t> positions;
};

Object::Object() = default;
Object::~Object() = default;
Object::Object(Object&& other) noexcept = default;
Object& Object::operator=(Object&& other) noexcept = default;

// Copies the keys, the index and the assignment record, but leaves every value null. copyTree can
// then fill the values from its own stack without recursing.
void Object::copyShape(const Object& other) {
  members_.clear();
  members_.reserve(other.members_.size());
  for (const Member& m : other.members_) members_.push_back(Member{m.key, Value()});
  index_.reset();
  if (other.index_) index_ = std::make_unique<Index>(*other.index_);
  last_assigned_ = other.last_assigned_;
  assignments_ = other.assignments_;
}

// Copying each member value uses Value's copy constructor, which walks its subtree iteratively.
Object::Object(const Object& other) {
  copyShape(other);
  for (size_t i = 0; i < members_.size(); ++i) members_[i].value = other.members_[i].value;
}

// Builds the copy first and then moves it in, so a copy that throws leaves *this as it was.
Object& Object::operator=(const Object& other) {
  if (this != &other) {
    Object copy(other);
    *this = std::move(copy);
  }
  return *this;
}

const Member* Object::begin() const { return members_.data(); }
const Member* Object::end() const { return members_.data() + members_.size(); }
const Member& Object::operator[](size_t i) const { return members_[i]; }

// Uses the hash index when there is one and a linear scan otherwise; returns -1 when the key is
// absent.
ptrdiff_t Object::indexOf(std::string_view key) const {
  if (index_) {
    auto it = index_->positions.find(absl::string_view(key.data(), key.size()));
    return it == index_->positions.end() ? -1 : static_cast<ptrdiff_t>(it->second);
  }
  for (size_t i = 0; i < members_.size(); ++i) {
    if (members_[i].key == key) return static_cast<ptrdiff_t>(i);
  }
  return -1;
}

const Value* Object::Find(std::string_view key) const {
  const ptrdiff_t i = indexOf(key);
  return i < 0 ? nullptr : &members_[static_cast<size_t>(i)].value;
}

Value* Object::Find(std::string_view key) {
  const ptrdiff_t i = indexOf(key);
  return i < 0 ? nullptr : &members_[static_cast<size_t>(i)].value;
}

// The key is repaired before lookup, so an invalid key finds the member stored under its repaired
// form. Every call takes a new sequence number. On the first reassignment of an existing key,
// last_assigned_ is filled with the member positions, which until then stand for the assignment
// order. For example, setting a, b and then a again gives [0,1] and then [2,1].
Value& Object::Set(std::string_view raw_key, Value value) {
  std::string key = ValidUTF8(std::string(raw_key));
  const uint32_t seq = assignments_++;
  const ptrdiff_t found = indexOf(key);
  if (found >= 0) {
    const auto i = static_cast<size_t>(found);
    if (last_assigned_.empty()) {
      last_assigned_.resize(members_.size());
      for (size_t k = 0; k < members_.size(); ++k) last_assigned_[k] = static_cast<uint32_t>(k);
    }
    last_assigned_[i] = seq;
    members_[i].value = std::move(value);
    return members_[i].value;
  }
  // Once a reassignment has created last_assigned_, each new member appends its sequence number so
  // the vector stays parallel to members_.
  if (!last_assigned_.empty()) last_assigned_.push_back(seq);
  if (index_) {
    index_->positions.emplace(key, static_cast<uint32_t>(members_.size()));
  } else if (members_.size() + 1 >= kIndexFrom) {
    index_ = std::make_unique<Index>();
    index_->positions.reserve(members_.size() * 2);
    for (size_t k = 0; k < members_.size(); ++k) {
      index_->positions.emplace(members_[k].key, static_cast<uint32_t>(k));
    }
    index_->positions.emplace(key, static_cast<uint32_t>(members_.size()));
  }
  members_.push_back(Member{std::move(key), std::move(value)});
  return members_.back().value;
}

// Moves the values out and empties the object, keys and index included; the destructor uses this
// to flatten nested objects.
void Object::TakeValues(std::vector<Value>& out) {
  for (Member& m : members_) out.push_back(std::move(m.value));
  members_.clear();
  index_.reset();
  last_assigned_.clear();
}

// ---- Value ----

Value::Value(std::string_view s) : kind_(Kind::kString), text_(ValidUTF8(std::string(s))) {}
Value::Value(std::string&& s) : kind_(Kind::kString), text_(ValidUTF8(std::move(s))) {}
Value::Value(Array items)
    : kind_(Kind::kArray), array_(std::make_unique<Array>(std::move(items))) {}
Value::Value(Object object)
    : kind_(Kind::kObject), object_(std::make_unique<Object>(std::move(object))) {}
// The number text is the decimal form from std::to_string; the unsigned overload lets values above
// INT64_MAX keep all their digits.
void Value::setInteger(int64_t v) {
  kind_ = Kind::kNumber;
  text_ = std::to_string(v);
}

void Value::setInteger(uint64_t v) {
  kind_ = Kind::kNumber;
  text_ = std::to_string(v);
}

// The text is stored as given, without checking that it is valid number syntax.
Value Value::Number(std::string text) {
  Value v;
  v.kind_ = Kind::kNumber;
  v.text_ = std::move(text);
  return v;
}

// Non-finite input returns a null Value. Exponent form is used for nonzero magnitudes below 1e-6
// or from 1e21 up, and fixed form otherwise, each with the shortest digits from to_chars. For
// example, 0.5 gives "0.5" and 1e21 gives "1e+21".
Value Value::Double(double d) {
  if (!std::isfinite(d)) return Value();
  char buf[64];
  const double abs = std::fabs(d);
  const bool exponent = abs != 0 && (abs < 1e-6 || abs >= 1e21);
  auto res = std::to_chars(buf, buf + sizeof buf, d,
                           exponent ? std::chars_format::scientific : std::chars_format::fixed);
  std::string text(buf, res.ptr);
  if (!exponent && abs >= 1 && std::trunc(d) == d) {
    // An integral value in full: fixed notation would write every digit of
    // the double's exact binary value (2^60 as 1152921504606846976); the
    // shortest digits that read back as the same double, padded with zeros
    // to the decimal point, are what other encoders write
    // (1152921504606847000).
    res = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::scientific);
    // Example: 2^60 in scientific form is "1.152921504606847e+18". Its 16 mantissa digits plus
    // 18+1-16 = 3 zeros give 1152921504606847000. -2.0 is "-2e+00", which gives "-2" with no zeros
    // added.
    const std::string_view sci(buf, static_cast<size_t>(res.ptr - buf));
    const size_t e = sci.find('e');
    int exp10 = 0;
    // Skips a '+' so from_chars can read the exponent; the exponent is never negative here because
    // the magnitude is at least 1.
    std::from_chars(sci.data() + e + (sci[e + 1] == '+' ? 2 : 1), sci.data() + sci.size(), exp10);
    text.clear();
    for (const char c : sci.substr(0, e)) {
      if (c != '.') text.push_back(c);
    }
    // A leading minus sign is not a digit, so it is left out of the count.
    const size_t digits = text.size() - (d < 0 ? 1 : 0);
    text.append(static_cast<size_t>(exp10) + 1 - digits, '0');
  } else if (exponent) {
    // "1.5e-07" -> "1.5e-7": a one-digit negative exponent loses its zero.
    const size_t n = text.size();
    // Matches only an exponent of the form "e-0d"; "1.5e-07" becomes "1.5e-7", and two-digit
    // exponents such as "e-12" are left alone.
    if (n >= 4 && text[n - 4] == 'e' && text[n - 3] == '-' && text[n - 2] == '0') {
      text.erase(n - 2, 1);
    }
  }
  return Number(std::move(text));
}

// Scalars return at once. take moves every nested array or object child onto `pending` and frees
// its parent's containers; leaf items are destroyed along with their array.
Value::~Value() {
  if (!array_ && !object_) return;
  // Tear children down through an explicit stack so depth costs heap, not
  // stack.
  std::vector<Value> pending;
  auto take = [&pending](Value& v) {
    if (v.array_) {
      for (Value& item : *v.array_) {
        if (item.array_ || item.object_) pending.push_back(std::move(item));
      }
      v.array_.reset();
    }
    if (v.object_) {
      v.object_->TakeValues(pending);
      v.object_.reset();
    }
  };
  take(*this);
  while (!pending.empty()) {
    // Each popped value has its children moved out before it goes out of scope, so its own
    // destructor returns at the early check.
    Value v = std::move(pending.back());
    pending.pop_back();
    take(v);
  }
}

Value::Value(const Value& other) { copyTree(other); }

// Each pending pair is a destination and its source. The scalar fields are copied, then the child
// containers are allocated and their elements queued for later copying.
void Value::copyTree(const Value& src) {
  std::vector<std::pair<Value*, const Value*>> pending{{this, &src}};
  while (!pending.empty()) {
    auto [d, s] = pending.back();
    pending.pop_back();
    d->kind_ = s->kind_;
    d->bool_ = s->bool_;
    d->text_ = s->text_;
    if (s->array_) {
      // Sized up front, so the element addresses queued here stay put.
      d->array_ = std::make_unique<Array>(s->array_->size());
      for (size_t i = 0; i < s->array_->size(); ++i) {
        pending.emplace_back(&(*d->array_)[i], &(*s->array_)[i]);
      }
    }
    if (s->object_) {
      d->object_ = std::make_unique<Object>();
      d->object_->copyShape(*s->object_);
      for (size_t i = 0; i < s->object_->members_.size(); ++i) {
        pending.emplace_back(&d->object_->members_[i].value, &s->object_->members_[i].value);
      }
    }
  }
}

Value& Value::operator=(const Value& other) {
  if (this != &other) {
    Value copy(other);
    *this = std::move(copy);
  }
  return *this;
}

// The source is left as null, and its array or object pointer moves over without copying any
// elements.
Value::Value(Value&& other) noexcept
    : kind_(std::exchange(other.kind_, Kind::kNull)),
      bool_(other.bool_),
      text_(std::move(other.text_)),
      array_(std::move(other.array_)),
      object_(std::move(other.object_)) {}

Value& Value::operator=(Value&& other) noexcept {
  if (this != &other) {
    // Holding the old tree in `old` also keeps `other` alive while it is moved from, even when
    // `other` lies inside this value's own tree.
    Value old(std::move(*this));  // destroyed iteratively below
    kind_ = std::exchange(other.kind_, Kind::kNull);
    bool_ = other.bool_;
    text_ = std::move(other.text_);
    array_ = std::move(other.array_);
    object_ = std::move(other.object_);
  }
  return *this;
}

// Each accessor checks its kind only through assert, so the caller must check the kind first.
bool Value::as_bool() const {
  assert(kind_ == Kind::kBool);
  return bool_;
}

const std::string& Value::text() const {
  assert(kind_ == Kind::kNumber || kind_ == Kind::kString);
  return text_;
}

const Value::Array& Value::array() const {
  assert(kind_ == Kind::kArray);
  return *array_;
}

Value::Array& Value::array() {
  assert(kind_ == Kind::kArray);
  return *array_;
}

const Object& Value::object() const {
  assert(kind_ == Kind::kObject);
  return *object_;
}

Object& Value::object() {
  assert(kind_ == Kind::kObject);
  return *object_;
}

const Value* Value::Find(std::string_view key) const {
  return kind_ == Kind::kObject ? object_->Find(key) : nullptr;
}

// A null value becomes an empty object first; any other kind that is not an object fails the
// assert in object().
Value& Value::Set(std::string_view key, Value value) {
  if (kind_ == Kind::kNull) *this = Value(Object{});
  return object().Set(key, std::move(value));
}

// A null value becomes an empty array before the item is appended.
Value& Value::Append(Value value) {
  if (kind_ == Kind::kNull) *this = Value(Array{});
  array().push_back(std::move(value));
  return array().back();
}

// Numbers compare by their text, so "1.0" and "1" differ. Objects must have the same keys in the
// same order, and the assignment records are not compared.
bool operator==(const Value& a, const Value& b) {
  // Pairs still to compare, walked without recursion.
  std::vector<std::pair<const Value*, const Value*>> pending{{&a, &b}};
  while (!pending.empty()) {
    auto [x, y] = pending.back();
    pending.pop_back();
    if (x->kind_ != y->kind_) return false;
    switch (x->kind_) {
      case Kind::kNull:
        break;
      case Kind::kBool:
        if (x->bool_ != y->bool_) return false;
        break;
      case Kind::kNumber:
      case Kind::kString:
        if (x->text_ != y->text_) return false;
        break;
      case Kind::kArray:
        if (x->array_->size() != y->array_->size()) return false;
        for (size_t i = 0; i < x->array_->size(); ++i) {
          pending.emplace_back(&(*x->array_)[i], &(*y->array_)[i]);
        }
        break;
      case Kind::kObject:
        if (x->object_->size() != y->object_->size()) return false;
        for (size_t i = 0; i < x->object_->size(); ++i) {
          const Member& mx = (*x->object_)[i];
          const Member& my = (*y->object_)[i];
          if (mx.key != my.key) return false;
          pending.emplace_back(&mx.value, &my.value);
        }
        break;
    }
  }
  return true;
}

}  // namespace morlend::json
