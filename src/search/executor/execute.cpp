// Running a plan directly on the vector store: one store call per plan kind (one per field
// for the multi-field k-NN maximum), ranked ids with raw scores, the counted total and the
// rule that turns raw scores into final scores.
#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <new>

#include <boost/unordered/unordered_flat_map.hpp>

#include "engine/local.h"
#include "search/executor.h"
#include "search/executor/scan.h"
#include "store/zvec.h"

namespace kvl::search::score {

double normalize(planner::ScoreKind kind, index::mapping::SpaceType space, double raw) noexcept {
  using index::mapping::SpaceType;
  switch (space) {
    case SpaceType::innerproduct:
      // A similarity that may be negative, folded onto (0, inf) without a jump at 0.
      return raw >= 0 ? raw + 1 : 1 / (1 - raw);
    case SpaceType::l2:
      return 1 / (1 + raw);
    case SpaceType::cosinesimil:
      // Script scores of older compatibility versions are 1 + cosine, the rest half that.
      return kind == planner::ScoreKind::knn_script ? 2 - raw : (2 - raw) * 0.5;
  }
  return raw;
}

}  // namespace kvl::search::score

namespace kvl::search::executor {

namespace zv = store;
using planner::Plan;

double ExecResult::scoreAt(std::size_t i) const noexcept {
  if (constant_score) return 1.0;
  const double raw = raw_scores[i];
  if (!transform) return raw;
  return score::normalize(transform->kind, transform->space, raw);
}

void ensureFtsForPlan(engine::local::Engine& eng, engine::local::IndexState& st,
                      const planner::Plan& plan) noexcept {
  // Building a lazy full-text index may fail; the query then reports the store's own error,
  // so nothing here needs to look at the outcome.
  try {
    if (const auto* one = plan.as<Plan::FtsQ>()) {
      eng.ensureFtsCol(st, one->q.col);
    } else if (const auto* many = plan.as<Plan::FtsMulti>()) {
      for (const planner::Fts& e : many->entries) eng.ensureFtsCol(st, e.col);
    } else if (const auto* hybrid = plan.as<Plan::Hybrid>()) {
      for (const planner::Leg& leg : hybrid->legs) {
        if (const auto* fts = std::get_if<planner::Fts>(&leg.v)) eng.ensureFtsCol(st, fts->col);
      }
    }
  } catch (const std::bad_alloc&) {
    // The search itself will run out of memory too and answer for it.
  }
}

Error storeError(const zv::Error& e) {
  if (e.code == zv::Err::OutOfMemory) return Error(Err::OutOfMemory);
  // The store stopped at the request's deadline (see zvec::ThreadDeadline).
  if (e.code == zv::Err::DeadlineExceeded) return timeoutError();
  return Error(Err::Engine, e.text);
}

namespace {

constexpr std::string_view kSeqOnly[] = {"_seq"};
// Rankings are read for their ids and scores only. Naming any column would make the store
// copy it into every ranked document, and a search that counts its total ranks up to ten
// thousand of them for a page of ten.
constexpr std::span<const std::string_view> kIdsOnly{};
constexpr std::int32_t kKnnMaxTopk = 10000;
constexpr std::size_t kCapExtractMax = 100000;

zv::FtsOperator ftsOp(planner::FtsOp op) noexcept {
  return op == planner::FtsOp::and_op ? zv::FtsOperator::and_op : zv::FtsOperator::or_op;
}

// The first `upto` documents of a store result copied into the result; the store result
// is freed on every path (its destructor), whether or not the copy succeeds.
std::uint64_t takeDocs(ExecResult& r, std::pmr::memory_resource& mr, zv::OwnedDocs docs,
                       std::size_t upto) {
  const std::size_t found = docs.count();
  const std::size_t n = std::min(found, upto);
  r.ids.reserve(n);
  r.raw_scores.reserve(n);
  for (std::size_t i = 0; i < n; ++i) {
    const zv::DocView d = docs.at(i);
    r.ids.push_back(d.pk(mr).value_or(std::string_view("")));
    r.raw_scores.push_back(static_cast<double>(d.score()));
  }
  return found;
}

// Runs the plans that are one query on the collection and are read the same way.
struct OneQuery {
  zv::QuerySpec spec;
  std::size_t upto = 0;
};

// A filter-only query read for its ids alone: the store hands them over packed, so the page
// costs one copy into the arena instead of a document, an allocation and a copy per id.
bool bareIds(const zv::QuerySpec& s) noexcept {
  return s.vector.empty() && !s.match_string && !s.query_string && s.output_fields &&
         s.output_fields->empty();
}

std::uint64_t takeKeys(ExecResult& r, std::pmr::memory_resource& mr, const zv::OwnedKeys& keys,
                       std::size_t upto) {
  const std::size_t n = std::min(keys.count(), upto);
  r.ids.reserve(n);
  r.raw_scores.assign(n, 0.0);
  if (n == 0) return keys.count();
  const std::string_view all = keys.bytes().substr(0, keys.end(n - 1));
  auto* text = static_cast<char*>(mr.allocate(all.empty() ? 1 : all.size(), 1));
  std::memcpy(text, all.data(), all.size());
  std::size_t begin = 0;
  for (std::size_t i = 0; i < n; ++i) {
    const std::size_t end = keys.end(i);
    r.ids.emplace_back(text + begin, end - begin);
    begin = end;
  }
  return keys.count();
}

std::expected<std::uint64_t, Error> runQuery(engine::local::IndexState& st,
                                             std::pmr::memory_resource& mr, ExecResult& r,
                                             const OneQuery& q) {
  if (bareIds(q.spec)) {
    auto keys = st.coll.queryKeys(q.spec);
    if (!keys) return std::unexpected(storeError(keys.error()));
    return takeKeys(r, mr, *keys, q.upto);
  }
  auto docs = st.coll.query(q.spec);
  if (!docs) return std::unexpected(storeError(docs.error()));
  return takeDocs(r, mr, std::move(*docs), q.upto);
}

// A ranked or filter-only query whose result is read up to `upto` while its total counts up to
// `cap`: the store ranks only what is read and counts the rest without ranking, which gives the
// total of asking for `cap` results. Ranking ten thousand documents to count them would defeat
// the pruning that makes a top-ten search cheap.
std::expected<std::uint64_t, Error> runCounted(engine::local::IndexState& st,
                                               std::pmr::memory_resource& mr, ExecResult& r,
                                               zv::QuerySpec spec, std::size_t upto) {
  const std::int32_t cap = spec.topk;
  if (upto >= static_cast<std::size_t>(std::max(cap, 0)))
    return runQuery(st, mr, r, {.spec = spec, .upto = upto});
  spec.topk = static_cast<std::int32_t>(upto);
  auto found = runQuery(st, mr, r, {.spec = spec, .upto = upto});
  if (!found) return std::unexpected(found.error());
  // Fewer than asked for: that was every match.
  if (upto > 0 && *found < upto) return *found;
  auto n = st.coll.count(spec, static_cast<std::uint64_t>(cap));
  if (!n) return std::unexpected(storeError(n.error()));
  return *n;
}

std::expected<std::uint64_t, Error> runMulti(engine::local::IndexState& st,
                                             std::pmr::memory_resource& mr, ExecResult& r,
                                             const zv::MultiQuerySpec& spec, std::size_t upto) {
  auto docs = st.coll.multiQuery(spec);
  if (!docs) return std::unexpected(storeError(docs.error()));
  return takeDocs(r, mr, std::move(*docs), upto);
}

zv::SubSpec ftsSub(const planner::Fts& f) noexcept {
  return zv::SubSpec{.field = f.col,
                     .match_string = f.match_string,
                     .query_string = f.query_string,
                     .fts_operator = ftsOp(f.op)};
}

struct Row {
  std::string_view id;
  double s = 0;
};
// The rank-fusion constant the store uses for several text columns.
constexpr double kRrfConstant = 60;

bool weighted(const Plan::FtsMulti& f) noexcept {
  return std::ranges::any_of(f.entries, [](const planner::Fts& e) { return e.weight != 1.0f; });
}

// Several text columns whose rankings weigh differently (field boosts): each column is ranked
// on its own and the rankings are fused by reciprocal rank, each scaled by its weight. With
// equal weights this is the store's own fusion of the columns. Gives the number of documents
// ranked.
std::expected<std::uint64_t, Error> runWeightedFts(engine::local::IndexState& st,
                                                   std::pmr::memory_resource& mr, ExecResult& r,
                                                   const Plan::FtsMulti& f, std::int32_t cap,
                                                   std::size_t upto) {
  struct Fused {
    double score = 0;
    std::size_t first = 0;  // order of first appearance, which breaks ties
  };
  using Alloc = std::pmr::polymorphic_allocator<std::pair<const std::string_view, Fused>>;
  boost::unordered_flat_map<std::string_view, Fused, boost::hash<std::string_view>,
                            std::equal_to<>, Alloc>
      fused{Alloc(&mr)};
  for (const planner::Fts& e : f.entries) {
    auto docs = st.coll.query({.field = e.col,
                               .filter = f.filter,
                               .match_string = e.match_string,
                               .query_string = e.query_string,
                               .output_fields = kIdsOnly,
                               .topk = cap,
                               .fts_operator = ftsOp(e.op)});
    if (!docs) return std::unexpected(storeError(docs.error()));
    for (std::size_t i = 0; i < docs->count(); ++i) {
      const std::string_view id = docs->at(i).pk(mr).value_or(std::string_view(""));
      auto [it, fresh] = fused.try_emplace(id, Fused{.first = fused.size()});
      it->second.score += e.weight / (kRrfConstant + static_cast<double>(i + 1));
    }
  }
  struct Ranked {
    std::string_view id;
    Fused f;
  };
  std::pmr::vector<Ranked> rows(&mr);
  rows.reserve(fused.size());
  for (const auto& [id, v] : fused) rows.push_back(Ranked{.id = id, .f = v});
  std::ranges::sort(rows, [](const Ranked& a, const Ranked& b) {
    return a.f.score != b.f.score ? a.f.score > b.f.score : a.f.first < b.f.first;
  });
  const std::size_t n = std::min(rows.size(), upto);
  r.ids.reserve(n);
  r.raw_scores.reserve(n);
  for (std::size_t i = 0; i < n; ++i) {
    r.ids.push_back(rows[i].id);
    r.raw_scores.push_back(rows[i].f.score);
  }
  return rows.size();
}


// Best score first, ties by id; a score that is not a number ranks last so the order
// stays a strict weak ordering.
bool rowBefore(const Row& a, const Row& b) noexcept {
  const bool an = std::isnan(a.s);
  const bool bn = std::isnan(b.s);
  if (an != bn) return bn;
  if (!an && a.s != b.s) return a.s > b.s;
  return a.id < b.id;
}

// Text hits and exact-value alternatives as one ranking (the plan's `or_filter`): a document
// the filter selects scores kExactScore on top of its text score, or kExactScore alone when
// the text did not match it. The text ranking in `r` must hold every hit the store gave (not
// cut to the page); `r` ends up cut to `upto` rows. Gives the number of distinct hits.
constexpr double kExactScore = 1.0;

struct Alternatives {
  std::string_view or_filter;
  std::optional<std::string_view> filter;  // the plan's own filter, which they meet too
  std::int32_t cap = 0;
  std::size_t upto = 0;
  std::uint64_t text_found = 0;
};

std::expected<std::uint64_t, Error> addAlternatives(engine::local::IndexState& st,
                                                    std::pmr::memory_resource& mr, ExecResult& r,
                                                    const Alternatives& a) {
  std::pmr::string expr(&mr);
  if (a.filter) {
    expr.append("(").append(a.or_filter).append(") and (").append(*a.filter).append(")");
  } else {
    expr.append(a.or_filter);
  }
  auto docs =
      st.coll.query({.filter = std::string_view(expr), .output_fields = kIdsOnly, .topk = a.cap});
  if (!docs) return std::unexpected(storeError(docs.error()));
  using Alloc = std::pmr::polymorphic_allocator<std::pair<const std::string_view, double>>;
  boost::unordered_flat_map<std::string_view, double, boost::hash<std::string_view>,
                            std::equal_to<>, Alloc>
      score{Alloc(&mr)};
  for (std::size_t i = 0; i < r.ids.size(); ++i) score.try_emplace(r.ids[i], r.raw_scores[i]);
  for (std::size_t i = 0; i < docs->count(); ++i) {
    const std::string_view id = docs->at(i).pk(mr).value_or(std::string_view(""));
    auto [it, fresh] = score.try_emplace(id, kExactScore);
    if (!fresh) it->second += kExactScore;
  }
  std::pmr::vector<Row> rows(&mr);
  rows.reserve(score.size());
  for (const auto& [id, s] : score) rows.push_back(Row{.id = id, .s = s});
  std::ranges::sort(rows, rowBefore);
  r.ids.clear();
  r.raw_scores.clear();
  const std::size_t n = std::min(rows.size(), a.upto);
  for (std::size_t i = 0; i < n; ++i) {
    r.ids.push_back(rows[i].id);
    r.raw_scores.push_back(rows[i].s);
  }
  const auto ucap = static_cast<std::uint64_t>(std::max(a.cap, 0));
  r.total_exact = a.text_found < ucap && docs->count() < ucap;
  return rows.size();
}

struct KnnArgs {
  std::size_t extract_upto = 0;
  std::int32_t cap = 0;
  std::int32_t ef_default = 0;
  bool score_os3 = false;
};

std::expected<void, Error> runKnn(engine::local::IndexState& st, std::pmr::memory_resource& mr,
                                  ExecResult& r, const planner::KnnPlan& p, const KnnArgs& a) {
  const std::int32_t topk =
      p.k > 0 ? static_cast<std::int32_t>(std::min<std::int64_t>(p.k, kKnnMaxTopk)) : a.cap;
  const std::int32_t ef =
      knnWidth(st.snap().meta.settings, knnEfAsk(p, a.ef_default), p.is_hnsw, topk).ef;
  auto found = runQuery(st, mr, r,
                        {.spec = {.vector = p.vector,
                                  .field = p.col,
                                  .filter = p.filter,
                                  .output_fields = kIdsOnly,
                                  .topk = topk,
                                  .ef = ef,
                                  .linear = p.linear},
                         .upto = a.extract_upto});
  if (!found) return std::unexpected(found.error());
  r.total = *found;
  r.total_exact = *found < static_cast<std::uint64_t>(kKnnMaxTopk) || p.k > 0;
  const planner::ScoreKind kind = a.score_os3 && p.kind == planner::ScoreKind::knn_script
                                      ? planner::ScoreKind::knn_script_os3
                                      : p.kind;
  r.transform = ExecResult::Transform{.kind = kind, .space = p.space};
  return {};
}

// The best final score of every document over several vector fields.
std::expected<void, Error> runKnnMultiMax(engine::local::IndexState& st,
                                          std::pmr::memory_resource& mr, ExecResult& r,
                                          const Plan::KnnMultiMax& m, const KnnArgs& a) {
  const std::size_t want = a.extract_upto > kKnnMaxTopk ? kKnnMaxTopk : a.extract_upto;
  const auto topk = static_cast<std::int32_t>(std::min<std::size_t>(want + 64, kKnnMaxTopk));
  using Alloc = std::pmr::polymorphic_allocator<std::pair<const std::string_view, double>>;
  boost::unordered_flat_map<std::string_view, double, boost::hash<std::string_view>,
                            std::equal_to<>, Alloc>
      best{Alloc(&mr)};
  std::pmr::vector<Row> rows(&mr);
  for (const planner::KnnPlan& leg : m.legs) {
    const std::int32_t ef = leg.ef > 0 ? leg.ef : efForDim(a.ef_default, leg.vector.size());
    auto docs = st.coll.query({.vector = leg.vector,
                               .field = leg.col,
                               .filter = leg.filter,
                               .output_fields = std::span<const std::string_view>(),
                               .topk = topk,
                               .ef = ef});
    if (!docs) {
      if (docs.error() == zv::Err::OutOfMemory) return std::unexpected(Err::OutOfMemory);
      continue;  // one field that cannot be searched leaves the others' best scores
    }
    for (std::size_t i = 0; i < docs->count(); ++i) {
      const zv::DocView d = docs->at(i);
      const std::string_view id = d.pk(mr).value_or(std::string_view(""));
      const double s = score::normalize(planner::ScoreKind::knn_query, leg.space, d.score());
      auto [it, fresh] = best.try_emplace(id, s);
      if (!fresh && s > it->second) it->second = s;
    }
  }
  rows.reserve(best.size());
  for (const auto& [id, s] : best) rows.push_back(Row{.id = id, .s = s});
  std::ranges::sort(rows, rowBefore);
  r.ids.reserve(rows.size());
  r.raw_scores.reserve(rows.size());
  for (const Row& row : rows) {
    r.ids.push_back(row.id);
    r.raw_scores.push_back(row.s);
  }
  r.total = rows.size();
  r.total_exact = true;
  return {};
}

// A plan the store cannot run: bad queries are the client's fault, the rest is not done here.
Error notRunnable(const Plan& plan) {
  if (const auto* bad = plan.as<Plan::Bad>())
    return Error(Err::BadRequest, std::string(bad->reason));
  std::string_view reason = "per-document predicate";  // a scan plan has no store query
  if (const auto* u = plan.as<Plan::Unsupported>()) reason = u->reason;
  return Error(Err::Unsupported, "query construct: " + std::string(reason));
}

std::expected<ExecResult, Error> executeImpl(engine::local::IndexState& st,
                                             std::pmr::memory_resource& mr, const Plan& plan,
                                             const ExecParams& params) {
  const std::size_t extract_upto = params.extract_upto;
  const std::int32_t total_cap = params.total_cap;
  const std::int32_t knn_ef_default = params.knn_ef_default;
  const bool knn_score_os3 = params.knn_score_os3;
  const auto cap = static_cast<std::int32_t>(std::max<std::int64_t>(
      total_cap, static_cast<std::int64_t>(std::min(extract_upto, kCapExtractMax))));
  // Filter and text plans count up to `ccap`: the cap, or past every document when every
  // match is wanted (so a total below it is exact). No more matches than documents exist, so
  // a large cap is brought down to that too: the cap is also how many a ranking reads.
  std::int32_t ccap = cap;
  if (params.exact_total || cap > static_cast<std::int32_t>(kCapExtractMax)) {
    auto docs = st.coll.docCount();
    if (!docs) return std::unexpected(storeError(docs.error()));
    const auto past_all = static_cast<std::int32_t>(
        std::min<std::uint64_t>(*docs + 1, std::numeric_limits<std::int32_t>::max()));
    ccap = params.exact_total ? past_all : std::min(cap, past_all);
  }
  const auto ucap = static_cast<std::uint64_t>(std::max(ccap, 0));
  const auto seq_only = std::span<const std::string_view>(kSeqOnly);
  ExecResult r(mr);
  r.total_found = 0;
  // A text plan's totals from the hits its query found, with its exact-value alternatives
  // (when it has any) ranked in beside them.
  auto textTotals = [&](std::uint64_t found, const auto& f) -> std::expected<void, Error> {
    r.total = found;
    r.total_exact = found < ucap;
    if (!f.or_filter) return {};
    auto all = addAlternatives(st, mr, r,
                               {.or_filter = *f.or_filter,
                                .filter = f.filter,
                                .cap = ccap,
                                .upto = extract_upto,
                                .text_found = found});
    if (!all) return std::unexpected(all.error());
    r.total = *all;
    return {};
  };

  switch (plan.kind()) {
    case Plan::Kind::empty:
      r.constant_score = true;
      break;

    case Plan::Kind::scan_all: {
      auto count = st.coll.docCount();
      if (!count) return std::unexpected(storeError(count.error()));
      auto found =
          runQuery(st, mr, r,
                   {.spec = {.filter = "_seq >= 0", .output_fields = kIdsOnly, .topk = cap},
                    .upto = extract_upto});
      if (!found) return std::unexpected(found.error());
      r.total = *count;
      r.total_exact = true;
      r.constant_score = true;
      break;
    }

    case Plan::Kind::filter_only: {
      const auto* f = plan.as<Plan::FilterOnly>();
      auto found = runCounted(
          st, mr, r, {.filter = f->filter, .output_fields = kIdsOnly, .topk = ccap}, extract_upto);
      if (!found) return std::unexpected(found.error());
      r.total = *found;
      r.total_exact = *found < ucap;
      r.constant_score = true;
      break;
    }

    case Plan::Kind::fts: {
      const auto* f = plan.as<Plan::FtsQ>();
      const zv::QuerySpec spec{.field = f->q.col,
                               .filter = f->filter,
                               .match_string = f->q.match_string,
                               .query_string = f->q.query_string,
                               .output_fields = kIdsOnly,
                               .topk = ccap,
                               .fts_operator = ftsOp(f->q.op)};
      // Alternatives re-rank every text hit, so those are all read.
      auto found = f->or_filter ? runQuery(st, mr, r, {.spec = spec, .upto = SIZE_MAX})
                                : runCounted(st, mr, r, spec, extract_upto);
      if (!found) return std::unexpected(found.error());
      if (auto totals = textTotals(*found, *f); !totals) return std::unexpected(totals.error());
      break;
    }

    case Plan::Kind::fts_multi: {
      const auto* f = plan.as<Plan::FtsMulti>();
      if (weighted(*f) && !f->summed) {
        auto found =
            runWeightedFts(st, mr, r, *f, cap, f->or_filter ? SIZE_MAX : extract_upto);
        if (!found) return std::unexpected(found.error());
        if (auto totals = textTotals(*found, *f); !totals) return std::unexpected(totals.error());
        break;
      }
      std::pmr::vector<zv::SubSpec> subs(&mr);
      subs.reserve(f->entries.size());
      // A summed plan's clauses: the store adds their scores, times their weights, and keeps
      // the documents every required group matches.
      std::pmr::vector<double> weights(&mr);
      std::pmr::vector<std::uint16_t> groups(&mr);
      for (const planner::Fts& e : f->entries) {
        subs.push_back(ftsSub(e));
        if (!f->summed) continue;
        weights.push_back(e.weight);
        groups.push_back(e.group);
      }
      auto found = runMulti(st, mr, r,
                            {.subs = subs,
                             .filter = f->filter,
                             .weights = weights,
                             .sum_groups = groups,
                             .output_fields = kIdsOnly,
                             .topk = ccap},
                            f->or_filter ? SIZE_MAX : extract_upto);
      if (!found) return std::unexpected(found.error());
      if (auto totals = textTotals(*found, *f); !totals) return std::unexpected(totals.error());
      break;
    }

    case Plan::Kind::ids: {
      const auto* p = plan.as<Plan::Ids>();
      auto docs = st.coll.fetchFields({.ids = p->ids, .cols = seq_only});
      if (!docs) return std::unexpected(storeError(docs.error()));
      // Every fetched document is a hit: an ids query is not cut to the page end.
      const std::uint64_t found = takeDocs(r, mr, std::move(*docs), SIZE_MAX);
      std::ranges::fill(r.raw_scores, 1.0);
      r.total = found;
      r.total_exact = true;
      r.constant_score = true;
      break;
    }

    case Plan::Kind::knn: {
      auto ok = runKnn(st, mr, r, plan.as<Plan::Knn>()->plan,
                       {.extract_upto = extract_upto,
                        .cap = cap,
                        .ef_default = knn_ef_default,
                        .score_os3 = knn_score_os3});
      if (!ok) return std::unexpected(ok.error());
      break;
    }

    case Plan::Kind::knn_multi_max: {
      auto ok = runKnnMultiMax(st, mr, r, *plan.as<Plan::KnnMultiMax>(),
                               {.extract_upto = extract_upto,
                                .cap = cap,
                                .ef_default = knn_ef_default,
                                .score_os3 = knn_score_os3});
      if (!ok) return std::unexpected(ok.error());
      break;
    }

    case Plan::Kind::sparse: {
      const planner::SparsePlan& p = plan.as<Plan::Sparse>()->plan;
      // The fused ranking of one sparse leg: a weighted rerank with a second, zero-weight
      // copy of the leg gives the store's min-max normalised sparse score.
      const zv::SubSpec leg{
          .field = p.col, .sparse_indices = p.indices, .sparse_values = p.weights};
      const zv::SubSpec subs[] = {leg, leg};
      static constexpr double kWeights[] = {1.0, 0.0};
      auto found = runMulti(st, mr, r,
                            {.subs = subs,
                             .filter = p.filter,
                             .weights = kWeights,
                             .output_fields = std::span<const std::string_view>(),
                             .topk = cap},
                            extract_upto);
      if (!found) return std::unexpected(found.error());
      r.total = *found;
      r.total_exact = *found < static_cast<std::uint64_t>(kKnnMaxTopk);
      break;
    }

    case Plan::Kind::hybrid: {
      const auto* h = plan.as<Plan::Hybrid>();
      std::pmr::vector<zv::SubSpec> subs(&mr);
      subs.reserve(h->legs.size());
      for (const planner::Leg& leg : h->legs) {
        if (const auto* fts = std::get_if<planner::Fts>(&leg.v)) {
          subs.push_back(ftsSub(*fts));
        } else {
          const auto& knn = std::get<planner::Leg::Knn>(leg.v);
          subs.push_back(zv::SubSpec{.field = knn.col, .vector = knn.vector});
        }
      }
      auto found =
          runMulti(st, mr, r, {.subs = subs, .output_fields = kIdsOnly, .topk = cap}, extract_upto);
      if (!found) return std::unexpected(found.error());
      r.total = *found;
      r.total_exact = *found < static_cast<std::uint64_t>(std::max(cap, 0));
      break;
    }

    case Plan::Kind::scan_predicate:
    case Plan::Kind::unsupported:
    case Plan::Kind::bad:
      return std::unexpected(notRunnable(plan));
  }
  return r;
}

}  // namespace

std::expected<ExecResult, Error> executePlan(engine::local::IndexState& st,
                                             std::pmr::memory_resource& mr,
                                             const planner::Plan& plan, const ExecParams& params) {
  return executeImpl(st, mr, plan, params);
}

}  // namespace kvl::search::executor
