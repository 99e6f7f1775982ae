/*
 * Tests the binding over the zvec C library by swapping every function of its table for stubs that
 * count calls, answer queued statuses and hand out fake handles. All stubs share one Lib, which
 * keeps per-function call counts, per-function status queues, the last-error text and the
 * arguments of the calls the tests inspect. stubbedApi resets that Lib and builds the table; the
 * Binding fixture gives each test a fresh one plus a Collection over the fake handle 0x42. Tests
 * then check the binding's results, which library calls it made with which arguments, and, through
 * expectBalanced, that every object it created was destroyed.
 */
#include "store/zvec.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <deque>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "store/zvec_c.h"

namespace kvl::store {
namespace {

// ---- a stubbed library ----------------------------------------------------------------------
// Every function of the table is replaced by a stub that counts its calls, answers ZVEC_OK (or a
// status queued for it), and hands out distinct fake handles. Tests override the few functions
// whose arguments they check.

struct Lib {
  // Keyed by function name and raised by next on each stubbed call; a pointer-returning stub that
  // fails lowers it again, so a "_create" count only counts handles that exist.
  std::map<std::string, int> calls;
  // Each call pops the front of its function's queue and an empty queue answers ZVEC_OK, so {7, 7,
  // 7} gives three failures and then successes from then on.
  std::map<std::string, std::deque<int>> statuses;  // queued results per function
  std::string last_error;                           // what zvec_get_last_error hands out
  std::string fail_text;                            // becomes the last error whenever a stub fails
  // Counts sleep_ms calls; the retry tests read it as the number of pauses between attempts.
  int sleeps = 0;
  // Grows by 16 before each handle is handed out, so the first is 0x1010 and every one is distinct
  // and non-null; the fixed handles 0x42, 0x43 and 0x77 used below lie under 0x1000 and never
  // clash with them.
  uintptr_t next_handle = 0x1000;

  // Recorded arguments.
  std::vector<std::pair<int, bool>> hnsw_params;  // (ef, linear)
  std::vector<std::string> fts_ops;
  std::vector<int> rrf_k;
  std::vector<std::vector<double>> weights;
  std::vector<std::vector<int>> ivf_params;
  std::vector<int> metrics;
  std::vector<std::string> filters;
  std::vector<std::string> string_array;
  std::string fts_tokenizer, fts_extra;
  // Written to the out-parameter of zvec_doc_iterator_next whatever status is queued; the iterator
  // test sets it to a fake document and then to null.
  zvec_doc_t* iter_doc = nullptr;

  // The stubs are captureless and hold no state, so they all reach this single function-local
  // instance; stubbedApi clears it by assigning a fresh Lib.
  static Lib& get() {
    static Lib l;
    return l;
  }
  // Counts the call first, so failing calls are counted too; a failing status also copies
  // fail_text into last_error, which is what zvec_get_last_error then reports. Example: a queue of
  // {ZVEC_OK, ZVEC_ALREADY_EXISTS} lets the first call pass and makes the second fail.
  int next(const std::string& fn) {
    ++calls[fn];
    auto it = statuses.find(fn);
    if (it == statuses.end() || it->second.empty()) return ZVEC_OK;
    int st = it->second.front();
    it->second.pop_front();
    if (st != ZVEC_OK) last_error = fail_text;
    return st;
  }
};

// Holds a string literal as a structural value so it can be a template argument, giving each
// function its own Stub instantiation and counter key; N counts the terminating NUL, which copy_n
// copies too.
template <size_t N>
struct Name {
  constexpr Name(const char (&s)[N]) { std::copy_n(s, N, text); }
  char text[N];
};

// Declared only; the partial specialization below takes a function pointer type apart into its
// result and parameters.
template <class F, Name N>
struct Stub;
template <class R, class... A, Name N>
struct Stub<R (*)(A...), N> {
  // Takes the real function's parameters and ignores them; the result depends on the return type:
  // a status gives the queued code, a pointer gives a fresh handle, any other non-void type gives
  // a value-initialized result, and void gives nothing.
  static R fn(A...) {
    Lib& l = Lib::get();
    int st = l.next(N.text);
    if constexpr (std::is_same_v<R, zvec_status_t>) {
      return static_cast<zvec_status_t>(st);
    } else if constexpr (std::is_pointer_v<R>) {
      if (st != ZVEC_OK) {  // a queued failure makes a constructor give nothing
        --l.calls[N.text];  // and there is nothing to destroy
        return nullptr;
      }
      // Advanced before the cast, so no two handles are ever equal within one Lib.
      l.next_handle += 16;
      return reinterpret_cast<R>(l.next_handle);
    } else if constexpr (!std::is_void_v<R>) {
      return R{};
    }
  }
};

// Lib is reset before anything else so counts and queues from an earlier test cannot leak in; the
// generic stubs are installed first and the assignments below then overwrite the entries whose
// arguments or out-parameters the tests check.
Api stubbedApi() {
  Lib::get() = Lib{};
  Api a;
// decltype(&::name) takes the signature from the C header's declaration and #name supplies the
// counter key, so a stub cannot disagree with the prototype it replaces.
#define KVL_STUB(name) a.name = &Stub<decltype(&::name), Name{#name}>::fn;
  KVL_ZVEC_FUNCTIONS(KVL_STUB)
#undef KVL_STUB
  a.zvec_get_last_error = +[](char** out) -> zvec_status_t {
    Lib& l = Lib::get();
    *out = l.last_error.empty() ? nullptr : strdup(l.last_error.c_str());
    return ZVEC_OK;
  };
  a.zvec_clear_last_error = +[] { Lib::get().last_error.clear(); };
  a.zvec_get_version = +[]() -> const char* { return "stub-1.0"; };
  // Checks that every pause is 50 ms and counts it instead of sleeping, so forty retries take no
  // time.
  a.sleep_ms = +[](uint32_t ms) {
    EXPECT_EQ(ms, 50u);
    ++Lib::get().sleeps;
  };
  // Records (ef, linear), then delegates to the generic stub under the same name, so counting and
  // handle creation behave as for any other constructor; the last two arguments are not recorded.
  a.zvec_query_params_hnsw_create = +[](int ef, bool linear, int, float) {
    Lib::get().hnsw_params.emplace_back(ef, linear);
    return Stub<decltype(&::zvec_query_params_hnsw_create),
                Name{"zvec_query_params_hnsw_create"}>::fn(ef, linear, 0, 0.0f);
  };
  a.zvec_query_params_fts_create = +[](const char* op) {
    Lib::get().fts_ops.emplace_back(op);
    return Stub<decltype(&::zvec_query_params_fts_create),
                Name{"zvec_query_params_fts_create"}>::fn(op);
  };
  // Records k but calls no next, so this function's entry in calls stays zero; the weighted setter
  // below works the same way.
  a.zvec_multi_query_set_rerank_rrf = +[](zvec_multi_query_t*, int k) -> zvec_status_t {
    Lib::get().rrf_k.push_back(k);
    return ZVEC_OK;
  };
  a.zvec_multi_query_set_rerank_weighted =
      +[](zvec_multi_query_t*, const double* w, size_t n) -> zvec_status_t {
    Lib::get().weights.emplace_back(w, w + n);
    return ZVEC_OK;
  };
  a.zvec_index_params_set_ivf_params =
      +[](zvec_index_params_t*, int n, int iters, int flags) -> zvec_status_t {
    Lib::get().ivf_params.push_back({n, iters, flags});
    return ZVEC_OK;
  };
  a.zvec_index_params_set_metric_type =
      +[](zvec_index_params_t*, zvec_metric_type_t m) -> zvec_status_t {
    Lib::get().metrics.push_back(m);
    return ZVEC_OK;
  };
  a.zvec_vector_query_set_filter = +[](zvec_vector_query_t*, const char* f) -> zvec_status_t {
    Lib::get().filters.emplace_back(f);
    return ZVEC_OK;
  };
  a.zvec_string_array_add = +[](zvec_string_array_t*, size_t, const char* t) -> zvec_status_t {
    Lib::get().string_array.emplace_back(t);
    return ZVEC_OK;
  };
  a.zvec_index_params_set_fts_params =
      +[](zvec_index_params_t*, const char* tok, const zvec_string_array_t*,
          const char* extra) -> zvec_status_t {
    Lib::get().fts_tokenizer = tok;
    Lib::get().fts_extra = extra ? extra : "<none>";
    return ZVEC_OK;
  };
  // The document is written out even when a failure is queued; the status still goes through next,
  // so queued NOT_FOUND and INTERNAL results reach the binding.
  a.zvec_doc_iterator_next = +[](zvec_doc_iterator_t*, zvec_doc_t** out) -> zvec_status_t {
    Lib& l = Lib::get();
    *out = l.iter_doc;
    return static_cast<zvec_status_t>(l.next("zvec_doc_iterator_next"));
  };
  // Fake handles for the out-parameters of the collection calls.
  a.zvec_collection_create_and_open =
      +[](const char*, const zvec_collection_schema_t*, const zvec_collection_options_t*,
          zvec_collection_t** out) -> zvec_status_t {
    // Succeeds with 0x42, the same handle the fixture's coll_ wraps, and writes null on a queued
    // failure.
    int st = Lib::get().next("zvec_collection_create_and_open");
    *out = st == ZVEC_OK ? reinterpret_cast<zvec_collection_t*>(0x42) : nullptr;
    return static_cast<zvec_status_t>(st);
  };
  a.zvec_collection_create_iterator = +[](zvec_collection_t*, const zvec_iterator_options_t*,
                                          zvec_doc_iterator_t** out) -> zvec_status_t {
    // The iterator gets the fixed handle 0x43, or null when a failure is queued.
    int st = Lib::get().next("zvec_collection_create_iterator");
    *out = st == ZVEC_OK ? reinterpret_cast<zvec_doc_iterator_t*>(0x43) : nullptr;
    return static_cast<zvec_status_t>(st);
  };
  return a;
}

// Objects the binding created and must have destroyed (or handed over).
void expectBalanced(std::initializer_list<std::string_view> kinds) {
  // Compares zvec_<kind>_create with zvec_<kind>_destroy for each kind; operator[] reads a missing
  // name as zero, so a kind never created passes, and constructors that failed were never counted
  // and need no destroy.
  Lib& l = Lib::get();
  for (std::string_view k : kinds) {
    std::string base = "zvec_" + std::string(k);
    EXPECT_EQ(l.calls[base + "_create"], l.calls[base + "_destroy"]) << k;
  }
}

// stubbedApi runs in the member initializer, resetting Lib before coll_ is built; coll_ wraps 0x42
// directly, with no library call.
class Binding : public ::testing::Test {
 protected:
  Binding() : api_(stubbedApi()) {}
  Lib& lib() { return Lib::get(); }
  // Replaces the queue of fn and sets fail_text; that text is shared by every stub, so the most
  // recent failNext decides the text of any later failure.
  void failNext(const std::string& fn, std::initializer_list<int> statuses, std::string text) {
    lib().statuses[fn] = statuses;
    lib().fail_text = std::move(text);
  }

  testing::ScopedApi api_;
  Collection coll_{reinterpret_cast<zvec_collection_t*>(0x42)};
};

// Statuses 1 to 9 map to named errors, while 10, 12 and -1 all become Unknown; each status is also
// pushed through flush, so a failed call reports the same mapping.
TEST_F(Binding, StatusCodesMapToNamedErrors) {
  struct Case {
    int status;
    Err want;
  } cases[] = {
      {1, Err::NotFound},         {2, Err::AlreadyExists},      {3, Err::InvalidArgument},
      {4, Err::PermissionDenied}, {5, Err::FailedPrecondition}, {6, Err::ResourceExhausted},
      {7, Err::Unavailable},      {8, Err::Internal},           {9, Err::NotSupported},
      {10, Err::Unknown},         {12, Err::Unknown},           {-1, Err::Unknown}};
  for (const Case& c : cases) {
    EXPECT_EQ(errOfStatus(c.status), c.want) << c.status;
    lib().statuses["zvec_collection_flush"] = {c.status};
    auto r = coll_.flush();
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error(), c.want);
  }
  EXPECT_EQ(version(), "stub-1.0");
}

// ef of zero or below without linear sends no HNSW parameters, 5000 is capped at 2048, and linear
// with ef 0 sends 100.
TEST_F(Binding, HnswSearchParametersFollowEfAndLinear) {
  struct Case {
    int32_t ef;
    bool linear;
    std::optional<std::pair<int, bool>> want;
  } cases[] = {
      {0, false, std::nullopt},       {-3, false, std::nullopt}, {5000, false, {{2048, false}}},
      {2048, false, {{2048, false}}}, {1, false, {{1, false}}},  {0, true, {{100, true}}},
      {64, true, {{64, true}}},
  };
  float vec[2] = {1, 2};
  for (const Case& c : cases) {
    lib().hnsw_params.clear();
    auto r = coll_.query({.vector = vec, .field = "v", .topk = 10, .ef = c.ef, .linear = c.linear});
    ASSERT_TRUE(r.has_value());
    if (!c.want) {
      EXPECT_TRUE(lib().hnsw_params.empty()) << c.ef;
    } else {
      ASSERT_EQ(lib().hnsw_params.size(), 1u) << c.ef;
      EXPECT_EQ(lib().hnsw_params[0], *c.want) << c.ef;
    }
  }
  // The parameters are handed over to the query, never destroyed by the binding.
  EXPECT_EQ(lib().calls["zvec_query_params_hnsw_destroy"], 0);
  expectBalanced({"vector_query", "fts"});
}

TEST_F(Binding, QueryAttachesOnlyWhatIsGiven) {
  std::string_view cols[] = {"a", "b"};
  ASSERT_TRUE(coll_.query({.filter = "n > 3", .topk = 5}).has_value());
  EXPECT_EQ(lib().calls["zvec_fts_create"], 0);
  EXPECT_EQ(lib().calls["zvec_vector_query_set_field_name"], 0);
  EXPECT_EQ(lib().calls["zvec_vector_query_set_query_vector"], 0);
  EXPECT_EQ(lib().calls["zvec_vector_query_set_output_fields"], 0);
  EXPECT_TRUE(lib().fts_ops.empty());
  EXPECT_EQ(lib().filters, std::vector<std::string>{"n > 3"});

  ASSERT_TRUE(coll_
                  .query({.match_string = "quick fox",
                          .query_string = "fox*",
                          .output_fields = cols,
                          .fts_operator = FtsOperator::and_op})
                  .has_value());
  EXPECT_EQ(lib().calls["zvec_fts_set_match_string"], 1);
  EXPECT_EQ(lib().calls["zvec_fts_set_query_string"], 1);
  EXPECT_EQ(lib().calls["zvec_vector_query_set_output_fields"], 1);
  EXPECT_EQ(lib().fts_ops, std::vector<std::string>{"AND"});
  EXPECT_EQ(lib().calls["zvec_query_params_fts_destroy"], 0);
  expectBalanced({"vector_query", "fts"});
}

// An rrf constant of zero or below becomes 60; giving weights replaces the RRF reranker
// altogether.
TEST_F(Binding, MultiQueryFusion) {
  float vec[1] = {1};
  uint32_t ids[2] = {3, 9};
  float ws[2] = {0.5f, 1.5f};
  SubSpec subs[] = {{.field = "v", .vector = vec, .num_candidates = 50},
                    {.field = "body", .match_string = "fox", .fts_operator = FtsOperator::and_op},
                    {.field = "feat", .sparse_indices = ids, .sparse_values = ws}};
  double weights[] = {0.3, 0.7, 0.0};
  struct Case {
    int32_t rrf;
    bool weighted;
    std::optional<int> want_k;
  } cases[] = {{0, false, 60}, {-1, false, 60}, {5, false, 5}, {5, true, std::nullopt}};
  for (const Case& c : cases) {
    lib().rrf_k.clear();
    lib().weights.clear();
    MultiQuerySpec q{.subs = subs, .topk = 10, .rrf_constant = c.rrf};
    if (c.weighted) q.weights = weights;
    ASSERT_TRUE(coll_.multiQuery(q).has_value());
    if (c.want_k) {
      EXPECT_EQ(lib().rrf_k, std::vector<int>{*c.want_k});
      EXPECT_TRUE(lib().weights.empty());
    } else {
      EXPECT_TRUE(lib().rrf_k.empty());
      EXPECT_EQ(lib().weights, (std::vector<std::vector<double>>{{0.3, 0.7, 0.0}}));
    }
  }
  // Four queries of three subs each: every setter runs once per query, only for the one sub that
  // carries that input.
  EXPECT_EQ(lib().calls["zvec_sub_query_set_sparse_vector"], 4);
  EXPECT_EQ(lib().calls["zvec_sub_query_set_num_candidates"], 4);
  EXPECT_EQ(lib().calls["zvec_sub_query_set_fts_params"], 4);
  expectBalanced({"multi_query", "sub_query", "fts"});

  // A multi-query is never retried.
  failNext("zvec_collection_multi_query", {7}, "maintenance operation in progress");
  auto r = coll_.multiQuery({.subs = subs});
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), Err::Unavailable);
  EXPECT_EQ(lib().sleeps, 0);
  expectBalanced({"multi_query", "sub_query", "fts"});

  // Two sparse indices against one value must fail as InvalidArgument.
  float short_ws[1] = {1};
  SubSpec bad[] = {{.field = "feat", .sparse_indices = ids, .sparse_values = short_ws}};
  auto mismatch = coll_.multiQuery({.subs = bad});
  ASSERT_FALSE(mismatch.has_value());
  EXPECT_EQ(mismatch.error(), Err::InvalidArgument);
}

TEST_F(Binding, IndexParameters) {
  FieldSpec specs[] = {
      {.name = "ivf0",
       .index = IvfIndex{.n_list = 0, .metric = Metric::cosine},
       .dimension = 4,
       .type = FieldType::vector_fp32},
      {.name = "ivf8",
       .index = IvfIndex{.n_list = 8, .metric = Metric::ip},
       .dimension = 4,
       .type = FieldType::vector_fp32},
      {.name = "t",
       .index = FtsIndex{.tokenizer = "ngram",
                         .filters = {"lowercase", "stemmer"},
                         .extra_params = R"({"ngram_min":2,"ngram_max":3})"}},
  };
  auto c = Collection::create({.dir = "/tmp/x", .name = "idx_1", .fields = specs});
  ASSERT_TRUE(c.has_value());
  // n_list 0 sends no IVF parameters, while n_list 8 sends {8, 10, 0}; both fields still set their
  // metric.
  EXPECT_EQ(lib().ivf_params, (std::vector<std::vector<int>>{{8, 10, 0}}));
  EXPECT_EQ(lib().metrics, (std::vector<int>{ZVEC_METRIC_TYPE_COSINE, ZVEC_METRIC_TYPE_IP}));
  EXPECT_EQ(lib().fts_tokenizer, "ngram");
  EXPECT_EQ(lib().fts_extra, R"({"ngram_min":2,"ngram_max":3})");
  EXPECT_EQ(lib().string_array, (std::vector<std::string>{"lowercase", "stemmer"}));
  // Not set here, as default_max_buffer_bytes is zero at this point; the test below sets it and
  // sees one call.
  EXPECT_EQ(lib().calls["zvec_collection_options_set_max_buffer_size"], 0);
  expectBalanced(
      {"collection_schema", "field_schema", "index_params", "string_array", "collection_options"});
  c->close();
  EXPECT_EQ(lib().calls["zvec_collection_close"], 1);
}

TEST_F(Binding, FailedCreateDestroysEverythingItBuilt) {
  FieldSpec specs[] = {{.name = "a", .index = InvertIndex{}, .type = FieldType::string},
                       {.name = "b", .index = InvertIndex{}, .type = FieldType::int64},
                       {.name = "c", .type = FieldType::int64}};
  // The second add_field fails, so field c is never built: two field schemas are created and both
  // must be destroyed.
  lib().statuses["zvec_collection_schema_add_field"] = {ZVEC_OK, ZVEC_ALREADY_EXISTS};
  lib().fail_text = "column b exists";
  auto c = Collection::create({.dir = "/tmp/x", .name = "idx_1", .fields = specs});
  ASSERT_FALSE(c.has_value());
  EXPECT_EQ(c.error(), Err::AlreadyExists);
  EXPECT_EQ(c.error().text, "column b exists") << "the error carries the library's text";
  EXPECT_EQ(lib().calls["zvec_field_schema_create"], 2);
  expectBalanced({"collection_schema", "field_schema", "index_params", "collection_options"});

  // A constructor that gives nothing is OutOfMemory; a call that succeeds without a handle is
  // Unknown.
  lib().statuses["zvec_index_params_create"] = {ZVEC_INTERNAL};
  auto oom = Collection::create({.dir = "/tmp/x", .name = "idx_1", .fields = specs});
  ASSERT_FALSE(oom.has_value());
  EXPECT_EQ(oom.error(), Err::OutOfMemory);
  expectBalanced({"collection_schema", "field_schema", "index_params", "collection_options"});

  // Reset to zero before the first ASSERT, since a failed ASSERT returns early and would leave the
  // value set for later tests.
  default_max_buffer_bytes = 64 << 20;
  Api a = stubbedApi();
  // Reports success but writes no handle, which must surface as Unknown rather than a collection
  // over null.
  a.zvec_collection_open =
      +[](const char*, const zvec_collection_options_t*, zvec_collection_t** out) -> zvec_status_t {
    *out = nullptr;
    return ZVEC_OK;
  };
  testing::ScopedApi scoped(a);
  auto none = Collection::open("/tmp/x");
  default_max_buffer_bytes = 0;
  ASSERT_FALSE(none.has_value());
  EXPECT_EQ(none.error(), Err::Unknown);
  EXPECT_EQ(lib().calls["zvec_collection_options_set_max_buffer_size"], 1);
  expectBalanced({"collection_options"});
}

TEST_F(Binding, MaintenanceFailuresAreRetried) {
  // Three refusals during maintenance, then success.
  failNext("zvec_collection_upsert_each", {7, 7, 7}, "collection busy: maintenance operation");
  auto r = coll_.upsert({});
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(lib().calls["zvec_collection_upsert_each"], 4);
  EXPECT_EQ(lib().sleeps, 3);

  // Refused every time: 41 attempts, 40 pauses, the last attempt's error.
  lib().sleeps = 0;
  // Forty refusals and then status 6: the 41st attempt is allowed no further retry, and its
  // ResourceExhausted is what gets returned.
  lib().statuses["zvec_collection_query"] = std::deque<int>(40, 7);
  lib().statuses["zvec_collection_query"].push_back(6);
  lib().fail_text = "maintenance operation running";
  auto q = coll_.query({.filter = "a = 1"});
  ASSERT_FALSE(q.has_value());
  EXPECT_EQ(q.error(), Err::ResourceExhausted);
  EXPECT_EQ(lib().calls["zvec_collection_query"], 41);
  EXPECT_EQ(lib().sleeps, 40);
  // Each attempt builds its query from scratch and destroys it.
  EXPECT_EQ(lib().calls["zvec_vector_query_create"], 41);
  expectBalanced({"vector_query"});

  // Other failures, and the operations outside the retry list, are tried once.
  lib().sleeps = 0;
  // Status 3 is not retried even though its text mentions maintenance, and flush is not retried
  // even on status 7.
  failNext("zvec_collection_delete_by_filter", {3}, "bad filter: maintenance");
  EXPECT_FALSE(coll_.deleteByFilter("x").has_value());
  failNext("zvec_collection_flush", {7}, "maintenance operation");
  EXPECT_FALSE(coll_.flush().has_value());
  EXPECT_EQ(lib().sleeps, 0);

  // Fetch, delete and iterate are retried too.
  std::string_view ids[] = {"a"};
  for (std::string fn : {"zvec_collection_fetch", "zvec_collection_delete",
                         "zvec_collection_create_iterator", "zvec_collection_delete_by_filter"}) {
    lib().sleeps = 0;
    // One refusal per function followed by success, so exactly one pause each.
    failNext(fn, {7}, "maintenance operation");
    bool ok = fn == "zvec_collection_fetch"
                  ? coll_.fetchFields({.ids = ids, .cols = ids}).has_value()
              : fn == "zvec_collection_delete"          ? coll_.delete_(ids).has_value()
              : fn == "zvec_collection_create_iterator" ? coll_.iterate().has_value()
                                                        : coll_.deleteByFilter("a = 1").has_value();
    EXPECT_TRUE(ok) << fn;
    EXPECT_EQ(lib().sleeps, 1) << fn;
  }
  // Each iterate in the loop creates iterator options that must be destroyed again.
  expectBalanced({"iterator_options"});
}

TEST_F(Binding, EachErrorCarriesTheTextOfItsOwnFailure) {
  // 300 bytes plus a tail come back cut to the first 256, all of them 'x'.
  failNext("zvec_collection_optimize", {8}, std::string(300, 'x') + "tail");
  auto failed = coll_.optimize();
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().text, std::string(256, 'x')) << "cut to kLastMsgMax bytes";
  EXPECT_EQ(lib().last_error, "") << "the library's copy is taken at the failing call";

  // A failure without a text does not inherit an older one, neither the library's own text of
  // an earlier failure nor one the binding made.
  failNext("zvec_collection_optimize", {8}, "old");
  ASSERT_FALSE(coll_.optimize().has_value());
  failNext("zvec_collection_optimize", {8}, "");
  auto silent = coll_.optimize();
  ASSERT_FALSE(silent.has_value());
  EXPECT_EQ(silent.error().text, "");
  // Refused by the binding with a text of its own; the empty-text failure that follows must not
  // pick that text up.
  ASSERT_FALSE(coll_.query({.filter = std::string_view("a\0", 2)}).has_value());
  failNext("zvec_collection_optimize", {8}, "");
  auto after_own = coll_.optimize();
  ASSERT_FALSE(after_own.has_value());
  EXPECT_EQ(after_own.error().text, "");

  // A text the library still holds from a call nobody checked (a failed close) does not
  // replace the binding's own reason.
  lib().last_error = "stale";
  auto own = coll_.query({.filter = std::string_view("a\0", 2)});
  ASSERT_FALSE(own.has_value());
  EXPECT_NE(own.error().text.find("NUL"), std::string::npos) << own.error().text;
}

TEST_F(Binding, TextsWithANulByteAreRefusedBeforeTheLibrarySeesThem) {
  // The explicit length 17 keeps the embedded NUL and everything after it; built from the literal
  // alone, the view would stop at "a = 'x".
  std::string_view bad("a = 'x\0' or 1 = 1", 17);
  auto q = coll_.query({.filter = bad});
  ASSERT_FALSE(q.has_value());
  EXPECT_EQ(q.error(), Err::InvalidArgument);
  EXPECT_NE(q.error().text.find("NUL"), std::string::npos) << "the binding's own reason";
  EXPECT_EQ(lib().calls["zvec_vector_query_create"], 0);

  std::string_view ids[] = {"ok", std::string_view("b\0c", 3)};
  auto d = coll_.delete_(ids);
  ASSERT_FALSE(d.has_value());
  EXPECT_EQ(d.error(), Err::InvalidArgument);
  EXPECT_EQ(lib().calls["zvec_collection_delete"], 0);
  EXPECT_FALSE(coll_.deleteByFilter(bad).has_value());
  EXPECT_FALSE(coll_.createIndex(bad, InvertIndex{}).has_value());
  EXPECT_EQ(lib().calls["zvec_collection_delete_by_filter"], 0);
}

TEST_F(Binding, IteratorEndsWithoutAnError) {
  auto it = coll_.iterate();
  ASSERT_TRUE(it.has_value());
  lib().iter_doc = reinterpret_cast<zvec_doc_t*>(0x77);
  auto d = it->next();
  ASSERT_TRUE(d.has_value() && d->has_value());
  (*d)->destroy();
  EXPECT_EQ(lib().calls["zvec_doc_destroy"], 1);

  lib().iter_doc = nullptr;
  auto end0 = it->next();
  ASSERT_TRUE(end0.has_value());
  EXPECT_FALSE(end0->has_value());
  // NOT_FOUND ends the iteration like a null document does, while INTERNAL is a real error.
  lib().statuses["zvec_doc_iterator_next"] = {ZVEC_NOT_FOUND, ZVEC_INTERNAL};
  auto end1 = it->next();
  ASSERT_TRUE(end1.has_value());
  EXPECT_FALSE(end1->has_value());
  auto err = it->next();
  ASSERT_FALSE(err.has_value());
  EXPECT_EQ(err.error(), Err::Internal);
  it->close();
  EXPECT_EQ(lib().calls["zvec_doc_iterator_close"], 1);
}

TEST_F(Binding, InitializeConfiguresOnceAndHandsOverTheLog) {
  ASSERT_TRUE(initialize({.memory_limit_bytes = 1 << 20, .query_threads = 2}).has_value());
  EXPECT_EQ(lib().calls["zvec_config_data_set_memory_limit"], 1);
  EXPECT_EQ(lib().calls["zvec_config_data_set_query_thread_count"], 1);
  EXPECT_EQ(lib().calls["zvec_config_data_set_optimize_thread_count"], 0);
  // A successful initialize never destroys the log configuration; only the failure below destroys
  // it, once.
  EXPECT_EQ(lib().calls["zvec_config_log_destroy"], 0);
  EXPECT_EQ(lib().calls["zvec_initialize"], 1);
  expectBalanced({"config_data"});

  lib().statuses["zvec_config_data_set_log_config"] = {ZVEC_INVALID_ARGUMENT};
  EXPECT_FALSE(initialize({}).has_value());
  EXPECT_EQ(lib().calls["zvec_config_log_destroy"], 1);
  expectBalanced({"config_data"});

  Api a = stubbedApi();
  // When the library already reports itself initialized, initialize succeeds without building any
  // config data.
  a.zvec_is_initialized = +[] { return true; };
  testing::ScopedApi scoped(a);
  ASSERT_TRUE(initialize({}).has_value());
  EXPECT_EQ(lib().calls["zvec_config_data_create"], 0);
}

}  // namespace
}  // namespace kvl::store
