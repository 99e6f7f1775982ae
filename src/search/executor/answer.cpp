// The shape of a search answer and of its hits.
#include <algorithm>
#include <cstring>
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
  o.reserve(3 + (sourceEnabled(hit.source_spec) ? 1 : 0) + (hit.highlight ? 1 : 0) +
            (hit.version ? 1 : 0) + (hit.seq_no ? 2 : 0) + (hit.fields ? 1 : 0));
  o.appendUnique("_index", json::str(present(hit.index)));
  o.appendUnique("_id", json::str(present(hit.id)));
  if (hit.version) o.appendUnique("_version", json::int_(*hit.version));
  if (hit.seq_no) {
    o.appendUnique("_seq_no", json::int_(*hit.seq_no));
    o.appendUnique("_primary_term", json::int_(1));
  }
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
  if (hit.fields) o.appendUnique("fields", *hit.fields);
  if (hit.highlight) o.appendUnique("highlight", *hit.highlight);
  return out;
}

HitsText::HitsText(std::pmr::memory_resource& mr, std::string_view index) : mr_(mr), w_(mr) {
  json::Writer open(mr);
  open.raw(",{\"_index\":");
  open.string(present(index));
  open.raw(",\"_id\":");
  open_ = open.view();
  w_.raw("[");
}

void HitsText::add(const HitParts& hit) {
  w_.raw(first_ ? open_.substr(1) : open_);
  first_ = false;
  w_.string(present(hit.id));
  if (hit.version) {
    w_.raw(",\"_version\":");
    w_.value(json::int_(*hit.version));
  }
  if (hit.seq_no) {
    w_.raw(",\"_seq_no\":");
    w_.value(json::int_(*hit.seq_no));
    w_.raw(",\"_primary_term\":1");
  }
  const bool more =
      sourceEnabled(hit.source_spec) || hit.highlight.has_value() || hit.fields.has_value();
  // Bit equality: -0 and 0 differ in text, and a NaN is never equal to itself.
  if (score_len_ != 0 && std::memcmp(&last_score_, &hit.score, sizeof(double)) == 0) {
    w_.raw(std::string_view(score_text_, more ? score_len_ - 1 : score_len_));
  } else {
    const std::size_t mark = w_.view().size();
    w_.raw(",\"_score\":");
    w_.number(hit.score);
    const std::string_view t = w_.view().substr(mark);
    // A score too long to keep (a huge or tiny magnitude written out in full) is not kept.
    score_len_ = 0;
    if (t.size() < sizeof score_text_) {
      std::memcpy(score_text_, t.data(), t.size());
      score_text_[t.size()] = '}';
      score_len_ = t.size() + 1;
      last_score_ = hit.score;
    }
    if (!more) w_.raw("}");
  }
  if (more) writeRest(hit);
}

void HitsText::writeRest(const HitParts& hit) {
  if (sourceEnabled(hit.source_spec)) {
    // An empty stored text is no JSON at all: it shows as a document without a source.
    const std::string_view stored = hit.source_text.empty() ? "{}" : hit.source_text;
    w_.raw(",\"_source\":");
    if (sourceIsAll(hit.source_spec)) {
      w_.raw(stored);
    } else {
      auto parsed = json::parse(mr_, stored);
      w_.value(filterSource(mr_, parsed ? *parsed : json::obj(mr_), hit.source_spec));
    }
  }
  if (hit.fields) {
    w_.raw(",\"fields\":");
    w_.value(*hit.fields);
  }
  if (hit.highlight) {
    w_.raw(",\"highlight\":");
    w_.value(*hit.highlight);
  }
  w_.raw("}");
}

json::Value HitsText::finish() {
  w_.raw("]");
  return json::rawJson(w_.view());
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
  if (parts.terminated_early) o.appendUnique("terminated_early", json::boolean(true));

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
  const bool given = parts.hits.isArray() || parts.hits.isNumberText();
  hits.objectRef().appendUnique("hits", given ? parts.hits : json::arr(mr));
  o.appendUnique("hits", hits);
  return out;
}

}  // namespace kvl::search::executor
