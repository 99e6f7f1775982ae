// Evaluation runs and their metrics.
#include "server/evals/run.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <string>

#include "search/executor.h"
#include "server/routes/search_error.h"
#include "sync.h"
#include "transport/client.h"

namespace kvl::server::evals {

namespace {

namespace ex = kvl::search::executor;

void add(json::Value& o, std::string_view k, json::Value v) {
  o.objectRef().appendUnique(k, v);
}

// Runs always search the same way, whatever the server's own limits are, so that results of
// one set stay comparable from run to run: the built-in limits, without a bucket limit.
ex::SearchOpts runOpts() {
  ex::SearchOpts o;
  o.deadline_ns = 0;
  o.trace = nullptr;
  o.limits.max_buckets = 0;
  o.store = nullptr;  // no scroll cursors in this server
  o.typed_keys = false;
  o.knn_score_os3 = false;
  return o;
}

double msSince(uint64_t t0) {
  return static_cast<double>(sync::monotonicNs() - t0) / 1000000.0;
}

int64_t wallMs() {
  return sync::now() / 1000000;
}

// The gain of a grade, or nothing when the value is no grade.
std::optional<double> gainOf(const json::Value& v) {
  const auto g = json::asF64(v);
  if (!g) return std::nullopt;
  const double gain = std::exp2(*g) - 1.0;
  if (!std::isfinite(gain)) return std::nullopt;
  return gain;
}

// Running totals of one run.
struct Totals {
  uint64_t n_q = 0;
  uint64_t n_failed = 0;    // searched, but no answer with status 200
  uint64_t n_answered = 0;  // answered with status 200: what the averages are taken over
  double lat_local_sum = 0;
  uint64_t n_overlap = 0;
  double sum_overlap = 0;
  double lat_remote_sum = 0;
  uint64_t n_top1 = 0;
  uint64_t top1_matches = 0;
  uint64_t n_ndcg = 0;
  double sum_ndcg = 0;
};

// Adds `num / den` under `key` when it is a finite number.
void addRatio(json::Value& o, std::string_view key, double num, uint64_t den) {
  if (den == 0) return;
  const double v = num / static_cast<double>(den);
  if (std::isfinite(v)) add(o, key, json::float_(v));
}

json::Value summaryOf(std::pmr::memory_resource& arena, const Totals& t) {
  json::Value s = json::obj(arena);
  add(s, "queries", json::int_(static_cast<int64_t>(t.n_q)));
  add(s, "failed", json::int_(static_cast<int64_t>(t.n_failed)));
  addRatio(s, "avg_latency_ms", t.lat_local_sum, t.n_answered);
  addRatio(s, "avg_overlap_at_10", t.sum_overlap, t.n_overlap);
  addRatio(s, "avg_baseline_latency_ms", t.lat_remote_sum, t.n_overlap);
  if (t.n_overlap > 0)
    addRatio(s, "top1_match_rate", static_cast<double>(t.top1_matches), t.n_top1);
  addRatio(s, "avg_ndcg_at_10", t.sum_ndcg, t.n_ndcg);
  return s;
}

// One query as the baseline sees it.
struct BaselineQuery {
  std::string_view index;
  std::string_view body;                    // the request as compact JSON text
  std::span<const std::string_view> local;  // the local ranking
};

// Sends the query's request to the baseline and adds what it says to the result.
void compareWithBaseline(std::pmr::memory_resource& arena, const migrate::Source& base,
                         const BaselineQuery& q, json::Value& result, Totals& t) {
  const std::span<const std::string_view> local = q.local;
  // The index name goes out as the set holds it; the client refuses one that would break the
  // request line.
  std::pmr::string path(&arena);
  path.append("/").append(q.index).append("/_search");
  const uint64_t t0 = sync::monotonicNs();
  const auto answer = transport::httpFetchTls(arena, {.host = base.host,
                                                      .port = base.port,
                                                      .method = "POST",
                                                      .path = path,
                                                      .body = q.body,
                                                      .extra_headers = base.auth,
                                                      .timeout_ms = kBaselineTimeoutMs,
                                                      .max_bytes = kBaselineMaxBytes,
                                                      .tls = base.tls});
  if (!answer) {
    add(result, "baseline_error", json::str("baseline unreachable"));
    return;
  }
  if (answer->status != 200) {
    add(result, "baseline_error", json::str("baseline returned an error"));
    return;
  }
  const double latency = msSince(t0);
  const auto parsed = json::parse(arena, answer->body);
  const auto remote = parsed ? idsOf(arena, *parsed) : std::pmr::vector<std::string_view>(&arena);
  const double overlap = overlapAtK(local, remote);
  add(result, "baseline_latency_ms", json::float_(latency));
  add(result, "overlap_at_10", json::float_(overlap));
  t.lat_remote_sum += latency;
  t.sum_overlap += overlap;
  t.n_overlap += 1;
  t.n_top1 += 1;
  if (!local.empty() && !remote.empty() && local.front() == remote.front()) {
    add(result, "top1_match", json::boolean(true));
    t.top1_matches += 1;
  } else {
    // Two empty lists agree, but agreeing on nothing is not a top-1 match for the rate.
    add(result, "top1_match", json::boolean(local.empty() && remote.empty()));
  }
}

// Adds to a failed query's row the status and the reason (type and reason) its error is
// answered with over the REST API, and counts the failure.
void addFailure(std::pmr::memory_resource& arena, json::Value& result, const ex::Error& e,
                Totals& t) {
  t.n_failed += 1;
  const auto answer = routes::searchError(arena, e);
  if (!answer) throw std::bad_alloc();
  std::string_view type;
  std::string_view reason;
  if (const auto err = json::get(answer->body, "error")) {
    if (const auto text = json::asStr(*err)) {
      reason = *text;
    } else {
      type = json::getStr(*err, "type").value_or("");
      reason = json::getStr(*err, "reason").value_or("");
    }
  }
  add(result, "status", json::int_(answer->status));
  add(result, "reason",
      json::strCopy(arena,
                    type.empty() ? std::string(reason) : fmt::format("{}: {}", type, reason)));
}

// One query of the set; nothing when the query is malformed and skipped.
std::optional<json::Value> runQuery(std::pmr::memory_resource& arena, const RunInput& in,
                                    const json::Value& q, Totals& t) {
  if (!q.isObject()) return std::nullopt;
  const auto index = json::getStr(q, "index");
  const auto request = json::get(q, "request");
  if (!index || index->empty() || !request) return std::nullopt;

  json::Value result = json::obj(arena);
  add(result, "id", json::str(json::getStr(q, "id").value_or("?")));
  add(result, "index", json::str(*index));
  t.n_q += 1;

  // The baseline gets the request as the set holds it, taken before the local search runs.
  std::string_view body;
  if (in.baseline != nullptr) {
    const auto text = json::stringify(arena, *request);
    if (!text) throw std::bad_alloc();
    body = *text;
  }

  const uint64_t t0 = sync::monotonicNs();
  const auto out = ex::runSearch(in.engine, arena, *index, request, runOpts());
  if (!out && out.error() == ex::Err::OutOfMemory) throw std::bad_alloc();
  // A store that failed under the search gave no answer: the search failed, and the time it
  // took measures nothing. A search the server refused (a bad request, a missing index) did
  // answer, with an error. Either way the query counts as failed, and its row says how the
  // search would have been answered over the REST API, so the report shows why.
  if (!out && out.error() == ex::Err::Engine) {
    add(result, "error", json::str("local search failed"));
    addFailure(arena, result, out.error(), t);
    return result;
  }
  const double latency = msSince(t0);
  add(result, "latency_ms", json::float_(latency));
  if (!out) {
    add(result, "error", json::str("local search errored"));
    addFailure(arena, result, out.error(), t);
    return result;
  }
  t.lat_local_sum += latency;
  t.n_answered += 1;

  const auto local = idsOf(arena, *out);
  json::Value top = json::arr(arena);
  for (size_t i = 0; i < std::min(kTopK, local.size()); ++i)
    top.arrayRef().push_back(json::str(local[i]));
  add(result, "top_ids", top);

  if (const auto judgments = json::get(q, "judgments");
      judgments && judgments->isObject() && !judgments->objectRef().empty()) {
    if (const auto ndcg = ndcgAtK(local, *judgments)) {
      add(result, "ndcg", json::float_(*ndcg));
      t.n_ndcg += 1;
      t.sum_ndcg += *ndcg;
    }
  }
  if (in.baseline != nullptr)
    compareWithBaseline(arena, *in.baseline, {.index = *index, .body = body, .local = local},
                        result, t);
  return result;
}

}  // namespace

std::pmr::vector<std::string_view> idsOf(std::pmr::memory_resource& arena,
                                         const json::Value& answer) {
  std::pmr::vector<std::string_view> ids(&arena);
  const auto hits = json::get(answer, "hits");
  const auto list = hits ? json::get(*hits, "hits") : std::nullopt;
  if (!list || !list->isArray()) return ids;
  ids.reserve(list->arrayRef().size());
  for (const json::Value& h : list->arrayRef())
    if (const auto id = json::getStr(h, "_id")) ids.push_back(*id);
  return ids;
}

double overlapAtK(std::span<const std::string_view> a, std::span<const std::string_view> b) {
  if (a.empty() && b.empty()) return 1.0;
  if (a.empty() || b.empty()) return 0.0;
  const size_t ka = std::min(a.size(), kTopK);
  const size_t kb = std::min(b.size(), kTopK);
  const auto bTop = b.first(kb);
  size_t inter = 0;
  for (const std::string_view id : a.first(ka))
    if (std::find(bTop.begin(), bTop.end(), id) != bTop.end()) ++inter;
  return static_cast<double>(inter) / static_cast<double>(std::max(ka, kb));
}

std::optional<double> ndcgAtK(std::span<const std::string_view> ranked,
                              const json::Value& judgments) {
  const json::Object* j = judgments.asObject();
  if (j == nullptr) return std::nullopt;
  const auto discount = [](size_t rank) { return std::log2(static_cast<double>(rank) + 1.0); };

  double dcg = 0;
  for (size_t r = 1; r <= std::min(kTopK, ranked.size()); ++r) {
    const json::Value* grade = j->find(ranked[r - 1]);
    if (grade == nullptr) continue;
    if (const auto gain = gainOf(*grade)) dcg += *gain / discount(r);
  }

  // The ideal ranking orders the grades themselves, so gains sort the same way.
  std::vector<double> gains;
  gains.reserve(j->size());
  for (const json::Member& m : *j)
    if (const auto gain = gainOf(m.value)) gains.push_back(*gain);
  if (gains.empty()) return std::nullopt;
  std::stable_sort(gains.begin(), gains.end(), std::greater<>());
  double ideal = 0;
  for (size_t r = 1; r <= std::min(kTopK, gains.size()); ++r) ideal += gains[r - 1] / discount(r);
  if (ideal == 0) return std::nullopt;
  const double ndcg = dcg / ideal;
  if (!std::isfinite(ndcg)) return std::nullopt;
  return ndcg;
}

std::pmr::vector<Regression> regressions(std::pmr::memory_resource& arena,
                                         const std::optional<json::Value>& previous,
                                         const json::Value& current) {
  std::pmr::vector<Regression> out(&arena);
  if (!previous || !previous->isObject()) return out;
  for (const std::string_view metric :
       {std::string_view("avg_overlap_at_10"), std::string_view("avg_ndcg_at_10")}) {
    const auto cur = json::get(current, metric);
    const auto prev = json::get(*previous, metric);
    if (!cur || !prev) continue;
    const auto c = json::asF64(*cur);
    const auto p = json::asF64(*prev);
    if (!c || !p || !std::isfinite(*c) || !std::isfinite(*p)) continue;
    if (*p - *c > kRegressionDrop) out.push_back({.metric = metric, .previous = *p, .current = *c});
  }
  return out;
}

std::expected<json::Value, RunErr> run(std::pmr::memory_resource& arena, const RunInput& in) {
  const auto set = in.store.getSet(arena, in.set_name);
  const auto queries = set ? json::get(*set, "queries") : std::nullopt;
  if (!queries || !queries->isArray()) return std::unexpected(RunErr::SetNotFound);

  Totals t;
  json::Value results = json::arr(arena);
  const json::Array& list = queries->arrayRef();
  const size_t n = std::min(list.size(), kMaxQueries);
  for (size_t i = 0; i < n; ++i)
    if (auto r = runQuery(arena, in, list[i], t)) results.arrayRef().push_back(*r);

  const json::Value summary = summaryOf(arena, t);
  const auto previous = in.store.lastRun(arena, in.set_name);
  json::Value regs = json::arr(arena);
  for (const Regression& r : regressions(arena, previous, summary)) {
    json::Value o = json::obj(arena);
    add(o, "metric", json::str(r.metric));
    add(o, "previous", json::float_(r.previous));
    add(o, "current", json::float_(r.current));
    regs.arrayRef().push_back(o);
  }

  const std::string_view name = json::copyText(arena, in.set_name);
  json::Value report = json::obj(arena);
  add(report, "set", json::str(name));
  add(report, "ran_at_ms", json::int_(wallMs()));
  add(report, "summary", summary);
  add(report, "regressions", regs);
  add(report, "results", results);

  json::Value entry = json::obj(arena);
  add(entry, "ran_at_ms", json::int_(wallMs()));
  add(entry, "summary", summary);
  if (!in.store.appendRun(arena, name, entry)) {
    // The name comes from a client: logged as JSON text so it cannot forge log lines.
    const auto quoted = json::stringify(arena, json::str(name));
    fmt::print(stderr, "evals: the run of set {} could not be recorded in {}\n",
               quoted ? *quoted : std::string_view("?"), in.store.path());
  }
  return report;
}

}  // namespace kvl::server::evals
