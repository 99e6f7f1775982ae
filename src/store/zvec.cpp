// The binding to the vector library: status codes to named errors carrying the library's
// text, the maintenance retry, and the construction of the library's schema, index,
// query and option objects.
#include "store/zvec.h"

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>

#include "fsx.h"
#include "store/zvec_c.h"
#include "sync.h"

namespace kvl::store {

// ---- the function table ---------------------------------------------------------------------

namespace {

// The table the binding calls when no test has put another in place. g_api starts out pointing at
// it, and libraryApi() hands out copies of it.
const Api kLibraryApi{};
// Every library call reads the table through this pointer. The release store in ScopedApi pairs
// with the acquire load in api(), so a thread that sees the new pointer also sees the table it
// points to, fully written.
std::atomic<const Api*> g_api{&kLibraryApi};

}  // namespace

// Each call rereads the pointer, so a swap redirects every later call, the destroy calls that
// Owned makes included. Functions that keep `a` for their whole body use the table that was in
// force when they began.
const Api& api() {
  return *g_api.load(std::memory_order_acquire);
}

// Returns a copy, so a test can start from the real table, replace some entries and pass the
// result to ScopedApi.
Api libraryApi() {
  return kLibraryApi;
}

namespace testing {

// The table is copied into own_, so the Api passed in need not outlive the scope. The pointer
// found here is kept in prev_ to be put back later.
ScopedApi::ScopedApi(const Api& a) : prev_(g_api.load()), own_(a) {
  g_api.store(&own_, std::memory_order_release);
}

// Puts back the pointer found at construction. Scopes nest: for the original table to return, they
// must end in the reverse order of their start.
ScopedApi::~ScopedApi() {
  g_api.store(prev_, std::memory_order_release);
}

}  // namespace testing

// ---- errors ---------------------------------------------------------------------------------

namespace {

// At most kLastMsgMax bytes of `text`.
std::string capped(std::string_view text) {
  // substr clamps to the text's length, so a text shorter than kLastMsgMax is kept whole. A
  // string_view's substr at position 0 never throws.
  return std::string(text.substr(0, kLastMsgMax));
}

// The library's last error of this thread, taken right at the failing call and cleared there,
// so that it can never be reported for a later failure (one of the binding's own making, or
// one the library leaves without a text).
std::string takeLastError() {
  const Api& a = api();
  char* text = nullptr;
  std::string out;
  // A text is taken only when the query succeeds and gives a non-null pointer. In every other case
  // `out` stays empty.
  if (a.zvec_get_last_error(&text) == ZVEC_OK && text != nullptr) {
    out = capped(text);
    std::free(text);  // the library hands its copies out from malloc
  }
  // Runs on every path, including when the read failed, so no earlier text survives this call.
  a.zvec_clear_last_error();
  return out;
}

// Maps every non-zero status through errOfStatus. The text may be empty when the library left
// none.
[[nodiscard]] std::expected<void, Error> check(int status) {
  if (status == ZVEC_OK) return {};
  return std::unexpected(Error(errOfStatus(status), takeLastError()));
}

// A failure of the binding itself (no library status): the reason is carried like a library
// text so that callers report it the same way.
[[nodiscard]] std::unexpected<Error> fail(Err e, std::string_view why) {
  // The library's pending text is cleared here too, so a text left over from an earlier call
  // cannot be picked up by a later takeLastError and attached to an unrelated failure.
  api().zvec_clear_last_error();
  return std::unexpected(Error(e, capped(why)));
}

[[nodiscard]] std::unexpected<Error> outOfMemory(std::string_view what) {
  // A constructor that returns nothing may have left a reason (a bad argument); prefer it.
  std::string text = takeLastError();
  // Used only when the library left no reason of its own.
  if (text.empty()) text = capped(what);
  return std::unexpected(Error(Err::OutOfMemory, std::move(text)));
}

// A plain substring test on the text, whatever the error's code. It works because capped() keeps
// the first kLastMsgMax bytes, so the marker must lie within that prefix.
bool isMaintenance(const Error& e) {
  return e.text.find(kMaintenanceText) != std::string::npos;
}

// A table whose sleep_ms is set takes over every wait between retries; otherwise the thread really
// sleeps.
void pause(uint32_t ms) {
  if (auto fn = api().sleep_ms) {
    fn(ms);
  } else {
    sync::sleepMs(ms);
  }
}

// Runs `attempt` until it succeeds, fails for another reason than maintenance, or has been
// retried kMaintenanceRetries times. Each attempt starts from scratch.
template <class F>
auto withRetry(F&& attempt) -> decltype(attempt()) {
  // Counts retries, not attempts. If kMaintenanceRetries were 2, the attempts would run at retries
  // 0, 1 and 2: three attempts with two pauses between them. The third attempt's result is
  // returned whatever it is.
  for (int retries = 0;; ++retries) {
    auto r = attempt();
    // A success returns at once. A non-maintenance failure returns without a pause. Once the
    // retries are used up, even a maintenance failure is returned to the caller.
    if (r.has_value() || retries >= kMaintenanceRetries || !isMaintenance(r.error())) return r;
    pause(kMaintenanceSleepMs);
  }
}

// Evaluates `expr` once. On failure it returns its Error from the enclosing function, converted to
// that function's own expected type; on success the value is dropped. The do/while(0) wrapper
// makes it one statement, so forms such as `if (x) KVL_TRY(...);` parse as intended.
#define KVL_TRY(expr)                                        \
  do {                                                       \
    if (auto kvl_try_r_ = (expr); !kvl_try_r_.has_value()) { \
      return std::unexpected(kvl_try_r_.error());            \
    }                                                        \
  } while (0)

// ---- owned library objects ------------------------------------------------------------------

template <class T, void (*Api::*Destroy)(T*)>
class Owned {
 public:
  // Takes over `p`. A null pointer means empty, and nothing is destroyed for it.
  explicit Owned(T* p = nullptr) : p_(p) {}
  // The source is left empty, so only one Owned ever destroys the object.
  Owned(Owned&& o) noexcept : p_(std::exchange(o.p_, nullptr)) {}
  Owned& operator=(Owned&& o) noexcept {
    // The self-move guard keeps reset() from destroying the object that is about to be kept.
    if (this != &o) {
      reset();
      p_ = std::exchange(o.p_, nullptr);
    }
    return *this;
  }
  // Destroys through the table in force at destruction, which may not be the one in force at
  // creation.
  ~Owned() { reset(); }
  void reset() {
    // p_ is cleared before the destroy call runs, so reset() cannot destroy the same object twice.
    if (p_ != nullptr) (api().*Destroy)(std::exchange(p_, nullptr));
  }
  T* get() const { return p_; }
  // Used once a setter has taken an object over, so the Owned does not destroy it a second time.
  T* release() { return std::exchange(p_, nullptr); }
  explicit operator bool() const { return p_ != nullptr; }

 private:
  T* p_;
};

using SchemaPtr = Owned<zvec_collection_schema_t, &Api::zvec_collection_schema_destroy>;
using FieldSchemaPtr = Owned<zvec_field_schema_t, &Api::zvec_field_schema_destroy>;
using IndexParamsPtr = Owned<zvec_index_params_t, &Api::zvec_index_params_destroy>;
using StringArrayPtr = Owned<zvec_string_array_t, &Api::zvec_string_array_destroy>;
using OptionsPtr = Owned<zvec_collection_options_t, &Api::zvec_collection_options_destroy>;
using StatsPtr = Owned<zvec_collection_stats_t, &Api::zvec_collection_stats_destroy>;
using QueryPtr = Owned<zvec_vector_query_t, &Api::zvec_vector_query_destroy>;
using FtsPtr = Owned<zvec_fts_t, &Api::zvec_fts_destroy>;
using FtsParamsPtr = Owned<zvec_query_params_fts_t, &Api::zvec_query_params_fts_destroy>;
using HnswParamsPtr = Owned<zvec_query_params_hnsw_t, &Api::zvec_query_params_hnsw_destroy>;
using MultiPtr = Owned<zvec_multi_query_t, &Api::zvec_multi_query_destroy>;
using SubPtr = Owned<zvec_sub_query_t, &Api::zvec_sub_query_destroy>;
using IterOptionsPtr = Owned<zvec_iterator_options_t, &Api::zvec_iterator_options_destroy>;
using ConfigPtr = Owned<zvec_config_data_t, &Api::zvec_config_data_destroy>;
using LogPtr = Owned<zvec_config_log_t, &Api::zvec_config_log_destroy>;

// ---- NUL-terminated copies ------------------------------------------------------------------

constexpr std::string_view kInnerNul = "a text handed to the vector store holds a NUL byte";

// The library takes C strings, where an inner NUL would silently cut the text short. Texts holding
// one are therefore refused rather than passed on.
bool hasNul(std::string_view s) {
  return s.find('\0') != std::string_view::npos;
}

// Returns a NUL-terminated copy. An empty text is accepted; a text with an inner NUL becomes an
// InvalidArgument.
[[nodiscard]] std::expected<std::string, Error> cstr(std::string_view s) {
  if (hasNul(s)) return fail(Err::InvalidArgument, kInnerNul);
  return std::string(s);
}

[[nodiscard]] std::expected<std::optional<std::string>, Error> optCstr(
    const std::optional<std::string_view>& s) {
  // An absent text stays absent and is no error. Only a present text is checked.
  if (!s) return std::optional<std::string>();
  KVL_TRY(cstr(*s));
  return std::optional<std::string>(std::string(*s));
}

// A list of texts as the array of char pointers the library takes.
struct CStrList {
  // Owns the copies. Each entry of ptrs points into the matching element of store. Moving a
  // CStrList keeps those pointers valid, because the vector's buffer moves with it. A copy's ptrs
  // would still point into the original's texts.
  std::vector<std::string> store;
  std::vector<const char*> ptrs;

  // An empty list reaches the library as a null array with size 0.
  const char* const* data() const { return ptrs.empty() ? nullptr : ptrs.data(); }
  size_t size() const { return ptrs.size(); }
};

[[nodiscard]] std::expected<CStrList, Error> cstrList(std::span<const std::string_view> items) {
  CStrList l;
  // The reserve means no reallocation moves the strings while they are added. ptrs are taken only
  // after store is complete in any case.
  l.store.reserve(items.size());
  for (std::string_view s : items) {
    if (hasNul(s)) return fail(Err::InvalidArgument, kInnerNul);
    l.store.emplace_back(s);
  }
  l.ptrs.reserve(l.store.size());
  for (const std::string& s : l.store) l.ptrs.push_back(s.c_str());
  return l;
}

[[nodiscard]] std::expected<std::optional<CStrList>, Error> optList(
    const std::optional<std::span<const std::string_view>>& items) {
  if (!items) return std::optional<CStrList>();
  // The first text holding a NUL fails the whole list.
  auto l = cstrList(*items);
  if (!l) return std::unexpected(l.error());
  return std::optional<CStrList>(std::move(*l));
}

// ---- schema objects -------------------------------------------------------------------------

// The filter list and extra parameters of a full-text description as the library takes them,
// for a full-text index and for an analyzer of its own alike.
struct FtsTexts {
  // Null when the description has no filters. Otherwise it holds one entry per filter, at the
  // filter's index.
  StringArrayPtr filters;
  std::optional<std::string> extra;

  // The library receives null when no extra parameters were given.
  const char* extraOrNull() const { return extra ? extra->c_str() : nullptr; }
};

// The tokenizer is checked here even though nothing from it is kept. Callers then pass
// fts.tokenizer.c_str() straight to the library, relying on this check.
[[nodiscard]] std::expected<FtsTexts, Error> ftsTexts(const FtsIndex& fts) {
  const Api& a = api();
  KVL_TRY(cstr(fts.tokenizer));
  FtsTexts out;
  if (fts.extra_params) {
    auto e = cstr(*fts.extra_params);
    if (!e) return std::unexpected(e.error());
    out.extra = std::move(*e);
  }
  if (!fts.filters.empty()) {
    // Sized up front, then filled by index. A failure at any filter returns at once, and the
    // partly filled array is destroyed with `out`.
    out.filters = StringArrayPtr(a.zvec_string_array_create(fts.filters.size()));
    if (!out.filters) return outOfMemory("cannot create the filter list");
    for (size_t i = 0; i < fts.filters.size(); ++i) {
      KVL_TRY(cstr(fts.filters[i]));
      KVL_TRY(check(a.zvec_string_array_add(out.filters.get(), i, fts.filters[i].c_str())));
    }
  }
  return out;
}

[[nodiscard]] std::expected<IndexParamsPtr, Error> buildIndexParams(const IndexSpec& spec) {
  // No index described is no error: it returns an empty pointer. buildFieldSchema then attaches
  // nothing, while createIndex and ensureIndex refuse it.
  if (std::holds_alternative<std::monostate>(spec)) return IndexParamsPtr();
  const Api& a = api();
  // Maps the alternative held to the library's index kind. An alternative not listed here maps to
  // 0.
  auto kind = std::visit(
      [](const auto& s) -> uint32_t {
        using T = std::decay_t<decltype(s)>;
        if constexpr (std::is_same_v<T, InvertIndex>) return kIndexKindInvert;
        if constexpr (std::is_same_v<T, FtsIndex>) return kIndexKindFts;
        if constexpr (std::is_same_v<T, HnswIndex>) return kIndexKindHnsw;
        if constexpr (std::is_same_v<T, IvfIndex>) return kIndexKindIvf;
        if constexpr (std::is_same_v<T, FlatIndex>) return kIndexKindFlat;
        return 0;
      },
      spec);
  IndexParamsPtr p(a.zvec_index_params_create(static_cast<zvec_index_type_t>(kind)));
  if (!p) return outOfMemory("cannot create index parameters");
  // Captures `p` by reference. It is called only in the branches below, after `p` exists and has
  // been checked.
  auto metric = [&](Metric m) {
    return check(a.zvec_index_params_set_metric_type(
        p.get(), static_cast<zvec_metric_type_t>(metricCode(m))));
  };
  if (const auto* inv = std::get_if<InvertIndex>(&spec)) {
    KVL_TRY(check(a.zvec_index_params_set_invert_params(p.get(), inv->range_opt, inv->wildcard)));
  } else if (const auto* fts = std::get_if<FtsIndex>(&spec)) {
    auto texts = ftsTexts(*fts);
    if (!texts) return std::unexpected(texts.error());
    // The filter array stays owned by `texts`, which destroys it when this branch ends, whatever
    // the call did.
    KVL_TRY(check(a.zvec_index_params_set_fts_params(p.get(), fts->tokenizer.c_str(),
                                                     texts->filters.get(), texts->extraOrNull())));
  } else if (const auto* h = std::get_if<HnswIndex>(&spec)) {
    // The metric is set before the HNSW parameters. Quantization is set only when it is asked for.
    KVL_TRY(metric(h->metric));
    KVL_TRY(check(a.zvec_index_params_set_hnsw_params(p.get(), h->m, h->ef_construction)));
    if (h->quantize != Quantize::none) {
      KVL_TRY(check(a.zvec_index_params_set_quantize_type(
          p.get(), static_cast<zvec_quantize_type_t>(h->quantize))));
    }
  } else if (const auto* ivf = std::get_if<IvfIndex>(&spec)) {
    KVL_TRY(metric(ivf->metric));
    // Without a list count the library picks its own from the data at training time.
    if (ivf->n_list >= 1) {
      KVL_TRY(check(a.zvec_index_params_set_ivf_params(p.get(), ivf->n_list, 10, 0)));
    }
  } else if (const auto* flat = std::get_if<FlatIndex>(&spec)) {
    KVL_TRY(metric(flat->metric));
  }
  return p;
}

[[nodiscard]] std::expected<FieldSchemaPtr, Error> buildFieldSchema(const FieldSpec& spec) {
  const Api& a = api();
  KVL_TRY(cstr(spec.name));
  // The name was checked for NUL bytes just above, so its c_str() carries the whole name.
  FieldSchemaPtr fs(a.zvec_field_schema_create(
      spec.name.c_str(), static_cast<zvec_data_type_t>(spec.type), spec.nullable, spec.dimension));
  if (!fs) return outOfMemory("cannot create the column schema");
  auto params = buildIndexParams(spec.index);
  if (!params) return std::unexpected(params.error());
  // Runs only when an index is described. The parameters object is still destroyed when this
  // function returns, whether or not it was attached.
  if (*params) KVL_TRY(check(a.zvec_field_schema_set_index_params(fs.get(), params->get())));
  return fs;
}

[[nodiscard]] std::expected<OptionsPtr, Error> buildOptions() {
  const Api& a = api();
  OptionsPtr o(a.zvec_collection_options_create());
  if (!o) return outOfMemory("cannot create collection options");
  // Every collection is opened writable and memory-mapped. The buffer size is read at each call,
  // so a change to default_max_buffer_bytes applies to later creates and opens. Zero keeps the
  // library's own buffer size.
  KVL_TRY(check(a.zvec_collection_options_set_read_only(o.get(), false)));
  KVL_TRY(check(a.zvec_collection_options_set_enable_mmap(o.get(), true)));
  if (uint64_t buf = default_max_buffer_bytes.load(std::memory_order_relaxed); buf != 0) {
    KVL_TRY(check(a.zvec_collection_options_set_max_buffer_size(o.get(), buf)));
  }
  return o;
}

// ---- query objects --------------------------------------------------------------------------

// NUL-terminated copies of the texts of a query, made once before the attempts.
struct QueryTexts {
  // Each text is set on the query only when present.
  std::optional<std::string> field, filter, match, query;
  std::optional<CStrList> outputs;
};

[[nodiscard]] std::expected<FtsPtr, Error> buildFts(const std::optional<std::string>& match,
                                                    const std::optional<std::string>& query) {
  const Api& a = api();
  FtsPtr fts(a.zvec_fts_create());
  if (!fts) return outOfMemory("cannot create the full-text query");
  // Either text alone is enough for a full-text query. Each is set only when given.
  if (match) KVL_TRY(check(a.zvec_fts_set_match_string(fts.get(), match->c_str())));
  if (query) KVL_TRY(check(a.zvec_fts_set_query_string(fts.get(), query->c_str())));
  return fts;
}

// Attaches "AND" full-text parameters through `set`, which takes them over on success.
template <class Target, class Setter>
[[nodiscard]] std::expected<void, Error> attachAndParams(Target* target, Setter set) {
  // The "AND" parameters are created here and owned by `params` until `set` succeeds.
  FtsParamsPtr params(api().zvec_query_params_fts_create("AND"));
  if (!params) return outOfMemory("cannot create full-text parameters");
  KVL_TRY(check(set(target, params.get())));
  // Release happens only after `set` succeeded. On failure `params` still owns the object and
  // destroys it.
  params.release();
  return {};
}

// Search breadth handed to the library: none unless asked for; exact search with the
// default breadth; otherwise capped, since the library searches with max(ef, topk) anyway.
constexpr int32_t kDefaultEf = 100;
// Trace: ef 0 with linear unset sets no search parameters. ef 0 with linear set uses kDefaultEf,
// 100. ef 50 stays 50. ef 5000 is cut to 2048.
constexpr int32_t kMaxEf = 2048;
// The rank constant multiQuery uses when the request gives none above zero.
constexpr int32_t kDefaultRrfK = 60;

// Built again for each attempt, from texts made once by queryTexts. `t` must outlive the returned
// query's use, since only its c_str() pointers are passed on.
[[nodiscard]] std::expected<QueryPtr, Error> buildQuery(const QuerySpec& q, const QueryTexts& t) {
  const Api& a = api();
  QueryPtr vq(a.zvec_vector_query_create());
  if (!vq) return outOfMemory("cannot create the query");
  KVL_TRY(check(a.zvec_vector_query_set_topk(vq.get(), q.topk)));
  if (t.field) KVL_TRY(check(a.zvec_vector_query_set_field_name(vq.get(), t.field->c_str())));
  if (!q.vector.empty()) {
    // The length is given in bytes: 768 floats go as 3072 bytes.
    KVL_TRY(check(a.zvec_vector_query_set_query_vector(vq.get(), q.vector.data(),
                                                       q.vector.size() * sizeof(float))));
  }
  if (t.filter) KVL_TRY(check(a.zvec_vector_query_set_filter(vq.get(), t.filter->c_str())));
  // A full-text part is attached only when a match string or a query string is present. The
  // full-text object is destroyed when this branch ends.
  if (t.match || t.query) {
    auto fts = buildFts(t.match, t.query);
    if (!fts) return std::unexpected(fts.error());
    KVL_TRY(check(a.zvec_vector_query_set_fts(vq.get(), fts->get())));
  }
  if (t.outputs) {
    KVL_TRY(check(
        a.zvec_vector_query_set_output_fields(vq.get(), t.outputs->data(), t.outputs->size())));
  }
  // Set on every query, whether true or false.
  KVL_TRY(check(a.zvec_vector_query_set_include_vector(vq.get(), q.include_vector)));
  if (q.fts_operator == FtsOperator::and_op) {
    KVL_TRY(attachAndParams(vq.get(), a.zvec_vector_query_set_fts_params));
  }
  if (q.ef >= 1 || q.linear) {
    int32_t ef = q.ef < 1 ? kDefaultEf : std::min(q.ef, kMaxEf);
    // The zero-valued arguments are handed through as they stand.
    HnswParamsPtr hp(a.zvec_query_params_hnsw_create(ef, q.linear, 0, 0.0f));
    if (!hp) return outOfMemory("cannot create search parameters");
    KVL_TRY(check(a.zvec_vector_query_set_hnsw_params(vq.get(), hp.get())));
    // Released only once the query has taken the parameters over. On failure `hp` destroys them.
    hp.release();
  }
  return vq;
}

struct TextsFor {
  // With this unset, output fields are neither checked nor set, so a NUL in one of them is no
  // error.
  bool with_outputs = false;  // counting and bare ids read no column
};

// The query's texts as the library takes them (NUL-terminated, refused with a NUL inside).
[[nodiscard]] std::expected<QueryTexts, Error> queryTexts(const QuerySpec& q, TextsFor what) {
  QueryTexts t;
  // All four conversions run before any is checked. When several fail, the error reported follows
  // the order field, filter, match, query.
  auto field = optCstr(q.field);
  auto filter = optCstr(q.filter);
  auto match = optCstr(q.match_string);
  auto qs = optCstr(q.query_string);
  if (!field) return std::unexpected(field.error());
  if (!filter) return std::unexpected(filter.error());
  if (!match) return std::unexpected(match.error());
  if (!qs) return std::unexpected(qs.error());
  t.field = std::move(*field);
  t.filter = std::move(*filter);
  t.match = std::move(*match);
  t.query = std::move(*qs);
  if (what.with_outputs) {
    // Output fields are converted only when the caller asked for them.
    auto outs = optList(q.output_fields);
    if (!outs) return std::unexpected(outs.error());
    t.outputs = std::move(*outs);
  }
  return t;
}

[[nodiscard]] std::expected<OwnedDocs, Error> runQueryOnce(zvec_collection_t* h, const QuerySpec& q,
                                                           const QueryTexts& t) {
  auto vq = buildQuery(q, t);
  if (!vq) return std::unexpected(vq.error());
  zvec_doc_t** docs = nullptr;
  size_t count = 0;
  // Docs pass to OwnedDocs only on success. On failure the arrays are not taken.
  KVL_TRY(check(api().zvec_collection_query(h, vq->get(), &docs, &count)));
  return OwnedDocs(docs, count);
}

[[nodiscard]] std::expected<OwnedKeys, Error> runKeysOnce(zvec_collection_t* h, const QuerySpec& q,
                                                          const QueryTexts& t) {
  auto vq = buildQuery(q, t);
  if (!vq) return std::unexpected(vq.error());
  char* bytes = nullptr;
  size_t* ends = nullptr;
  size_t count = 0;
  // The two arrays that come back are freed by OwnedKeys with zvec_free, each on its own.
  KVL_TRY(check(api().zvec_collection_query_keys(h, vq->get(), &bytes, &ends, &count)));
  return OwnedKeys(bytes, ends, count);
}

[[nodiscard]] std::expected<uint64_t, Error> countOnce(zvec_collection_t* h, const QuerySpec& q,
                                                       const QueryTexts& t, uint64_t limit) {
  auto vq = buildQuery(q, t);
  if (!vq) return std::unexpected(vq.error());
  uint64_t n = 0;
  // `limit` goes to the library unchanged.
  KVL_TRY(check(api().zvec_collection_count(h, vq->get(), limit, &n)));
  return n;
}

[[nodiscard]] std::expected<SubPtr, Error> buildSub(const SubSpec& s) {
  const Api& a = api();
  // The texts are all converted before any check. The sparse lengths are compared before the leg
  // exists, so a mismatch costs no library allocation.
  auto field = optCstr(s.field);
  auto match = optCstr(s.match_string);
  auto query = optCstr(s.query_string);
  if (!field) return std::unexpected(field.error());
  if (!match) return std::unexpected(match.error());
  if (!query) return std::unexpected(query.error());
  if (s.sparse_values.size() != s.sparse_indices.size()) {
    return fail(Err::InvalidArgument, "sparse ids and weights differ in length");
  }
  SubPtr sub(a.zvec_sub_query_create());
  if (!sub) return outOfMemory("cannot create a query leg");
  if (*field) KVL_TRY(check(a.zvec_sub_query_set_field_name(sub.get(), (*field)->c_str())));
  if (!s.vector.empty()) {
    KVL_TRY(check(a.zvec_sub_query_set_query_vector(sub.get(), s.vector.data(),
                                                    s.vector.size() * sizeof(float))));
  }
  if (*match || *query) {
    auto fts = buildFts(*match, *query);
    if (!fts) return std::unexpected(fts.error());
    KVL_TRY(check(a.zvec_sub_query_set_fts(sub.get(), fts->get())));
  }
  // The "AND" operator gets its own full-text parameters on this leg, just as buildQuery does for
  // a whole query.
  if (s.fts_operator == FtsOperator::and_op) {
    KVL_TRY(attachAndParams(sub.get(), a.zvec_sub_query_set_fts_params));
  }
  if (!s.sparse_indices.empty()) {
    // Sparse ids and weights are set only when there are ids. Their count is the ids' length,
    // which the check above made equal to the weights' length.
    KVL_TRY(check(a.zvec_sub_query_set_sparse_vector(
        sub.get(), s.sparse_indices.data(), s.sparse_values.data(), s.sparse_indices.size())));
  }
  // The library's own candidate count applies when none above zero is given.
  if (s.num_candidates > 0) {
    KVL_TRY(check(a.zvec_sub_query_set_num_candidates(sub.get(), s.num_candidates)));
  }
  return sub;
}

}  // namespace

// ---- errors and global set-up ---------------------------------------------------------------

std::string_view errName(Err e) {
  switch (e) {
    case Err::NotFound:
      return "NotFound";
    case Err::AlreadyExists:
      return "AlreadyExists";
    case Err::InvalidArgument:
      return "InvalidArgument";
    case Err::PermissionDenied:
      return "PermissionDenied";
    case Err::FailedPrecondition:
      return "FailedPrecondition";
    case Err::ResourceExhausted:
      return "ResourceExhausted";
    case Err::Unavailable:
      return "Unavailable";
    case Err::Internal:
      return "Internal";
    case Err::NotSupported:
      return "NotSupported";
    case Err::Unknown:
      return "Unknown";
    case Err::OutOfMemory:
      return "OutOfMemory";
    case Err::DeadlineExceeded:
      return "DeadlineExceeded";
  }
  // Reached only for a value outside the enumerators.
  return "Unknown";
}

bool noSpace(const Error& e) {
  // Both must hold: the ResourceExhausted code and the library's text. A ResourceExhausted error
  // with any other text is not a full disk.
  return e.code == Err::ResourceExhausted &&
         e.text.find("No space left on device") != std::string::npos;
}

// ZVEC_OK is not handled here, since check() never passes it. Any status not listed, negative ones
// included, becomes Unknown.
Err errOfStatus(int status) {
  switch (status) {
    case 1:
      return Err::NotFound;
    case 2:
      return Err::AlreadyExists;
    case 3:
      return Err::InvalidArgument;
    case 4:
      return Err::PermissionDenied;
    case 5:
      return Err::FailedPrecondition;
    case 6:
      return Err::ResourceExhausted;
    case 7:
      return Err::Unavailable;
    case 8:
      return Err::Internal;
    case 9:
      return Err::NotSupported;
    case ZVEC_DEADLINE_EXCEEDED:
      return Err::DeadlineExceeded;
    default:
      return Err::Unknown;
  }
}

ThreadDeadline::ThreadDeadline(__int128 wall_deadline_ns) {
  // Zero means no deadline, and nothing is set. The destructor still sets 0.
  if (wall_deadline_ns == 0) return;
  // The store keeps time on the monotonic clock, which a change of the wall clock cannot move.
  const __int128 left = wall_deadline_ns - static_cast<__int128>(sync::now());
  const uint64_t now = sync::monotonicNs();
  // Trace: two seconds left gives a deadline 2,000,000,000 ns past the monotonic now. A deadline
  // already past gives now + 1, due at once. More than INT64_MAX ns left is clamped to that.
  const uint64_t at =
      left <= 0 ? now + 1 : now + static_cast<uint64_t>(std::min<__int128>(left, INT64_MAX));
  api().zvec_set_thread_deadline(at);
}

ThreadDeadline::~ThreadDeadline() {
  // Runs even when the constructor set nothing, so the thread always ends with no deadline.
  api().zvec_set_thread_deadline(0);
}

uint32_t metricCode(Metric m) {
  switch (m) {
    case Metric::cosine:
      return ZVEC_METRIC_TYPE_COSINE;
    case Metric::l2:
      return ZVEC_METRIC_TYPE_L2;
    case Metric::ip:
      return ZVEC_METRIC_TYPE_IP;
  }
  // A Metric outside the three enumerators falls back to L2.
  return ZVEC_METRIC_TYPE_L2;
}

FieldType FieldValue::type() const {
  return std::visit(
      [](const auto& v) -> FieldType {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, Str>) return FieldType::string;
        if constexpr (std::is_same_v<T, bool>) return FieldType::boolean;
        if constexpr (std::is_same_v<T, int32_t>) return FieldType::int32;
        if constexpr (std::is_same_v<T, int64_t>) return FieldType::int64;
        if constexpr (std::is_same_v<T, float>) return FieldType::float32;
        if constexpr (std::is_same_v<T, double>) return FieldType::float64;
        if constexpr (std::is_same_v<T, VecF32>) return FieldType::vector_fp32;
        if constexpr (std::is_same_v<T, ArrI64>) return FieldType::array_int64;
        if constexpr (std::is_same_v<T, ArrF64>) return FieldType::array_double;
        if constexpr (std::is_same_v<T, PackedStrings>) return FieldType::array_string;
        if constexpr (std::is_same_v<T, PackedSparse>) return FieldType::sparse_fp32;
        // A null value carries the type of the column it stands for.
        if constexpr (std::is_same_v<T, Null>) return v.type;
        return FieldType::string;
      },
      p_);
}

std::expected<void, Error> initialize(const GlobalOptions& opts) {
  const Api& a = api();
  // A second call after the library is set up does nothing and succeeds, ignoring `opts`.
  if (a.zvec_is_initialized()) return {};
  ConfigPtr cfg(a.zvec_config_data_create());
  if (!cfg) return outOfMemory("cannot create the library configuration");
  // Each setting that is zero in `opts` leaves the library's own value in place.
  if (opts.memory_limit_bytes != 0) {
    KVL_TRY(check(a.zvec_config_data_set_memory_limit(cfg.get(), opts.memory_limit_bytes)));
  }
  if (opts.query_threads != 0) {
    KVL_TRY(check(a.zvec_config_data_set_query_thread_count(cfg.get(), opts.query_threads)));
  }
  if (opts.optimize_threads != 0) {
    KVL_TRY(check(a.zvec_config_data_set_optimize_thread_count(cfg.get(), opts.optimize_threads)));
  }
  // When the console log cannot be created, start-up goes on without a log configuration and no
  // error is raised.
  if (LogPtr log(a.zvec_config_log_create_console(opts.log_level)); log) {
    KVL_TRY(check(a.zvec_config_data_set_log_config(cfg.get(), log.get())));
    log.release();  // taken over by the configuration
  }
  // `cfg` is destroyed after this call returns, whatever its status.
  return check(a.zvec_initialize(cfg.get()));
}

std::string_view version() {
  const char* v = api().zvec_get_version();
  // A null version gives an empty view.
  return v != nullptr ? std::string_view(v) : std::string_view();
}

// ---- documents ------------------------------------------------------------------------------

std::optional<std::string_view> DocView::pk(std::pmr::memory_resource& mr) const {
  // Read in place (valid while the document lives) and copied once, into the arena: a page
  // of ten thousand hits would otherwise pay a library allocation and free per id.
  const char* id = api().zvec_doc_get_pk_pointer(doc);
  // A document without an id gives nullopt.
  if (id == nullptr) return std::nullopt;
  size_t n = std::strlen(id);
  // An empty id still asks the arena for one byte, so allocation is never of size zero. The view
  // itself has length 0.
  auto* buf = static_cast<char*>(mr.allocate(n == 0 ? 1 : n, 1));
  std::memcpy(buf, id, n);
  return std::string_view(buf, n);
}

float DocView::score() const {
  return api().zvec_doc_get_score(doc);
}

bool DocView::isNull(const char* col) const {
  return api().zvec_doc_is_field_null(doc, col);
}

std::optional<std::string_view> DocView::viewString(const char* col) const {
  const void* p = nullptr;
  size_t len = 0;
  // check() takes and clears the library's text, and nullopt is returned. A wrong type or a
  // missing column therefore leaves no stale error behind.
  if (!check(api().zvec_doc_get_field_value_pointer(doc, col, ZVEC_DATA_TYPE_STRING, &p, &len))) {
    return std::nullopt;
  }
  // The returned view points into the document and is valid only while the document lives.
  if (p == nullptr) return std::nullopt;
  // Up to the text's NUL, never past the length the library reports.
  return std::string_view(static_cast<const char*>(p), strnlen(static_cast<const char*>(p), len));
}

std::optional<std::string_view> DocView::getString(std::pmr::memory_resource& mr,
                                                   const char* col) const {
  const auto v = viewString(col);
  if (!v) return std::nullopt;
  // Copies into `mr`, so the result outlives the document. The rules for size zero are those of
  // pk().
  auto* buf = static_cast<char*>(mr.allocate(v->empty() ? 1 : v->size(), 1));
  std::memcpy(buf, v->data(), v->size());
  return std::string_view(buf, v->size());
}

namespace {

template <class T>
std::optional<T> getBasic(zvec_doc_t* doc, const char* col, zvec_data_type_t type) {
  // Zero-initialized, and the library is told the buffer's size. A failed read gives nullopt and
  // its text is cleared.
  T v{};
  if (!check(api().zvec_doc_get_field_value_basic(doc, col, type, &v, sizeof v))) {
    return std::nullopt;
  }
  return v;
}

// A list of fixed-width numbers copied out of the document (its bytes are released with it).
template <class T>
std::optional<std::span<const T>> getArray(std::pmr::memory_resource& mr, zvec_doc_t* doc,
                                           const char* col, zvec_data_type_t type) {
  const void* p = nullptr;
  size_t len = 0;
  if (!check(api().zvec_doc_get_field_value_pointer(doc, col, type, &p, &len))) return std::nullopt;
  if (p == nullptr) return std::nullopt;
  // Trailing bytes that do not fill a whole element are dropped. A length of 20 bytes read as
  // int64 gives 2 elements and copies 16 bytes.
  const size_t n = len / sizeof(T);
  // An empty array still asks for one element's room at T's alignment. The span has length 0.
  auto* buf = static_cast<T*>(mr.allocate(n == 0 ? sizeof(T) : n * sizeof(T), alignof(T)));
  std::memcpy(buf, p, n * sizeof(T));
  return std::span<const T>(buf, n);
}

}  // namespace

std::optional<std::span<const int64_t>> DocView::getInt64Array(std::pmr::memory_resource& mr,
                                                               const char* col) const {
  return getArray<int64_t>(mr, doc, col, ZVEC_DATA_TYPE_ARRAY_INT64);
}
std::optional<std::span<const double>> DocView::getFloat64Array(std::pmr::memory_resource& mr,
                                                                const char* col) const {
  return getArray<double>(mr, doc, col, ZVEC_DATA_TYPE_ARRAY_DOUBLE);
}

std::optional<int64_t> DocView::getInt64(const char* col) const {
  return getBasic<int64_t>(doc, col, ZVEC_DATA_TYPE_INT64);
}
std::optional<int32_t> DocView::getInt32(const char* col) const {
  return getBasic<int32_t>(doc, col, ZVEC_DATA_TYPE_INT32);
}
std::optional<double> DocView::getFloat64(const char* col) const {
  return getBasic<double>(doc, col, ZVEC_DATA_TYPE_DOUBLE);
}
std::optional<float> DocView::getFloat32(const char* col) const {
  return getBasic<float>(doc, col, ZVEC_DATA_TYPE_FLOAT);
}
std::optional<bool> DocView::getBool(const char* col) const {
  // Read as one byte, and any non-zero byte is true. This matches setField, which writes 1 or 0.
  auto v = getBasic<uint8_t>(doc, col, ZVEC_DATA_TYPE_BOOL);
  if (!v) return std::nullopt;
  return *v != 0;
}

void DocView::destroy() {
  // Calling it twice is harmless: the pointer is null after the first call.
  if (doc != nullptr) api().zvec_doc_destroy(doc);
  doc = nullptr;
}

// The source is left empty, so its deinit() frees nothing.
OwnedDocs::OwnedDocs(OwnedDocs&& o) noexcept
    : docs_(std::exchange(o.docs_, nullptr)), count_(std::exchange(o.count_, 0)) {}

OwnedDocs& OwnedDocs::operator=(OwnedDocs&& o) noexcept {
  if (this != &o) {
    deinit();
    docs_ = std::exchange(o.docs_, nullptr);
    count_ = std::exchange(o.count_, 0);
  }
  return *this;
}

void OwnedDocs::deinit() {
  // Frees when either the array or the count is set. An empty result, null with count 0, makes no
  // library call.
  if (docs_ != nullptr || count_ != 0) api().zvec_docs_free(docs_, count_);
  docs_ = nullptr;
  count_ = 0;
}

OwnedKeys::OwnedKeys(OwnedKeys&& o) noexcept
    : bytes_(std::exchange(o.bytes_, nullptr)),
      ends_(std::exchange(o.ends_, nullptr)),
      count_(std::exchange(o.count_, 0)) {}

OwnedKeys& OwnedKeys::operator=(OwnedKeys&& o) noexcept {
  if (this != &o) {
    deinit();
    bytes_ = std::exchange(o.bytes_, nullptr);
    ends_ = std::exchange(o.ends_, nullptr);
    count_ = std::exchange(o.count_, 0);
  }
  return *this;
}

void OwnedKeys::deinit() {
  // The two arrays are freed separately, each only when present.
  if (bytes_ != nullptr) api().zvec_free(bytes_);
  if (ends_ != nullptr) api().zvec_free(ends_);
  bytes_ = nullptr;
  ends_ = nullptr;
  count_ = 0;
}

std::expected<DocBuilder, Error> DocBuilder::init() {
  zvec_doc_t* d = api().zvec_doc_create();
  // A document the library cannot create is reported as OutOfMemory, with the library's text when
  // it left one.
  if (d == nullptr) return outOfMemory("cannot create a document");
  return DocBuilder(d);
}

DocBuilder& DocBuilder::operator=(DocBuilder&& o) noexcept {
  if (this != &o) {
    // Destroys the document held before taking the other's. The other is left empty.
    if (doc != nullptr) api().zvec_doc_destroy(doc);
    doc = std::exchange(o.doc, nullptr);
  }
  return *this;
}

DocBuilder::~DocBuilder() {
  if (doc != nullptr) api().zvec_doc_destroy(doc);
}

std::expected<void, Error> DocBuilder::setPk(std::string_view id) {
  auto c = cstr(id);
  if (!c) return std::unexpected(c.error());
  // The id is refused when it holds a NUL. Otherwise the NUL-terminated copy is handed to the
  // library.
  return check(api().zvec_doc_set_pk(doc, c->c_str()));
}

namespace {

// The NUL-terminated copy of a column name. Names are short, so the copy lives on the stack:
// the encoder sets every column of every document through here and should not allocate.
class ColName {
 public:
  explicit ColName(std::string_view s) {
    // Names up to 127 bytes fit the buffer together with their NUL. Longer ones go on the heap. p_
    // points into this object's own storage, so a ColName must not be copied or moved.
    if (s.size() < sizeof buf_) {
      std::memcpy(buf_, s.data(), s.size());
      buf_[s.size()] = '\0';
      p_ = buf_;
    } else {
      heap_.assign(s);
      p_ = heap_.c_str();
    }
  }
  const char* c_str() const { return p_; }

 private:
  char buf_[128];
  std::string heap_;
  const char* p_;
};

}  // namespace

std::expected<void, Error> DocBuilder::setField(std::string_view col, const FieldValue& v) {
  // Checked before the copy, so the library never gets a name cut short by an inner NUL.
  if (hasNul(col)) return fail(Err::InvalidArgument, kInnerNul);
  const ColName name(col);
  const ColName* c = &name;
  const Api& a = api();
  // The library's data type is taken from the value's own FieldType, the Null alternative
  // included.
  auto type = static_cast<zvec_data_type_t>(v.type());
  auto put = [&](const void* p, size_t n) {
    static constexpr char kEmpty = 0;
    // A zero-length value is passed as a pointer to a single zero byte, so the library never
    // receives a null pointer, even for an empty text or list.
    return check(a.zvec_doc_add_field_by_value(doc, c->c_str(), type, n ? p : &kEmpty, n));
  };
  return std::visit(
      [&](const auto& x) -> std::expected<void, Error> {
        using T = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<T, FieldValue::Str>) {
          return put(x.text.data(), x.text.size());
        } else if constexpr (std::is_same_v<T, FieldValue::PackedStrings> ||
                             std::is_same_v<T, FieldValue::PackedSparse>) {
          // The packed alternatives are already in the library's byte layout and go as they are.
          return put(x.bytes.data(), x.bytes.size());
        } else if constexpr (std::is_same_v<T, FieldValue::VecF32> ||
                             std::is_same_v<T, FieldValue::ArrI64> ||
                             std::is_same_v<T, FieldValue::ArrF64>) {
          // Sized in bytes, not elements: 768 floats pass 3072 bytes.
          return put(x.v.data(), x.v.size_bytes());
        } else if constexpr (std::is_same_v<T, FieldValue::Null>) {
          // A null value clears the column for its type instead of storing bytes.
          return check(a.zvec_doc_set_field_null(doc, c->c_str(), type));
        } else if constexpr (std::is_same_v<T, bool>) {
          uint8_t b = x ? 1 : 0;
          return put(&b, 1);
        } else {
          // The remaining scalars pass their raw bytes: 4 for int32 or float, 8 for int64 or
          // double.
          return put(&x, sizeof x);
        }
      },
      v.payload());
}

// ---- collections ----------------------------------------------------------------------------

Collection& Collection::operator=(Collection&& o) noexcept {
  if (this != &o) {
    // Closes the collection held before taking over the other's handle.
    close();
    handle = std::exchange(o.handle, nullptr);
  }
  return *this;
}

std::expected<Collection, Error> Collection::create(const CreateSpec& spec) {
  const Api& a = api();
  // Both texts are converted before either is checked. A NUL in the directory is reported first.
  auto cdir = cstr(spec.dir);
  auto cname = cstr(spec.name);
  if (!cdir) return std::unexpected(cdir.error());
  if (!cname) return std::unexpected(cname.error());
  SchemaPtr schema(a.zvec_collection_schema_create(cname->c_str()));
  if (!schema) return outOfMemory("cannot create the collection schema");
  // Each column's schema is built and added in order. Its FieldSchemaPtr still destroys it at the
  // end of each pass. The first failing column ends the creation, and nothing has been opened by
  // then.
  for (const FieldSpec& f : spec.fields) {
    auto fs = buildFieldSchema(f);
    if (!fs) return std::unexpected(fs.error());
    KVL_TRY(check(a.zvec_collection_schema_add_field(schema.get(), fs->get())));
  }
  auto opts = buildOptions();
  if (!opts) return std::unexpected(opts.error());
  zvec_collection_t* h = nullptr;
  KVL_TRY(check(a.zvec_collection_create_and_open(cdir->c_str(), schema.get(), opts->get(), &h)));
  // A success status that gives no handle is still treated as a failure, so a Collection never
  // holds null after create() succeeds.
  if (h == nullptr)
    return fail(Err::Unknown, "the store created the collection but gave no handle");
  return Collection(h);
}

std::expected<Collection, Error> Collection::open(std::string_view dir) {
  auto cdir = cstr(dir);
  if (!cdir) return std::unexpected(cdir.error());
  // Opened with the same options as create(), so it too is writable and memory-mapped.
  auto opts = buildOptions();
  if (!opts) return std::unexpected(opts.error());
  zvec_collection_t* h = nullptr;
  KVL_TRY(check(api().zvec_collection_open(cdir->c_str(), opts->get(), &h)));
  if (h == nullptr) return fail(Err::Unknown, "the store opened the collection but gave no handle");
  return Collection(h);
}

void Collection::close() {
  if (handle == nullptr) return;
  // The handle is cleared before the call, so close() runs at most once per handle even when it
  // fails.
  int st = api().zvec_collection_close(std::exchange(handle, nullptr));
  ignoreResult(st, "a close that fails leaves nothing for the caller to do; the handle is gone");
}

void Collection::destroy() {
  if (handle == nullptr) return;
  if (int st = api().zvec_collection_destroy(std::exchange(handle, nullptr)); st != ZVEC_OK) {
    ignoreResult(takeLastError(),
                 "the handle is gone either way and the caller removes the "
                 "directory itself; the text must not outlive this call");
  }
}

std::expected<void, Error> Collection::flush() {
  return check(api().zvec_collection_flush(handle));
}

std::expected<void, Error> Collection::flushBeside() {
  return check(api().zvec_collection_flush_beside(handle));
}

std::expected<void, Error> Collection::setWriteSync(bool synced) {
  return check(api().zvec_collection_set_write_sync(handle, synced));
}

std::expected<void, Error> Collection::optimize() {
  return check(api().zvec_collection_optimize(handle));
}

std::expected<void, Error> Collection::addColumn(const FieldSpec& spec) {
  auto fs = buildFieldSchema(spec);
  if (!fs) return std::unexpected(fs.error());
  return check(api().zvec_collection_add_column(handle, fs->get(), nullptr));
}

std::expected<std::vector<bool>, Error> Collection::addColumns(std::span<const FieldSpec> specs) {
  // `owned` keeps each schema alive until the library call. `raw` lists the same schemas in spec
  // order. Any schema that cannot be built returns before the library is called.
  std::vector<FieldSchemaPtr> owned;
  std::vector<const zvec_field_schema_t*> raw;
  owned.reserve(specs.size());
  raw.reserve(specs.size());
  for (const FieldSpec& spec : specs) {
    auto fs = buildFieldSchema(spec);
    if (!fs) return std::unexpected(fs.error());
    raw.push_back(fs->get());
    owned.push_back(std::move(*fs));
  }
  std::vector<uint8_t> added(specs.size(), 0);
  KVL_TRY(check(api().zvec_collection_add_columns(handle, raw.data(), raw.size(), added.data())));
  // One flag per spec, in spec order, from the library's bytes: a non-zero byte reads as true.
  return std::vector<bool>(added.begin(), added.end());
}

std::expected<void, Error> Collection::createIndex(std::string_view col, const IndexSpec& spec) {
  auto c = cstr(col);
  if (!c) return std::unexpected(c.error());
  auto params = buildIndexParams(spec);
  if (!params) return std::unexpected(params.error());
  // An empty IndexSpec is refused here, whereas buildIndexParams allows it.
  if (!*params) return fail(Err::InvalidArgument, "no index described");
  return check(api().zvec_collection_create_index(handle, c->c_str(), params->get()));
}

std::expected<bool, Error> Collection::ensureIndex(std::string_view col, const IndexSpec& spec) {
  auto c = cstr(col);
  if (!c) return std::unexpected(c.error());
  auto params = buildIndexParams(spec);
  if (!params) return std::unexpected(params.error());
  if (!*params) return fail(Err::InvalidArgument, "no index described");
  uint8_t rebuilt = 0;
  // The library sets `rebuilt`. Any non-zero value reads as true.
  KVL_TRY(check(api().zvec_collection_ensure_index(handle, c->c_str(), params->get(), &rebuilt)));
  return rebuilt != 0;
}

std::expected<void, Error> Collection::dropIndex(std::string_view col) {
  auto c = cstr(col);
  if (!c) return std::unexpected(c.error());
  return check(api().zvec_collection_drop_index(handle, c->c_str()));
}

std::expected<uint64_t, Error> Collection::docCount() {
  // A full statistics read, of which only the document count is kept.
  auto s = stats();
  if (!s) return std::unexpected(std::move(s.error()));
  return s->docs;
}

std::expected<Collection::Stats, Error> Collection::stats() {
  const Api& a = api();
  zvec_collection_stats_t* raw = nullptr;
  KVL_TRY(check(a.zvec_collection_get_stats(handle, &raw)));
  // Taken over right after the call, so the statistics are destroyed on every return path below.
  StatsPtr stats(raw);
  if (!stats) return fail(Err::Unknown, "the store gave no statistics");
  return Stats{.docs = a.zvec_collection_stats_get_doc_count(stats.get()),
               .journal = a.zvec_collection_stats_get_journal_length(stats.get())};
}

namespace {

// refused[i] is true exactly when status[i] is not ZVEC_OK, so ok plus failed always equals the
// number of statuses.
Collection::UpsertCounts countsOf(std::span<const zvec_status_t> status) {
  Collection::UpsertCounts uc;
  uc.refused.reserve(status.size());
  for (zvec_status_t s : status) {
    uc.refused.push_back(s != ZVEC_OK);
    // The conditional picks which counter to raise.
    ++(s == ZVEC_OK ? uc.ok : uc.failed);
  }
  return uc;
}

}  // namespace

std::expected<Collection::UpsertCounts, Error> Collection::upsertPtrs(
    std::span<const zvec_doc* const> ptrs) {
  // Made once with every entry ZVEC_OK and shared by all attempts. countsOf reads it after the
  // attempt that succeeded.
  std::vector<zvec_status_t> status(ptrs.size(), ZVEC_OK);
  return withRetry([&]() -> std::expected<UpsertCounts, Error> {
    KVL_TRY(
        check(api().zvec_collection_upsert_each(handle, ptrs.data(), ptrs.size(), status.data())));
    return countsOf(status);
  });
}

std::expected<Collection::UpsertCounts, Error> Collection::upsert(
    std::span<const DocBuilder> docs) {
  std::vector<const zvec_doc_t*> ptrs;
  ptrs.reserve(docs.size());
  for (const DocBuilder& d : docs) ptrs.push_back(d.doc);
  return upsertPtrs(ptrs);
}

std::expected<Collection::UpsertCounts, Error> Collection::write(
    std::span<const WriteEntry> entries) {
  // An entry with no document stays null here and has its id listed in `ids`, in entry order.
  std::vector<const zvec_doc_t*> docs(entries.size(), nullptr);
  std::vector<std::string_view> ids;
  for (size_t i = 0; i < entries.size(); ++i) {
    if (entries[i].doc != nullptr)
      docs[i] = entries[i].doc->doc;
    else
      ids.push_back(entries[i].id);
  }
  // Deletes only. Every entry counts as ok and none as refused, and `removed` takes the delete's
  // ok count. The delete's failed count is not carried over.
  if (ids.size() == entries.size()) {
    auto gone = delete_(ids);
    if (!gone) return std::unexpected(gone.error());
    return UpsertCounts{.ok = entries.size(),
                        .failed = 0,
                        .refused = std::vector<bool>(entries.size()),
                        .removed = gone->ok};
  }
  // Upserts only: no id list is built.
  if (ids.empty()) return upsertPtrs(docs);
  auto list = cstrList(ids);
  if (!list) return std::unexpected(list.error());
  // One id per entry, NULL where the entry upserts.
  std::vector<const char*> id_at(entries.size(), nullptr);
  // Trace: entries doc, id "a", doc, id "b" give id_at null, "a", null, "b". `k` walks the list in
  // the order the ids were pushed.
  for (size_t i = 0, k = 0; i < entries.size(); ++i)
    if (docs[i] == nullptr) id_at[i] = list->ptrs[k++];
  std::vector<zvec_status_t> status(entries.size(), ZVEC_OK);
  return withRetry([&]() -> std::expected<UpsertCounts, Error> {
    // Reset on every attempt. Only the value from the attempt that succeeded is kept.
    size_t removed = 0;
    KVL_TRY(check(api().zvec_collection_write(handle, docs.data(), id_at.data(), entries.size(),
                                              status.data(), &removed)));
    UpsertCounts uc = countsOf(status);
    uc.removed = removed;
    return uc;
  });
}

std::expected<Collection::WriteCounts, Error> Collection::delete_(
    std::span<const std::string_view> ids) {
  // The ids are converted once, before any attempt. Each attempt writes fresh counts into its own
  // WriteCounts.
  auto list = cstrList(ids);
  if (!list) return std::unexpected(list.error());
  return withRetry([&]() -> std::expected<WriteCounts, Error> {
    WriteCounts wc;
    KVL_TRY(check(
        api().zvec_collection_delete(handle, list->data(), list->size(), &wc.ok, &wc.failed)));
    return wc;
  });
}

std::expected<void, Error> Collection::deleteByFilter(std::string_view filter) {
  auto f = cstr(filter);
  if (!f) return std::unexpected(f.error());
  return withRetry(
      [&] { return check(api().zvec_collection_delete_by_filter(handle, f->c_str())); });
}

std::expected<OwnedDocs, Error> Collection::fetchFields(const FetchSpec& spec) {
  // Both lists are converted before either is checked. A NUL among the ids is reported first.
  auto idl = cstrList(spec.ids);
  auto coll = cstrList(spec.cols);
  if (!idl) return std::unexpected(idl.error());
  if (!coll) return std::unexpected(coll.error());
  return withRetry([&]() -> std::expected<OwnedDocs, Error> {
    zvec_doc_t** docs = nullptr;
    size_t count = 0;
    KVL_TRY(check(api().zvec_collection_fetch(handle, idl->data(), idl->size(), coll->data(),
                                              coll->size(), false, &docs, &count)));
    return OwnedDocs(docs, count);
  });
}

std::expected<OwnedDocs, Error> Collection::query(const QuerySpec& q) {
  // The texts are made once. Each attempt rebuilds the query from them in runQueryOnce.
  auto t = queryTexts(q, {.with_outputs = true});
  if (!t) return std::unexpected(t.error());
  return withRetry([&] { return runQueryOnce(handle, q, *t); });
}

std::expected<OwnedKeys, Error> Collection::queryKeys(const QuerySpec& q) {
  auto t = queryTexts(q, {.with_outputs = false});
  if (!t) return std::unexpected(t.error());
  return withRetry([&] { return runKeysOnce(handle, q, *t); });
}

std::expected<uint64_t, Error> Collection::count(const QuerySpec& q, uint64_t limit) {
  auto t = queryTexts(q, {.with_outputs = false});
  if (!t) return std::unexpected(t.error());
  return withRetry([&] { return countOnce(handle, q, *t, limit); });
}

std::expected<OwnedDocs, Error> Collection::multiQuery(const MultiQuerySpec& q) {
  const Api& a = api();
  // Runs once, outside withRetry, so a maintenance failure comes straight back to the caller.
  auto filter = optCstr(q.filter);
  auto outs = optList(q.output_fields);
  if (!filter) return std::unexpected(filter.error());
  if (!outs) return std::unexpected(outs.error());
  Owned<zvec_multi_query_t, &Api::zvec_multi_query_destroy> mq(a.zvec_multi_query_create());
  if (!mq) return outOfMemory("cannot create the multi-query");
  KVL_TRY(check(a.zvec_multi_query_set_topk(mq.get(), q.topk)));
  if (*filter) KVL_TRY(check(a.zvec_multi_query_set_filter(mq.get(), (*filter)->c_str())));
  if (*outs) {
    KVL_TRY(
        check(a.zvec_multi_query_set_output_fields(mq.get(), (*outs)->data(), (*outs)->size())));
  }
  KVL_TRY(check(a.zvec_multi_query_set_include_vector(mq.get(), q.include_vector)));
  for (const SubSpec& s : q.subs) {
    auto sub = buildSub(s);
    if (!sub) return std::unexpected(sub.error());
    KVL_TRY(check(a.zvec_multi_query_add_sub_query(mq.get(), sub->get())));
  }
  // Sum groups take precedence, with weights optional (null when empty). Weights alone give a
  // weighted rerank. With neither, RRF applies: an rrf_constant of 0 or less becomes 60.
  if (!q.sum_groups.empty()) {
    KVL_TRY(check(a.zvec_multi_query_set_rerank_sum(mq.get(),
                                                    q.weights.empty() ? nullptr : q.weights.data(),
                                                    q.sum_groups.data(), q.sum_groups.size())));
  } else if (!q.weights.empty()) {
    KVL_TRY(check(
        a.zvec_multi_query_set_rerank_weighted(mq.get(), q.weights.data(), q.weights.size())));
  } else {
    int32_t k = q.rrf_constant > 0 ? q.rrf_constant : kDefaultRrfK;
    KVL_TRY(check(a.zvec_multi_query_set_rerank_rrf(mq.get(), k)));
  }
  zvec_doc_t** docs = nullptr;
  size_t count = 0;
  // The documents pass to OwnedDocs only when the query succeeds.
  KVL_TRY(check(a.zvec_collection_multi_query(handle, mq.get(), &docs, &count)));
  return OwnedDocs(docs, count);
}

std::expected<Collection::Iterator, Error> Collection::iterate(
    std::optional<std::span<const std::string_view>> cols) {
  auto outs = optList(cols);
  if (!outs) return std::unexpected(outs.error());
  // The options are rebuilt on each attempt. Vectors are never included in iteration.
  return withRetry([&]() -> std::expected<Iterator, Error> {
    const Api& a = api();
    IterOptionsPtr opts(a.zvec_iterator_options_create());
    if (!opts) return outOfMemory("cannot create iterator options");
    if (*outs) {
      KVL_TRY(check(
          a.zvec_iterator_options_set_output_fields(opts.get(), (*outs)->data(), (*outs)->size())));
    }
    KVL_TRY(check(a.zvec_iterator_options_set_include_vector(opts.get(), false)));
    zvec_doc_iterator_t* it = nullptr;
    KVL_TRY(check(a.zvec_collection_create_iterator(handle, opts.get(), &it)));
    // A success that gives no iterator is treated as a failure, so an Iterator from iterate()
    // never holds null.
    if (it == nullptr) return fail(Err::Unknown, "the store created no iterator");
    return Iterator(it);
  });
}

Collection::Iterator& Collection::Iterator::operator=(Iterator&& o) noexcept {
  if (this != &o) {
    close();
    it = std::exchange(o.it, nullptr);
  }
  return *this;
}

std::expected<std::optional<DocView>, Error> Collection::Iterator::next() {
  zvec_doc_t* d = nullptr;
  // The end of the iteration comes in two ways: ZVEC_OK with no document, or ZVEC_NOT_FOUND. Both
  // give an empty optional. Any other status becomes an Error.
  int st = api().zvec_doc_iterator_next(it, &d);
  if (st == ZVEC_OK) {
    if (d == nullptr) return std::optional<DocView>();
    return std::optional<DocView>(DocView(d));
  }
  if (st == ZVEC_NOT_FOUND) return std::optional<DocView>();  // the end, told the other way
  KVL_TRY(check(st));
  return std::optional<DocView>();
}

void Collection::Iterator::close() {
  // The pointer is cleared before the call, so a second close() does nothing.
  if (it != nullptr) api().zvec_doc_iterator_close(std::exchange(it, nullptr));
}

// ---- text analyzer --------------------------------------------------------------------------

std::expected<TextAnalyzer, Error> TextAnalyzer::create(const FtsIndex& spec) {
  // ftsTexts checks the tokenizer for a NUL, which is why its c_str() can be passed straight to
  // the library below.
  auto texts = ftsTexts(spec);
  if (!texts) return std::unexpected(texts.error());
  zvec_analyzer_t* h = nullptr;
  KVL_TRY(check(api().zvec_analyzer_create(spec.tokenizer.c_str(), texts->filters.get(),
                                           texts->extraOrNull(), &h)));
  // A success that gives no handle is treated as a failure.
  if (h == nullptr) return fail(Err::Unknown, "the store created no analyzer");
  return TextAnalyzer(h);
}

TextAnalyzer& TextAnalyzer::operator=(TextAnalyzer&& o) noexcept {
  if (this != &o) {
    // Destroys the analyzer held before taking over the other's.
    if (h_ != nullptr) api().zvec_analyzer_destroy(h_);
    h_ = std::exchange(o.h_, nullptr);
  }
  return *this;
}

TextAnalyzer::~TextAnalyzer() {
  if (h_ != nullptr) api().zvec_analyzer_destroy(h_);
}

void TextAnalyzer::walk(std::string_view text, bool normalize, bool (*fn)(void*, const Token&),
                        void* ctx) const {
  // Carries the caller's function and context through the library's single void* slot. The lambda
  // below captures nothing, so it converts to the plain function pointer the library takes.
  struct Hop {
    bool (*fn)(void*, const Token&);
    void* ctx;
  } hop{fn, ctx};
  // Builds a Token from the library's term and offsets. It hands back to the library whatever the
  // caller's function returns.
  auto each = [](void* c, const char* term, size_t len, uint32_t position, uint32_t start,
                 uint32_t end) -> bool {
    auto* h = static_cast<Hop*>(c);
    return h->fn(
        h->ctx,
        Token{
            .term = std::string_view(term, len), .position = position, .start = start, .end = end});
  };
  const Api& a = api();
  // `normalize` selects the library's normalizing pass over its analyzing one. Both take the same
  // callback.
  const int st = normalize ? a.zvec_analyzer_normalize(h_, text.data(), text.size(), each, &hop)
                           : a.zvec_analyzer_analyze(h_, text.data(), text.size(), each, &hop);
  if (st == ZVEC_OK) return;
  // With a live handle and a callback the library fails only for want of memory; anything
  // else would be a broken handle, which leaves no tokens. Its text is taken so that it cannot
  // be reported for a later failure.
  takeLastError();
  // Only a want of memory is raised, as std::bad_alloc. Any other failure returns quietly, with
  // whatever tokens were already delivered.
  if (st == ZVEC_RESOURCE_EXHAUSTED) throw std::bad_alloc();
}

std::string TextAnalyzer::normalize(std::string_view word) const {
  std::string out;
  walk(
      word, true,
      [](void* c, const Token& t) {
        // Each token overwrites the one before, so the result is the term of the last token:
        // tokens "x" then "y" give "y". The result is empty when no token comes.
        static_cast<std::string*>(c)->assign(t.term);
        return true;
      },
      &out);
  return out;
}

}  // namespace kvl::store
