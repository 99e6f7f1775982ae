// JSON value trees: one parser, one compact writer, builders and total readers.
//
// Every request body, answer, metadata file and inter-node message goes through the
// `Value` tree declared here. A value is a small trivially copyable handle; arrays and
// objects live in a `std::pmr::memory_resource` (in practice always an arena: the
// request's monotonic buffer, or the start-up arena for long-lived trees), and nothing
// in a tree is ever freed piece by piece: the arena goes as a whole. Destructors of
// arrays and objects are never run.
//
// Ownership: values never own their text. Strings, keys and number texts refer to bytes
// owned elsewhere: the parsed input (which must outlive the tree), a literal, or a
// buffer in the same arena. Object keys are never copied by the builders.
//
// Thread-safety: a tree may be read from several threads at once; building or changing
// one needs a single writer, like any container.
//
// Errors: the parser reports bad input only by giving nothing; the writer and `put` fail
// only with `Err::OutOfMemory`. Allocations made by the containers themselves (an
// array's push_back, `Object::set`) throw std::bad_alloc when the arena is exhausted;
// that is the one exception allowed to reach the request boundary.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory_resource>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kvl::api::jsonutil {

enum class Err : std::uint8_t {
  OutOfMemory,  // the allocator refused a block
  NotAnObject,  // `put` on a value that is not an object (a program error, not input)
};

enum class Kind : std::uint8_t {
  Null,
  Bool,
  Int,         // signed 64-bit
  Float,       // binary64
  NumberText,  // bytes written verbatim: big numbers and embedded serialised JSON
  String,      // bytes, normally UTF-8; bytes that are not UTF-8 are written as U+FFFD
  Array,
  Object,
};

// Nesting deeper than this is a parse failure. The tokenizer descends recursively, so
// the bound keeps a parse well inside a 4 MiB connection-thread stack (each level costs
// well under 1 KiB); the writer is iterative and has no such limit.
inline constexpr std::size_t kMaxDepth = 1000;

struct Value;
class Object;
struct Member;

// An array is a plain pmr vector: append with push_back/emplace_back (grows in the
// allocator it was created with; throws std::bad_alloc when that is exhausted).
using Array = std::pmr::vector<Value>;

// A handle to one JSON value (16 bytes). Copying a handle to an array or object shares
// the container, so a change through one copy is seen through all.
struct Value {
  constexpr Value() noexcept : i_(0) {}

  static constexpr Value null() noexcept { return Value(); }
  static constexpr Value boolean(bool b) noexcept {
    Value v;
    v.kind_ = Kind::Bool;
    v.i_ = b ? 1 : 0;
    return v;
  }
  static constexpr Value integer(std::int64_t i) noexcept {
    Value v;
    v.kind_ = Kind::Int;
    v.i_ = i;
    return v;
  }
  static constexpr Value floating(double f) noexcept {
    Value v;
    v.kind_ = Kind::Float;
    v.f_ = f;
    return v;
  }
  static constexpr Value string(std::string_view s) noexcept { return text(Kind::String, s); }
  static constexpr Value numberText(std::string_view s) noexcept {
    return text(Kind::NumberText, s);
  }
  static Value array(Array* a) noexcept {
    Value v;
    v.kind_ = Kind::Array;
    v.arr_ = a;
    return v;
  }
  static Value object(Object* o) noexcept {
    Value v;
    v.kind_ = Kind::Object;
    v.obj_ = o;
    return v;
  }

  constexpr Kind kind() const noexcept { return kind_; }
  constexpr bool isNull() const noexcept { return kind_ == Kind::Null; }
  constexpr bool isBool() const noexcept { return kind_ == Kind::Bool; }
  constexpr bool isInt() const noexcept { return kind_ == Kind::Int; }
  constexpr bool isFloat() const noexcept { return kind_ == Kind::Float; }
  constexpr bool isNumberText() const noexcept { return kind_ == Kind::NumberText; }
  constexpr bool isString() const noexcept { return kind_ == Kind::String; }
  constexpr bool isArray() const noexcept { return kind_ == Kind::Array; }
  constexpr bool isObject() const noexcept { return kind_ == Kind::Object; }

  // Unchecked accessors. Requires: the matching kind (text(): String or NumberText).
  constexpr bool boolValue() const noexcept { return i_ != 0; }
  constexpr std::int64_t intValue() const noexcept { return i_; }
  constexpr double floatValue() const noexcept { return f_; }
  constexpr std::string_view textValue() const noexcept { return {ptr_, len_}; }
  Array& arrayRef() const noexcept { return *arr_; }
  Object& objectRef() const noexcept { return *obj_; }

  // Checked container access: nullptr when the value is of another kind.
  Array* asArray() const noexcept { return kind_ == Kind::Array ? arr_ : nullptr; }
  Object* asObject() const noexcept { return kind_ == Kind::Object ? obj_ : nullptr; }

 private:
  static constexpr Value text(Kind k, std::string_view s) noexcept {
    Value v;
    v.kind_ = k;
    v.ptr_ = s.data();
    v.len_ = s.size();
    return v;
  }

  union {
    std::int64_t i_;  // Int, and Bool as 0/1
    double f_;
    const char* ptr_;  // String, NumberText
    Array* arr_;
    Object* obj_;
  };
  // 56 bits of length leave the handle at 16 bytes, which keeps arrays and members (and
  // so request arenas) a third smaller than a separate length word would.
  std::uint64_t len_ : 56 = 0;
  Kind kind_ : 8 = Kind::Null;
};
static_assert(sizeof(Value) == 16);

struct Member {
  std::string_view key;
  Value value;
};

// An insertion-ordered map from byte-string key to value, allocated in an arena. Setting
// a present key replaces the value in place (the member keeps its first position).
// Lookups are linear for small objects; past 16 members the object keeps a hash index
// (seeded per process, since keys come from clients) beside its member list, so lookups,
// `set` and the parser's duplicate check stay O(1) per member. Keys must not be changed
// through the iterators: the index would not see it.
class Object {
 public:
  explicit Object(std::pmr::memory_resource& mr) : members_(&mr) {}
  Object(const Object&) = delete;
  Object& operator=(const Object&) = delete;

  std::size_t size() const noexcept { return members_.size(); }
  bool empty() const noexcept { return members_.empty(); }
  const Member* begin() const noexcept { return members_.data(); }
  const Member* end() const noexcept { return members_.data() + members_.size(); }
  Member* begin() noexcept { return members_.data(); }
  Member* end() noexcept { return members_.data() + members_.size(); }
  std::pmr::memory_resource* resource() const noexcept {
    return members_.get_allocator().resource();
  }

  // False when no key holds a "." (true may also mean one did before an erase). Readers of
  // dotted paths take a member name holding dots ({"log.level": ...}) for the objects it goes
  // through; this lets them skip looking for such names in the objects that have none.
  bool hasDottedKey() const noexcept { return dotted_; }

  // The member's value, or nullptr. Exact byte equality of the key.
  Value* find(std::string_view key) noexcept;
  const Value* find(std::string_view key) const noexcept;

  // Inserts at the end, or replaces in place. The key is referred to, not copied.
  // Throws std::bad_alloc when the arena is exhausted.
  void set(std::string_view key, Value v);

  // Removes the member (later members move up one place). Returns whether it was there.
  bool erase(std::string_view key);

  void reserve(std::size_t n) { members_.reserve(n); }

  // Appends without looking for the key, for builders that know their keys are new.
  // Requires: the key is not present.
  void appendUnique(std::string_view key, Value v);

  // Replaces all members with `members` (which must use this object's resource). Gives
  // false, leaving the object empty, when a key occurs twice; the check is linear in the
  // number of members.
  [[nodiscard]] bool assignUnique(std::pmr::vector<Member>&& members);

 private:
  struct Index;
  void buildIndex();
  std::ptrdiff_t findPos(std::string_view key) const noexcept;

  std::pmr::vector<Member> members_;
  Index* index_ = nullptr;  // in the same arena; built once the object grows large
  bool dotted_ = false;     // some key holds a "." (see hasDottedKey)
};

// ---- Parsing and writing ----------------------------------------------------------------

// Parses one complete JSON text (strict RFC 8259, valid UTF-8, no duplicate keys, nesting
// at most kMaxDepth). Numbers without ".", "e", "E" (other than "-0") are Int when they
// fit in 64 bits, else NumberText with the digits as written; other numbers are Float,
// or NumberText when not finite; "-0" is Float negative zero. Strings without escapes
// refer to `text`, which must outlive the tree; decoded strings and all containers are
// allocated from `mr`. Text that is not such JSON gives nothing; running out of memory in `mr`
// (or for the parser's own scratch) throws std::bad_alloc, so that it never reads as bad input.
[[nodiscard]] std::optional<Value> parse(std::pmr::memory_resource& mr, std::string_view text);

// The refusal of a body nested deeper than kMaxDepth, naming the bound.
inline constexpr std::string_view kTooDeepReason =
    "request body nests deeper than 1000 levels (the JSON nesting bound)";
// Whether `text` opens more than kMaxDepth arrays and objects inside one another (brackets in
// strings do not count). Reads the text once; nothing else about it is checked.
[[nodiscard]] bool nestsTooDeep(std::string_view text) noexcept;
// Why `text`, which did not parse, is refused: kTooDeepReason when it nests too deep, else
// `otherwise` (the caller's own wording of bad JSON).
[[nodiscard]] std::string_view notParsedReason(std::string_view text,
                                               std::string_view otherwise) noexcept;

// Compact JSON text of `v` in a buffer allocated from `mr`. Floats in shortest positional
// form without exponent (2.0 -> 2, 1e-7 -> 0.0000001); NaN and the infinities as the
// strings "nan", "inf", "-inf"; strings escape only '"', '\\' and bytes below 0x20 (as
// \b \f \n \r \t or lower-case \u00xx); in a string or key that is not valid UTF-8 each byte
// that does not start a well-formed sequence is written as U+FFFD, so the output is always
// valid JSON and a string is always a string. Never recurses, so any depth can be written.
[[nodiscard]] std::expected<std::string_view, Err> stringify(std::pmr::memory_resource& mr,
                                                             const Value& v);

// Appends the compact JSON text of `v` to `out` (for callers that assemble an answer
// around it). Throws std::bad_alloc when `out`'s allocator is exhausted.
void writeTo(std::pmr::string& out, const Value& v);

namespace detail {
class Buf;
}

// Compact JSON text written piece by piece, with exactly the escaping and number forms of
// `stringify`: for answers whose many repeated parts (the hits of a large page) cost less
// written directly than built as a tree first. The text grows in `mr` (an arena: nothing is
// given back until it goes); every call throws std::bad_alloc when `mr` is exhausted.
// The caller writes the punctuation and keys itself and is responsible for the result being
// JSON.
class Writer {
 public:
  explicit Writer(std::pmr::memory_resource& mr);
  Writer(const Writer&) = delete;
  Writer& operator=(const Writer&) = delete;

  void raw(std::string_view json);  // bytes that are JSON text already, written unchanged
  void string(std::string_view s);  // a string value, quoted and escaped as stringify does
  void number(double f);            // as stringify writes a float value
  void integer(std::int64_t i);     // as stringify writes an integer value
  void value(const Value& v);       // as stringify writes v
  // Makes room for `n` more bytes at once, so that text of a size known in advance grows in
  // one allocation rather than by doubling.
  void reserve(std::size_t n);
  // Replaces bytes already written at `pos` (pos + s.size() must not pass the end): room left
  // early for a part known only at the end.
  void overwrite(std::size_t pos, std::string_view s) noexcept;
  // The text so far; valid until the next write.
  [[nodiscard]] std::string_view view() const noexcept;

 private:
  detail::Buf* buf_;  // in the writer's resource
};

// A string value gives its own bytes (not quoted, not copied); anything else its compact
// JSON text from `mr`.
[[nodiscard]] std::expected<std::string_view, Err> valueToString(std::pmr::memory_resource& mr,
                                                                 const Value& v);

// ---- Readers (total: never fail, never say why they gave nothing) ----------------------

// The member under `key` when `v` is an object that has it.
[[nodiscard]] std::optional<Value> get(const Value& v, std::string_view key) noexcept;
// The member's bytes when `v` is an object and the member exists and is a string.
[[nodiscard]] std::optional<std::string_view> getStr(const Value& v, std::string_view key) noexcept;
[[nodiscard]] std::optional<std::string_view> asStr(const Value& v) noexcept;
// Int only: floats and number texts give nothing.
[[nodiscard]] std::optional<std::int64_t> asI64(const Value& v) noexcept;
// Int (converted) or Float; number texts give nothing.
[[nodiscard]] std::optional<double> asF64(const Value& v) noexcept;
// Bool only: no truthiness of strings or numbers.
[[nodiscard]] std::optional<bool> asBool(const Value& v) noexcept;

// ---- Builders ---------------------------------------------------------------------------

// An empty object / array growing in `mr`. Throws std::bad_alloc when `mr` is exhausted.
[[nodiscard]] Value obj(std::pmr::memory_resource& mr);
[[nodiscard]] Value arr(std::pmr::memory_resource& mr);

// Sets `key` in the object `target` (insert at the end, or replace in place). The key is
// referred to, not copied. `target` must be an object, else Err::NotAnObject.
[[nodiscard]] std::expected<void, Err> put(Value target, std::pmr::memory_resource& mr,
                                           std::string_view key, Value v);

// Scalars. `str` and `rawJson` refer to the text; it must outlive the tree.
[[nodiscard]] constexpr Value str(std::string_view s) noexcept {
  return Value::string(s);
}
[[nodiscard]] constexpr Value int_(std::int64_t i) noexcept {
  return Value::integer(i);
}
[[nodiscard]] constexpr Value boolean(bool b) noexcept {
  return Value::boolean(b);
}
[[nodiscard]] constexpr Value float_(double f) noexcept {
  return Value::floating(f);
}
[[nodiscard]] constexpr Value null() noexcept {
  return Value::null();
}
// Already-serialised JSON (for example a stored "_source"), written out unchanged.
[[nodiscard]] constexpr Value rawJson(std::string_view s) noexcept {
  return Value::numberText(s);
}

// Copies `s` into `mr` so a value can refer to text that does not live long enough
// (throws std::bad_alloc when `mr` is exhausted).
[[nodiscard]] std::string_view copyText(std::pmr::memory_resource& mr, std::string_view s);
// A string value over a copy of `s` in `mr`.
[[nodiscard]] Value strCopy(std::pmr::memory_resource& mr, std::string_view s);

// Whether `s` is well-formed UTF-8 (no overlong forms, no surrogates, nothing above
// U+10FFFF). The writer uses the same rule to find the bytes it replaces.
[[nodiscard]] bool validUtf8(std::string_view s) noexcept;

// Appends the UTF-8 form of the code point `cp` (at most U+10FFFF) to `out`, a std::string or
// std::pmr::string.
template <class Str>
void appendUtf8(Str& out, std::uint32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

}  // namespace kvl::api::jsonutil
