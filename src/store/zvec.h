// kvl::store — the server's only binding to the vector-database library.
//
// Turns the library's flat C interface (opaque handles, integer status codes, a per-thread
// last-error text) into typed operations that return std::expected with named errors that
// carry the library's text (Error, read once right at the failing call), builds
// the library's schema, index, query and option objects from plain descriptions, and retries
// the operations the library refuses while it runs maintenance.
//
// Floor: this folder is a library of its own (kvl_store) between api/ and index/; it includes
// only the base files and the library's C header, so mappings, doc values and the engine can
// all build on it.
//
// Thread safety: the binding keeps no shared state besides `default_max_buffer_bytes`
// (written once at start-up) and the test hooks. A Collection may be used from many threads at
// once (the library allows concurrent use of one collection). A failure's text travels only in
// its Error: nothing of it stays behind on the thread.
//
// Ownership: Collection, Collection::Iterator, DocBuilder and OwnedDocs own their library
// handle and release it in their destructor (or earlier through close/destroy). DocView only
// borrows: documents of an OwnedDocs live as long as it; a document from an iterator is freed
// with DocView::destroy by the caller. Texts returned through a memory_resource live as long
// as that resource.
//
// Texts: every text handed to the library must be NUL-terminated there. The binding takes
// std::string_view and makes the NUL-terminated copy itself; a text with an inner NUL byte is
// refused with InvalidArgument, because the library would silently cut it at that byte and a
// filter, an id or a column name would then mean something else than the caller asked for.
// The DocView getters take `const char*` column names (the field table's own NUL-terminated
// names) because they sit on the hot path of reading results.
#pragma once

#include <atomic>
#include <cstdint>
#include <expected>
#include <memory_resource>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

struct zvec_doc;
struct zvec_collection;
struct zvec_doc_iterator;
struct zvec_analyzer;

namespace kvl::store {

// The library's status codes (0 = success) mapped to names; OutOfMemory when a library
// constructor returns no object.
enum class Err {
  NotFound,
  AlreadyExists,
  InvalidArgument,
  PermissionDenied,
  FailedPrecondition,
  ResourceExhausted,
  Unavailable,
  Internal,
  NotSupported,
  Unknown,
  OutOfMemory,
  DeadlineExceeded,  // the thread's deadline (ThreadDeadline) passed during a query
};

[[nodiscard]] std::string_view errName(Err e);

// Status code of the library to an error (0 must not be passed).
[[nodiscard]] Err errOfStatus(int status);

// While it lives, the store's queries and counts on this thread stop with
// Err::DeadlineExceeded once `wall_deadline_ns` (the real-time clock in nanoseconds, as
// sync::now(); 0: none) has passed; the thread's deadline is cleared when it ends. One per
// thread at a time.
class ThreadDeadline {
 public:
  explicit ThreadDeadline(__int128 wall_deadline_ns);
  ~ThreadDeadline();
  ThreadDeadline(const ThreadDeadline&) = delete;
  ThreadDeadline& operator=(const ThreadDeadline&) = delete;
};

// A failed call: its category and the library's own text of the failure (or the binding's,
// for a failure of its own making), at most kLastMsgMax bytes, possibly empty. It converts
// to its category, so it compares with an Err and is named by errName like one. The text may
// hold paths and document values: pass it through engine::local::publicErrorText before it
// reaches a client.
struct Error {
  Err code = Err::Unknown;
  std::string text{};

  Error(Err c) : code(c) {}  // NOLINT(google-explicit-constructor): an Err is an Error
  Error(Err c, std::string t) : code(c), text(std::move(t)) {}
  operator Err() const noexcept { return code; }  // NOLINT(google-explicit-constructor)
};

// Whether the library failed because the disk is full: ResourceExhausted with the system's
// text for ENOSPC (the category alone also covers running out of memory).
[[nodiscard]] bool noSpace(const Error& e);

// Column types; the value is the library's data-type code.
enum class FieldType : uint32_t {
  string = 2,
  boolean = 3,
  int32 = 4,
  int64 = 5,
  float32 = 8,
  float64 = 9,
  array_string = 41,
  array_int64 = 44,
  array_double = 48,
  vector_fp32 = 23,
  sparse_fp32 = 31,
};

// Vector distance. The enum values follow index::mapping::SpaceType (cosinesimil, l2,
// innerproduct) so a space converts by value; metricCode gives the library's code.
enum class Metric : uint8_t { cosine = 0, l2 = 1, ip = 2 };
[[nodiscard]] uint32_t metricCode(Metric m);

// Vector quantisation; the value is the library's code (none sets nothing).
enum class Quantize : uint8_t { none = 0, fp16 = 1, int8 = 2, int4 = 3, rabitq = 4 };

// Index kinds with their library codes.
inline constexpr uint32_t kIndexKindHnsw = 1;
inline constexpr uint32_t kIndexKindIvf = 2;
inline constexpr uint32_t kIndexKindFlat = 3;
inline constexpr uint32_t kIndexKindInvert = 10;
inline constexpr uint32_t kIndexKindFts = 11;

struct InvertIndex {
  bool range_opt = true;
  bool wildcard = true;
};
struct FtsIndex {
  std::string tokenizer;
  std::vector<std::string> filters;
  std::optional<std::string> extra_params;
};
struct HnswIndex {
  int32_t m = 24;
  int32_t ef_construction = 128;
  Metric metric = Metric::l2;
  Quantize quantize = Quantize::none;
};
struct IvfIndex {
  int32_t n_list = 0;  // 0 or less: the library's own list count
  Metric metric = Metric::l2;
};
struct FlatIndex {
  Metric metric = Metric::l2;
};

// One optional index of a column; monostate = no index.
using IndexSpec =
    std::variant<std::monostate, InvertIndex, FtsIndex, HnswIndex, IvfIndex, FlatIndex>;

// One column of a schema.
struct FieldSpec {
  std::string name;
  IndexSpec index{};
  uint32_t dimension = 0;  // vectors only
  FieldType type = FieldType::string;
  bool nullable = true;
};

// One column value handed to the library. The value borrows its bytes: they must stay alive
// until DocBuilder::setField has returned (the library copies them).
class FieldValue {
 public:
  struct Str {
    std::string_view text;
  };
  struct VecF32 {
    std::span<const float> v;
  };
  struct ArrI64 {
    std::span<const int64_t> v;
  };
  struct ArrF64 {
    std::span<const double> v;
  };
  // Each text followed by one NUL byte, concatenated.
  struct PackedStrings {
    std::string_view bytes;
  };
  // Little-endian: u32 count n, n u32 ids ascending, n f32 weights.
  struct PackedSparse {
    std::string_view bytes;
  };
  struct Null {
    FieldType type;
  };
  using Payload = std::variant<Str, bool, int32_t, int64_t, float, double, VecF32, ArrI64, ArrF64,
                               PackedStrings, PackedSparse, Null>;

  static FieldValue string(std::string_view t) { return FieldValue{Str{t}}; }
  static FieldValue boolean(bool b) { return FieldValue{b}; }
  static FieldValue int32(int32_t v) { return FieldValue{v}; }
  static FieldValue int64(int64_t v) { return FieldValue{v}; }
  static FieldValue float32(float v) { return FieldValue{v}; }
  static FieldValue float64(double v) { return FieldValue{v}; }
  static FieldValue vector_fp32(std::span<const float> v) { return FieldValue{VecF32{v}}; }
  static FieldValue array_int64(std::span<const int64_t> v) { return FieldValue{ArrI64{v}}; }
  static FieldValue array_double(std::span<const double> v) { return FieldValue{ArrF64{v}}; }
  static FieldValue array_string_packed(std::string_view b) { return FieldValue{PackedStrings{b}}; }
  static FieldValue sparse_packed(std::string_view b) { return FieldValue{PackedSparse{b}}; }
  static FieldValue null_value(FieldType t) { return FieldValue{Null{t}}; }

  const Payload& payload() const { return p_; }
  // The library's data-type code of this value.
  [[nodiscard]] FieldType type() const;

 private:
  explicit FieldValue(Payload p) : p_(p) {}
  Payload p_;
};

enum class FtsOperator : uint8_t { or_op, and_op };

// One single query. An absent optional is "not given"; output_fields given but empty asks
// for ids and scores only.
struct QuerySpec {
  std::span<const float> vector{};
  std::optional<std::string_view> field{};
  std::optional<std::string_view> filter{};
  std::optional<std::string_view> match_string{};
  std::optional<std::string_view> query_string{};
  std::optional<std::span<const std::string_view>> output_fields{};
  int32_t topk = 10;
  int32_t ef = 0;  // below 1 and not linear: no HNSW parameters
  bool linear = false;
  bool include_vector = false;
  FtsOperator fts_operator = FtsOperator::or_op;
};

// One leg of a multi-query.
struct SubSpec {
  std::optional<std::string_view> field{};
  std::span<const float> vector{};
  std::optional<std::string_view> match_string{};
  std::optional<std::string_view> query_string{};
  std::span<const uint32_t> sparse_indices{};
  std::span<const float> sparse_values{};  // same length as sparse_indices
  int32_t num_candidates = 0;
  FtsOperator fts_operator = FtsOperator::or_op;
};

struct MultiQuerySpec {
  std::span<const SubSpec> subs{};
  std::optional<std::string_view> filter{};
  std::span<const double> weights{};  // empty: reciprocal-rank fusion (unless summed)
  // Not empty: the legs' raw scores summed (times `weights`, when given), and each leg's
  // required group, 0 for a leg that only adds to the score: a document is a hit when some
  // leg of every required group matches it. Each leg then reads every document it matches.
  std::span<const std::uint16_t> sum_groups{};
  std::optional<std::span<const std::string_view>> output_fields{};
  int32_t topk = 10;
  int32_t rrf_constant = 0;  // 0 or less: 60
  bool include_vector = false;
};

struct GlobalOptions {
  uint64_t memory_limit_bytes = 0;       // 0 = library default
  std::optional<std::string> log_dir{};  // not used
  uint32_t query_threads = 0;
  uint32_t optimize_threads = 0;
  int log_level = 2;  // debug 0, info 1, warn 2, error 3
};

// Write-buffer size given to every collection opened or created; set once at start-up from
// "zvec.max-buffer-mb"; 0 leaves the library's default.
inline std::atomic<uint64_t> default_max_buffer_bytes{0};

// Most bytes of a library error text an Error carries.
inline constexpr size_t kLastMsgMax = 256;

// Retry policy for operations refused while the library runs maintenance.
inline constexpr int kMaintenanceRetries = 40;  // so at most 41 attempts
inline constexpr uint32_t kMaintenanceSleepMs = 50;
inline constexpr std::string_view kMaintenanceText = "maintenance operation";

[[nodiscard]] std::expected<void, Error> initialize(const GlobalOptions& opts);
[[nodiscard]] std::string_view version();

// A document returned by fetch, query or an iterator (borrowed, read-only).
class DocView {
 public:
  DocView() = default;
  explicit DocView(zvec_doc* d) : doc(d) {}

  // The id copied into `mr`; nothing when the library has none.
  [[nodiscard]] std::optional<std::string_view> pk(std::pmr::memory_resource& mr) const;
  [[nodiscard]] float score() const;
  [[nodiscard]] bool isNull(const char* col) const;
  // Copy of a string column into `mr` (up to its NUL); nothing when absent or refused.
  [[nodiscard]] std::optional<std::string_view> getString(std::pmr::memory_resource& mr,
                                                          const char* col) const;
  // A string column where the library holds it (up to its NUL), valid while the documents
  // that hold it live; nothing when absent or refused.
  [[nodiscard]] std::optional<std::string_view> viewString(const char* col) const;
  [[nodiscard]] std::optional<int64_t> getInt64(const char* col) const;
  [[nodiscard]] std::optional<int32_t> getInt32(const char* col) const;
  [[nodiscard]] std::optional<double> getFloat64(const char* col) const;
  [[nodiscard]] std::optional<float> getFloat32(const char* col) const;
  [[nodiscard]] std::optional<bool> getBool(const char* col) const;
  // Copies of a list column's numbers into `mr`; nothing when absent, null or of another type.
  [[nodiscard]] std::optional<std::span<const int64_t>> getInt64Array(std::pmr::memory_resource& mr,
                                                                      const char* col) const;
  [[nodiscard]] std::optional<std::span<const double>> getFloat64Array(
      std::pmr::memory_resource& mr, const char* col) const;
  // Frees a document an iterator gave; never call it on fetch or query results.
  void destroy();

  zvec_doc* doc = nullptr;
};

// A fetch or query result: the library's own document array.
class OwnedDocs {
 public:
  OwnedDocs() = default;
  OwnedDocs(zvec_doc** docs, size_t count) : docs_(docs), count_(count) {}
  OwnedDocs(OwnedDocs&& o) noexcept;
  OwnedDocs& operator=(OwnedDocs&& o) noexcept;
  OwnedDocs(const OwnedDocs&) = delete;
  OwnedDocs& operator=(const OwnedDocs&) = delete;
  ~OwnedDocs() { deinit(); }

  size_t count() const { return count_; }
  DocView at(size_t i) const { return DocView{docs_[i]}; }
  void deinit();

 private:
  zvec_doc** docs_ = nullptr;
  size_t count_ = 0;
};

// The ids of a filter-only query, back to back in the library's buffers (freed with it), so
// a page of ten thousand ids costs no document and no allocation per id.
class OwnedKeys {
 public:
  OwnedKeys() = default;
  OwnedKeys(char* bytes, size_t* ends, size_t count) : bytes_(bytes), ends_(ends), count_(count) {}
  OwnedKeys(OwnedKeys&& o) noexcept;
  OwnedKeys& operator=(OwnedKeys&& o) noexcept;
  OwnedKeys(const OwnedKeys&) = delete;
  OwnedKeys& operator=(const OwnedKeys&) = delete;
  ~OwnedKeys() { deinit(); }

  size_t count() const { return count_; }
  // Every id, back to back; id i ends at end(i) and starts where id i-1 ends (or at 0).
  std::string_view bytes() const { return {bytes_, count_ == 0 ? 0 : ends_[count_ - 1]}; }
  size_t end(size_t i) const { return ends_[i]; }
  void deinit();

 private:
  char* bytes_ = nullptr;
  size_t* ends_ = nullptr;
  size_t count_ = 0;
};

// One document being built for an upsert; destroyed with the builder.
class DocBuilder {
 public:
  [[nodiscard]] static std::expected<DocBuilder, Error> init();
  DocBuilder(DocBuilder&& o) noexcept : doc(std::exchange(o.doc, nullptr)) {}
  DocBuilder& operator=(DocBuilder&& o) noexcept;
  DocBuilder(const DocBuilder&) = delete;
  DocBuilder& operator=(const DocBuilder&) = delete;
  ~DocBuilder();

  [[nodiscard]] std::expected<void, Error> setPk(std::string_view id);
  [[nodiscard]] std::expected<void, Error> setField(std::string_view col, const FieldValue& v);

  zvec_doc* doc = nullptr;

 private:
  explicit DocBuilder(zvec_doc* d) : doc(d) {}
};

class Collection {
 public:
  struct WriteCounts {
    size_t ok = 0;
    size_t failed = 0;
  };
  // An upsert's counts and which documents the store skipped (the others are written).
  struct UpsertCounts {
    size_t ok = 0;
    size_t failed = 0;
    std::vector<bool> refused;  // one per document, in call order
    size_t removed = 0;         // write: documents present before the call that it deleted
  };

  class Iterator {
   public:
    Iterator() = default;
    explicit Iterator(zvec_doc_iterator* i) : it(i) {}
    Iterator(Iterator&& o) noexcept : it(std::exchange(o.it, nullptr)) {}
    Iterator& operator=(Iterator&& o) noexcept;
    Iterator(const Iterator&) = delete;
    Iterator& operator=(const Iterator&) = delete;
    ~Iterator() { close(); }

    // The next document (the caller destroys it with DocView::destroy), nothing at the end.
    [[nodiscard]] std::expected<std::optional<DocView>, Error> next();
    void close();

    zvec_doc_iterator* it = nullptr;
  };

  Collection() = default;
  explicit Collection(zvec_collection* h) : handle(h) {}
  Collection(Collection&& o) noexcept : handle(std::exchange(o.handle, nullptr)) {}
  Collection& operator=(Collection&& o) noexcept;
  Collection(const Collection&) = delete;
  Collection& operator=(const Collection&) = delete;
  ~Collection() { close(); }

  struct CreateSpec {
    std::string_view dir{};   // the collection's directory (its parent must exist)
    std::string_view name{};  // the schema's name
    std::span<const FieldSpec> fields{};
  };
  struct FetchSpec {
    std::span<const std::string_view> ids{};
    std::span<const std::string_view> cols{};
  };

  [[nodiscard]] static std::expected<Collection, Error> create(const CreateSpec& spec);
  [[nodiscard]] static std::expected<Collection, Error> open(std::string_view dir);

  void close();
  // Removes the collection and its data; a failure is dropped (the handle is gone either way).
  void destroy();

  [[nodiscard]] std::expected<void, Error> flush();
  // flush for background work while writes go on: the store builds the files beside the
  // collection, so writes never wait for their encoding (it costs more work than flush when
  // most documents are new since the last files).
  [[nodiscard]] std::expected<void, Error> flushBeside();
  // Whether each upsert is durable when it returns (the default); off, only a later flush
  // makes them durable. Turning it on does not cover the writes made while it was off.
  [[nodiscard]] std::expected<void, Error> setWriteSync(bool synced);
  [[nodiscard]] std::expected<void, Error> optimize();
  [[nodiscard]] std::expected<void, Error> addColumn(const FieldSpec& spec);
  // Adds the columns with one schema change; the store skips each one it refuses. Gives, per
  // spec, whether it was added; an error adds none.
  [[nodiscard]] std::expected<std::vector<bool>, Error> addColumns(
      std::span<const FieldSpec> specs);
  [[nodiscard]] std::expected<void, Error> createIndex(std::string_view col, const IndexSpec& spec);
  // createIndex unless the column's index already has exactly this description; gives whether
  // an index was built (over every document, so it may take a while).
  [[nodiscard]] std::expected<bool, Error> ensureIndex(std::string_view col, const IndexSpec& spec);
  [[nodiscard]] std::expected<void, Error> dropIndex(std::string_view col);
  [[nodiscard]] std::expected<uint64_t, Error> docCount();
  struct Stats {
    uint64_t docs = 0;
    // Changes since the store last wrote its index files: what an open after a crash replays.
    uint64_t journal = 0;
  };
  [[nodiscard]] std::expected<Stats, Error> stats();

  // Writes the documents the store accepts and skips the others (see UpsertCounts); an error
  // means nothing was written.
  [[nodiscard]] std::expected<UpsertCounts, Error> upsert(std::span<const DocBuilder> docs);
  // One entry of a write: the upsert of `doc`, or (doc null) the deletion of the document `id`.
  struct WriteEntry {
    const DocBuilder* doc = nullptr;
    std::string_view id{};
  };
  // Upserts and deletions in their order as one durable, all-or-nothing write: a later entry
  // of an id overrides the earlier ones, so the documents end as if the entries had been
  // written one by one. `refused` as for upsert (a deletion is never refused); an error means
  // nothing was written. Uses the narrowest call of the library that does it: the upsert or
  // the delete call when all entries are of one kind.
  [[nodiscard]] std::expected<UpsertCounts, Error> write(std::span<const WriteEntry> entries);
  [[nodiscard]] std::expected<WriteCounts, Error> delete_(std::span<const std::string_view> ids);
  [[nodiscard]] std::expected<void, Error> deleteByFilter(std::string_view filter);
  // Vectors are never included.
  // Existing documents only, in request order, a repeated id once.
  [[nodiscard]] std::expected<OwnedDocs, Error> fetchFields(const FetchSpec& spec);
  [[nodiscard]] std::expected<OwnedDocs, Error> query(const QuerySpec& q);
  // The ids query(q) would give for a filter-only q (no vector, no text; its output fields
  // are ignored). Retried like query().
  [[nodiscard]] std::expected<OwnedKeys, Error> queryKeys(const QuerySpec& q);
  // The number of documents query(q) would give with topk `limit` (q.topk is ignored), for
  // filter-only and full-text queries, counted without ranking. Retried like query().
  [[nodiscard]] std::expected<uint64_t, Error> count(const QuerySpec& q, uint64_t limit);
  // Not retried.
  [[nodiscard]] std::expected<OwnedDocs, Error> multiQuery(const MultiQuerySpec& q);
  // Vectors are never included; no columns given: the library's default columns.
  [[nodiscard]] std::expected<Iterator, Error> iterate(
      std::optional<std::span<const std::string_view>> cols = std::nullopt);

  zvec_collection* handle = nullptr;

 private:
  [[nodiscard]] std::expected<UpsertCounts, Error> upsertPtrs(
      std::span<const zvec_doc* const> ptrs);
};

// The library's full-text analyzer on its own: the tokenizer and filters a full-text index is
// given, so that text cut here gives exactly the terms such an index holds and searches for.
// Immutable once created; safe for concurrent use. Owns its library handle.
class TextAnalyzer {
 public:
  struct Token {
    std::string_view term;  // valid only during the callback
    uint32_t position = 0;  // ordinal among the tokens
    uint32_t start = 0;     // byte range [start, end) of the analysed text
    uint32_t end = 0;
  };

  // InvalidArgument for a tokenizer, filter or parameter text the library refuses.
  [[nodiscard]] static std::expected<TextAnalyzer, Error> create(const FtsIndex& spec);

  TextAnalyzer(TextAnalyzer&& o) noexcept : h_(std::exchange(o.h_, nullptr)) {}
  TextAnalyzer& operator=(TextAnalyzer&& o) noexcept;
  TextAnalyzer(const TextAnalyzer&) = delete;
  TextAnalyzer& operator=(const TextAnalyzer&) = delete;
  ~TextAnalyzer();

  // Calls fn(const Token&) -> bool for each token of `text` (any bytes), in order, until it
  // returns false. Running out of memory throws std::bad_alloc.
  template <class F>
  void analyze(std::string_view text, F&& fn) const {
    using Fn = std::remove_reference_t<F>;
    auto thunk = [](void* ctx, const Token& t) { return (*static_cast<Fn*>(ctx))(t); };
    walk(text, false, thunk, &fn);
  }

  // The filters without tokenizing or stemming (how the library normalises prefix and fuzzy
  // terms); empty when nothing is left of the word.
  [[nodiscard]] std::string normalize(std::string_view word) const;

 private:
  explicit TextAnalyzer(zvec_analyzer* h) : h_(h) {}
  void walk(std::string_view text, bool normalize, bool (*fn)(void*, const Token&),
            void* ctx) const;
  zvec_analyzer* h_ = nullptr;
};

}  // namespace kvl::store
