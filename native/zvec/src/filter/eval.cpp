/*
 * Evaluates a compiled filter program, a tree of And, Or and Not nodes over leaf predicates on
 * bound columns. It either returns the matching live rows as a Roaring bitmap (evaluate) or tests
 * a single row (matches). evaluate walks the tree through evalNode. Each leaf goes to evalPred,
 * which answers from the column's inverted index (fromIndex) when that is cheap, otherwise narrows
 * the string dictionary or scans the whole column (scanPred), and then intersects with the live
 * set. And nodes evaluate their cheapest child first and switch to per-candidate checks
 * (filterCandidates or matchNode) once few candidates remain relative to live_count. Scans gather
 * 64-row words, which fromWords turns into a bitmap in one pass.
 */
#include "filter/eval.h"

#include <algorithm>
#include <bit>
#include <cmath>

#include "filter/program.h"

namespace zvec::filter {

namespace {

// Above this many distinct keys a range is answered by scanning the column instead of merging
// that many bitmaps.
constexpr size_t kUnionMax = 256;
// An `and` whose candidates fell below live/kNarrow checks its other terms row by row.
constexpr uint64_t kNarrow = 64;
// A lone scalar leaf is checked on the candidates once they fall below live/8. With 1,000,000 live
// rows, that happens below 125,000 candidates, and the general row check by kNarrow starts below
// 15,625.
constexpr uint64_t kNarrowCheap = 8;

// ---- value tests shared by the row checks and the scans ----

inline bool cmpDouble(double v, Cmp c, double d) {
  // Any comparison against NaN is false except Ne, which is true, so NaN values and NaN operands
  // fall out of every ordered test.
  switch (c) {
    case Cmp::Eq:
      return v == d;
    case Cmp::Ne:
      return v != d;
    case Cmp::Lt:
      return v < d;
    case Cmp::Le:
      return v <= d;
    case Cmp::Gt:
      return v > d;
    case Cmp::Ge:
      return v >= d;
  }
  // Reached only when `c` holds a value outside the enumerators.
  return false;
}

inline bool cmpStr(std::string_view v, Cmp c, std::string_view s) {
  int r = v.compare(s);  // bytewise: char_traits<char>::compare orders as unsigned char
  switch (c) {
    case Cmp::Eq:
      return r == 0;
    case Cmp::Ne:
      return r != 0;
    case Cmp::Lt:
      return r < 0;
    case Cmp::Le:
      return r <= 0;
    case Cmp::Gt:
      return r > 0;
    case Cmp::Ge:
      return r >= 0;
  }
  return false;
}

// Uses the hashed set when one was built; otherwise it searches the list linearly, which finds
// nothing when the list is empty.
inline bool inInts(const Pred& p, int64_t v) {
  if (!p.int_set.empty()) return p.int_set.contains(v);
  for (int64_t x : p.ints)
    if (x == v) return true;
  return false;
}
inline bool inFloats(const Pred& p, double v) {
  // Values are compared by their index key rather than with ==. In the list path a NaN value never
  // matches.
  uint64_t k = InvertedIndex::floatKey(v);
  if (!p.float_set.empty()) return p.float_set.contains(k);
  for (uint64_t x : p.float_keys)
    if (x == k && !std::isnan(v)) return true;
  return false;
}
inline bool inStrs(const Pred& p, std::string_view v) {
  if (!p.str_set.empty()) return p.str_set.contains(v);
  for (const auto& x : p.strs)
    if (x == v) return true;
  return false;
}

// lo <= v <= hi of an IntRange as one unsigned comparison, for the tight loops over a column.
// Requires: lo <= hi.
struct IntWindow {
  // `width` is hi - lo taken modulo 2^64, so the window also works for negative bounds.
  uint64_t lo = 0, width = 0;
  IntWindow() = default;
  explicit IntWindow(const Pred& p)
      : lo(static_cast<uint64_t>(p.lo)), width(static_cast<uint64_t>(p.hi) - lo) {}
  // Values below lo wrap to huge unsigned numbers and fail. For lo=10, hi=20 (width 10): v=5 gives
  // 2^64-5 and fails, v=15 gives 5 and passes. For lo=-3, hi=2 the width is 5, and v=0 gives 3,
  // which passes.
  bool operator()(int64_t v) const { return static_cast<uint64_t>(v) - lo <= width; }
};

// Bool columns reach here as 0/1 integers. Predicate kinds that do not belong to integers are
// false.
inline bool testInt(const Pred& p, int64_t v) {
  switch (p.kind) {
    case PredKind::IntRange:
      return p.lo <= v && v <= p.hi;
    case PredKind::IntIn:
      return inInts(p, v);
    case PredKind::IntNotIn:
      return !inInts(p, v);
    default:
      return false;
  }
}
inline bool testFloat(const Pred& p, double v) {
  switch (p.kind) {
    case PredKind::FloatCmp:
      return cmpDouble(v, p.cmp, p.d);
    case PredKind::FloatIn:
      return inFloats(p, v);
    case PredKind::FloatNotIn:
      return !inFloats(p, v);
    case PredKind::FloatRange:
      // Open ends use strict comparisons. A NaN value fails both sides.
      return (p.lo_open ? v > p.d : v >= p.d) && (p.hi_open ? v < p.d_hi : v <= p.d_hi);
    default:
      return false;
  }
}
inline bool testStr(const Pred& p, std::string_view v) {
  switch (p.kind) {
    case PredKind::StrCmp:
      return cmpStr(v, p.cmp, p.s);
    case PredKind::StrIn:
      return inStrs(p, v);
    case PredKind::StrNotIn:
      return !inStrs(p, v);
    case PredKind::StrLike:
      return p.like.match(v);
    default:
      return false;
  }
}

// An unbound column or a null row counts as null, so only IsNull matches it. Array columns match
// when any element passes. For example, [1,5] satisfies IntNotIn {1} because 5 is not listed.
bool matchPred(const Pred& p, const Column* c, uint32_t n) {
  if (!c || c->isNull(n)) return p.kind == PredKind::IsNull;
  if (p.kind == PredKind::IsNull) return false;
  if (p.kind == PredKind::NotNull) return true;
  switch (c->type()) {
    case ColumnType::String:
      return testStr(p, c->stringAt(n));
    case ColumnType::Bool:
      return testInt(p, c->boolData()[n]);
    case ColumnType::Int32:
      return testInt(p, c->int32Data()[n]);
    case ColumnType::Int64:
      return testInt(p, c->int64Data()[n]);
    case ColumnType::Float32:
      return testFloat(p, c->float32Data()[n]);
    case ColumnType::Float64:
      return testFloat(p, c->float64Data()[n]);
    case ColumnType::ArrayString: {
      auto s = c->spanData()[n];
      for (uint32_t i = 0; i < s.len; ++i)
        if (testStr(p, c->dict().text(c->elemCodeData()[s.begin + i]))) return true;
      return false;
    }
    case ColumnType::ArrayInt64: {
      auto s = c->spanData()[n];
      for (uint32_t i = 0; i < s.len; ++i)
        if (testInt(p, c->elemInt64Data()[s.begin + i])) return true;
      return false;
    }
    case ColumnType::ArrayDouble: {
      auto s = c->spanData()[n];
      for (uint32_t i = 0; i < s.len; ++i)
        if (testFloat(p, c->elemDoubleData()[s.begin + i])) return true;
      return false;
    }
  }
  return false;
}

// Per-evaluation state. live_count caches the live set's cardinality for the And and index
// thresholds. For single-row checks, live is empty and live_count is 0.
struct Ctx {
  const ProgramData& d;
  std::span<const ColumnBinding> bindings;
  const roaring::Roaring& live;
  uint64_t live_count;

  // A slot beyond the bindings yields null, which the callers treat as a column that is null
  // everywhere.
  const Column* column(uint32_t slot) const {
    return slot < bindings.size() ? bindings[slot].column : nullptr;
  }
  const InvertedIndex* index(const Pred& p) const {
    if (p.slot >= bindings.size()) return nullptr;
    const auto* idx = bindings[p.slot].index;
    const auto* col = bindings[p.slot].column;
    // An index over another type (a stale binding) is never trusted.
    return idx && col && idx->type() == col->type() ? idx : nullptr;
  }
};

// Children are tested left to right with short-circuiting. Not uses only its first child.
bool matchNode(const Ctx& ctx, uint32_t node, uint32_t n) {
  const Node& nd = ctx.d.nodes[node];
  switch (nd.kind) {
    case Node::Leaf: {
      const Pred& p = ctx.d.preds[nd.pred];
      return matchPred(p, ctx.column(p.slot), n);
    }
    case Node::And:
      for (uint32_t c : nd.children)
        if (!matchNode(ctx, c, n)) return false;
      return true;
    case Node::Or:
      for (uint32_t c : nd.children)
        if (matchNode(ctx, c, n)) return true;
      return false;
    case Node::Not:
      return !matchNode(ctx, nd.children[0], n);
  }
  return false;
}

// A bitmap from a plain bitset (bit n of words[n / 64] set = row n), built by writing CRoaring's
// portable serialisation (a documented, version-independent layout) and reading it back: dense
// chunks become bitset containers by copying 8 KiB, where adding a million rows one by one
// would cost milliseconds.
roaring::Roaring fromWords(std::span<const uint64_t> words) {
  // The cookie marks a layout without run containers, so every container written below is either a
  // sorted array of 16-bit values or a full 8 KiB bitset.
  constexpr uint32_t kCookieNoRun = 12346;
  constexpr size_t kChunkWords = 1024;  // 65536 rows
  // Rounds up. For example, 1500 words give two chunks, the second covering words 1024 to 1499.
  const size_t chunks = (words.size() + kChunkWords - 1) / kChunkWords;
  struct Chunk {
    uint16_t key;
    uint32_t card;
  };
  std::vector<Chunk> used;
  for (size_t c = 0; c < chunks; ++c) {
    uint32_t card = 0;
    const size_t end = std::min(words.size(), (c + 1) * kChunkWords);
    for (size_t w = c * kChunkWords; w < end; ++w) card += std::popcount(words[w]);
    // Only chunks with at least one set bit get a container. The chunk index is the container's
    // 16-bit high key.
    if (card) used.push_back({static_cast<uint16_t>(c), card});
  }
  if (used.empty()) return {};
  std::string buf;
  auto put32 = [&](uint32_t v) { buf.append(reinterpret_cast<const char*>(&v), 4); };
  auto put16 = [&](uint16_t v) { buf.append(reinterpret_cast<const char*>(&v), 2); };
  put32(kCookieNoRun);
  put32(static_cast<uint32_t>(used.size()));
  for (const auto& u : used) {
    put16(u.key);
    // Cardinality is stored minus one, so a full chunk of 65536 rows fits in 16 bits.
    put16(static_cast<uint16_t>(u.card - 1));
  }
  // One 32-bit offset per container follows the descriptive header, so the first container starts
  // after those offsets.
  uint32_t offset = static_cast<uint32_t>(buf.size() + 4 * used.size());
  for (const auto& u : used) {
    put32(offset);
    // More than 4096 values is written as an 8192-byte bitset, otherwise as an array of 2 bytes
    // per value. For example, 5000 values take 8192 bytes and 100 values take 200 bytes.
    offset += u.card > 4096 ? 8192 : 2 * u.card;
  }
  buf.reserve(offset);
  for (const auto& u : used) {
    const size_t begin = size_t{u.key} * kChunkWords;
    const size_t end = std::min(words.size(), begin + kChunkWords);
    if (u.card > 4096) {
      buf.append(reinterpret_cast<const char*>(words.data() + begin), (end - begin) * 8);
      // The last chunk may be short and is zero-padded to a full bitset. With 1500 words, chunk 1
      // copies 476 words and pads 548 words of zeros.
      buf.append((begin + kChunkWords - end) * 8, '\0');
    } else {
      for (size_t w = begin; w < end; ++w) {
        uint64_t bits = words[w];
        // Emits set bit positions in ascending order as offsets within the chunk. `bits &= bits -
        // 1` clears the lowest set bit each round.
        while (bits) {
          put16(static_cast<uint16_t>((w - begin) * 64 +
                                      static_cast<size_t>(std::countr_zero(bits))));
          bits &= bits - 1;
        }
      }
    }
  }
  // readSafe checks every read against buf.size().
  return roaring::Roaring::readSafe(buf.data(), buf.size());
}

// Rows whose presence bit is set, as a bitmap.
roaring::Roaring presentBitmap(const Column& c) {
  return fromWords(c.presentWords());
}

// Scans rows [0, size) of `c` with `test(n)`, keeping present rows.
template <typename Test>
roaring::Roaring scanRows(const Column& c, Test&& test) {
  // Matches are collected as 64-row words, so the test loop stays branch-free and null rows
  // (which hold zero values and may have matched) drop out with one AND per word.
  const uint32_t size = c.size();
  // One presence word per 64 rows. The match words are sized to match, so each word can be masked
  // directly.
  const auto present = c.presentWords();
  std::vector<uint64_t> words(present.size(), 0);
  for (uint32_t w = 0; w < words.size(); ++w) {
    const uint32_t base = w * 64;
    // The last word may cover fewer than 64 rows.
    const uint32_t lim = std::min<uint32_t>(64, size - base);
    uint64_t bits = 0;
    // Bit j records whether row base + j passed.
    for (uint32_t j = 0; j < lim; ++j) bits |= static_cast<uint64_t>(test(base + j) ? 1 : 0) << j;
    words[w] = bits & present[w];
  }
  return fromWords(words);
}

// Scans a string column through a per-code table (1 = the text satisfies the predicate).
roaring::Roaring scanCodes(const Column& c, const std::vector<uint8_t>& table) {
  // `table` is indexed by dictionary code, and nonzero marks a matching text.
  const uint8_t* t = table.data();
  if (c.type() == ColumnType::String) {
    const uint32_t* codes = c.codeData();
    return scanRows(c, [&](uint32_t n) { return t[codes[n]] != 0; });
  }
  const auto* spans = c.spanData();
  const uint32_t* codes = c.elemCodeData();
  // An array row matches when any of its element codes is marked.
  return scanRows(c, [&](uint32_t n) {
    auto s = spans[n];
    for (uint32_t i = 0; i < s.len; ++i)
      if (t[codes[s.begin + i]]) return true;
    return false;
  });
}

roaring::Roaring unionOf(std::vector<const roaring::Roaring*>& parts) {
  if (parts.empty()) return {};
  // A single part is returned as a copy; more parts are merged in one fastunion call over the
  // pointer array.
  if (parts.size() == 1) return *parts[0];
  return roaring::Roaring::fastunion(parts.size(), parts.data());
}

roaring::Roaring scanPred(const Pred& p, const Column& c) {
  switch (c.type()) {
    case ColumnType::Int64:
    case ColumnType::Int32:
    case ColumnType::Bool: {
      if (p.kind == PredKind::IntRange) {
        // An empty range matches nothing, and it keeps IntWindow's lo <= hi requirement.
        if (p.lo > p.hi) return {};
        const IntWindow in(p);
        if (c.type() == ColumnType::Int64) {
          const int64_t* v = c.int64Data();
          return scanRows(c, [&](uint32_t n) { return in(v[n]); });
        }
        if (c.type() == ColumnType::Int32) {
          const int32_t* v = c.int32Data();
          return scanRows(c, [&](uint32_t n) { return in(v[n]); });
        }
        // Bool bytes are windowed as the integers 0 and 1.
        const uint8_t* v = c.boolData();
        return scanRows(c, [&](uint32_t n) { return in(v[n]); });
      }
      // IntIn and IntNotIn test each row through matchPred.
      return scanRows(c, [&](uint32_t n) { return matchPred(p, &c, n); });
    }
    case ColumnType::Float64:
      // Float32 columns take the generic per-row path at the end of the switch.
      if (p.kind == PredKind::FloatRange) {
        const double* v = c.float64Data();
        return scanRows(c, [&](uint32_t n) { return testFloat(p, v[n]); });
      }
      if (p.kind == PredKind::FloatCmp) {
        const double* v = c.float64Data();
        const double d = p.d;
        // One lambda per comparison keeps the per-row loop free of the switch. Eq and Ne fall
        // through to matchPred.
        switch (p.cmp) {
          case Cmp::Lt:
            return scanRows(c, [&](uint32_t n) { return v[n] < d; });
          case Cmp::Le:
            return scanRows(c, [&](uint32_t n) { return v[n] <= d; });
          case Cmp::Gt:
            return scanRows(c, [&](uint32_t n) { return v[n] > d; });
          case Cmp::Ge:
            return scanRows(c, [&](uint32_t n) { return v[n] >= d; });
          default:
            break;
        }
      }
      return scanRows(c, [&](uint32_t n) { return matchPred(p, &c, n); });
    case ColumnType::String:
    case ColumnType::ArrayString: {
      // Plain string columns have no dictionary codes, so each row's text is tested directly.
      if (c.plain()) return scanRows(c, [&](uint32_t n) { return testStr(p, c.plainAt(n)); });
      // Decide once per distinct text, then scan codes.
      const StringDict& dict = c.dict();
      // At least one entry, so the table exists even for an empty dictionary.
      std::vector<uint8_t> table(std::max<uint32_t>(dict.capacity(), 1), 0);
      if (p.kind == PredKind::StrCmp && p.cmp == Cmp::Eq) {
        uint32_t code = dict.find(p.s);
        // A text missing from the dictionary cannot equal any row.
        if (code == StringDict::kNone) return {};
        table[code] = 1;
      } else if (p.kind == PredKind::StrIn) {
        bool any = false;
        for (const auto& s : p.strs) {
          uint32_t code = dict.find(s);
          if (code != StringDict::kNone) table[code] = 1, any = true;
        }
        // None of the listed texts occur, so no row matches.
        if (!any) return {};
      } else {
        // Only codes with references are tested; unreferenced codes stay 0.
        for (uint32_t code = 0; code < dict.capacity(); ++code)
          if (dict.refs(code) && testStr(p, dict.text(code))) table[code] = 1;
      }
      return scanCodes(c, table);
    }
    default:
      return scanRows(c, [&](uint32_t n) { return matchPred(p, &c, n); });
  }
}

// Codes of the live texts of `dict` satisfying a string predicate, found through the sorted
// term list when the predicate bounds the texts (ranges, `like` with a fixed prefix).
// Returns nothing when the predicate does not bound them.
std::optional<std::vector<uint32_t>> boundedCodes(const Pred& p, const StringDict& dict) {
  std::string_view lo, hi;
  bool lo_incl = true, hi_incl = true, has_lo = false, has_hi = false;
  std::string prefix_end;
  // Ordered comparisons become a one-sided bound. Eq and Ne do not bound a range and return
  // nothing.
  if (p.kind == PredKind::StrCmp) {
    switch (p.cmp) {
      case Cmp::Lt:
        hi = p.s, hi_incl = false, has_hi = true;
        break;
      case Cmp::Le:
        hi = p.s, has_hi = true;
        break;
      case Cmp::Gt:
        lo = p.s, lo_incl = false, has_lo = true;
        break;
      case Cmp::Ge:
        lo = p.s, has_lo = true;
        break;
      default:
        return std::nullopt;
    }
  } else if (p.kind == PredKind::StrLike && !p.like.fixedPrefix().empty()) {
    lo = p.like.fixedPrefix();
    has_lo = true;
    // Every text starting with the prefix sorts before the prefix with its last non-0xff
    // byte bumped.
    prefix_end = p.like.fixedPrefix();
    // Trailing 0xff bytes cannot be bumped, so they are dropped first. For example, "ab" gives
    // "ac", "a\xff" gives "b", and an all-0xff prefix leaves no upper bound.
    while (!prefix_end.empty() && static_cast<unsigned char>(prefix_end.back()) == 0xff)
      prefix_end.pop_back();
    if (!prefix_end.empty()) {
      prefix_end.back() = static_cast<char>(static_cast<unsigned char>(prefix_end.back()) + 1);
      hi = prefix_end;
      hi_incl = false;
      has_hi = true;
    }
  } else {
    return std::nullopt;
  }
  // The codes sorted by text; the searches below compare texts bytewise as std::string_view does.
  auto sorted = dict.sorted();
  const auto& v = *sorted;
  auto first = v.begin(), last = v.end();
  if (has_lo)
    first = lo_incl
                ? std::lower_bound(v.begin(), v.end(), lo,
                                   [&](uint32_t c, std::string_view x) { return dict.text(c) < x; })
                : std::upper_bound(v.begin(), v.end(), lo, [&](std::string_view x, uint32_t c) {
                    return x < dict.text(c);
                  });
  // The upper bound is searched from `first`, so an empty range gives last <= first.
  if (has_hi)
    last = hi_incl
               ? std::upper_bound(first, v.end(), hi,
                                  [&](std::string_view x, uint32_t c) { return x < dict.text(c); })
               : std::lower_bound(first, v.end(), hi,
                                  [&](uint32_t c, std::string_view x) { return dict.text(c) < x; });
  std::vector<uint32_t> out;
  if (first >= last) return out;
  out.reserve(static_cast<size_t>(last - first));
  // A prefix only narrows the range, so `like` is still matched per text. For pattern "ab%c",
  // "abc" is kept and "abd" dropped.
  for (auto it = first; it != last; ++it)
    if (p.kind != PredKind::StrLike || p.like.match(dict.text(*it))) out.push_back(*it);
  return out;
}

// Unions the rows of several keys: bitmaps merged at once, single rows added in one sorted batch.
struct RowGather {
  std::vector<const roaring::Roaring*> maps;
  std::vector<uint32_t> singles;
  void add(const InvertedIndex::Rows& r) {
    // A key with neither a bitmap nor a single row adds nothing.
    if (r.bitmap)
      maps.push_back(r.bitmap);
    else if (r.has_single)
      singles.push_back(r.single);
  }
  [[nodiscard]] bool empty() const { return maps.empty() && singles.empty(); }
  roaring::Roaring result() {
    roaring::Roaring out = unionOf(maps);
    if (!singles.empty()) {
      // addMany receives the single rows in ascending order.
      std::sort(singles.begin(), singles.end());
      out.addMany(singles.size(), singles.data());
    }
    return out;
  }
};

// Rows of the sorted keys [first, last): merged bitmaps for a few keys, gathered and sorted
// numbers for more, and nothing (scan instead) once that would touch a large part of the table.
std::optional<roaring::Roaring> rowsOfKeys(const Ctx& ctx, const InvertedIndex& idx,
                                           const InvertedIndex::SortedKeys& sk, size_t first,
                                           size_t last) {
  // The keys covered by [first, last) are the index positions sk.refs[first..last).
  if (first >= last) return roaring::Roaring();
  const size_t k = last - first;
  // Up to kUnionMax keys are merged as bitmaps whatever their sizes.
  if (k <= kUnionMax) {
    RowGather g;
    for (size_t i = first; i < last; ++i) g.add(idx.rowsOf(sk.refs[i]));
    return g.result();
  }
  // With 1,000,000 live rows, gathering allows at most 15,625 keys and 62,500 rows in total.
  // Beyond either limit the caller scans.
  if (k > ctx.live_count / 64) return std::nullopt;
  const uint64_t cap = ctx.live_count / 16;
  std::vector<uint32_t> all;
  for (size_t i = first; i < last; ++i) {
    const InvertedIndex::Rows rows = idx.rowsOf(sk.refs[i]);
    const uint64_t card = rows.cardinality();
    // Gives up part-way as soon as the gathered rows would exceed the cap.
    if (all.size() + card > cap) return std::nullopt;
    if (!rows.bitmap) {
      all.push_back(rows.single);
      continue;
    }
    size_t at = all.size();
    all.resize(at + card);
    rows.bitmap->toUint32Array(all.data() + at);
  }
  // A row may sit under several keys (array elements), so duplicates are removed before building
  // the bitmap.
  std::sort(all.begin(), all.end());
  all.erase(std::unique(all.begin(), all.end()), all.end());
  roaring::Roaring out;
  out.addMany(all.size(), all.data());
  return out;
}

// Answers from the inverted index when that is cheap; nothing means "scan instead".
std::optional<roaring::Roaring> fromIndex(const Ctx& ctx, const Pred& p, const Column& c,
                                          const InvertedIndex& idx) {
  RowGather parts;
  // Collects the rows stored under one index key.
  auto addKey = [&](uint64_t key) { parts.add(idx.rows(key)); };
  // Scalar columns only: present rows minus the rows equal to a listed value.
  auto allBut = [&]() -> std::optional<roaring::Roaring> {
    // On arrays, a row holding a listed element may still hold an unlisted one and must match.
    // Subtracting the listed keys' rows would drop it, so arrays are scanned instead.
    if (isArray(c.type())) return std::nullopt;
    roaring::Roaring r = presentBitmap(c);
    r &= ctx.live;
    if (!parts.empty()) r -= parts.result();
    return r;
  };
  switch (p.kind) {
    case PredKind::IntIn:
      for (int64_t v : p.ints) addKey(InvertedIndex::intKey(v));
      return parts.result();
    case PredKind::IntNotIn:
      for (int64_t v : p.ints) addKey(InvertedIndex::intKey(v));
      return allBut();
    case PredKind::IntRange: {
      // An empty range matches nothing.
      if (p.lo > p.hi) return roaring::Roaring();
      // A one-value range is a single key lookup.
      if (p.lo == p.hi) {
        addKey(InvertedIndex::intKey(p.lo));
        return parts.result();
      }
      auto sk = idx.sortedKeys();
      // Stored keys are compared as signed integers against the bounds.
      auto key_lt = [](uint64_t k, int64_t x) { return static_cast<int64_t>(k) < x; };
      auto lt_key = [](int64_t x, uint64_t k) { return x < static_cast<int64_t>(k); };
      auto first = std::lower_bound(sk->keys.begin(), sk->keys.end(), p.lo, key_lt);
      // [first, last) spans the keys in [lo, hi].
      auto last = std::upper_bound(first, sk->keys.end(), p.hi, lt_key);
      return rowsOfKeys(ctx, idx, *sk, static_cast<size_t>(first - sk->keys.begin()),
                        static_cast<size_t>(last - sk->keys.begin()));
    }
    case PredKind::FloatRange: {
      auto sk = idx.sortedKeys();
      const auto& keys = sk->keys;
      auto val = [](uint64_t k) { return InvertedIndex::keyAsDouble(k); };
      // Keys are converted back to doubles for the search. An open lower end skips keys equal to
      // d.
      auto first = p.lo_open ? std::upper_bound(keys.begin(), keys.end(), p.d,
                                                [&](double x, uint64_t k) { return x < val(k); })
                             : std::lower_bound(keys.begin(), keys.end(), p.d,
                                                [&](uint64_t k, double x) { return val(k) < x; });
      // An open upper end stops before keys equal to d_hi.
      auto last = p.hi_open ? std::lower_bound(first, keys.end(), p.d_hi,
                                               [&](uint64_t k, double x) { return val(k) < x; })
                            : std::upper_bound(first, keys.end(), p.d_hi,
                                               [&](double x, uint64_t k) { return x < val(k); });
      if (first >= last) return roaring::Roaring();
      return rowsOfKeys(ctx, idx, *sk, static_cast<size_t>(first - keys.begin()),
                        static_cast<size_t>(last - keys.begin()));
    }
    case PredKind::FloatIn:
      for (uint64_t k : p.float_keys) addKey(k);
      return parts.result();
    case PredKind::FloatNotIn:
      for (uint64_t k : p.float_keys) addKey(k);
      return allBut();
    case PredKind::FloatCmp: {
      // NaN equals nothing, so Ne keeps every present live row (scalar columns) and every other
      // comparison is empty.
      if (std::isnan(p.d)) return p.cmp == Cmp::Ne ? allBut() : roaring::Roaring();
      if (p.cmp == Cmp::Eq) {
        addKey(InvertedIndex::floatKey(p.d));
        return parts.result();
      }
      if (p.cmp == Cmp::Ne) {
        addKey(InvertedIndex::floatKey(p.d));
        return allBut();
      }
      auto sk = idx.sortedKeys();
      const auto& keys = sk->keys;
      auto val = [](uint64_t k) { return InvertedIndex::keyAsDouble(k); };
      auto first = keys.begin(), last = keys.end();
      // Lt and Le cut the top of the sorted keys, Gt and Ge cut the bottom.
      switch (p.cmp) {
        case Cmp::Lt:
          last = std::lower_bound(keys.begin(), keys.end(), p.d,
                                  [&](uint64_t k, double x) { return val(k) < x; });
          break;
        case Cmp::Le:
          last = std::upper_bound(keys.begin(), keys.end(), p.d,
                                  [&](double x, uint64_t k) { return x < val(k); });
          break;
        case Cmp::Gt:
          first = std::upper_bound(keys.begin(), keys.end(), p.d,
                                   [&](double x, uint64_t k) { return x < val(k); });
          break;
        case Cmp::Ge:
          first = std::lower_bound(keys.begin(), keys.end(), p.d,
                                   [&](uint64_t k, double x) { return val(k) < x; });
          break;
        default:
          break;
      }
      if (first >= last) return roaring::Roaring();
      return rowsOfKeys(ctx, idx, *sk, static_cast<size_t>(first - keys.begin()),
                        static_cast<size_t>(last - keys.begin()));
    }
    case PredKind::StrCmp:
    case PredKind::StrIn:
    case PredKind::StrNotIn:
    case PredKind::StrLike: {
      const StringDict& dict = c.dict();
      if (p.kind == PredKind::StrIn || p.kind == PredKind::StrNotIn ||
          (p.kind == PredKind::StrCmp && (p.cmp == Cmp::Eq || p.cmp == Cmp::Ne))) {
        if (p.kind == PredKind::StrCmp) {
          // A text absent from the dictionary adds no key, so Eq on it yields an empty result.
          if (auto code = dict.find(p.s); code != StringDict::kNone) addKey(code);
        } else {
          for (const auto& s : p.strs)
            if (auto code = dict.find(s); code != StringDict::kNone) addKey(code);
        }
        // `cmp` is read for every string kind. StrIn is forced back to non-negated whatever its
        // cmp holds, while StrNotIn is always negated.
        bool negated = p.kind == PredKind::StrNotIn || p.cmp == Cmp::Ne;
        if (p.kind == PredKind::StrIn) negated = false;
        return negated ? allBut() : std::optional(parts.result());
      }
      // Ranges and prefixed `like` use the index only when they cover at most kUnionMax texts.
      auto codes = boundedCodes(p, dict);
      if (!codes || codes->size() > kUnionMax) return std::nullopt;
      for (uint32_t code : *codes) addKey(code);
      return parts.result();
    }
    default:
      return std::nullopt;
  }
}

roaring::Roaring evalPred(const Ctx& ctx, const Pred& p) {
  const Column* c = ctx.column(p.slot);
  // An unbound column is null on every row.
  if (!c) return p.kind == PredKind::IsNull ? ctx.live : roaring::Roaring();
  roaring::Roaring r;
  // Null rows are the live rows without a presence bit.
  if (p.kind == PredKind::IsNull) {
    r = ctx.live;
    r -= presentBitmap(*c);
    return r;
  }
  if (p.kind == PredKind::NotNull) {
    r = presentBitmap(*c);
  } else if (const InvertedIndex* idx = ctx.index(p); idx) {
    if (auto got = fromIndex(ctx, p, *c, *idx))
      r = std::move(*got);
    else
      r = scanPred(p, *c);
  } else if ((c->type() == ColumnType::String || c->type() == ColumnType::ArrayString) &&
             !c->plain() && (p.kind == PredKind::StrLike || p.kind == PredKind::StrCmp)) {
    // Ranges and prefixes narrow the dictionary through its sorted list before the scan.
    if (auto codes = boundedCodes(p, c->dict())) {
      // No text falls in the bounds, so nothing matches.
      if (codes->empty()) return {};
      std::vector<uint8_t> table(std::max<uint32_t>(c->dict().capacity(), 1), 0);
      for (uint32_t code : *codes) table[code] = 1;
      r = scanCodes(*c, table);
    } else {
      r = scanPred(p, *c);
    }
  } else {
    r = scanPred(p, *c);
  }
  // Scans and presence cover retired rows too; intersecting with live removes them.
  r &= ctx.live;
  return r;
}

// Lower is cheaper and usually more selective: index lookups first, then scans, then groups.
int costOf(const Ctx& ctx, uint32_t node) {
  const Node& nd = ctx.d.nodes[node];
  if (nd.kind != Node::Leaf) return 3;
  const Pred& p = ctx.d.preds[nd.pred];
  bool point = p.kind == PredKind::IntIn || p.kind == PredKind::FloatIn ||
               p.kind == PredKind::StrIn || (p.kind == PredKind::IntRange && p.lo == p.hi) ||
               ((p.kind == PredKind::StrCmp || p.kind == PredKind::FloatCmp) && p.cmp == Cmp::Eq);
  if (point) return ctx.index(p) ? 0 : 1;
  if (p.kind == PredKind::IsNull || p.kind == PredKind::NotNull) return 2;
  return ctx.index(p) ? 1 : 2;
}

// A leaf that filterCandidates() handles with a typed loop.
bool cheapRowCheck(const Ctx& ctx, uint32_t node) {
  const Node& nd = ctx.d.nodes[node];
  // Decided by the predicate's declared type; the generic path in filterCandidates still covers
  // other column types.
  return nd.kind == Node::Leaf && !isArray(ctx.d.preds[nd.pred].type);
}

// The candidates that also satisfy `p` (a predicate on a scalar column).
roaring::Roaring filterCandidates(const Ctx& ctx, const Pred& p, const roaring::Roaring& cand) {
  std::vector<uint32_t> rows(cand.cardinality());
  cand.toUint32Array(rows.data());
  const Column* c = ctx.column(p.slot);
  size_t kept = 0;
  // Compacts `rows` in place. kept never passes the read position, so no unread entry is
  // overwritten. For example, [3,7,9] with 3 and 9 passing gives [3,9,9] and kept=2.
  auto keep = [&](auto&& test) {
    for (uint32_t n : rows) {
      rows[kept] = n;
      kept += test(n) ? 1 : 0;
    }
  };
  if (!c) {
    // An unbound column is null everywhere, so IsNull keeps every candidate.
    if (p.kind == PredKind::IsNull) return cand;
    return {};
  }
  auto present = [c](uint32_t n) { return !c->isNull(n); };
  // A range is the usual second term of an `and`: tested inline, not through the kind's
  // switch per candidate.
  if (p.kind == PredKind::IntRange && p.lo > p.hi) return {};
  const bool window = p.kind == PredKind::IntRange;
  // A default window is built when the predicate is not a range, and it is never called then.
  const IntWindow in = window ? IntWindow(p) : IntWindow{};
  if (p.kind == PredKind::IsNull) {
    keep([&](uint32_t n) { return c->isNull(n); });
  } else if (p.kind == PredKind::NotNull) {
    keep(present);
  } else {
    switch (c->type()) {
      case ColumnType::Int64: {
        const int64_t* v = c->int64Data();
        if (window)
          keep([&](uint32_t n) { return present(n) && in(v[n]); });
        else
          keep([&](uint32_t n) { return present(n) && testInt(p, v[n]); });
        break;
      }
      case ColumnType::Int32: {
        const int32_t* v = c->int32Data();
        if (window)
          keep([&](uint32_t n) { return present(n) && in(v[n]); });
        else
          keep([&](uint32_t n) { return present(n) && testInt(p, v[n]); });
        break;
      }
      case ColumnType::Bool: {
        const uint8_t* v = c->boolData();
        // Bool ranges go through testInt rather than the window.
        keep([&](uint32_t n) { return present(n) && testInt(p, v[n]); });
        break;
      }
      case ColumnType::Float64: {
        const double* v = c->float64Data();
        keep([&](uint32_t n) { return present(n) && testFloat(p, v[n]); });
        break;
      }
      case ColumnType::Float32: {
        const float* v = c->float32Data();
        // Float32 values are widened to double before the test.
        keep([&](uint32_t n) { return present(n) && testFloat(p, v[n]); });
        break;
      }
      case ColumnType::String: {
        if (c->plain()) {
          keep([&](uint32_t n) { return present(n) && testStr(p, c->plainAt(n)); });
          break;
        }
        const uint32_t* codes = c->codeData();
        const StringDict& dict = c->dict();
        if (p.kind == PredKind::StrCmp && (p.cmp == Cmp::Eq || p.cmp == Cmp::Ne)) {
          // One dictionary lookup replaces a text comparison per row.
          const uint32_t code = dict.find(p.s);
          const bool eq = p.cmp == Cmp::Eq;
          // Rows match when their code's equality with the looked-up code agrees with `eq`.
          keep([&](uint32_t n) { return present(n) && ((codes[n] == code) == eq); });
        } else {
          keep([&](uint32_t n) { return present(n) && testStr(p, dict.text(codes[n])); });
        }
        break;
      }
      default:
        // Other column types go through matchPred, which does its own null check.
        keep([&](uint32_t n) { return matchPred(p, c, n); });
        break;
    }
  }
  roaring::Roaring out;
  // Candidates came out of the bitmap in ascending order and compaction keeps that order.
  out.addMany(kept, rows.data());
  return out;
}

roaring::Roaring evalNode(const Ctx& ctx, uint32_t node) {
  const Node& nd = ctx.d.nodes[node];
  switch (nd.kind) {
    case Node::Leaf:
      return evalPred(ctx, ctx.d.preds[nd.pred]);
    case Node::Not: {
      // The live rows the inner expression leaves out; retired rows stay out.
      roaring::Roaring r = ctx.live;
      r -= evalNode(ctx, nd.children[0]);
      return r;
    }
    case Node::Or: {
      std::vector<roaring::Roaring> parts;
      parts.reserve(nd.children.size());
      for (uint32_t c : nd.children) parts.push_back(evalNode(ctx, c));
      std::vector<const roaring::Roaring*> ptrs;
      for (const auto& r : parts) ptrs.push_back(&r);
      return unionOf(ptrs);
    }
    case Node::And: {
      std::vector<uint32_t> order = nd.children;
      // stable_sort keeps the written order among children of equal cost.
      std::stable_sort(order.begin(), order.end(),
                       [&](uint32_t a, uint32_t b) { return costOf(ctx, a) < costOf(ctx, b); });
      // Requires at least one child. The cheapest child is evaluated in full and seeds the
      // candidates.
      roaring::Roaring r = evalNode(ctx, order[0]);
      // Stops early once the intersection is empty.
      for (size_t i = 1; i < order.size() && !r.isEmpty(); ++i) {
        const uint64_t cand = r.cardinality();
        // A single term on a scalar column filters the candidates through a typed loop at a
        // few nanoseconds each, far less than scanning the whole column into a bitmap.
        if (cand * kNarrowCheap < ctx.live_count && cheapRowCheck(ctx, order[i])) {
          r = filterCandidates(ctx, ctx.d.preds[ctx.d.nodes[order[i]].pred], r);
          continue;
        }
        // Every remaining term is checked on each candidate and the result is returned at once, so
        // later terms are never evaluated as whole bitmaps.
        if (cand * kNarrow < ctx.live_count) {
          // Few candidates left: test the remaining terms on them directly.
          std::vector<uint32_t> keep;
          keep.reserve(r.cardinality());
          for (uint32_t n : r) {
            bool ok = true;
            for (size_t j = i; j < order.size() && ok; ++j) ok = matchNode(ctx, order[j], n);
            if (ok) keep.push_back(n);
          }
          roaring::Roaring out;
          out.addMany(keep.size(), keep.data());
          return out;
        }
        // Many candidates remain, so the next term is evaluated over all rows and intersected.
        r &= evalNode(ctx, order[i]);
      }
      return r;
    }
  }
  return {};
}

}  // namespace

roaring::Roaring evaluate(const Program& program, std::span<const ColumnBinding> bindings,
                          const roaring::Roaring& live) {
  const ProgramData& d = program.data();
  // A program with no nodes matches no rows.
  if (d.nodes.empty()) return {};
  Ctx ctx{d, bindings, live, live.cardinality()};
  roaring::Roaring r = evalNode(ctx, d.root);
  return r;
}

bool matches(const Program& program, std::span<const ColumnBinding> bindings, uint32_t number) {
  const ProgramData& d = program.data();
  // A program with no nodes matches no row.
  if (d.nodes.empty()) return false;
  static const roaring::Roaring kNoRows;  // row checks never consult the live set
  // live_count 0 is never read, since matchNode only looks at columns and the program.
  Ctx ctx{d, bindings, kNoRows, 0};
  return matchNode(ctx, d.root, number);
}

}  // namespace zvec::filter
