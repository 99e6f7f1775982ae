// Document encoding: JSON source to typed store columns, and the value conversions shared
// with the query side.
#include "index/docvalues.h"

#include <algorithm>
#include <array>
#include <bit>
#include <charconv>
#include <cmath>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include <boost/container_hash/hash.hpp>

#include "index/mapping/dynamic.h"

namespace kvl::index::docvalues {

namespace zv = store;
using mapping::FieldDef;
using mapping::OsType;

static_assert(std::endian::native == std::endian::little,
              "packed sparse vectors are written little-endian by copying memory");

namespace {

// Where following a path member by member ends.
struct Walked {
  enum class Kind : uint8_t {
    found,    // `at` is the value at the path
    missing,  // the document holds nothing there
    branch,   // `at` may hold `rest` in more than one way: a list, or an object that has a
              // member name holding a "."
  } kind;
  json::Value at{};
  std::string_view rest{};
};

// Follows `path` from `root` one segment per object while each object can spell the rest of it
// one way only: the walk of nearly every document, with one look at each object's flag.
Walked walkPlain(const json::Value& root, std::string_view path) {
  json::Value cur = root;
  size_t start = 0;
  while (true) {
    const json::Object* o = cur.asObject();
    if (o == nullptr || o->hasDottedKey()) {
      if (o == nullptr && !cur.isArray()) return {Walked::Kind::missing};
      return {Walked::Kind::branch, cur, path.substr(start)};
    }
    const size_t dot = path.find('.', start);
    const json::Value* next =
        o->find(path.substr(start, dot == std::string_view::npos ? dot : dot - start));
    if (next == nullptr) return {Walked::Kind::missing};
    cur = *next;
    if (dot == std::string_view::npos) return {Walked::Kind::found, cur};
    start = dot + 1;
  }
}

template <class Hit>
bool visitAt(const json::Value& start, std::string_view rest, bool lists, bool via_list, Hit& hit);

// An object with a member name holding dots is read member by member up to this many members;
// a larger one is probed by the names the path can be spelt with (its first segment, its first
// two, ... the whole rest), each one lookup, as long as the path has at most kMaxProbes
// segments: reading a path then costs a few lookups, not a pass over every member (a longer
// path is read member by member, which costs no more than the object's size).
constexpr size_t kScanMembersMax = 16;
constexpr size_t kMaxProbes = 16;

// The members of `o` whose names spell the start of `rest`, visited in document order by
// probing (see kScanMembersMax); false, having done nothing, when `rest` has too many segments.
template <class Hit>
bool visitProbed(const json::Object& o, std::string_view rest, bool lists, bool via_list, Hit& hit,
                 bool& stopped) {
  struct Probe {
    const json::Value* v;
    size_t len;  // of the name, a prefix of `rest`
  };
  std::array<Probe, kMaxProbes> found;
  size_t n = 0;
  size_t segments = 0;
  for (size_t end = rest.find('.');; end = rest.find('.', end + 1)) {
    if (++segments > kMaxProbes) return false;
    const size_t len = end == std::string_view::npos ? rest.size() : end;
    if (const json::Value* v = o.find(rest.substr(0, len))) found[n++] = {v, len};
    if (end == std::string_view::npos) break;
  }
  // Members lie in one list in document order, so their addresses give that order.
  std::sort(found.begin(), found.begin() + static_cast<std::ptrdiff_t>(n),
            [](const Probe& a, const Probe& b) { return std::less<>()(a.v, b.v); });
  for (size_t i = 0; i < n && !stopped; ++i) {
    const Probe& p = found[i];
    stopped = p.len == rest.size()
                  ? hit(*p.v, via_list)
                  : visitAt(*p.v, rest.substr(p.len + 1), lists, via_list, hit);
  }
  return true;
}

// Calls `hit(value, via_list)` for every value `at` holds at `rest`, in document order, whichever
// way the document spells the path: a member name may stand for several segments
// ({"log.level": ...} for log, then level), and one document may spell the same objects both
// ways ({"a.b": 1, "a": {"b": 2}} holds 1 and 2 at a.b). `lists`: a list met on the way is
// entered, each of its objects holding a part (`via_list` then set); otherwise it holds nothing.
// `hit` returns true to stop the walk, and so does this function then. Recursion follows the
// document's nesting only: a member name of any number of segments is one step.
template <class Hit>
bool visitAt(const json::Value& start, std::string_view rest, bool lists, bool via_list,
             Hit& hit) {
  json::Value at = start;
  while (true) {
    if (const json::Array* a = at.asArray()) {
      if (!lists) return false;
      for (const json::Value& e : *a) {
        if ((e.isObject() || e.isArray()) && visitAt(e, rest, lists, true, hit)) return true;
      }
      return false;
    }
    const json::Object* o = at.asObject();
    if (o == nullptr) return false;
    if (o->hasDottedKey()) {
      // Every member whose name is the rest of the path, or its first segments.
      if (o->size() > kScanMembersMax) {
        bool stopped = false;
        if (visitProbed(*o, rest, lists, via_list, hit, stopped)) return stopped;
      }
      for (const json::Member& m : *o) {
        if (!rest.starts_with(m.key)) continue;
        if (m.key.size() == rest.size()) {
          if (hit(m.value, via_list)) return true;
        } else if (rest[m.key.size()] == '.' &&
                   visitAt(m.value, rest.substr(m.key.size() + 1), lists, via_list, hit)) {
          return true;
        }
      }
      return false;
    }
    const size_t dot = rest.find('.');
    const json::Value* next = o->find(rest.substr(0, dot));
    if (next == nullptr) return false;
    if (dot == std::string_view::npos) return hit(*next, via_list);
    at = *next;
    rest = rest.substr(dot + 1);
  }
}

// The values a path holds, as valueAt gives them: one value found directly stays as it is;
// values from several places, or from the objects of a list, come as one list (lists among them
// flattened, nulls left out). The list is made only once a second value, or a list, is met.
class Gathered {
 public:
  explicit Gathered(std::pmr::memory_resource& mr) : mr_(mr) {}

  bool operator()(const json::Value& v, bool via_list) {
    if (all_ == nullptr && !first_ && !via_list) {
      first_ = v;
      return false;
    }
    if (all_ == nullptr) {
      all_ = std::pmr::polymorphic_allocator<>(&mr_).new_object<json::Array>();
      if (first_) flatten(*first_);
    }
    flatten(v);
    return false;
  }

  std::optional<json::Value> result() const {
    if (all_ == nullptr) return first_;
    if (all_->empty()) return std::nullopt;
    if (all_->size() == 1) return all_->front();
    return json::Value::array(all_);
  }

 private:
  void flatten(const json::Value& v) {
    if (const json::Array* a = v.asArray()) {
      for (const json::Value& e : *a) flatten(e);
    } else if (!v.isNull()) {
      all_->push_back(v);
    }
  }

  std::pmr::memory_resource& mr_;
  std::optional<json::Value> first_;
  json::Array* all_ = nullptr;
};

}  // namespace

std::optional<json::Value> lookupPath(const json::Value& root, std::string_view path) {
  const Walked w = walkPlain(root, path);
  if (w.kind != Walked::Kind::branch) {
    if (w.kind == Walked::Kind::found) return w.at;
    return std::nullopt;
  }
  std::optional<json::Value> first;
  auto take = [&first](const json::Value& v, bool) {
    first = v;
    return true;
  };
  visitAt(w.at, w.rest, false, false, take);
  return first;
}

std::optional<json::Value> valueAt(std::pmr::memory_resource& mr, const json::Value& root,
                                   std::string_view path) {
  const Walked w = walkPlain(root, path);
  if (w.kind != Walked::Kind::branch) {
    if (w.kind == Walked::Kind::found) return w.at;
    return std::nullopt;
  }
  Gathered g(mr);
  visitAt(w.at, w.rest, true, false, g);
  return g.result();
}

namespace {

// The value of a sub-field's parent, which the sub-field reads: anything but an object.
std::optional<json::Value> parentValue(std::pmr::memory_resource& mr, const json::Value& root,
                                       std::string_view path) {
  const size_t dot = path.rfind('.');
  if (dot == std::string_view::npos) return std::nullopt;
  auto parent = valueAt(mr, root, path.substr(0, dot));
  if (parent && !parent->isObject()) return parent;
  return std::nullopt;
}

}  // namespace

std::optional<json::Value> resolveValue(std::pmr::memory_resource& mr, const json::Value& root,
                                        const FieldDef& f) {
  if (auto v = valueAt(mr, root, f.path)) return v;
  if (f.sub_field) return parentValue(mr, root, f.path);
  return std::nullopt;
}

std::optional<json::Value> readPath(std::pmr::memory_resource& mr, const mapping::FieldTable* table,
                                    const json::Value& root, std::string_view path) {
  if (const FieldDef* f = table != nullptr ? table->byPath(path) : nullptr)
    return resolveValue(mr, root, *f);
  // A field the mapping keeps out is in the source only, where no query finds it.
  if (table != nullptr && table->kept_out != nullptr && !table->kept_out->readable(path))
    return std::nullopt;
  if (auto v = valueAt(mr, root, path)) return v;
  if (!path.ends_with(".keyword")) return std::nullopt;
  auto parent = parentValue(mr, root, path);
  if (parent && (parent->isString() || parent->isArray())) return parent;
  return std::nullopt;
}

size_t DottedReach::Hash::operator()(std::string_view s) const noexcept {
  return boost::hash<std::string_view>()(s);
}

DottedReach::DottedReach(std::span<const std::string_view> paths) {
  for (std::string_view p : paths) {
    for (size_t dot = p.find('.'); dot != std::string_view::npos; dot = p.find('.', dot + 1))
      leads_.emplace(p.substr(0, dot));
    leads_.emplace(p);
  }
}

bool DottedReach::in(const json::Value& doc) const {
  if (leads_.empty()) return false;
  std::string at;
  return walk(doc, at);
}

bool DottedReach::walk(const json::Value& v, std::string& at) const {
  if (const json::Array* a = v.asArray()) {
    return std::ranges::any_of(*a, [&](const json::Value& e) { return walk(e, at); });
  }
  const json::Object* o = v.asObject();
  if (o == nullptr) return false;
  const bool dotted = o->hasDottedKey();
  const size_t base = at.size();
  for (const json::Member& m : *o) {
    const bool holds_dot = dotted && m.key.find('.') != std::string_view::npos;
    const bool container = m.value.isObject() || m.value.isArray();
    if (!holds_dot && !container) continue;
    if (base != 0) at.push_back('.');
    at.append(m.key);
    const bool hit = leads_.contains(std::string_view(at)) && (holds_dot || walk(m.value, at));
    at.resize(base);
    if (hit) return true;
  }
  return false;
}

bool mayHoldDottedName(std::string_view text) noexcept {
  // Numbers and texts hold most dots; only a string followed by ":" is a member name. Every
  // search below is a memchr, so a document costs little more than one read of its text.
  constexpr size_t npos = std::string_view::npos;
  if (text.find('.') == npos && text.find('\\') == npos) return false;
  const size_t n = text.size();
  size_t i = 0;
  while ((i = text.find('"', i)) != npos) {
    // The string's closing quote: the first one not escaped.
    bool dot = false;
    size_t from = i + 1;
    size_t end = npos;
    while ((end = text.find('"', from)) != npos) {
      const std::string_view part = text.substr(from, end - from);
      const size_t esc = part.find('\\');
      if (esc == npos) {
        dot = dot || part.find('.') != npos;
        break;
      }
      // An escaped character may spell a dot (\u002e): taken for one.
      dot = dot || part.substr(0, esc).find('.') != npos || text.substr(from + esc + 1, 1) == "u";
      from += esc + 2;
      if (from > n) return true;
    }
    if (end == npos) return true;  // unterminated: left to the parser
    i = end + 1;
    if (!dot) continue;
    while (i < n && (text[i] == ' ' || text[i] == '\t' || text[i] == '\n' || text[i] == '\r')) ++i;
    if (i < n && text[i] == ':') return true;
  }
  return false;
}

int64_t daysFromCivil(const CivilDate& date) {
  int64_t y = date.year;
  const unsigned m = date.month;
  const unsigned d = date.day;
  // Days from civil (proleptic Gregorian), counting years from March so the leap day ends
  // the year.
  y -= m <= 2 ? 1 : 0;
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const auto yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<int64_t>(doe) - 719468;
}

namespace {

// A run of decimal digits only (no sign, no blank), as unsigned.
std::optional<int64_t> digits(std::string_view s) {
  if (s.empty()) return std::nullopt;
  int64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + (c - '0');
  }
  return v;
}

// A decimal integer with an optional sign filling the whole text.
std::optional<int64_t> signedInt(std::string_view s) {
  if (!s.empty() && s.front() == '+') {
    s.remove_prefix(1);
    if (!s.empty() && s.front() == '-') return std::nullopt;
  }
  if (s.empty()) return std::nullopt;
  int64_t v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
  return v;
}

// A float that is an exact integer inside the signed 64-bit range.
std::optional<int64_t> integralFloat(double d) {
  if (!std::isfinite(d) || std::trunc(d) != d) return std::nullopt;
  // 2^63 is exactly representable; anything at or above it does not fit.
  if (d < -9223372036854775808.0 || d >= 9223372036854775808.0) return std::nullopt;
  return static_cast<int64_t>(d);
}

}  // namespace

std::optional<int64_t> parseIso8601Millis(std::string_view s) {
  if (s.size() < 10 || s[4] != '-' || s[7] != '-') return std::nullopt;
  auto year = signedInt(s.substr(0, 4));
  auto month = digits(s.substr(5, 2));
  auto day = digits(s.substr(8, 2));
  if (!year || !month || !day) return std::nullopt;
  if (*month < 1 || *month > 12 || *day < 1 || *day > 31) return std::nullopt;
  int64_t hour = 0, minute = 0, second = 0, millis = 0, offset_min = 0;
  size_t pos = 10;
  if (s.size() > 10 && (s[10] == 'T' || s[10] == ' ')) {
    if (s.size() < 16 || s[13] != ':') return std::nullopt;
    auto h = digits(s.substr(11, 2));
    auto mi = digits(s.substr(14, 2));
    if (!h || !mi) return std::nullopt;
    hour = *h;
    minute = *mi;
    pos = 16;
    if (s.size() >= 19 && s[16] == ':') {
      auto sec = digits(s.substr(17, 2));
      if (!sec) return std::nullopt;
      second = *sec;
      pos = 19;
    }
    if (pos < s.size() && s[pos] == '.') {
      ++pos;
      size_t n = 0;
      while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9') {
        if (n < 3) millis = millis * 10 + (s[pos] - '0');
        ++n;
        ++pos;
      }
      for (size_t k = std::min<size_t>(n, 3); k < 3 && n > 0; ++k) millis *= 10;
    }
  }
  if (pos < s.size()) {
    char z = s[pos];
    if (z == '+' || z == '-') {
      if (s.size() - pos < 3) return std::nullopt;
      auto oh = digits(s.substr(pos + 1, 2));
      if (!oh) return std::nullopt;
      size_t mpos = pos + 3;
      if (mpos < s.size() && s[mpos] == ':') ++mpos;
      int64_t om = 0;
      if (mpos + 2 <= s.size()) om = digits(s.substr(mpos, 2)).value_or(0);
      offset_min = *oh * 60 + om;
      if (z == '-') offset_min = -offset_min;
    } else if (z != 'Z' && z != 'z') {
      return std::nullopt;
    }
  }
  int64_t days = daysFromCivil(
      {.year = *year, .month = static_cast<unsigned>(*month), .day = static_cast<unsigned>(*day)});
  return days * 86400000 + hour * 3600000 + minute * 60000 + second * 1000 + millis -
         offset_min * 60000;
}

std::optional<int64_t> dateToMillis(const json::Value& v) {
  if (v.isInt()) return v.intValue();
  if (v.isFloat()) return integralFloat(std::trunc(v.floatValue()));
  if (v.isString()) return parseIso8601Millis(v.textValue());
  return std::nullopt;
}

std::optional<int64_t> integerOf(const json::Value& v) {
  if (v.isInt()) return v.intValue();
  // A fraction is dropped, as clients expect of an integer field given 1500.5; the source keeps
  // the number as it came.
  if (v.isFloat()) return integralFloat(std::trunc(v.floatValue()));
  if (!v.isString()) return std::nullopt;
  if (auto i = signedInt(v.textValue())) return i;
  const auto d = coerceF64(v);
  if (!d) return std::nullopt;
  return integralFloat(std::trunc(*d));
}

std::optional<double> coerceF64(const json::Value& v) {
  if (v.isInt()) return static_cast<double>(v.intValue());
  if (v.isFloat()) return v.floatValue();
  if (v.isString()) {
    std::string_view s = v.textValue();
    if (!s.empty() && s.front() == '+') s.remove_prefix(1);
    double d = 0;
    auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), d);
    if (s.empty() || ec != std::errc() || p != s.data() + s.size() || !std::isfinite(d)) {
      return std::nullopt;
    }
    return d;
  }
  return std::nullopt;
}

std::optional<zv::FieldType> zvecTypeOfDef(const FieldDef& f) {
  if (f.is_array) {
    switch (f.os_type) {
      case OsType::keyword:
        return zv::FieldType::array_string;
      case OsType::long_:
      case OsType::integer:
      case OsType::short_:
      case OsType::byte:
        return zv::FieldType::array_int64;
      case OsType::float_:
      case OsType::double_:
        return zv::FieldType::array_double;
      default:
        break;
    }
  }
  switch (f.os_type) {
    case OsType::text:
    case OsType::keyword:
      return zv::FieldType::string;
    case OsType::long_:
    case OsType::date:
      return zv::FieldType::int64;
    case OsType::integer:
    case OsType::short_:
    case OsType::byte:
      return zv::FieldType::int32;
    case OsType::float_:
      return zv::FieldType::float32;
    case OsType::double_:
      return zv::FieldType::float64;
    case OsType::boolean:
      return zv::FieldType::boolean;
    case OsType::knn_vector:
      return zv::FieldType::vector_fp32;
    case OsType::rank_features:
      return zv::FieldType::sparse_fp32;
    case OsType::unknown:
      break;
  }
  return std::nullopt;
}

namespace {


// Text of a scalar as a text or keyword field stores it; nothing for other kinds.
std::optional<std::string_view> scalarText(std::pmr::memory_resource& mr, const json::Value& v) {
  // A number beyond 64 bits and beyond a double is kept as its own text.
  if (v.isString() || v.isNumberText()) return v.textValue();
  if (v.isBool() || v.isInt() || v.isFloat()) {
    auto t = json::stringify(mr, v);
    if (!t) throw std::bad_alloc();
    return *t;
  }
  return std::nullopt;
}

class Encoder {
 public:
  Encoder(std::pmr::memory_resource& mr, zv::DocBuilder& doc) : mr_(mr), doc_(doc) {}

  [[nodiscard]] std::expected<void, zv::Error> setColumn(const FieldDef& f,
                                                         std::optional<json::Value> v) {
    auto type = zvecTypeOfDef(f);
    if (!type) return {};
    if (!v || v->isNull()) return null(f, *type);
    if (const json::Array* a = v->asArray()) {
      if (f.os_type == OsType::knn_vector) return setVector(f, *a);
      if (f.is_array) return setArray(f, *type, std::span<const json::Value>(*a));
      return null(f, *type);
    }
    if (f.is_array) return setArray(f, *type, std::span<const json::Value>(&*v, 1));
    return setScalar(f, *type, *v);
  }

 private:
  std::expected<void, zv::Error> null(const FieldDef& f, zv::FieldType t) {
    return doc_.setField(f.col, zv::FieldValue::null_value(t));
  }

  std::expected<void, zv::Error> setScalar(const FieldDef& f, zv::FieldType t,
                                           const json::Value& v) {
    switch (f.os_type) {
      case OsType::text: {
        auto text = scalarText(mr_, v);
        if (!text) return null(f, t);
        return doc_.setField(f.col, zv::FieldValue::string(mapping::indexedText(mr_, f, *text)));
      }
      case OsType::keyword: {
        auto text = scalarText(mr_, v);
        // The store reads a keyword back up to its first NUL, so such a value would match
        // and aggregate as a shorter one; it stays in the source only, like list elements
        // that cannot be held.
        if (!text || text->find('\0') != std::string_view::npos) return null(f, t);
        // Longer than ignore_above: kept in the source, not indexed.
        if (mapping::ignoredAbove(f, *text)) return null(f, t);
        return doc_.setField(f.col, zv::FieldValue::string(*text));
      }
      case OsType::long_: {
        auto i = integerOf(v);
        if (!i) return null(f, t);
        return doc_.setField(f.col, zv::FieldValue::int64(*i));
      }
      case OsType::integer:
      case OsType::short_:
      case OsType::byte: {
        auto i = integerOf(v);
        if (!i || *i < INT32_MIN || *i > INT32_MAX) return null(f, t);
        return doc_.setField(f.col, zv::FieldValue::int32(static_cast<int32_t>(*i)));
      }
      case OsType::float_: {
        auto d = coerceF64(v);
        if (!d) return null(f, t);
        return doc_.setField(f.col, zv::FieldValue::float32(static_cast<float>(*d)));
      }
      case OsType::double_: {
        auto d = coerceF64(v);
        if (!d) return null(f, t);
        return doc_.setField(f.col, zv::FieldValue::float64(*d));
      }
      case OsType::boolean: {
        std::optional<bool> b;
        if (v.isBool()) {
          b = v.boolValue();
        } else if (v.isString() && v.textValue() == "true") {
          b = true;
        } else if (v.isString() && v.textValue() == "false") {
          b = false;
        }
        if (!b) return null(f, t);
        return doc_.setField(f.col, zv::FieldValue::boolean(*b));
      }
      case OsType::date: {
        auto ms = dateToMillis(v);
        if (!ms) return null(f, t);
        return doc_.setField(f.col, zv::FieldValue::int64(*ms));
      }
      case OsType::rank_features:
        return setSparse(f, t, v);
      case OsType::knn_vector:
      case OsType::unknown:
        break;
    }
    return null(f, t);
  }

  std::expected<void, zv::Error> setVector(const FieldDef& f, const json::Array& a) {
    if (a.size() != f.dims) return null(f, zv::FieldType::vector_fp32);
    std::pmr::vector<float> vec(&mr_);
    vec.reserve(a.size());
    for (const json::Value& e : a) {
      if (e.isInt()) {
        vec.push_back(static_cast<float>(e.intValue()));
      } else if (e.isFloat()) {
        vec.push_back(static_cast<float>(e.floatValue()));
      } else {
        return null(f, zv::FieldType::vector_fp32);
      }
    }
    return doc_.setField(f.col, zv::FieldValue::vector_fp32(vec));
  }

  std::expected<void, zv::Error> setArray(const FieldDef& f, zv::FieldType t,
                                          std::span<const json::Value> elems) {
    switch (t) {
      case zv::FieldType::array_int64: {
        std::pmr::vector<int64_t> out(&mr_);
        for (const json::Value& e : elems) {
          if (auto i = integerOf(e)) out.push_back(*i);
        }
        if (out.empty()) return null(f, t);
        return doc_.setField(f.col, zv::FieldValue::array_int64(out));
      }
      case zv::FieldType::array_double: {
        std::pmr::vector<double> out(&mr_);
        for (const json::Value& e : elems) {
          if (e.isInt() || e.isFloat() || e.isString()) {
            if (auto d = coerceF64(e)) out.push_back(*d);
          }
        }
        if (out.empty()) return null(f, t);
        return doc_.setField(f.col, zv::FieldValue::array_double(out));
      }
      case zv::FieldType::array_string: {
        std::pmr::string packed(&mr_);
        size_t n = 0;
        for (const json::Value& e : elems) {
          auto text = scalarText(mr_, e);
          // A NUL inside an element would read back as two elements; such an element
          // cannot be stored faithfully and is dropped like any value that does not convert.
          if (!text || text->find('\0') != std::string_view::npos) continue;
          if (mapping::ignoredAbove(f, *text)) continue;
          packed.append(*text);
          packed.push_back('\0');
          ++n;
        }
        if (n == 0) return null(f, t);
        return doc_.setField(f.col, zv::FieldValue::array_string_packed(packed));
      }
      default:
        return null(f, t);
    }
  }

  std::expected<void, zv::Error> setSparse(const FieldDef& f, zv::FieldType t,
                                           const json::Value& v) {
    const json::Object* o = v.asObject();
    if (o == nullptr) return null(f, t);
    struct Entry {
      uint32_t idx;
      float w;
    };
    std::pmr::vector<Entry> entries(&mr_);
    for (const json::Member& m : *o) {
      if (!m.value.isInt() && !m.value.isFloat()) continue;
      auto w = static_cast<float>(*json::asF64(m.value));
      entries.push_back({featureId(m.key), w});
    }
    if (entries.empty()) return null(f, t);
    std::ranges::stable_sort(entries, {}, &Entry::idx);
    auto n = static_cast<uint32_t>(entries.size());
    std::pmr::string packed(&mr_);
    packed.resize(4 + 8 * static_cast<size_t>(n));
    char* p = packed.data();
    std::memcpy(p, &n, 4);
    for (uint32_t i = 0; i < n; ++i) {
      std::memcpy(p + 4 + 4 * i, &entries[i].idx, 4);
      std::memcpy(p + 4 + 4 * n + 4 * i, &entries[i].w, 4);
    }
    return doc_.setField(f.col, zv::FieldValue::sparse_packed(packed));
  }

  std::pmr::memory_resource& mr_;
  zv::DocBuilder& doc_;
};

// The copy_to text of one target path, shared by all fields that copy into it.
struct CopyBuffer {
  std::string_view target;
  std::pmr::string text;
};

CopyBuffer* findBuffer(std::pmr::vector<CopyBuffer>& bufs, std::string_view target) {
  for (CopyBuffer& b : bufs) {
    if (b.target == target) return &b;
  }
  return nullptr;
}

}  // namespace

namespace {

// Whether a list element is a value a scalar column could hold (objects, nested lists and
// nulls are not).
bool scalarElement(const json::Value& e) noexcept {
  switch (e.kind()) {
    case json::Kind::String:
    case json::Kind::Bool:
    case json::Kind::Int:
    case json::Kind::Float:
    case json::Kind::NumberText:
      return true;
    default:
      return false;
  }
}

// A value as a refusal shows it: a text as it is, anything else as its JSON text, cut short.
std::string preview(const json::Value& v) {
  std::string text;
  if (v.isString()) {
    text = std::string(v.textValue());
  } else {
    std::pmr::monotonic_buffer_resource mr;
    text = std::string(json::stringify(mr, v).value_or("?"));
  }
  constexpr size_t kShown = 64;
  if (text.size() > kShown) text = text.substr(0, kShown) + "...";
  return "[" + text + "]";
}

bool narrowInt(OsType t) noexcept {
  return t == OsType::integer || t == OsType::short_ || t == OsType::byte;
}

// Why the column of `f` cannot hold the single value `v` (not a list, not null); nothing when
// it can. What is accepted here is exactly what the encoder stores (Encoder::setScalar and
// setArray): anything else would be kept in the source and found by nothing.
std::optional<std::string> valueProblem(const FieldDef& f, const json::Value& v) {
  if (v.isObject()) return "an object is not a value of this field";
  if (v.isArray()) return "a list inside a list is not a value of this field";
  switch (f.os_type) {
    case OsType::text:
      return std::nullopt;
    case OsType::keyword:
      // The store reads a keyword back up to its first NUL.
      if (v.isString() && v.textValue().find('\0') != std::string_view::npos)
        return "value " + preview(v) + " holds a NUL character, which a keyword cannot hold";
      return std::nullopt;
    case OsType::long_:
    case OsType::integer:
    case OsType::short_:
    case OsType::byte: {
      const bool narrow = narrowInt(f.os_type) && !f.is_array;
      const std::string range = narrow ? "an integer (-2147483648 to 2147483647)"
                                       : "a long (-9223372036854775808 to 9223372036854775807)";
      if (v.isNumberText()) return "value " + preview(v) + " is out of range for " + range;
      const std::optional<int64_t> i = integerOf(v);
      if (!i) {
        // A number it cannot take lies outside its range; anything else is no number.
        const bool number = v.isFloat() || (v.isString() && coerceF64(v));
        return "value " + preview(v) + (number ? " is out of range for " + range : " is not an integer");
      }
      if (narrow && (*i < INT32_MIN || *i > INT32_MAX))
        return "value " + preview(v) + " is out of range for " + range;
      return std::nullopt;
    }
    case OsType::float_:
    case OsType::double_:
      if (v.isNumberText()) return "value " + preview(v) + " is out of range for a double";
      if (v.isBool() || !coerceF64(v)) return "value " + preview(v) + " is not a number";
      return std::nullopt;
    case OsType::boolean:
      if (v.isBool() || (v.isString() && (v.textValue() == "true" || v.textValue() == "false")))
        return std::nullopt;
      return "value " + preview(v) + " is not a boolean (true, false, \"true\" or \"false\")";
    case OsType::date: {
      if (dateToMillis(v)) return std::nullopt;
      std::string why = "value " + preview(v) +
                        " is not a date (an ISO-8601 text such as 2024-01-31 or "
                        "2024-01-31T10:00:00Z, or epoch milliseconds)";
      if (!f.format.empty())
        why += "; the mapping's format [" + f.format + "] is not read, only these forms are";
      return why;
    }
    case OsType::knn_vector:
    case OsType::rank_features:
    case OsType::unknown:
      break;
  }
  return std::nullopt;
}

std::optional<std::string> vectorProblem(const FieldDef& f, const json::Value& v) {
  const json::Array* a = v.asArray();
  if (a == nullptr) return "expected an array of " + std::to_string(f.dims) + " numbers";
  if (a->size() != f.dims)
    return "Vector dimension mismatch. Expected: " + std::to_string(f.dims) +
           ", Given: " + std::to_string(a->size());
  for (size_t i = 0; i < a->size(); ++i) {
    const json::Value& e = (*a)[i];
    const auto d = e.isInt() || e.isFloat() ? json::asF64(e) : std::nullopt;
    if (!d || !std::isfinite(static_cast<float>(*d)))
      return "vector element [" + std::to_string(i) + "] is not a finite number";
  }
  return std::nullopt;
}

// The nearest object above `path` that `doc` gives as a list of objects, if any: a field
// read through it holds one value per object, so the cure is to map that object as nested
// (or the field as a list), which the refusal says.
std::optional<std::string_view> listOfObjectsAbove(std::pmr::memory_resource& mr,
                                                   const json::Value& doc, std::string_view path) {
  std::optional<std::string_view> found;
  for (size_t dot = path.find('.'); dot != std::string_view::npos; dot = path.find('.', dot + 1)) {
    const std::string_view prefix = path.substr(0, dot);
    auto v = valueAt(mr, doc, prefix);
    const json::Array* list = v ? v->asArray() : nullptr;
    if (list != nullptr &&
        std::ranges::any_of(*list, [](const json::Value& e) { return e.isObject(); }))
      found = prefix;
  }
  return found;
}

// Why the value `f` reads from `doc` cannot be held by its column, without the field's name.
std::optional<std::string> valuesProblem(const FieldDef& f, const json::Value& v) {
  if (f.os_type == OsType::knn_vector) {
    if (f.dims == 0) return std::nullopt;
    return vectorProblem(f, v);
  }
  const json::Array* list = v.asArray();
  // A list given to a field whose column holds one value would leave the column empty.
  if (list != nullptr && !f.is_array && std::ranges::any_of(*list, scalarElement)) {
    if (mapping::arrayCapable(f.os_type))
      return "a list of values needs the field mapped with \"array\": true";
    return std::string("a field of this type holds one value; only keyword and numeric fields ") +
           "mapped with \"array\": true take a list of values";
  }
  if (f.ignore_malformed.value_or(false)) return std::nullopt;
  const std::span<const json::Value> values =
      list != nullptr ? std::span<const json::Value>(*list) : std::span<const json::Value>(&v, 1);
  for (const json::Value& e : values) {
    if (e.isNull()) continue;
    if (auto why = valueProblem(f, e)) return why;
  }
  return std::nullopt;
}

// Why the value `f` reads from `doc` cannot be held by its column. The field's name is put in
// front only when there is something to say: every field of every document written is checked.
std::optional<std::string> fieldProblem(const FieldDef& f, const json::Value& doc) {
  // A field of a known type that is still read from the sources (its column is being filled
  // after a mapping change, or could not be) holds its values to its type all the same: a
  // value it cannot hold, taken now, would stay in the index against its mapping. Vectors
  // mapped that way are kept in the source as they come.
  const bool typed = f.os_type != OsType::unknown && !f.dup_col;
  if (!typed || f.os_type == OsType::rank_features) return std::nullopt;
  if (!f.hasColumn() && f.os_type == OsType::knn_vector) return std::nullopt;
  PathScratch scratch;
  auto v = resolveValue(scratch.mr(), doc, f);
  if (!v || v->isNull()) return std::nullopt;
  auto why = valuesProblem(f, *v);
  if (!why) return std::nullopt;
  std::string out = "failed to parse field [" + f.path + "] of type [" + f.type_name + "]: " + *why;
  // A list met through a list of objects: mapping that object as nested is the other cure.
  const json::Array* list = v->asArray();
  if (list != nullptr && !f.is_array && std::ranges::any_of(*list, scalarElement)) {
    if (auto above = listOfObjectsAbove(scratch.mr(), doc, f.path))
      out +=
          ", or the list of objects [" + std::string(*above) + "] mapped with \"type\": \"nested\"";
  }
  return out;
}

}  // namespace

std::optional<std::string> documentProblem(const mapping::FieldTable& table,
                                           const json::Value& doc) {
  for (const FieldDef& f : table.fields)
    if (auto why = fieldProblem(f, doc)) return why;
  return std::nullopt;
}

std::expected<zv::DocBuilder, zv::Error> buildDoc(std::pmr::memory_resource& mr,
                                                  const mapping::FieldTable& table,
                                                  const DocInput& in) {
  auto doc = zv::DocBuilder::init();
  if (!doc) return doc;
  if (auto r = doc->setPk(in.id); !r) return std::unexpected(r.error());
  if (auto r = doc->setField(mapping::kSourceCol, zv::FieldValue::string(in.source)); !r) {
    return std::unexpected(r.error());
  }
  if (auto r = doc->setField(mapping::kSeqCol, zv::FieldValue::int64(in.seq)); !r) {
    return std::unexpected(r.error());
  }
  if (auto r = doc->setField(mapping::kVersionCol, zv::FieldValue::int64(in.version)); !r) {
    return std::unexpected(r.error());
  }
  const json::Value root = in.parsed != nullptr ? *in.parsed : json::Value::null();

  std::pmr::vector<CopyBuffer> bufs(&mr);
  for (const FieldDef& f : table.fields) {
    if (f.copy_to.empty()) continue;
    auto v = resolveValue(mr, root, f);
    if (!v || v->isNull()) continue;
    std::span<const json::Value> elems =
        v->isArray() ? std::span<const json::Value>(v->arrayRef()) : std::span(&*v, 1);
    for (const std::string& target : f.copy_to) {
      CopyBuffer* b = findBuffer(bufs, target);
      if (b == nullptr) b = &bufs.emplace_back(CopyBuffer{target, std::pmr::string(&mr)});
      for (const json::Value& e : elems) {
        if (e.isNull()) continue;
        auto text = json::valueToString(mr, e);
        if (!text) return std::unexpected(zv::Err::OutOfMemory);
        if (!b->text.empty()) b->text.push_back(' ');
        b->text.append(*text);
      }
    }
  }

  Encoder enc(mr, *doc);
  for (const FieldDef& f : table.fields) {
    if (!f.hasColumn()) continue;
    auto v = resolveValue(mr, root, f);
    if (!v || v->isNull()) {
      if (CopyBuffer* b = findBuffer(bufs, f.path); b != nullptr && !b->text.empty()) {
        v = json::Value::string(b->text);
      }
    }
    if (auto r = enc.setColumn(f, v); !r) return std::unexpected(r.error());
  }
  return doc;
}

std::optional<json::Value> readKeptPath(std::pmr::memory_resource& mr,
                                        const mapping::FieldTable* table, const json::Value& root,
                                        std::string_view path) {
  auto v = readPath(mr, table, root, path);
  const FieldDef* f = table != nullptr ? table->byPath(path) : nullptr;
  if (!v || f == nullptr || !f->ignore_above) return v;
  auto ignored = [&](const json::Value& e) {
    auto text = scalarText(mr, e);
    return text && mapping::ignoredAbove(*f, *text);
  };
  const json::Array* a = v->asArray();
  if (a == nullptr) return ignored(*v) ? std::nullopt : v;
  if (std::none_of(a->begin(), a->end(), ignored)) return v;
  auto* kept = std::pmr::polymorphic_allocator<>(&mr).new_object<json::Array>();
  for (const json::Value& e : *a)
    if (!ignored(e)) kept->push_back(e);
  if (kept->empty()) return std::nullopt;
  return json::Value::array(kept);
}

}  // namespace kvl::index::docvalues
