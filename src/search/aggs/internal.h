// Helpers shared by the aggregation files: value lookup and conversion, number texts, the
// bucket-query test and the boundary that turns a Fail into its error.
// Internal to src/search/aggs; not part of the module's interface.
#pragma once

#include <limits>

#include <cstdint>
#include <new>
#include <optional>
#include <string_view>

#include "index/docvalues.h"
#include "search/aggs.h"

namespace kvl::search::aggs::detail {

// The value at `path`, or, when that is absent, a non-object value at the path cut at its
// last "." (so "title.keyword" reads "title").
[[nodiscard]] std::optional<json::Value> resolveField(const json::Value& doc,
                                                      std::string_view path) noexcept;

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

// a / b rounded toward negative infinity (also before 1970); b != 0.
[[nodiscard]] constexpr std::int64_t floorDiv(std::int64_t a, std::int64_t b) noexcept {
  const std::int64_t q = a / b;
  return (a % b != 0 && (a < 0) != (b < 0)) ? q - 1 : q;
}

// The date of the day `days` since 1970-01-01 (proleptic Gregorian, UTC): the inverse of
// index::docvalues::daysFromCivil, for every day a 64-bit count of milliseconds reaches.
[[nodiscard]] index::docvalues::CivilDate civilFromDays(std::int64_t days) noexcept;

// Saturating conversion: NaN gives 0, out-of-range values the nearest bound.
[[nodiscard]] std::int64_t saturateI64(double v) noexcept;
[[nodiscard]] std::int64_t saturateU64ToI64(std::uint64_t v) noexcept;

// The answer of a geo centroid merged over indexes: the count-weighted mean of their
// centroids (sums of weight x coordinate, and the total weight), or only a zero count.
[[nodiscard]] json::Value centroidAnswer(Mr& mr, double sum_lat, double sum_lon, double weight);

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

// "*" any run of bytes, "?" one byte, anchored at both ends, case-sensitive.
[[nodiscard]] bool globMatch(std::string_view pattern, std::string_view text) noexcept;

// Whether a bucket query can be tested against one document, and that test. An evaluation
// that cannot decide counts as no match.
[[nodiscard]] bool querySupported(const dsl::Query& q) noexcept;
[[nodiscard]] bool queryMatches(const filter::Ctx& ctx, const json::Value& doc,
                                const dsl::Query& q);

// Fresh copies of every requested sub-metric, for a new bucket. Throws std::bad_alloc.
void freshSubs(Mr& mr, const List<Metric>& specs, List<Metric>& out);
// Feeds the document to every metric. Throws std::bad_alloc.
void feedSubs(Mr& mr, List<Metric>& subs, const json::Value& doc);

// What a terms aggregation shows: its top `size` buckets in answer order and the documents of
// the rest.
struct TermsPick {
  explicit TermsPick(Mr& mr) : kept(&mr) {}
  struct Entry {
    std::string_view key;
    Bucket* bucket;
  };
  List<Entry> kept;
  std::uint64_t other = 0;
};
[[nodiscard]] TermsPick pickTerms(Mr& mr, TermsAgg& t);
// One terms bucket with the given count, and the terms result around a bucket list.
[[nodiscard]] json::Value termsBucket(Mr& mr, bool typed, std::string_view key,
                                      std::uint64_t doc_count, Bucket& bucket);
[[nodiscard]] json::Value termsObject(Mr& mr, std::uint64_t other, json::Value buckets);
// What a multi_terms aggregation shows: its top `size` buckets, each with its parts joined by
// "|", and the documents of the rest; the key of a bucket, and the bucket with a given count.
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
[[nodiscard]] json::Value multiTermsKey(Mr& mr, const MultiTermsAgg::MBucket& b);
[[nodiscard]] json::Value multiTermsBucket(Mr& mr, std::string_view joined,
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
[[nodiscard]] json::Value autoDateBucket(Mr& mr, std::int64_t key, std::uint64_t doc_count);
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
// The bucket indexes a histogram shows, in key order (the empty ones between its first and
// last bucket too when it fills gaps), and the bucket an index shows: its own, or `empty`, a
// bucket with fresh sub-metrics. The key of a bucket index, and that bucket as it is shown.
struct HistPick {
  explicit HistPick(Mr& mr) : keys(&mr), empty(&mr) {}
  List<std::int64_t> keys;
  Bucket empty;
};
[[nodiscard]] HistPick pickHist(Mr& mr, HistAgg& h);
[[nodiscard]] Bucket& histBucketAt(HistAgg& h, HistPick& pick, std::int64_t k);
[[nodiscard]] json::Value histKey(const HistAgg& h, std::int64_t k);
[[nodiscard]] json::Value histBucket(Mr& mr, bool typed, const HistAgg& h, std::int64_t k,
                                     Bucket& bk);
// One range or ring bucket with the given count.
[[nodiscard]] json::Value rangeBucket(Mr& mr, bool typed, RangeSpec& r, bool is_date,
                                      std::uint64_t doc_count);
// The name an aggregation's result has in the answer (with its kind first under typed keys),
// and the result itself at a nesting depth. renderOne throws Fail past the deepest nesting.
[[nodiscard]] std::string_view renderedName(Mr& mr, bool typed, const Agg& a);
[[nodiscard]] json::Value renderOne(Mr& mr, bool typed, AggSet& set, Agg& a, int depth);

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
