// Recording and rendering of the search trace.
#include <charconv>
#include <concepts>
#include <new>
#include <string>

#include "search/executor.h"
#include "sync.h"

namespace kvl::search::executor {

namespace {

// Builds one note or value in the trace's arena. Running out of memory leaves the text
// empty: a trace must never make the search fail.
class Note {
 public:
  // Appends go to a string in the given arena; the `ok_` flag records whether any append has
  // failed.
  explicit Note(std::pmr::memory_resource& mr) : s_(&mr) {}

  // Once one append throws, every later append is skipped, so a note that lost part of its text is
  // never returned: `done` gives "" instead.
  Note& operator<<(std::string_view t) {
    if (ok_) {
      try {
        s_.append(t);
      } catch (const std::bad_alloc&) {
        ok_ = false;
      }
    }
    return *this;
  }
  template <std::integral I>
  Note& operator<<(I n) {
    // Twenty-four characters hold the longest 64-bit decimal (20 characters with a minus sign), so
    // `to_chars` always succeeds and `r.ptr` marks the end of the digits.
    char buf[24];
    auto r = std::to_chars(buf, buf + sizeof buf, n);
    return *this << std::string_view(buf, static_cast<std::size_t>(r.ptr - buf));
  }

  // The text, copied to its final size in the arena ("" when memory ran out).
  std::string_view done() noexcept {
    if (!ok_) return "";
    try {
      // Every caller builds the Note as a temporary that dies at the end of the full expression,
      // while the view is kept by the trace. Copying the text into the arena keeps the view valid
      // after the string is gone.
      return api::jsonutil::copyText(*s_.get_allocator().resource(), s_);
    } catch (const std::bad_alloc&) {
      return "";
    }
  }

 private:
  std::pmr::string s_;
  bool ok_ = true;
};

}  // namespace

// Microseconds by truncating division, e.g. start 1,500,000 ns and now 4,250,000 ns give 2750. A
// `now` before `start` gives 0 rather than a negative time.
std::int64_t Trace::elapsedUs(std::uint64_t start_ns, std::uint64_t now_ns) noexcept {
  return now_ns < start_ns ? 0 : static_cast<std::int64_t>((now_ns - start_ns) / 1000);
}

// `push_back` may throw `bad_alloc`; it is swallowed here so the function can stay `noexcept`.
void Trace::addStage(std::string_view name, std::int64_t us, std::string_view note) noexcept {
  try {
    stages.push_back(Stage{.name = name, .us = us, .note = note});
  } catch (const std::bad_alloc&) {
    // Dropped: the search goes on without this stage.
  }
}

void Trace::addDecision(std::string_view k, std::string_view v) noexcept {
  try {
    detail.push_back(Kv{.k = k, .v = v});
  } catch (const std::bad_alloc&) {
    // Dropped, like a stage.
  }
}

namespace {

// A text for the answer: the writer reads string bytes through their pointer even when
// there are none, so an empty view without storage becomes the literal "".
json::Value text(std::string_view s) noexcept {
  return json::str(s.data() == nullptr ? std::string_view("") : s);
}

std::int64_t sinceUs(std::uint64_t start_ns) noexcept {
  // Reads the clock at the moment of the call, so the stage ends where this is evaluated.
  return Trace::elapsedUs(start_ns, sync::monotonicNs());
}

}  // namespace

void Trace::stagePlan(std::uint64_t start_ns) noexcept {
  // With no note to build, the time can be taken inside the call.
  addStage("plan", sinceUs(start_ns), {});
}

void Trace::stageExecuteFast(std::uint64_t start_ns, std::size_t matched,
                             std::int64_t total) noexcept {
  // The time is taken in its own statement before the note is formatted. As a second argument of
  // the same call, it might be evaluated after the Note and so count the formatting in the stage.
  std::int64_t us = sinceUs(start_ns);
  addStage("execute", us,
           (Note(*arena) << "path=fast matched=" << matched << " total=" << total).done());
}

void Trace::stageFetchSources(std::uint64_t start_ns, std::size_t hits) noexcept {
  std::int64_t us = sinceUs(start_ns);
  // The note is the count and a word, e.g. 25 hits give "25 docs".
  addStage("fetch_sources", us, (Note(*arena) << hits << " docs").done());
}

void Trace::stageCollectColumnCache(std::uint64_t start_ns, std::size_t matched) noexcept {
  std::int64_t us = sinceUs(start_ns);
  addStage("collect", us, (Note(*arena) << "path=column-cache matched=" << matched).done());
}

void Trace::stageCollectBatched(std::uint64_t start_ns, std::size_t matched) noexcept {
  std::int64_t us = sinceUs(start_ns);
  addStage("collect", us, (Note(*arena) << "path=batched-query matched=" << matched).done());
}

void Trace::stageCollectScoredCacheFed(std::uint64_t start_ns, std::size_t matched) noexcept {
  std::int64_t us = sinceUs(start_ns);
  addStage("collect", us,
           (Note(*arena) << "path=scored+cache-fed-aggs matched=" << matched).done());
}

void Trace::stageSortTopK(std::uint64_t start_ns, std::size_t k) noexcept {
  std::int64_t us = sinceUs(start_ns);
  addStage("sort", us, (Note(*arena) << "top-k heap select k=" << k).done());
}

void Trace::stageSortFull(std::uint64_t start_ns, std::size_t n) noexcept {
  std::int64_t us = sinceUs(start_ns);
  addStage("sort", us, (Note(*arena) << "full sort n=" << n).done());
}

void Trace::putResidualFilter() noexcept {
  // A fixed literal needs no arena, so this decision cannot lose its text to a lack of memory.
  addDecision("residual_filter", "non-pushable filter evaluated per doc on the scored stream");
}

void Trace::putPushedFilter(std::string_view filter) noexcept {
  addDecision("pushed_filter", (Note(*arena) << filter).done());
}

void Trace::putFtsLeg(std::string_view col) noexcept {
  addDecision("fts_leg", (Note(*arena) << "col=" << col).done());
}

void Trace::putKnn(const planner::KnnPlan& knn) noexcept {
  // One line of the kNN plan, e.g. "col=emb k=10 ef=100 hnsw=true filter=none"; "none" stands
  // where the plan has no filter.
  addDecision("knn", (Note(*arena) << "col=" << knn.col << " k=" << knn.k << " ef=" << knn.ef
                                   << " hnsw=" << (knn.is_hnsw ? "true" : "false")
                                   << " filter=" << knn.filter.value_or("none"))
                         .done());
}

void Trace::putKnnEf(const KnnEfChoice& ef) noexcept {
  // The chosen ef, followed by its source in parentheses.
  addDecision("knn_ef", (Note(*arena) << ef.ef << " (" << ef.source << ")").done());
}

void Trace::putHybridLegs(std::size_t legs) noexcept {
  addDecision("hybrid_legs", (Note(*arena) << legs).done());
}

void Trace::putColumnCacheIneligible() noexcept {
  addDecision("column_cache", "ineligible (field types, filter shape, or >100k docs)");
}

void Trace::putIteratorScan() noexcept {
  addDecision("iterator_scan", "batched query unavailable; per-doc iterator");
}

void Trace::putScoredAggFeed() noexcept {
  addDecision("scored_agg_feed", "cache ineligible; chunked source fetch");
}

// An empty string for plan kinds with no fixed formula; `render` then leaves the `score_formula`
// key out.
std::string_view scoreFormula(const planner::Plan& plan) noexcept {
  using K = planner::Plan::Kind;
  switch (plan.kind()) {
    case K::scan_all:
    case K::filter_only:
    case K::scan_predicate:
      return "constant 1.0 (filter context)";
    case K::fts:
    case K::fts_multi:
      return "bm25 raw score";
    case K::knn:
      switch (plan.as<planner::Plan::Knn>()->plan.space) {
        case index::mapping::SpaceType::l2:
          return "l2: 1/(1+d^2)";
        case index::mapping::SpaceType::innerproduct:
          return "ip: piecewise normalize(raw)";
        case index::mapping::SpaceType::cosinesimil:
          return "cosine: knn=(2-d)/2, knn_score per compat.version";
      }
      // Reached only for a space value none of the cases name.
      return "";
    case K::sparse:
      return "sparse dot product (min-max normalized by rerank)";
    case K::hybrid:
      return "rrf/weighted fusion of leg ranks";
    case K::empty:
    case K::ids:
    case K::knn_multi_max:
    case K::unsupported:
    case K::bad:
      return "";
  }
  return "";
}

// The plan stage is timed up to this call, so it should come right after planning. The
// residual-filter decision is recorded before the stage. At most one plan-specific decision
// follows, from the first `as<>` that matches; other kinds add none.
void Trace::recordPlan(const planner::Plan& plan, std::uint64_t plan_start_ns,
                       bool residual) noexcept {
  if (residual) putResidualFilter();
  plan_kind = planner::kindName(plan.kind());
  stagePlan(plan_start_ns);
  if (const auto* f = plan.as<planner::Plan::FilterOnly>()) {
    putPushedFilter(f->filter);
  } else if (const auto* fts = plan.as<planner::Plan::FtsQ>()) {
    putFtsLeg(fts->q.col);
  } else if (const auto* knn = plan.as<planner::Plan::Knn>()) {
    putKnn(knn->plan);
  } else if (const auto* hybrid = plan.as<planner::Plan::Hybrid>()) {
    putHybridLegs(hybrid->legs.size());
  }
  score_formula = scoreFormula(plan);
}

// Unlike the recording methods, rendering reports a lack of memory as an error: any `bad_alloc`
// thrown while building the JSON is caught by this function-try-block.
std::expected<json::Value, Error> Trace::render(std::pmr::memory_resource& mr) const try {
  json::Value out = json::obj(mr);
  json::Object& o = out.objectRef();
  o.appendUnique("plan", text(plan_kind));
  if (!score_formula.empty()) o.appendUnique("score_formula", text(score_formula));
  json::Value decisions = json::obj(mr);
  // `set` replaces a repeated key in place: first position, last value.
  for (const Kv& kv : detail) decisions.objectRef().set(kv.k, text(kv.v));
  o.appendUnique("decisions", decisions);
  json::Value list = json::arr(mr);
  list.arrayRef().reserve(stages.size());
  for (const Stage& s : stages) {
    json::Value st = json::obj(mr);
    st.objectRef().appendUnique("stage", text(s.name));
    st.objectRef().appendUnique("took_us", json::int_(s.us));
    // Stages recorded without a note, such as "plan", get no `note` key.
    if (!s.note.empty()) st.objectRef().appendUnique("note", text(s.note));
    list.arrayRef().push_back(st);
  }
  o.appendUnique("stages", list);
  return out;
} catch (const std::bad_alloc&) {
  return std::unexpected(Err::OutOfMemory);
}

}  // namespace kvl::search::executor
