// Sort keys of scanned documents, their order, the top-k selection and the sort values shown
// in hits.
#include <algorithm>
#include <cmath>

#include "index/docvalues.h"
#include "search/executor/scan.h"

namespace kvl::search::executor {

SortKey keyOf(std::pmr::memory_resource& mr, const json::Value& v) {
  switch (v.kind()) {
    case json::Kind::Bool:
      return SortKey{.kind = SortKey::Kind::num, .num = v.boolValue() ? 1.0 : 0.0, .str = {}};
    case json::Kind::Int:
      return SortKey{
          .kind = SortKey::Kind::num, .num = static_cast<double>(v.intValue()), .str = {}};
    case json::Kind::Float:
      return SortKey{.kind = SortKey::Kind::num, .num = v.floatValue(), .str = {}};
    case json::Kind::String:
      // Copied: the value may live in a per-document scratch arena.
      return SortKey{.kind = SortKey::Kind::str, .str = json::copyText(mr, v.textValue())};
    default:
      // Null, numbers too large for a double's exact reading, arrays and objects.
      return SortKey{};
  }
}

SortKey instantKey(const SortKey& k) noexcept {
  switch (k.kind) {
    case SortKey::Kind::num:
      if (!std::isfinite(k.num)) return SortKey{};
      return SortKey{.kind = SortKey::Kind::num, .num = std::trunc(k.num), .str = {}};
    case SortKey::Kind::str:
      if (auto ms = index::docvalues::parseIso8601Millis(k.str))
        return SortKey{.kind = SortKey::Kind::num, .num = static_cast<double>(*ms), .str = {}};
      return SortKey{};
    case SortKey::Kind::none:
      break;
  }
  return SortKey{};
}

void markDateSorts(std::span<SortSpec> sort, const index::mapping::FieldTable& table) noexcept {
  for (SortSpec& s : sort) {
    if (s.is_score || s.is_doc || s.is_id) continue;
    const index::mapping::FieldDef* f = table.byPath(s.field);
    s.is_date = f != nullptr && f->os_type == index::mapping::OsType::date;
  }
}

SortKey extractKey(std::pmr::memory_resource& mr, const json::Value& doc, std::string_view path) {
  if (auto v = index::docvalues::lookupPath(doc, path)) {
    if (const json::Array* a = v->asArray(); a != nullptr && !a->empty()) {
      return keyOf(mr, a->front());
    }
    return keyOf(mr, *v);
  }
  // A sub-field such as title.keyword holds the same value as its parent in the source.
  const std::size_t dot = path.rfind('.');
  if (dot == std::string_view::npos) return SortKey{};
  auto parent = index::docvalues::lookupPath(doc, path.substr(0, dot));
  if (!parent || parent->isObject()) return SortKey{};
  return keyOf(mr, *parent);
}

std::pmr::vector<SortKey> keysOf(std::pmr::memory_resource& mr, std::span<const SortSpec> sort,
                                 const json::Value* row, std::string_view id) {
  std::pmr::vector<SortKey> keys(&mr);
  keys.reserve(sort.size());
  for (const SortSpec& s : sort) {
    if (s.is_id) {
      keys.push_back(SortKey{.kind = SortKey::Kind::str, .str = id});
    } else if (s.is_score || s.is_doc || row == nullptr) {
      keys.push_back(SortKey{});
    } else if (s.is_date) {
      keys.push_back(instantKey(extractKey(mr, *row, s.field)));
    } else {
      keys.push_back(extractKey(mr, *row, s.field));
    }
  }
  return keys;
}

namespace {

// -1 when a sorts first, 1 when b does, 0 when the clause does not separate them.
int compareField(const SortKey& a, const SortKey& b, bool desc) noexcept {
  using K = SortKey::Kind;
  if (a.kind == K::none || b.kind == K::none) {
    // Documents without a value go last in either direction.
    if (a.kind == b.kind) return 0;
    return a.kind == K::none ? 1 : -1;
  }
  if (a.kind != b.kind) {
    // Numbers before texts ascending, texts first descending.
    const int num_first = a.kind == K::num ? -1 : 1;
    return desc ? -num_first : num_first;
  }
  int c = 0;
  if (a.kind == K::num) {
    c = a.num < b.num ? -1 : (b.num < a.num ? 1 : 0);
  } else {
    // string_view compares bytes as unsigned characters, the shorter of equal prefixes first.
    const int r = a.str.compare(b.str);
    c = r < 0 ? -1 : (r > 0 ? 1 : 0);
  }
  return desc ? -c : c;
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
      c = compareField(i < a.size() ? a[i] : none, i < b.size() ? b[i] : none, s.desc);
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

json::Value keyJson(const SortSpec& clause, const Match& m, const SortKey& key) {
  if (clause.is_score) return json::float_(m.score);
  if (clause.is_doc) return json::int_(static_cast<std::int64_t>(m.ord));
  switch (key.kind) {
    case SortKey::Kind::none:
      return json::null();
    case SortKey::Kind::str:
      return json::str(key.str.data() == nullptr ? std::string_view("") : key.str);
    case SortKey::Kind::num:
      break;
  }
  // Integral values below 10^15 read back exactly as integers; larger ones and fractions stay
  // floats so no client mistakes a rounded double for an exact count.
  if (std::trunc(key.num) == key.num && std::fabs(key.num) < 1e15) {
    return json::int_(static_cast<std::int64_t>(key.num));
  }
  return json::float_(key.num);
}

}  // namespace kvl::search::executor
