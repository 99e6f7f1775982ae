// search::aggs — the "aggs" section of a search: model, parsing, accumulation, rendering.
//
// One parsed `AggSet` is both what the request asked for and its running accumulator:
// `parse` builds every aggregation with empty state, the scan paths hand matching documents
// to `AggSet::accumulate` one at a time, and `AggSet::render` writes the JSON result. Each
// kind is a small table of state functions (parse/init, accumulate, render); sibling
// pipelines read the accumulated buckets of their target at render time. A search over several
// indexes adds the sets of the later ones into the first (mergeSets) and renders that once. All
// results are exact: cardinality keeps every distinct text, percentiles keep every sample.
//
// Errors: request faults and the bucket limit are values; an exhausted arena throws
// std::bad_alloc, which travels to the request boundary.
//
// Thread-safety: a set belongs to one request and one thread; nothing here locks.
//
// Ownership: everything lives in the request arena handed to `parse` (and to the later
// calls, which must use the same arena); texts refer to the request's JSON tree or to arena
// copies, so the tree must outlive the set. Destructors are never run.
#pragma once

#include <array>
#include <cmath>
#include <cstdint>
#include <expected>
#include <functional>
#include <limits>
#include <memory_resource>
#include <optional>
#include <span>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <variant>
#include <vector>

#include "api/jsonutil.h"
#include "search/datefmt.h"
#include "search/dsl.h"
#include "search/filter.h"
#include "search/geo.h"
#include "search/painless.h"

namespace kvl::search::aggs {

namespace json = api::jsonutil;
using Mr = std::pmr::memory_resource;
template <class T>
using List = std::pmr::vector<T>;

enum class Err : std::uint8_t {
  BadAgg,          // malformed request: 400 parsing_exception
  Unsupported,     // a kind, key or combination that is not computed: 501
  GlobalBelow,     // a global aggregation below another one: 400
  TooManyBuckets,  // accumulation passed the search's bucket limit (BucketBudget)
  Refused,         // a value the request may not give: 400 illegal_argument, parse's `why` says
};

// The search's bucket limit, counted while buckets come into being, so a request that would
// create too many stops at the first bucket past the limit instead of after the whole scan.
// One budget serves a set and every set below it (AggSet::limitBuckets). It bounds the buckets
// an answer holds: those of histograms, fixed lists and composite pages come into view as they
// are created, while terms and multi_terms count only the buckets they show after the cut to
// their size (AggSet::countBuckets, once accumulation is done); the keys they hold while
// counting are bounded by the request's memory budget instead.
struct BucketBudget {
  std::uint64_t limit = 0;  // buckets allowed in all
  std::uint64_t used = 0;   // buckets counted so far
  // Counts `n` more buckets; false once the count has passed the limit.
  [[nodiscard]] bool take(std::uint64_t n = 1) noexcept {
    used = n > std::numeric_limits<std::uint64_t>::max() - used
               ? std::numeric_limits<std::uint64_t>::max()
               : used + n;
    return used <= limit;
  }
};

// Deepest nesting of sub-aggregation sets; deeper requests are BadAgg, so no body can
// exhaust the request thread's stack in parse, accumulate or render.
inline constexpr int kMaxDepth = 100;

enum class MetricKind : std::uint8_t {
  avg = 0,
  min = 1,
  max = 2,
  sum = 3,
  value_count = 4,
  cardinality = 5,
  stats = 6,
  extended_stats = 7,
  weighted_avg = 8,
  percentiles = 9,
  percentile_ranks = 10,
};

inline constexpr std::array<double, 7> DEFAULT_PERCENTS{1, 5, 25, 50, 75, 95, 99};

// The document handed to accumulation. `root` is the top-level document while accumulation
// runs inside a nested aggregation; absent at the top level.
struct DocRef {
  std::string_view id;
  double score = 0;
  std::optional<json::Value> root{};
};

struct Metric {
  explicit Metric(Mr* mr) : uniq(mr), samples(mr) {}

  // Specification.
  std::string_view name, field;
  const painless::NumNode* script = nullptr;
  std::span<const double> percents{DEFAULT_PERCENTS};
  std::span<const double> rank_values{};
  std::string_view weight_field;
  double sigma = 2.0;
  // The value a document without one contributes, as if its field held it.
  std::optional<json::Value> missing{};
  // Accumulators.
  double sum_sq = 0, wsum = 0, wtotal = 0;
  std::uint64_t count = 0;
  double sum = 0;
  double min = std::numeric_limits<double>::infinity();
  double max = -std::numeric_limits<double>::infinity();
  std::pmr::unordered_set<std::string_view> uniq;
  List<double> samples;
  MetricKind kind = MetricKind::avg;
  bool keyed = true;

  // A copy of the requested settings with empty accumulators, allocated in `mr`.
  [[nodiscard]] Metric fresh(Mr& mr) const;
  // Takes every value one document contributes (`doc` is the source root, or the nested
  // object inside a nested aggregation). `mr` serves only what taking one value needs; what
  // the metric keeps (distinct texts) goes where its state lives (`fresh`'s memory).
  void accumulate(Mr& mr, const json::Value& doc);
  // One already extracted number; only for the count/sum/min/max kinds.
  void accumulateNum(double v) noexcept;
  // The rendered object; sorts `samples` of the percentile kinds in place.
  [[nodiscard]] json::Value render(Mr& mr);
  // The single number a sibling pipeline reads; none for the multi-value kinds.
  [[nodiscard]] std::optional<double> scalarValue() const noexcept;
  // Adds what another copy of the same specification took, as if this one had taken it too
  // (the state of another index in the same request arena, say). Throws std::bad_alloc.
  void absorb(const Metric& other);
};

// One metric aggregation name of the request language. The table (metricTable) is the only
// list of them: parsing, typed keys, orders by a sub-metric, sibling pipelines and the
// cross-index refusal read it.
struct MetricInfo {
  std::string_view name;           // the request's type name
  std::optional<MetricKind> kind;  // none: a known name this server does not compute
  std::string_view typed_prefix;   // what typed keys put before "#"
  // Whether results of several indexes can be combined into the exact result of all of them.
  bool mergeable = false;
  // One value ("value"), named by the metric alone in an order or a buckets path; the others
  // are named by a member ("stats.avg", "pct.99").
  bool single_value = true;
  // The keys its body may hold; any other is refused.
  std::span<const std::string_view> keys{};
};
[[nodiscard]] std::span<const MetricInfo> metricTable() noexcept;
// The row of a type name; null for a name that is no metric.
[[nodiscard]] const MetricInfo* metricInfo(std::string_view type_name) noexcept;
// The row of a computed metric.
[[nodiscard]] const MetricInfo& metricRow(MetricKind k) noexcept;
// The kind of a computed metric; nothing for other names, the known but uncomputed ones too.
[[nodiscard]] std::optional<MetricKind> metricKindOf(std::string_view type_name) noexcept;
// Whether an aggregation section asks, at any depth (under "aggs" or "aggregations"), for a
// metric whose results cannot be merged across indexes. Anything but an object gives false.
[[nodiscard]] bool containsUnmergeableMetric(const json::Value& section) noexcept;
// Linear interpolation between closest ranks; percents outside 0..100 are clamped to the
// sample range.
[[nodiscard]] std::optional<double> percentileOf(std::span<const double> sorted, double p) noexcept;
// Null or a float: the mid-rank of `v` among the sorted samples, in percent.
[[nodiscard]] json::Value rankOf(std::span<const double> sorted, double v) noexcept;

struct TopHitsSpec {
  std::uint64_t size = 3;
  std::uint64_t from = 0;
  std::optional<std::string_view> sort_field{};  // absent: score order
  bool sort_desc = false;
  bool source_enabled = true;
  // What of each source the hits show: the "_source" patterns (search/source.h); none: all.
  std::optional<json::Value> source_filter{};
};

struct TopHitsAgg {
  explicit TopHitsAgg(Mr* mr) : entries(mr) {}
  struct SortVal {
    std::variant<std::monostate, double, std::string_view> v;  // none, num, str
  };
  struct Entry {
    std::string_view id;
    double score = 0;
    SortVal key;
    std::optional<std::string_view> src_json;
    std::string_view index;  // the index the hit comes from
  };
  std::string_view name;
  TopHitsSpec spec;
  std::string_view index_name;
  std::uint64_t total = 0;
  List<Entry> entries;  // result order, at most from + size long

  void accumulate(Mr& mr, const json::Value& doc, const DocRef& top);
  // Takes the hits another copy of the same top_hits request kept (another index's), in the
  // order that request asks for; hits that tie keep this copy's first.
  void absorb(const TopHitsAgg& other);
  [[nodiscard]] json::Value render(Mr& mr) const;
  // One hit as the rendered result shows it.
  [[nodiscard]] json::Value renderHit(Mr& mr, const Entry& e) const;
};

struct Bucket {
  explicit Bucket(Mr* mr) : subs(mr) {}
  std::uint64_t doc_count = 0;
  List<Metric> subs;
  TopHitsAgg* top = nullptr;
};

struct AggSet;
// A date histogram's time zone (dates.cpp), and the format date keys are written in.
struct DateZone;
using DateFormat = datefmt::Format;

// One criterion of a bucket list's order: by key, by document count, or by the value of a
// sub-metric (a single-value metric by its name, a member of a multi-value one by name and
// member, as in "stats.avg" or "pct.99"). Buckets that tie on every step are ordered by key,
// ascending; buckets whose metric has no value follow those that have one.
struct OrderStep {
  enum class By : std::uint8_t { key, count, metric };
  By by = By::count;
  bool desc = true;
  std::string_view metric{};  // By::metric: the sub-aggregation's name
  std::string_view member{};  // By::metric: the member of a multi-value metric, else empty
};
inline constexpr OrderStep kCountDesc[] = {{.by = OrderStep::By::count, .desc = true}};
inline constexpr OrderStep kKeyAsc[] = {{.by = OrderStep::By::key, .desc = false}};

// What a terms key stands for, told by the mapping of the field: the text itself, or the
// number, boolean or date that the key text spells (an integer in decimal, a double in its
// shortest form, "true"/"false", epoch milliseconds in decimal). Numbers order by value and
// render as JSON numbers; booleans and dates render as numbers with a "key_as_string".
enum class KeyKind : std::uint8_t { text, integer, decimal, boolean, date };

struct TermsAgg {
  explicit TermsAgg(Mr* mr) : sub_specs(mr), buckets(mr) {}
  std::string_view name, field;
  std::uint64_t size = 10;
  // Regular expressions (RE2 syntax) a key must match whole, or must not.
  std::optional<std::string_view> include_regex{}, exclude_regex{};
  // Keys as the key texts of the field's kind (a date as epoch milliseconds, once the mapping
  // is known: AggSet::setMapping).
  std::optional<std::span<const std::string_view>> include_list{}, exclude_list{};
  List<Metric> sub_specs;
  std::optional<TopHitsSpec> top_spec{};
  std::string_view top_name;
  std::string_view index_name;
  std::pmr::unordered_map<std::string_view, Bucket> buckets;
  std::uint64_t total_docs_with_value = 0;
  std::span<const OrderStep> order{kCountDesc};
  // Buckets with fewer documents are not shown (nor counted in the other documents). At 0 the
  // keys of documents outside the matches show too, with a count of 0: every document of the
  // index offers its keys (AggSet::accumulateGlobal), or the column cache does.
  std::uint64_t min_doc_count = 1;
  bool keys_seeded = false;  // min_doc_count 0: every key of the index has its bucket
  // The value a document without one is counted under, as if the field held it.
  std::optional<json::Value> missing{};
  KeyKind key_kind = KeyKind::text;        // set by accumulation from the field's mapping
  bool show_term_doc_count_error = false;  // every bucket shows its error bound (0: exact)
  const DateFormat* format = nullptr;      // date keys' texts; null: ISO 8601 in UTC

  [[nodiscard]] bool keyAllowed(std::string_view key) const;
  // Counts one key (creating its bucket); false when include/exclude refuse it. Throws
  // std::bad_alloc when the arena is exhausted.
  bool bump(Mr& mr, std::string_view key, const json::Value& doc, const DocRef& top);
  // The bucket of an allowed key, created empty (with fresh sub-aggregations) when new. Throws
  // as bump does.
  Bucket& bucketOf(Mr& mr, std::string_view key);
};

// The buckets of a date histogram (or a composite date_histogram source). Fixed intervals
// are whole milliseconds from the epoch (an offset shifts them: calendar weeks are 7 days from
// a Monday); calendar months, quarters and years are `months` calendar months each, starting
// on the first day of the unit (UTC).
struct DateStep {
  double interval = 0;      // milliseconds; for `months` a nominal 30 days per month
  double offset = 0;        // milliseconds
  std::uint8_t months = 0;  // 1, 3 or 12 for calendar units; 0 for fixed intervals
};

// Index of the calendar bucket of `months` months that holds the instant `ms` (months since
// January 1970 divided by `months`, rounded down). NaN must be skipped first.
[[nodiscard]] std::int64_t calendarIndex(double ms, int months) noexcept;
// The first millisecond of a calendar bucket (saturated to the 64-bit range).
[[nodiscard]] double calendarStart(std::int64_t index, int months) noexcept;

struct HistAgg {
  explicit HistAgg(Mr* mr) : sub_specs(mr), buckets(mr) {}
  // Inclusive limits of bucket keys (a bucket's lower bound); a side may be open.
  struct Bounds {
    std::optional<double> min{}, max{};
  };
  std::string_view name, field;
  double interval = 1;      // > 0; milliseconds for dates
  double offset = 0;        // shifts the bucket bounds (calendar weeks start on a Monday by it)
  std::uint8_t months = 0;  // date histogram calendar months per bucket (1, 3, 12); 0: fixed
  List<Metric> sub_specs;
  // Keyed by the bucket index floor((v - offset) / interval); a bucket's key is its lower
  // bound, index * interval + offset, so fractional intervals keep their fractions.
  std::pmr::unordered_map<std::int64_t, Bucket> buckets;
  // Buckets with fewer documents are not shown. At 0 (the default) every bucket between the
  // first and the last one that holds a document is shown, empty ones included, and as far
  // out as `extended_bounds` reach.
  std::uint64_t min_doc_count = 0;
  std::optional<Bounds> extended_bounds{};
  // No bucket whose key lies outside these exists: values that would fall in one are skipped.
  std::optional<Bounds> hard_bounds{};
  // The value a document without one is counted at.
  std::optional<double> missing{};
  std::span<const OrderStep> order{kKeyAsc};
  // Date histograms: days, weeks and months start at the local midnights of `zone` (null:
  // UTC), and keys' texts are written in `format` (null: ISO 8601) in that zone.
  const DateZone* zone = nullptr;
  const DateFormat* format = nullptr;
  bool keyed = false;  // buckets as an object keyed by their keys' texts
  // The smallest and largest index that holds a document (valid when `buckets` is not empty).
  std::int64_t lo = 0, hi = 0;
  bool is_date = false;
  BucketBudget* budget = nullptr;  // counts new buckets when set

  // The bucket index of a value (saturating; NaN has none and must be skipped first).
  [[nodiscard]] std::int64_t indexOf(double v) const noexcept;
  // The bucket index of a rendered key (a bucket's lower bound as it reads back).
  [[nodiscard]] std::int64_t indexOfKey(double key) const noexcept;
  // The bucket a value counts in: none for NaN and for a bucket outside `hard_bounds`.
  [[nodiscard]] std::optional<std::int64_t> bucketOf(double v) const noexcept;
  // The bucket of an index, created (with fresh sub-metrics) when new. Every bucket the answer
  // will show is counted against the budget as it comes into view, the empty ones a new index
  // brings in included; nullptr once the budget has passed its limit. Throws std::bad_alloc.
  [[nodiscard]] Bucket* bucketAt(Mr& mr, std::int64_t index);
  // The indexes from the first to the last bucket shown when empty buckets are shown: those
  // of the buckets that hold documents (`has`, from `first` to `last`) widened to the extended
  // bounds and cut to the hard bounds. Nothing when empty buckets are not shown or there is
  // nothing to show.
  [[nodiscard]] std::optional<std::pair<std::int64_t, std::int64_t>> fillRange(
      bool has, std::int64_t first, std::int64_t last) const noexcept;
  // The number of buckets the answer shows at most.
  [[nodiscard]] std::uint64_t shownBuckets() const noexcept;
  // The lower bound of a bucket (an instant in UTC for dates).
  [[nodiscard]] double lowerBound(std::int64_t index) const noexcept;
  // Whether keys are whole numbers (whole interval and offset), rendered as integers.
  [[nodiscard]] bool wholeKeys() const noexcept {
    return interval == std::floor(interval) && offset == std::floor(offset);
  }
};

struct RangeSpec {
  explicit RangeSpec(Mr* mr) : bucket(mr) {}
  std::string_view key;
  std::optional<double> from{}, to{};
  Bucket bucket;
};

struct RangeAgg {
  using RangeSpec = aggs::RangeSpec;
  explicit RangeAgg(Mr* mr) : ranges(mr), sub_specs(mr) {}
  std::string_view name, field;
  List<RangeSpec> ranges;  // by lower bound, then upper bound
  List<Metric> sub_specs;
  bool is_date = false;
  bool keyed = false;  // buckets as an object keyed by their keys
  // Date ranges: the zone of bounds without an offset and of the keys' texts (null: UTC), and
  // the format keys are written in (null: ISO 8601).
  const DateZone* zone = nullptr;
  const DateFormat* format = nullptr;
};

struct FilterAgg {
  std::string_view name;
  dsl::Query* query = nullptr;  // absent for global
  std::string_view typed_prefix = "filter";
  std::uint64_t doc_count = 0;
  AggSet* sub = nullptr;
  bool is_global = false;
};

struct FiltersAgg {
  explicit FiltersAgg(Mr* mr) : entries(mr) {}
  struct Entry {
    std::string_view key;
    dsl::Query* query = nullptr;
    std::uint64_t doc_count = 0;
    AggSet* sub = nullptr;
  };
  std::string_view name;
  List<Entry> entries;
  bool keyed = false;
};

struct GeoDistAgg {
  explicit GeoDistAgg(Mr* mr) : ranges(mr), sub_specs(mr) {}
  std::string_view name, field;
  geo::Point origin;
  double unit_m = 1.0;
  List<RangeSpec> ranges;
  List<Metric> sub_specs;

  // Counts the document once in every ring that holds the distance of one of its points.
  // Throws std::bad_alloc.
  void count(Mr& mr, std::span<const geo::Point> ps, const json::Value& doc);
};

struct GeoCentroidAgg {
  std::string_view name, field;
  double sum_lat = 0, sum_lon = 0;
  std::uint64_t count = 0;
};

struct NestedAgg {
  std::string_view name, path;
  std::uint64_t doc_count = 0;
  AggSet* sub = nullptr;
};

struct ReverseNestedAgg {
  explicit ReverseNestedAgg(Mr* mr) : seen(mr) {}
  std::string_view name;
  std::uint64_t doc_count = 0;
  AggSet* sub = nullptr;
  std::pmr::unordered_set<std::string_view> seen;
};

struct MultiTermsAgg {
  explicit MultiTermsAgg(Mr* mr) : fields(mr), kinds(mr), buckets(mr) {}
  struct MBucket {
    std::span<const std::string_view> parts;  // key texts of each field's kind
    std::uint64_t doc_count = 0;
  };
  std::string_view name;
  List<std::string_view> fields;
  // What each field's keys are, by its mapping (as terms keys are); empty until known.
  List<KeyKind> kinds;
  std::uint64_t size = 10;
  std::span<const OrderStep> order{kCountDesc};  // by count or key only (no sub-aggregations)
  std::uint64_t min_doc_count = 1;
  // Keyed by the parts with their lengths, so parts holding "|" never share a bucket.
  std::pmr::unordered_map<std::string_view, MBucket> buckets;
};

struct AutoDateHistAgg {
  explicit AutoDateHistAgg(Mr* mr) : samples(mr) {}
  struct Rung {
    std::int64_t ms;
    std::string_view label;
  };
  static constexpr std::array<Rung, 16> LADDER{{{1000, "1s"},
                                                {5000, "5s"},
                                                {10000, "10s"},
                                                {30000, "30s"},
                                                {60000, "1m"},
                                                {300000, "5m"},
                                                {600000, "10m"},
                                                {1800000, "30m"},
                                                {3600000, "1h"},
                                                {10800000, "3h"},
                                                {43200000, "12h"},
                                                {86400000, "1d"},
                                                {604800000, "7d"},
                                                {2592000000, "30d"},
                                                {7776000000, "90d"},
                                                {31536000000, "365d"}}};
  std::string_view name, field;
  std::uint64_t target = 10;
  std::int64_t min_interval_ms = 0;    // the shortest rung it may choose
  const DateFormat* format = nullptr;  // keys' texts; null: ISO 8601 in UTC
  List<std::int64_t> samples;
};

// A composite holds only what its page can need: the `size` smallest keys past `after` seen
// so far. A key at or before `after` is never held; a new key smaller than the largest held
// one, when `size` are held, takes the place of that largest one, which is dropped with its
// sub-metrics. What the held buckets take (the map's nodes, key texts, sub-metric state) comes
// from a pool over the request arena, so a dropped bucket's room serves the next one and the
// memory follows the page, not the number of distinct keys.
struct CompositeAgg {
  // Requires: `mr` is the request arena (the pool draws from it and is never destroyed).
  explicit CompositeAgg(Mr* mr);
  enum class SourceKind : std::uint8_t { terms = 0, date_histogram = 1, histogram = 2 };
  struct Source {
    std::string_view name, field;
    double interval = 0;
    SourceKind kind = SourceKind::terms;
    bool asc = true;
    double offset = 0;               // date_histogram calendar weeks: the Monday; and "offset"
    std::uint8_t months = 0;         // date_histogram calendar months per bucket; 0: fixed
    const DateZone* zone = nullptr;  // date_histogram: local midnights of this zone (null: UTC)
    // date_histogram: keys (and "after" values) as texts of this format in `zone`; null: the
    // keys are epoch milliseconds.
    const DateFormat* format = nullptr;

    // The key of a value: the lower bound of its bucket.
    [[nodiscard]] double bucketKey(double v) const noexcept;
  };
  struct KeyVal {
    // num, str, an integer kept exact (a long or date value past 2^53 is no double), or a
    // boolean (of a field mapped as one).
    std::variant<double, std::string_view, std::int64_t, bool> v;
  };
  struct CBucket {
    explicit CBucket(Mr* mr) : keyvals(mr), subs(mr) {}
    List<KeyVal> keyvals;
    std::uint64_t doc_count = 0;
    List<Metric> subs;
  };
  std::string_view name;
  List<Source> sources;
  std::uint64_t size = 10;
  std::optional<List<KeyVal>> after{};
  List<Metric> sub_specs;
  std::string_view index_name;
  // Where the buckets and all they hold come from (see above).
  Mr* pool;
  // Keyed by the key values' texts. While documents come in, at most `size` buckets unless
  // `every_bucket`; the merge of several indexes' sets adds theirs into the first one's.
  std::pmr::unordered_map<std::string_view, CBucket> buckets;
  // The held buckets as a heap whose top is the largest in the composite's order (the one a
  // smaller key drops), each with its key in `buckets`.
  struct Held {
    CBucket* bucket;
    std::string_view key;
  };
  List<Held> held;
  // Set when a sibling pipeline reads this composite: it reads every bucket, whatever the
  // page shows, so then every key is held.
  bool every_bucket = false;
  // Counts the buckets of the page (at most `size`) when set: the page is what the bucket
  // limit bounds, so that a composite pages through any number of keys `size` at a time.
  BucketBudget* budget = nullptr;

  // Source-by-source order with each source's direction (numbers before texts ascending, a
  // NaN after every other number).
  [[nodiscard]] bool lessThan(std::span<const KeyVal> a, std::span<const KeyVal> b) const noexcept;
};

struct PipelineAgg {
  enum class Kind : std::uint8_t {
    avg_bucket = 0,
    sum_bucket = 1,
    min_bucket = 2,
    max_bucket = 3,
    stats_bucket = 4
  };
  std::string_view name;
  std::string_view path;         // the buckets path as the request gave it
  std::string_view path_agg;     // the sibling it reads
  std::string_view path_metric;  // "_count", a metric, or a metric's member ("stats.max")
  Kind kind = Kind::avg_bucket;
};

struct Agg {
  enum class Kind : std::uint8_t {
    terms,
    metric,
    hist,
    range_agg,
    filter_agg,
    filters_agg,
    geo_dist,
    geo_centroid,
    top_hits,
    nested_agg,
    reverse_nested_agg,
    multi_terms_agg,
    auto_date_hist,
    composite_agg,
    pipeline,
  };
  std::variant<TermsAgg, Metric, HistAgg, RangeAgg, FilterAgg, FiltersAgg, GeoDistAgg,
               GeoCentroidAgg, TopHitsAgg, NestedAgg, ReverseNestedAgg, MultiTermsAgg,
               AutoDateHistAgg, CompositeAgg, PipelineAgg>
      v;
  Kind kind() const noexcept { return static_cast<Kind>(v.index()); }
  template <class P>
  P* as() noexcept {
    return std::get_if<P>(&v);
  }
  template <class P>
  const P* as() const noexcept {
    return std::get_if<P>(&v);
  }
};

// The name of any aggregation.
[[nodiscard]] std::string_view aggName(const Agg& a) noexcept;

struct AggSet {
  explicit AggSet(Mr* mr) : aggs(mr) {}
  List<Agg> aggs;  // in the request's key order
  // Why the last feed was Refused (in the arena); empty otherwise.
  std::string_view refusal{};

  void stripPrefix(std::string_view path);
  void setIndex(std::string_view index_name);
  // Reads what the index's mapping says of the fields: what terms and multi_terms keys are
  // (numbers, dates, booleans or texts), and include/exclude lists as keys of that kind.
  void setMapping(Mr& mr, const index::mapping::FieldTable& table);
  [[nodiscard]] List<std::string_view> fieldPaths(Mr& mr) const;

  [[nodiscard]] bool hasGlobal() const noexcept;
  // Whether every document of the index must be offered through accumulateGlobal: for a
  // global aggregation, or for terms that show the keys of documents outside the matches
  // (min_doc_count 0) and have not had them yet.
  [[nodiscard]] bool needsEveryDocument() const noexcept;
  [[nodiscard]] bool needsSource() const noexcept;
  // Feeds one matching document to every aggregation (global ones excepted). Fails with
  // TooManyBuckets past the budget, or Refused (the reason in `refusal`) for a document whose
  // values combine into too many keys.
  [[nodiscard]] std::expected<void, Err> accumulate(Mr& mr, const filter::Ctx& ctx,
                                                    const json::Value& doc, const DocRef& top);
  // Feeds one scanned document of the index, matching or not, to the top-level global
  // aggregations, and offers its keys to the terms aggregations with min_doc_count 0 (which
  // get an empty bucket for a key they have not seen). Call it for every document once.
  [[nodiscard]] std::expected<void, Err> accumulateGlobal(Mr& mr, const filter::Ctx& ctx,
                                                          const json::Value& doc,
                                                          const DocRef& top);

  // Buckets the result holds, for the search's bucket limit: a terms or multi_terms those it
  // shows (at most its size), a histogram every bucket it shows, empty ones included, and a
  // single-bucket aggregation its bucket and those of the aggregations below it.
  [[nodiscard]] std::size_t countBuckets() const noexcept;
  // Counts buckets against `budget` from now on: the fixed ones (ranges, rings, filters) at
  // once, then every histogram bucket and composite page bucket as it comes into view, so that
  // accumulation fails with TooManyBuckets at the first bucket past the limit. False when the
  // fixed buckets alone pass it. Terms and multi_terms are checked in the answer instead
  // (countBuckets). Requires: `budget` outlives every later accumulation.
  [[nodiscard]] bool limitBuckets(BucketBudget& budget);
  [[nodiscard]] std::expected<json::Value, Err> render(Mr& mr, bool typed_keys);
  [[nodiscard]] std::expected<void, Err> renderInto(Mr& mr, bool typed_keys, json::Value target);
};

// ---- Parsing ----------------------------------------------------------------------------

// When given, `why` receives the reason of a Refused request (in the arena).
[[nodiscard]] std::expected<AggSet, Err> parse(Mr& mr, const json::Value& aggs,
                                               std::string_view* why = nullptr);
[[nodiscard]] std::expected<AggSet*, Err> boxSet(Mr& mr, const json::Value& aggs);
[[nodiscard]] std::expected<Metric, Err> parseMetricFull(Mr& mr, std::string_view name,
                                                         MetricKind kind, const json::Value& body);
[[nodiscard]] std::expected<dsl::Query*, Err> parseBucketQuery(Mr& mr, const json::Value& v);
[[nodiscard]] TopHitsSpec parseTopHitsSpec(const json::Value& v) noexcept;
// "1d", "2w", "month", ...: milliseconds, or nothing for a text it does not know. These are
// fixed lengths (a month is 30 days): the buckets of "fixed_interval".
[[nodiscard]] std::optional<std::int64_t> intervalMs(std::string_view text) noexcept;
// The buckets of a date histogram's "calendar_interval", "fixed_interval" or legacy
// "interval" text (`key` names which). A calendar interval is one unit: "week"/"1w" starts on
// Monday, "month"/"1M", "quarter"/"1q" and "year"/"1y" on the first day of the unit, and day
// and shorter units are their fixed lengths; a multiple is refused. A fixed interval is
// intervalMs. The legacy "interval" is the calendar unit when it names one, else fixed.
// Nothing for a text the key does not take.
[[nodiscard]] std::optional<DateStep> dateStep(std::string_view key,
                                               std::string_view text) noexcept;
// A date_range bound: integer ms, float truncated, ISO-8601 text; else open.
[[nodiscard]] std::optional<double> boundMs(const std::optional<json::Value>& v) noexcept;

// Calls `fn` on each bucket query of the set (filter and filters, at any depth), in order, for
// as long as it gives true; false when it stopped early.
bool forEachBucketQuery(const AggSet& set, const std::function<bool(dsl::Query&)>& fn);

// The first date in the set's bucket queries (filter and filters, at any depth) that
// filter::outOfRangeDate refuses, as the refusal's reason; nothing when every date is in range.
// Throws std::bad_alloc.
[[nodiscard]] std::optional<std::string_view> outOfRangeDate(const filter::Ctx& ctx,
                                                             const AggSet& set);

// ---- Rendering helpers ------------------------------------------------------------------

// UTC "YYYY-MM-DDTHH:MM:SS.mmmZ" of epoch milliseconds (years before 0 get a "-" sign).
[[nodiscard]] std::string_view millisToIso(Mr& mr, std::int64_t ms);

// A date format as a "format" option names it: a name ("epoch_millis", "date",
// "strict_date_optional_time", ...) or a pattern ("yyyy-MM-dd HH:mm"), of which only the
// first of "||" alternatives writes. Null for the ISO 8601 default; the refusal's reason (in
// the arena) for a pattern letter it does not know.
[[nodiscard]] std::expected<const DateFormat*, std::string_view> dateFormat(Mr& mr,
                                                                            std::string_view text);
// An instant written in a format of dateFormat (null: ISO 8601 with milliseconds), in UTC.
[[nodiscard]] std::string_view dateText(Mr& mr, std::int64_t utc_ms, const DateFormat* f);
// An instant read back from a text of dateText: the epoch count of an epoch format (seconds
// with an optional fraction for epoch_second), else an ISO 8601 date; nothing for other texts.
[[nodiscard]] std::optional<std::int64_t> dateOfText(std::string_view text,
                                                     const DateFormat* f) noexcept;
[[nodiscard]] std::string_view metricPrefix(MetricKind k) noexcept;

// ---- Merging the state of several indexes -----------------------------------------------

// Merges the accumulated sets of the indexes one search ran on (in index order, each parsed
// from the same request in the same arena) and renders the merged "aggregations" object once:
// every later set's state is added into the first one's (counts, metric state, kept top hits,
// bucket by bucket and at every depth), so the answer is the one a single index holding every
// document would give, the request's minimum counts, orders, sizes, bounds and pipelines
// applied to the sums. TooManyBuckets when the merged buckets pass `max_buckets` (when at
// least 1); fails where rendering fails. The first set is changed; an arena out of room
// throws.
[[nodiscard]] std::expected<json::Value, Err> mergeSets(Mr& arena, std::span<AggSet* const> sets,
                                                        bool typed_keys, std::int64_t max_buckets);

// ---- Pipelines --------------------------------------------------------------------------

// One bucket's number for a pipeline, with the bucket's key as a text.
struct PipeValue {
  std::string_view key;
  double value = 0;
};
// The numbers a pipeline reads from every bucket of its target (terms, histograms, composite,
// ranges and rings), in the target's order where it has one; buckets without the number give
// none.
[[nodiscard]] List<PipeValue> collectPipelineValues(Mr& mr, Agg& target,
                                                    std::string_view path_metric);
// One bucket's number: its count for "_count" (or an empty path), else the named metric's
// single value or member; none when the bucket has no such number.
[[nodiscard]] std::optional<double> pipeBucketVal(Mr& mr, std::span<Metric> subs,
                                                  std::string_view path_metric,
                                                  std::uint64_t doc_count);

}  // namespace kvl::search::aggs
