// The shape of a search answer and of its hits.
#include <algorithm>
#include <new>

#include "search/executor.h"

namespace kvl::search::executor {

HitsTotal clipTotal(HitsTotal counted, const TotalCap& total_cap) noexcept {
  if (!total_cap.clip) return counted;
  const std::int64_t cap = std::max<std::int64_t>(total_cap.cap, 0);
  return HitsTotal{.value = std::min(counted.value, cap),
                   .exact = counted.exact && counted.value <= cap};
}

std::optional<double> pageMaxScore(std::span<const Match> page) noexcept {
  if (page.empty()) return std::nullopt;
  double best = page.front().score;
  for (const Match& m : page.subspan(1)) best = std::max(best, m.score);
  return best;
}

PageRange pageRange(std::int64_t from, std::int64_t size, std::size_t n) noexcept {
  // Paging was checked before (both non-negative, sum at most the result window); clamp
  // anyway so a caller's slip cannot index past the results.
  const auto f = static_cast<std::uint64_t>(std::max<std::int64_t>(from, 0));
  const auto s = static_cast<std::uint64_t>(std::max<std::int64_t>(size, 0));
  const std::uint64_t end = f > UINT64_MAX - s ? UINT64_MAX : f + s;
  return PageRange{.begin = static_cast<std::size_t>(std::min<std::uint64_t>(f, n)),
                   .end = static_cast<std::size_t>(std::min<std::uint64_t>(end, n))};
}

namespace {

// The writer reads string bytes through their pointer even for an empty text, so an empty
// view without storage becomes the literal "".
std::string_view present(std::string_view s) noexcept {
  return s.data() == nullptr ? std::string_view("") : s;
}

}  // namespace

json::Value renderHit(std::pmr::memory_resource& mr, const HitParts& hit) {
  json::Value out = json::obj(mr);
  json::Object& o = out.objectRef();
  // Sized once: a page may hold ten thousand hits.
  o.reserve(3 + (sourceEnabled(hit.source_spec) ? 1 : 0) + (hit.highlight ? 1 : 0));
  o.appendUnique("_index", json::str(present(hit.index)));
  o.appendUnique("_id", json::str(present(hit.id)));
  o.appendUnique("_score", json::float_(hit.score));
  // An empty stored text is no JSON at all: it shows as a document without a source.
  const std::string_view stored = hit.source_text.empty() ? "{}" : hit.source_text;
  if (sourceEnabled(hit.source_spec)) {
    if (sourceIsAll(hit.source_spec)) {
      // Stored sources are JSON already: embedded byte for byte, never parsed.
      o.appendUnique("_source", json::rawJson(stored));
    } else {
      auto parsed = json::parse(mr, stored);
      json::Value src = parsed ? *parsed : json::obj(mr);
      o.appendUnique("_source", filterSource(mr, src, hit.source_spec));
    }
  }
  if (hit.highlight) o.appendUnique("highlight", *hit.highlight);
  return out;
}

json::Value renderAnswer(std::pmr::memory_resource& mr, const AnswerParts& parts) {
  json::Value out = json::obj(mr);
  json::Object& o = out.objectRef();
  o.appendUnique("took", json::int_(parts.took_ms));
  if (parts.trace != nullptr) {
    auto t = parts.trace->render(mr);
    if (!t) throw std::bad_alloc();  // its only failure
    o.appendUnique("trace", *t);
  }
  o.appendUnique("timed_out", json::boolean(false));

  json::Value shards = json::obj(mr);
  shards.objectRef().appendUnique("total", json::int_(1));
  shards.objectRef().appendUnique("successful", json::int_(1));
  shards.objectRef().appendUnique("skipped", json::int_(0));
  shards.objectRef().appendUnique("failed", json::int_(0));
  o.appendUnique("_shards", shards);

  json::Value total = json::obj(mr);
  total.objectRef().appendUnique("value", json::int_(parts.total.value));
  total.objectRef().appendUnique("relation", json::str(parts.total.exact ? "eq" : "gte"));
  json::Value hits = json::obj(mr);
  hits.objectRef().appendUnique("total", total);
  hits.objectRef().appendUnique("max_score",
                                parts.max_score ? json::float_(*parts.max_score) : json::null());
  hits.objectRef().appendUnique("hits", parts.hits.isArray() ? parts.hits : json::arr(mr));
  o.appendUnique("hits", hits);
  return out;
}

}  // namespace kvl::search::executor
