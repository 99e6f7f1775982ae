// Helpers shared by the aggregation files: value lookup and conversion, number texts, the
// bucket-query test and the boundary that turns a Fail into its error.
// Internal to src/search/aggs; not part of the module's interface.
#pragma once

#include <cstddef>
#include <cstdint>
#include <limits>
#include <memory_resource>
#include <new>
#include <optional>
#include <string_view>

#include "index/docvalues.h"
#include "index/mapping.h"
#include "search/aggs.h"

namespace kvl::search::aggs::detail {

// The document being accumulated on this thread (AggSet::accumulate and accumulateGlobal open
// one per document): the index's fields, which tell a sub-field from any other path, and the
// memory for what is needed only while the document is taken (lists that a path read through
// lists of objects gathers, the document's keys), which lasts until the document is done.
// Scopes nest; the innermost one counts.
class DocScope {
 public:
  explicit DocScope(const index::mapping::FieldTable* table);
  ~DocScope();
  DocScope(const DocScope&) = delete;
  DocScope& operator=(const DocScope&) = delete;

  // The innermost scope of this thread, or nullptr.
  static DocScope* current() noexcept;
  const index::mapping::FieldTable* table() const noexcept { return table_; }
  std::pmr::memory_resource& mr() noexcept { return mr_; }

 private:
  const index::mapping::FieldTable* table_;
  // Most documents need less than this, and then no allocation at all.
  alignas(std::max_align_t) std::byte first_[2048];
  std::pmr::monotonic_buffer_resource mr_;
  DocScope* outer_;
};

// Memory for what one document's accumulation needs only while it runs (lists of its values,
// a key being built; a bucket copies what it keeps): the current scope's, so that a scan of
// many documents does not pile them up in the request arena; `fallback` outside any scope.
[[nodiscard]] inline Mr& docMemory(Mr& fallback) noexcept {
  DocScope* scope = DocScope::current();
  return scope != nullptr ? scope->mr() : fallback;
}

// The value an aggregation reads at `path` of the document (index::docvalues::readKeptPath
// within the current DocScope: through lists of objects, a sub-field such as title.keyword
// reading its parent, without a keyword's values past its ignore_above). Outside any scope,
// only what lies at the path without crossing a list.
[[nodiscard]] std::optional<json::Value> resolveField(const json::Value& doc,
                                                      std::string_view path);

// Whether a field value holds anything a document can be counted by: not a null, nor an
// array of nothing but nulls.
[[nodiscard]] bool holdsValue(const json::Value& v) noexcept;

// Integer, float, or a string that parses whole as a number.
[[nodiscard]] std::optional<double> numOf(const json::Value& v) noexcept;

// Calls `f(element)` for each element of an array, or once for any other value.
template <class F>
void forEachValue(const json::Value& v, F&& f) {
  if (const auto* a = v.asArray()) {
    for (const auto& e : *a) f(e);
  } else {
    f(v);
  }
}

// Shortest decimal text of `v` without exponent (3.0 -> "3"), in the arena.
[[nodiscard]] std::string_view numText(Mr& mr, double v);
// A number as the peers write bucket keys of numbers: at least one digit after the point
// ("50.0", "1.5"), scientific below 10^-3 and from 10^7 on ("1.0E7", "2.5E-4"), with the
// shortest digits that read back as the same number.
[[nodiscard]] std::string doubleKeyText(double d);
// Every sibling pipeline of a set reads a sibling's buckets and a number they hold: a
// refusal (Fail Refused) names the path that does not. A composite that a pipeline reads is
// told to hold every bucket.
void checkPipelines(Mr& mr, AggSet& set);

// a / b rounded toward negative infinity (also before 1970); b != 0.
[[nodiscard]] constexpr std::int64_t floorDiv(std::int64_t a, std::int64_t b) noexcept {
  const std::int64_t q = a / b;
  return (a % b != 0 && (a < 0) != (b < 0)) ? q - 1 : q;
}

// The date of the day `days` since 1970-01-01 (proleptic Gregorian, UTC).
using datefmt::civilFromDays;

// Saturating conversion: NaN gives 0, out-of-range values the nearest bound.
[[nodiscard]] std::int64_t saturateI64(double v) noexcept;
[[nodiscard]] std::int64_t saturateU64ToI64(std::uint64_t v) noexcept;

// Counts are summed in 64 bits and may, in theory, meet adversarial or corrupt inputs;
// saturating keeps a sum from wrapping into a small or negative number.
[[nodiscard]] inline std::int64_t addSat(std::int64_t a, std::int64_t b) noexcept {
  std::int64_t r;
  if (__builtin_add_overflow(a, b, &r))
    return b > 0 ? std::numeric_limits<std::int64_t>::max()
                 : std::numeric_limits<std::int64_t>::min();
  return r;
}
[[nodiscard]] inline std::uint64_t addSatU(std::uint64_t a, std::uint64_t b) noexcept {
  std::uint64_t r;
  return __builtin_add_overflow(a, b, &r) ? std::numeric_limits<std::uint64_t>::max() : r;
}

// Whether a regular expression (RE2 syntax) compiles, and whether it matches a whole text.
[[nodiscard]] bool regexValid(std::string_view pattern);
[[nodiscard]] bool regexMatch(std::string_view pattern, std::string_view text);

// Whether a bucket query can be tested against one document, and that test. An evaluation
// that cannot decide counts as no match.
[[nodiscard]] bool querySupported(const dsl::Query& q) noexcept;
[[nodiscard]] bool queryMatches(const filter::Ctx& ctx, const DocRef& top, const json::Value& doc,
                                const dsl::Query& q);

// Fresh copies of every requested sub-metric, for a new bucket. Throws std::bad_alloc.
void freshSubs(Mr& mr, const List<Metric>& specs, List<Metric>& out);
// Feeds the document to every metric; `mr` serves what one value needs only while it is
// taken (what a metric keeps lives where the metric was made). Throws std::bad_alloc.
void feedSubs(Mr& mr, List<Metric>& subs, const json::Value& doc);
// Gives back everything the metrics hold to the memory they were made in (a pool that reuses
// it) and empties the list.
void releaseSubs(List<Metric>& subs) noexcept;

// ---- Options (options.cpp) ---------------------------------------------------------------
// Each throws Fail: BadAgg with a reason for a malformed value, Refused for a well-formed one
// the request may not give, Unsupported for an option that is not computed.

// "order": one object of "_key" | "_term" | "_count" | metric path -> "asc" | "desc" members,
// or an array of such objects; the steps in order, cut after the first by key.
[[nodiscard]] std::span<const OrderStep> parseOrder(Mr& mr, const json::Value& v);
// Every metric step names a metric sub-aggregation: a single-value one by its name, a
// multi-value one by name and member.
void checkOrder(Mr& mr, std::span<const OrderStep> order, const List<Metric>& subs);
// A body key outside `known` is BadAgg naming it ("[type] unknown field [key]").
void checkKeys(Mr& mr, const json::Value& spec, std::string_view type,
               std::span<const std::string_view> known);
// An option this server does not compute: Unsupported naming it.
[[noreturn]] void unsupportedOption(Mr& mr, std::string_view type, std::string_view option);
// "min_doc_count": a non-negative integer, or nothing when absent.
[[nodiscard]] std::optional<std::uint64_t> minDocCount(Mr& mr, const json::Value& spec);
// A date given as epoch milliseconds (a number) or as a date or date-math text, the date read
// in `format` when there is one (null: ISO 8601 or epoch milliseconds); a text without an
// offset is a wall time of `zone` (null: UTC).
[[nodiscard]] std::optional<double> dateMs(const json::Value& v, std::int64_t now_ms,
                                           const DateZone* zone = nullptr,
                                           const DateFormat* format = nullptr) noexcept;
// "extended_bounds" / "hard_bounds" (`key`): an object of "min" and "max", numbers, or dates
// for a date histogram (in its `format`, wall times of `zone` when they name no offset); min
// not above max.
[[nodiscard]] std::optional<HistAgg::Bounds> parseBounds(Mr& mr, const json::Value& spec,
                                                         std::string_view key, bool dates,
                                                         const DateZone* zone = nullptr,
                                                         const DateFormat* format = nullptr);
// A date histogram's "offset": milliseconds, or a signed fixed length such as "+6h" or "-1d".
[[nodiscard]] double dateOffsetMs(Mr& mr, const json::Value& v);

// ---- Dates (dates.cpp) ------------------------------------------------------------------

// A time zone by name ("Europe/Berlin") or offset ("+01:00", "-0530"); null for UTC. Throws
// Fail Refused for a zone the system does not know.
[[nodiscard]] const DateZone* parseZone(Mr& mr, std::string_view name);
// A date format by name ("epoch_millis", "strict_date") or pattern ("yyyy-MM-dd'T'HH:mm");
// null for the ISO 8601 default. Only the first of "||" alternatives writes. Throws Fail
// Refused for a pattern letter it does not know.
[[nodiscard]] const DateFormat* parseDateFormat(Mr& mr, std::string_view text);
// The offset of a zone from UTC at an instant, and the instant of a local time there (a time
// skipped by a change of offset is the change; a repeated one its first occurrence).
[[nodiscard]] std::int64_t zoneOffsetMs(const DateZone& z, double utc_ms) noexcept;
[[nodiscard]] double zoneUtcOf(const DateZone& z, double local_ms) noexcept;
// An instant written in a format (null: ISO 8601 with milliseconds) in a zone (null: UTC).
[[nodiscard]] std::string_view formatDate(Mr& mr, std::int64_t utc_ms, const DateFormat* f,
                                          const DateZone* z);

// ---- Keys and order (order.cpp) ---------------------------------------------------------

// The kind of the keys of a field with this mapping (text when unmapped).
[[nodiscard]] KeyKind keyKindOf(const index::mapping::FieldDef* def) noexcept;
// The key text of one field value for the kind; nothing for a value that is no such key (a
// null, a text in a number field). Integers stay exact over the whole 64-bit range. Throws
// std::bad_alloc.
[[nodiscard]] std::optional<std::string_view> termsKey(Mr& mr, KeyKind kind, const json::Value& v);
// A key as the answer shows it, and its "key_as_string" where the kind has one.
[[nodiscard]] json::Value keyValue(KeyKind kind, std::string_view text);
[[nodiscard]] std::optional<std::string_view> keyAsString(Mr& mr, KeyKind kind,
                                                          std::string_view text,
                                                          const DateFormat* format = nullptr);
// Key order: numbers by value (exactly for integers), everything else bytewise.
[[nodiscard]] int compareKeys(KeyKind ka, std::string_view a, KeyKind kb,
                              std::string_view b) noexcept;
// The value a bucket's metric orders by: its single value, or the named member; nothing when
// it has none.
[[nodiscard]] std::optional<double> orderValue(Mr& mr, Metric& m, std::string_view member);

// A bucket's place in an order: its count and the values of the order's metric steps.
struct OrderVals {
  std::uint64_t dc = 0;
  std::span<const std::optional<double>> vals{};
};
// The values for a bucket (null: an empty bucket, whose metrics have no value).
[[nodiscard]] OrderVals orderVals(Mr& mr, std::span<const OrderStep> order, std::uint64_t dc,
                                  Bucket* b);
// <0 when a comes first by the count and metric steps; 0 when they tie up to the first step
// by key (or the end), where the caller's key order decides.
[[nodiscard]] int orderCompare(std::span<const OrderStep> order, const OrderVals& a,
                               const OrderVals& b) noexcept;
// Whether the keys that decide ties are ordered downward (a step by key that is descending).
[[nodiscard]] bool keyDescending(std::span<const OrderStep> order) noexcept;

// What a terms aggregation shows: its buckets at or above the minimum count, ordered, cut to
// `size`, and the documents of those cut off.
struct TermsPick {
  explicit TermsPick(Mr& mr) : kept(&mr) {}
  struct Entry {
    std::string_view key;
    KeyKind kind = KeyKind::text;
    std::uint64_t dc = 0;
    Bucket* bucket = nullptr;  // its sub-metrics and top hits
  };
  List<Entry> kept;
  std::uint64_t other = 0;
};
// The pick of a terms aggregation (its first `size` buckets, by default the request's size),
// and of any list of buckets under its options.
[[nodiscard]] TermsPick pickTerms(Mr& mr, TermsAgg& t,
                                  std::optional<std::uint64_t> size = std::nullopt);
[[nodiscard]] TermsPick pickTermsOf(Mr& mr, const TermsAgg& spec, List<TermsPick::Entry>&& all);
[[nodiscard]] TermsPick pickTermsOf(Mr& mr, const TermsAgg& spec, List<TermsPick::Entry>&& all,
                                    std::uint64_t size);

// Past this many buckets between the first and the last one shown, the empty ones are not
// shown (only a search without a bucket limit gets this far).
inline constexpr std::uint64_t kMaxGapFill = std::uint64_t{1} << 24;

// One histogram bucket of an answer: its index, count and state (null: an empty one).
struct HistEntry {
  std::int64_t k = 0;
  std::uint64_t dc = 0;
  Bucket* bucket = nullptr;
};
// The buckets a histogram shows of `entries` (distinct indexes, any order): with
// min_doc_count 0 every index of its fill range when that holds fewer than `fill_limit`,
// else those at or above the minimum count; in the histogram's order.
[[nodiscard]] List<HistEntry> shapeHist(Mr& mr, const HistAgg& h, List<HistEntry>&& entries,
                                        std::uint64_t fill_limit);
// One terms bucket with the given count, and the terms result around a bucket list.
[[nodiscard]] json::Value termsBucket(Mr& mr, bool typed, const TermsAgg& spec,
                                      const TermsPick::Entry& e);
[[nodiscard]] json::Value termsObject(Mr& mr, std::uint64_t other, json::Value buckets);
// What a multi_terms aggregation shows: its top `size` buckets, each with the texts of its
// parts joined by "|", and the documents of the rest; the key of a bucket (each part as its
// field's kind shows a terms key), and the bucket with a given count.
struct MultiTermsPick {
  explicit MultiTermsPick(Mr& mr) : kept(&mr) {}
  struct Entry {
    std::string_view joined;
    MultiTermsAgg::MBucket* b;
  };
  List<Entry> kept;
  std::uint64_t other = 0;
};
[[nodiscard]] MultiTermsPick pickMultiTerms(Mr& mr, MultiTermsAgg& m);
[[nodiscard]] json::Value multiTermsKey(Mr& mr, const MultiTermsAgg& m,
                                        const MultiTermsAgg::MBucket& b);
[[nodiscard]] json::Value multiTermsBucket(Mr& mr, const MultiTermsAgg& m, std::string_view joined,
                                           const MultiTermsAgg::MBucket& b,
                                           std::uint64_t doc_count);
// The buckets an auto_date_histogram shows (key and count, by key) at the interval it chose
// ("1s" without samples), and one such bucket with a given count.
struct AutoDatePick {
  explicit AutoDatePick(Mr& mr) : buckets(&mr) {}
  List<std::pair<std::int64_t, std::uint64_t>> buckets;
  std::string_view interval = "1s";
};
[[nodiscard]] AutoDatePick pickAutoDate(Mr& mr, AutoDateHistAgg& a);
[[nodiscard]] json::Value autoDateBucket(Mr& mr, const AutoDateHistAgg& a, std::int64_t key,
                                         std::uint64_t doc_count);
// The buckets a composite aggregation shows (past "after", at most `size`, in key order), the
// key object of key values, and one bucket with a given count.
[[nodiscard]] List<CompositeAgg::CBucket*> pickComposite(Mr& mr, CompositeAgg& c);
[[nodiscard]] json::Value compositeKey(Mr& mr, const CompositeAgg& c,
                                       const List<CompositeAgg::KeyVal>& kvs);
[[nodiscard]] json::Value compositeBucket(Mr& mr, bool typed, const CompositeAgg& c,
                                          CompositeAgg::CBucket& b, std::uint64_t doc_count);
// A key value read back from JSON (a key object's member, an "after" value): a text, an
// integer kept exact, or another number as a double; nothing for NaN or any other value.
[[nodiscard]] std::optional<CompositeAgg::KeyVal> compositeKeyVal(const json::Value& v) noexcept;
// The buckets one histogram shows, and a bucket with fresh sub-metrics for the empty ones.
struct HistPick {
  explicit HistPick(Mr& mr) : shown(&mr), empty(&mr) {}
  List<HistEntry> shown;
  Bucket empty;
  [[nodiscard]] Bucket& bucketOf(const HistEntry& e) noexcept {
    return e.bucket != nullptr ? *e.bucket : empty;
  }
};
[[nodiscard]] HistPick pickHist(Mr& mr, HistAgg& h);
// The key of a bucket index and, for dates, its text; and that bucket as it is shown with the
// given count.
[[nodiscard]] json::Value histKey(const HistAgg& h, std::int64_t k);
[[nodiscard]] std::string_view histKeyText(Mr& mr, const HistAgg& h, std::int64_t k);
[[nodiscard]] json::Value histBucket(Mr& mr, bool typed, const HistAgg& h, std::int64_t k,
                                     std::uint64_t doc_count, Bucket& bk);
// A histogram result around its bucket list (an object keyed by the keys' texts when the
// request asks for "keyed").
[[nodiscard]] json::Value histObject(Mr& mr, const HistAgg& h, json::Value buckets);
// One range or ring bucket with the given count; `dates` is the date range whose format and
// zone write its bounds' texts (null: numbers).
[[nodiscard]] json::Value rangeBucket(Mr& mr, bool typed, RangeSpec& r, const RangeAgg* dates,
                                      std::uint64_t doc_count);
// Thrown inside the set's own recursion to carry an error to the public boundary.
struct Fail {
  Err err;
  std::string_view why{};  // Refused: the reason, in the arena
};

// Counts one new bucket against the budget, when there is one. Throws Fail{TooManyBuckets}
// once the limit has passed.
inline void countNewBucket(BucketBudget* budget) {
  if (budget != nullptr && !budget->take()) throw Fail{Err::TooManyBuckets};
}

// Runs `f`, turning a Fail into its error. An exhausted arena's std::bad_alloc passes
// through to the request boundary.
template <class F>
auto guarded(F&& f) -> decltype(f()) {
  try {
    return f();
  } catch (const Fail& e) {
    return std::unexpected(e.err);
  }
}

}  // namespace kvl::search::aggs::detail
