// Sort keys of scanned documents, their order, the top-k selection and the sort values shown
// in hits.
#include <algorithm>
#include <cmath>
#include <compare>

#include <fmt/format.h>

#include "api/number.h"
#include "index/docvalues.h"
#include "search/aggs.h"
#include "search/executor/scan.h"

namespace kvl::search::executor {

namespace {

using Num = api::number::Num;

SortKey numKey(double d) noexcept {
  return SortKey{.kind = SortKey::Kind::num, .num = d, .str = {}};
}
SortKey intKey(std::int64_t i) noexcept {
  return SortKey{.kind = SortKey::Kind::int_, .i = i, .str = {}};
}
SortKey keyOfNum(const Num& n) noexcept {
  return n.is_int ? intKey(n.i) : numKey(n.d);
}
bool isNumeric(const SortKey& k) noexcept {
  return k.kind == SortKey::Kind::num || k.kind == SortKey::Kind::int_;
}
Num numOfKey(const SortKey& k) noexcept {
  return k.kind == SortKey::Kind::int_ ? Num::int_(k.i) : Num::float_(k.num);
}

// A double as a key, an integer when it is one within 64 bits (a sum or mean of integers that
// lost nothing).
SortKey wholeKey(long double v) noexcept {
  if (v == std::trunc(v) && v >= -9223372036854775808.0L && v < 9223372036854775808.0L)
    return intKey(static_cast<std::int64_t>(v));
  return numKey(static_cast<double>(v));
}

// -1 when a sorts first in ascending order, 1 when b does, 0 when they tie; neither may be
// none. Numbers sort before texts.
int ascending(const SortKey& a, const SortKey& b) noexcept {
  const bool an = isNumeric(a);
  const bool bn = isNumeric(b);
  if (an != bn) return an ? -1 : 1;
  if (an) {
    const std::partial_ordering c = api::number::compare(numOfKey(a), numOfKey(b));
    return c < 0 ? -1 : (c > 0 ? 1 : 0);
  }
  // string_view compares bytes as unsigned characters, the shorter of equal prefixes first.
  const int r = a.str.compare(b.str);
  return r < 0 ? -1 : (r > 0 ? 1 : 0);
}

// The key of a list of values under a mode.
SortKey listKey(std::pmr::memory_resource& mr, const json::Array& list, SortMode mode) {
  if (mode == SortMode::min || mode == SortMode::max) {
    SortKey best;
    for (const json::Value& e : list) {
      const SortKey k = keyOf(mr, e);
      if (k.kind == SortKey::Kind::none) continue;
      if (best.kind == SortKey::Kind::none) {
        best = k;
        continue;
      }
      const int c = ascending(k, best);
      if (mode == SortMode::min ? c < 0 : c > 0) best = k;
    }
    return best;
  }
  // The others read the numbers of the list only.
  std::pmr::vector<Num> nums(&mr);
  for (const json::Value& e : list) {
    const SortKey k = keyOf(mr, e);
    if (isNumeric(k)) nums.push_back(numOfKey(k));
  }
  if (nums.empty()) return SortKey{};
  if (mode == SortMode::median) {
    std::ranges::sort(nums,
                      [](const Num& a, const Num& b) { return api::number::compare(a, b) < 0; });
    const std::size_t mid = nums.size() / 2;
    if (nums.size() % 2 == 1) return keyOfNum(nums[mid]);
    // long double holds every 64-bit integer exactly, so the mean of two of them is exact
    // whenever it is whole.
    auto wide = [](const Num& n) {
      return n.is_int ? static_cast<long double>(n.i) : static_cast<long double>(n.d);
    };
    return wholeKey((wide(nums[mid - 1]) + wide(nums[mid])) / 2);
  }
  // Integers add exactly until they leave 64 bits; from then on, and with any fraction, the
  // sum is a double.
  bool exact = true;
  std::int64_t isum = 0;
  long double fsum = 0;
  for (const Num& n : nums) {
    std::int64_t next = 0;
    if (exact && n.is_int && !__builtin_add_overflow(isum, n.i, &next)) {
      isum = next;
      continue;
    }
    if (exact) {
      exact = false;
      fsum = static_cast<long double>(isum);
      if (n.is_int) {
        fsum += static_cast<long double>(n.i);
        continue;
      }
    }
    fsum += n.is_int ? static_cast<long double>(n.i) : static_cast<long double>(n.d);
  }
  if (mode == SortMode::sum) return exact ? intKey(isum) : numKey(static_cast<double>(fsum));
  const long double total = exact ? static_cast<long double>(isum) : fsum;
  const long double mean = total / static_cast<long double>(nums.size());
  return exact ? wholeKey(mean) : numKey(static_cast<double>(mean));
}

// A key as its clause's field reads it: an instant on a date field, the number a text spells
// on a number field (the column holds "5" as 5).
SortKey typedKey(const SortSpec& clause, const SortKey& k) noexcept {
  if (clause.is_date) return instantKey(k);
  if (clause.is_number && k.kind == SortKey::Kind::str) {
    if (auto n = api::number::ofText(k.str)) return keyOfNum(*n);
  }
  return k;
}

bool isNumberType(index::mapping::OsType t) noexcept {
  using T = index::mapping::OsType;
  switch (t) {
    case T::long_:
    case T::integer:
    case T::short_:
    case T::byte:
    case T::float_:
    case T::double_:
      return true;
    default:
      return false;
  }
}

}  // namespace

SortKey keyOf(std::pmr::memory_resource& mr, const json::Value& v) {
  switch (v.kind()) {
    case json::Kind::Bool:
      return numKey(v.boolValue() ? 1.0 : 0.0);
    case json::Kind::Int:
      return intKey(v.intValue());
    case json::Kind::Float:
      return numKey(v.floatValue());
    case json::Kind::String:
      // Copied: the value may live in a per-document scratch arena.
      return SortKey{.kind = SortKey::Kind::str, .str = json::copyText(mr, v.textValue())};
    default:
      // Null, numbers beyond 64 bits and beyond a double, arrays and objects.
      return SortKey{};
  }
}

SortKey instantKey(const SortKey& k) noexcept {
  switch (k.kind) {
    case SortKey::Kind::int_:
      return k;
    case SortKey::Kind::num:
      if (!(k.num > -9223372036854775808.0 && k.num < 9223372036854775808.0)) return SortKey{};
      return intKey(static_cast<std::int64_t>(std::trunc(k.num)));
    case SortKey::Kind::str:
      if (auto ms = index::docvalues::parseIso8601Millis(k.str)) return intKey(*ms);
      return SortKey{};
    case SortKey::Kind::none:
      break;
  }
  return SortKey{};
}

SortKey clauseKey(std::pmr::memory_resource& mr, const SortSpec& clause, const json::Value& v) {
  // A value shown in the clause's format comes back in that format.
  if (clause.formatted && v.isString()) {
    if (auto ms = aggs::dateOfText(v.textValue(), clause.date_format)) return intKey(*ms);
  }
  return typedKey(clause, keyOf(mr, v));
}

SortKey settleKey(const SortSpec& clause, const SortKey& k) noexcept {
  SortKey t = typedKey(clause, k);
  if (t.kind == SortKey::Kind::none) return clause.missing_key;
  return t;
}

std::optional<Error> prepareSorts(std::pmr::memory_resource& mr, std::span<SortSpec> sort,
                                  const index::mapping::FieldTable& table) {
  for (SortSpec& s : sort) {
    if (s.is_score || s.is_doc || s.is_id) continue;
    const index::mapping::FieldDef* f = table.byPath(s.field);
    s.table = &table;
    s.unmapped = f == nullptr && !s.unmapped_type.empty();
    if (s.unmapped) {
      // A type this server does not map (such as date_nanos or half_float) reads as its kin.
      std::string_view type = s.unmapped_type;
      if (type == "date_nanos") type = "date";
      const index::mapping::OsType t = index::mapping::parseOsType(type);
      s.is_date = t == index::mapping::OsType::date;
      s.is_number = isNumberType(t) || type.ends_with("_float");
    } else {
      s.is_date = f != nullptr && f->os_type == index::mapping::OsType::date;
      s.is_number = f != nullptr && isNumberType(f->os_type);
    }
    s.formatted = false;
    s.date_format = nullptr;
    if (!s.format.empty() && s.is_date) {
      auto fmt = aggs::dateFormat(mr, s.format);
      if (!fmt) return Error(Err::BadRequest, fmt::format("sort: {}", fmt.error()));
      s.formatted = true;
      s.date_format = *fmt;
    }
    s.missing_key = SortKey{};
    if (!s.missing) continue;
    s.missing_key = clauseKey(mr, s, *s.missing);
    // A number field has no text values for the stand-in to be.
    const bool text_on_number = s.is_number && s.missing_key.kind == SortKey::Kind::str;
    if (s.missing_key.kind == SortKey::Kind::none || text_on_number) {
      return Error(
          Err::BadRequest,
          fmt::format("sort: the missing value of [{}] is no value of the field", s.field));
    }
  }
  return std::nullopt;
}

SortKey extractKey(std::pmr::memory_resource& mr, const index::mapping::FieldTable* table,
                   const json::Value& doc, std::string_view path, SortMode mode) {
  index::docvalues::PathScratch scratch;
  auto v = index::docvalues::readKeptPath(scratch.mr(), table, doc, path);
  if (!v) return SortKey{};
  if (const json::Array* a = v->asArray(); a != nullptr && !a->empty())
    return listKey(mr, *a, mode);
  return keyOf(mr, *v);
}

std::pmr::vector<SortKey> keysOf(std::pmr::memory_resource& mr, std::span<const SortSpec> sort,
                                 const json::Value* row, std::string_view id) {
  std::pmr::vector<SortKey> keys(&mr);
  keys.reserve(sort.size());
  for (const SortSpec& s : sort) {
    if (s.is_id) {
      keys.push_back(SortKey{.kind = SortKey::Kind::str, .str = id});
    } else if (s.is_score || s.is_doc) {
      keys.push_back(SortKey{});
    } else if (row == nullptr || s.unmapped) {
      keys.push_back(s.missing_key);
    } else {
      keys.push_back(settleKey(s, extractKey(mr, s.table, *row, s.field, sortMode(s))));
    }
  }
  return keys;
}

namespace {

// -1 when a sorts first, 1 when b does, 0 when the clause does not separate them.
int compareField(const SortKey& a, const SortKey& b, const SortSpec& s) noexcept {
  using K = SortKey::Kind;
  if (a.kind == K::none || b.kind == K::none) {
    // Documents without a value go last in either direction, or first when asked.
    if (a.kind == b.kind) return 0;
    const int none_side = s.missing_first ? -1 : 1;
    return a.kind == K::none ? none_side : -none_side;
  }
  // Numbers before texts ascending, texts first descending.
  const int c = ascending(a, b);
  return s.desc ? -c : c;
}

}  // namespace

bool keyLessThan(std::span<const SortSpec> sort, const SortPosition& pa,
                 const SortPosition& pb) noexcept {
  const std::span<const SortKey> a = pa.keys;
  const std::span<const SortKey> b = pb.keys;
  const double score_a = pa.score;
  const double score_b = pb.score;
  const std::size_t ord_a = pa.ord;
  const std::size_t ord_b = pb.ord;
  for (std::size_t i = 0; i < sort.size(); ++i) {
    const SortSpec& s = sort[i];
    int c = 0;
    if (s.is_score) {
      if (score_a < score_b) c = -1;
      if (score_b < score_a) c = 1;
      if (s.desc) c = -c;
    } else if (s.is_doc) {
      // Collection order is ascending whatever the direction asked for.
      if (ord_a != ord_b) c = ord_a < ord_b ? -1 : 1;
    } else {
      const SortKey none{};
      c = compareField(i < a.size() ? a[i] : none, i < b.size() ? b[i] : none, s);
    }
    if (c != 0) return c < 0;
  }
  return ord_a < ord_b;
}

namespace {

// Restores the heap below `s` over the first k matches; the root is the match that sorts
// last, so a newcomer only has to beat the root to enter.
void siftDown(std::span<Match> m, std::size_t s, std::size_t k, std::span<const SortSpec> sort) {
  for (;;) {
    const std::size_t l = 2 * s + 1;
    const std::size_t r = 2 * s + 2;
    std::size_t largest = s;
    if (l < k && matchLess(sort, m[largest], m[l])) largest = l;
    if (r < k && matchLess(sort, m[largest], m[r])) largest = r;
    if (largest == s) return;
    std::swap(m[s], m[largest]);
    s = largest;
  }
}

}  // namespace

void topKSelect(std::span<Match> matches, std::size_t k, std::span<const SortSpec> sort) {
  k = std::min(k, matches.size());
  if (k == 0) return;
  if (k >= 2) {
    for (std::size_t i = k / 2; i-- > 0;) siftDown(matches, i, k, sort);
  }
  for (std::size_t x = k; x < matches.size(); ++x) {
    if (matchLess(sort, matches[x], matches[0])) {
      std::swap(matches[x], matches[0]);
      siftDown(matches, 0, k, sort);
    }
  }
  std::stable_sort(matches.begin(), matches.begin() + static_cast<std::ptrdiff_t>(k),
                   [&](const Match& a, const Match& b) { return matchLess(sort, a, b); });
}

json::Value keyJson(std::pmr::memory_resource& mr, const SortSpec& clause, const Match& m,
                    const SortKey& key) {
  if (clause.is_score) return json::float_(m.score);
  if (clause.is_doc) return json::int_(static_cast<std::int64_t>(m.ord));
  if (clause.formatted && key.kind == SortKey::Kind::int_)
    return json::str(aggs::dateText(mr, key.i, clause.date_format));
  switch (key.kind) {
    case SortKey::Kind::none:
      return json::null();
    case SortKey::Kind::str:
      return json::str(key.str.data() == nullptr ? std::string_view("") : key.str);
    case SortKey::Kind::int_:
      // Exact whatever its size: long and date values are integers.
      return json::int_(key.i);
    case SortKey::Kind::num:
      break;
  }
  // A double: integral values below 10^15 read back exactly as integers; larger ones and
  // fractions stay floats so no client mistakes a rounded double for an exact count.
  if (std::trunc(key.num) == key.num && std::fabs(key.num) < 1e15) {
    return json::int_(static_cast<std::int64_t>(key.num));
  }
  return json::float_(key.num);
}

json::Value sortValues(std::pmr::memory_resource& mr, std::span<const SortSpec> sort,
                       const Match& m) {
  json::Value values = json::arr(mr);
  values.arrayRef().reserve(sort.size());
  for (std::size_t c = 0; c < sort.size(); ++c) {
    const SortKey key = c < m.keys.size() ? m.keys[c] : SortKey{};
    values.arrayRef().push_back(keyJson(mr, sort[c], m, key));
  }
  return values;
}

}  // namespace kvl::search::executor
