// Accumulation: one matching document at a time into every aggregation of a set. Buckets
// are found by hashing the key without allocating; only a first occurrence copies its key.
#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <span>

#include <fmt/format.h>

#include "index/docvalues.h"
#include "index/mapping.h"
#include "search/aggs.h"
#include "search/aggs/internal.h"

namespace kvl::search::aggs {

using detail::docMemory;
using detail::feedSubs;
using detail::forEachValue;
using detail::freshSubs;
using detail::holdsValue;
using detail::numOf;
using detail::resolveField;

namespace {

std::string_view compactText(Mr& mr, const json::Value& v) {
  auto t = json::stringify(mr, v);
  if (!t) throw std::bad_alloc();
  return *t;
}

// Keys of a text-mapped field: the terms its full-text index holds. A keyword-joined field
// holds each piece of a value as one term whose blanks became "_": its key is the piece's term
// with the piece's own bytes where the term has "_" (a blank stays a blank, an underscore an
// underscore). A shingle's words are joined by "_": its key shows them with blanks again.
template <class F>
void tokens(Mr& mr, const index::mapping::FieldDef& def, std::string_view text, F&& f) {
  std::pmr::string key(&mr);
  if (def.join_tokens) {
    const std::vector<std::string_view> pieces = index::mapping::keywordPieces(text);
    std::size_t at = 0;
    index::mapping::forEachToken(&def, text, [&](const index::mapping::TextToken& t) {
      key.assign(t.term);
      // Stopwords and filters may have changed the pieces: then the term is the key.
      if (at < pieces.size() && pieces[at].size() == key.size()) {
        for (std::size_t i = 0; i < key.size(); ++i)
          if (key[i] == '_') key[i] = pieces[at][i];
      }
      ++at;
      f(std::string_view(key));
      return true;
    });
    return;
  }
  const bool unjoin = def.shingle_min != 0;
  index::mapping::forEachToken(&def, text, [&](const index::mapping::TextToken& t) {
    if (!unjoin) {
      f(t.term);
      return true;
    }
    key.assign(t.term);
    std::replace(key.begin(), key.end(), '_', ' ');
    f(std::string_view(key));
    return true;
  });
}

// Appends `x` unless the list holds it already. A document brings few keys, so a scan of the
// list beats a hash set; a bucket counts each document once, however many of its values it
// holds.
template <class T>
void addDistinct(List<T>& seen, const T& x) {
  if (std::ranges::find(seen, x) == seen.end()) seen.push_back(x);
}

// The distinct keys a field value gives a terms aggregation: the terms of a text field, else
// each value as a key of the field's kind (2, 2.0 and "2" of an integer field are one key).
List<std::string_view> termsKeys(Mr& mr, const index::mapping::FieldDef* def, KeyKind kind,
                                 const json::Value& v) {
  List<std::string_view> keys(&mr);
  if (def != nullptr && def->os_type == index::mapping::OsType::text) {
    forEachValue(v, [&](const json::Value& e) {
      if (!e.isString()) return;
      // Tokens live in a buffer reused per token: copied when kept.
      tokens(mr, *def, e.textValue(), [&](std::string_view key) {
        if (std::ranges::find(keys, key) == keys.end()) keys.push_back(json::copyText(mr, key));
      });
    });
  } else {
    forEachValue(v, [&](const json::Value& e) {
      if (auto key = detail::termsKey(mr, kind, e)) addDistinct(keys, *key);
    });
  }
  return keys;
}

const index::mapping::FieldDef* fieldDef(const filter::Ctx& ctx, std::string_view field) {
  return ctx.table != nullptr ? ctx.table->byPath(field) : nullptr;
}

// The field of a terms aggregation as the mapping reads it; a field that is not text also
// tells what its keys are.
const index::mapping::FieldDef* termsField(const filter::Ctx& ctx, TermsAgg& t) {
  const index::mapping::FieldDef* def = fieldDef(ctx, t.field);
  if (def == nullptr || def->os_type != index::mapping::OsType::text)
    t.key_kind = detail::keyKindOf(def);
  return def;
}

void accumulateTerms(Mr& mr, const filter::Ctx& ctx, TermsAgg& t, const json::Value& doc,
                     const DocRef& top) {
  auto v = resolveField(doc, t.field);
  // A document without a value counts under "missing" when the request gives one.
  if (!v || !holdsValue(*v)) {
    if (!t.missing) return;
    v = t.missing;
  }
  const index::mapping::FieldDef* def = termsField(ctx, t);
  bool counted = false;
  for (std::string_view key : termsKeys(docMemory(mr), def, t.key_kind, *v))
    counted = t.bump(mr, key, doc, top) || counted;
  if (counted) ++t.total_docs_with_value;
}

// A document of the index, matching or not, offers its keys to the terms aggregations that
// show keys without matches; a new key gets an empty bucket. Below filters the document is
// offered whatever their queries say, as the keys of the whole index are shown there too.
void offerKeys(Mr& mr, const filter::Ctx& ctx, AggSet& set, const json::Value& doc,
               const DocRef& top) {
  for (auto& a : set.aggs) {
    if (auto* t = a.as<TermsAgg>()) {
      if (t->min_doc_count != 0 || t->keys_seeded) continue;
      auto v = resolveField(doc, t->field);
      if (!v) continue;
      const index::mapping::FieldDef* def = termsField(ctx, *t);
      for (std::string_view key : termsKeys(docMemory(mr), def, t->key_kind, *v))
        if (t->keyAllowed(key)) (void)t->bucketOf(mr, key);
    } else if (auto* f = a.as<FilterAgg>()) {
      // A global aggregation counts every document anyway.
      if (!f->is_global && f->sub != nullptr) offerKeys(mr, ctx, *f->sub, doc, top);
    } else if (auto* fs = a.as<FiltersAgg>()) {
      for (auto& e : fs->entries)
        if (e.sub != nullptr) offerKeys(mr, ctx, *e.sub, doc, top);
    } else if (auto* n = a.as<NestedAgg>()) {
      if (n->sub == nullptr) continue;
      if (auto v = resolveField(doc, n->path)) {
        forEachValue(*v, [&](const json::Value& e) {
          if (e.isObject()) offerKeys(mr, ctx, *n->sub, e, top);
        });
      }
    } else if (auto* r = a.as<ReverseNestedAgg>()) {
      if (r->sub != nullptr) offerKeys(mr, ctx, *r->sub, top.root ? *top.root : doc, top);
    }
  }
}

bool wantsEveryDocument(const AggSet& set) noexcept {
  for (const auto& a : set.aggs) {
    if (const auto* t = a.as<TermsAgg>()) {
      if (t->min_doc_count == 0 && !t->keys_seeded) return true;
    } else if (const auto* f = a.as<FilterAgg>()) {
      if (f->is_global) return true;
      if (f->sub != nullptr && wantsEveryDocument(*f->sub)) return true;
    } else if (const auto* fs = a.as<FiltersAgg>()) {
      for (const auto& e : fs->entries)
        if (e.sub != nullptr && wantsEveryDocument(*e.sub)) return true;
    } else if (const auto* n = a.as<NestedAgg>()) {
      if (n->sub != nullptr && wantsEveryDocument(*n->sub)) return true;
    } else if (const auto* r = a.as<ReverseNestedAgg>()) {
      if (r->sub != nullptr && wantsEveryDocument(*r->sub)) return true;
    }
  }
  return false;
}

// Every range that holds at least one of the values counts the document once.
void countIn(Mr& mr, List<RangeSpec>& ranges, const List<Metric>& specs, std::span<const double> xs,
             const json::Value& doc) {
  for (auto& r : ranges) {
    const bool hit = std::ranges::any_of(
        xs, [&](double x) { return (!r.from || *r.from <= x) && (!r.to || *r.to > x); });
    if (!hit) continue;
    if (r.bucket.subs.empty() && !specs.empty()) freshSubs(mr, specs, r.bucket.subs);
    ++r.bucket.doc_count;
    feedSubs(mr, r.bucket.subs, doc);
  }
}

// Points of a geo field: the value as one point, else every element that is one.
template <class F>
void points(const json::Value& v, F&& f) {
  if (auto p = geo::parsePoint(v)) return f(*p);
  if (const auto* a = v.asArray()) {
    for (const auto& e : *a) {
      if (auto p = geo::parsePoint(e)) f(*p);
    }
  }
}

std::optional<double> dateOrNum(const json::Value& e, bool is_date) {
  if (auto n = numOf(e)) return n;
  if (is_date && e.isString()) {
    if (auto ms = index::docvalues::parseIso8601Millis(e.textValue())) {
      return static_cast<double>(*ms);
    }
  }
  return std::nullopt;
}

void appendKeyPart(std::pmr::string& key, char tag, std::string_view text) {
  // Length-prefixed, so no text can make two different value lists meet in one key.
  key.push_back(tag);
  key.append(std::to_string(text.size()));
  key.push_back(':');
  key.append(text);
}

// A document of many values in several sources falls in one bucket per combination of them;
// past this many combinations the request is refused rather than left to run for long.
constexpr std::uint64_t kMaxCombinations = std::uint64_t{1} << 16;

// Calls `f(choice)` for every combination of one value per list (the first list varying
// slowest), after checking that their number stays within kMaxCombinations.
template <class T, class F>
void forEachCombination(Mr& mr, std::string_view type, const List<List<T>>& lists, F&& f) {
  std::uint64_t n = 1;
  for (const auto& l : lists) {
    if (__builtin_mul_overflow(n, l.size(), &n) || n > kMaxCombinations)
      throw detail::Fail{
          Err::Refused,
          json::copyText(mr, fmt::format("[{}] one document's values combine into more than {} "
                                         "keys; aggregate fewer or less repeated fields",
                                         type, kMaxCombinations))};
  }
  List<std::size_t> at(lists.size(), 0, &docMemory(mr));
  for (std::uint64_t k = 0; k < n; ++k) {
    f(std::span<const std::size_t>(at));
    for (std::size_t i = lists.size(); i-- > 0;) {
      if (++at[i] < lists[i].size()) break;
      at[i] = 0;
    }
  }
}

void appendKeyVal(Mr& mr, std::pmr::string& key, const CompositeAgg::KeyVal& kv) {
  if (const auto* str = std::get_if<std::string_view>(&kv.v)) {
    appendKeyPart(key, '$', *str);
  } else if (const auto* i = std::get_if<std::int64_t>(&kv.v)) {
    // The same text as a whole double of that value, so 5 and 5.0 share a bucket.
    appendKeyPart(key, '#', std::to_string(*i));
  } else if (const auto* b = std::get_if<bool>(&kv.v)) {
    appendKeyPart(key, '?', *b ? "true" : "false");
  } else {
    appendKeyPart(key, '#', detail::numText(mr, std::get<double>(kv.v)));
  }
}

// A terms key of a mapped number, boolean or date field as a composite key value: the number
// (an integer exact), the boolean, or the instant in epoch milliseconds.
std::optional<CompositeAgg::KeyVal> typedKeyVal(Mr& mr, KeyKind kind, const json::Value& e) {
  const auto key = detail::termsKey(mr, kind, e);
  if (!key) return std::nullopt;
  if (kind == KeyKind::boolean) return CompositeAgg::KeyVal{*key == "true"};
  return detail::compositeKeyVal(detail::keyValue(kind, *key));
}

// The values one composite source takes from a document, each once (as its bucket tells them
// apart): for terms, a text or number as the document writes it, or, for a field mapped as a
// number, boolean or date, the value as terms keys it (5, 5.0 and "5" of a long field are
// one key); for the histograms, the bucket key of each value.
List<CompositeAgg::KeyVal> sourceValues(Mr& mr, const CompositeAgg::Source& s, KeyKind kind,
                                        const json::Value& doc) {
  List<CompositeAgg::KeyVal> out(&mr);
  auto v = resolveField(doc, s.field);
  if (!v) return out;
  List<std::pmr::string> texts(&mr);
  const auto add = [&](CompositeAgg::KeyVal kv) {
    std::pmr::string text(&mr);
    appendKeyVal(mr, text, kv);
    if (std::ranges::find(texts, text) != texts.end()) return;
    texts.push_back(std::move(text));
    out.push_back(kv);
  };
  forEachValue(*v, [&](const json::Value& e) {
    if (e.isNull()) return;
    if (s.kind == CompositeAgg::SourceKind::terms) {
      if (kind != KeyKind::text) {
        if (auto kv = typedKeyVal(mr, kind, e)) add(*kv);
      } else if (e.isString()) {
        add({e.textValue()});
      } else if (e.isInt()) {
        add({e.intValue()});
      } else if (auto n = numOf(e)) {
        add({*n});
      }
      return;
    }
    auto n = dateOrNum(e, s.kind == CompositeAgg::SourceKind::date_histogram);
    if (!n || !(s.interval > 0)) return;
    add({s.bucketKey(*n)});
  });
  return out;
}

// The order of the held heap: the largest key on top.
struct HeldOrder {
  const CompositeAgg* c;
  bool operator()(const CompositeAgg::Held& a, const CompositeAgg::Held& b) const noexcept {
    return c->lessThan(a.bucket->keyvals, b.bucket->keyvals);
  }
};

void giveBack(Mr& mr, std::string_view text) noexcept {
  if (!text.empty()) mr.deallocate(const_cast<char*>(text.data()), text.size(), 1);
}

// Drops the largest held bucket, giving back to the pool everything it held.
void dropLargest(CompositeAgg& c) {
  std::ranges::pop_heap(c.held, HeldOrder{&c});
  const CompositeAgg::Held h = c.held.back();
  c.held.pop_back();
  for (const auto& kv : h.bucket->keyvals) {
    if (const auto* str = std::get_if<std::string_view>(&kv.v)) giveBack(*c.pool, *str);
  }
  detail::releaseSubs(h.bucket->subs);
  c.buckets.erase(h.key);
  giveBack(*c.pool, h.key);
}

// The bucket a key combination counts in: the held one; else a new one when the key can be on
// the page (past "after", and, when `size` buckets are held, smaller than the largest of them,
// which it then drops); else none, and the document is not counted for that key.
//
// Every bucket on the page has seen every document of its key: once `size` keys are held, the
// largest held key only ever gets smaller, so a key that was dropped or passed over (not
// smaller than the largest held at the time) is never smaller than the largest held later and
// never comes back with documents missing. A key that is held was held from its first
// document on.
CompositeAgg::CBucket* pageBucket(CompositeAgg& c, std::string_view key,
                                  std::span<const CompositeAgg::KeyVal> kvs) {
  if (auto it = c.buckets.find(key); it != c.buckets.end()) return &it->second;
  bool replaces = false;
  if (!c.every_bucket) {
    if (c.after && !c.lessThan(*c.after, kvs)) return nullptr;
    if (c.held.size() >= c.size) {
      if (!c.lessThan(kvs, c.held.front().bucket->keyvals)) return nullptr;
      dropLargest(c);
      replaces = true;
    }
  }
  // The page is what the bucket limit bounds.
  if (!replaces && c.buckets.size() < c.size) detail::countNewBucket(c.budget);
  CompositeAgg::CBucket b(c.pool);
  b.keyvals.reserve(kvs.size());
  for (CompositeAgg::KeyVal kv : kvs) {
    if (auto* str = std::get_if<std::string_view>(&kv.v)) *str = json::copyText(*c.pool, *str);
    b.keyvals.push_back(kv);
  }
  freshSubs(*c.pool, c.sub_specs, b.subs);
  auto it = c.buckets.emplace(json::copyText(*c.pool, key), std::move(b)).first;
  if (!c.every_bucket) {
    c.held.push_back({.bucket = &it->second, .key = it->first});
    std::ranges::push_heap(c.held, HeldOrder{&c});
  }
  return &it->second;
}

// Every combination of the sources' values is a key; the document counts once in each.
void accumulateComposite(Mr& mr, const filter::Ctx& ctx, CompositeAgg& c, const json::Value& doc) {
  Mr& tmp = docMemory(mr);
  List<List<CompositeAgg::KeyVal>> values(&tmp);
  values.reserve(c.sources.size());
  for (const auto& s : c.sources) {
    const KeyKind kind = s.kind == CompositeAgg::SourceKind::terms
                             ? detail::keyKindOf(fieldDef(ctx, s.field))
                             : KeyKind::text;
    values.push_back(sourceValues(tmp, s, kind, doc));
    // A source without a value leaves the document out.
    if (values.back().empty()) return;
  }
  std::pmr::string key(&tmp);
  List<CompositeAgg::KeyVal> kvs(&tmp);
  forEachCombination(mr, "composite", values, [&](std::span<const std::size_t> at) {
    key.clear();
    kvs.clear();
    for (std::size_t i = 0; i < at.size(); ++i) {
      kvs.push_back(values[i][at[i]]);
      appendKeyVal(tmp, key, kvs.back());
    }
    CompositeAgg::CBucket* b = pageBucket(c, key, kvs);
    if (b == nullptr) return;
    ++b->doc_count;
    feedSubs(tmp, b->subs, doc);
  });
}

// As composite: every combination of the fields' keys (each a key of its field's kind, as terms
// keys are) is a bucket the document counts once in; a field without a value leaves it out.
void accumulateMultiTerms(Mr& mr, const filter::Ctx& ctx, MultiTermsAgg& m,
                          const json::Value& doc) {
  if (m.kinds.size() != m.fields.size()) {
    m.kinds.clear();
    for (auto f : m.fields) m.kinds.push_back(detail::keyKindOf(fieldDef(ctx, f)));
  }
  Mr& tmp = docMemory(mr);
  List<List<std::string_view>> values(&tmp);
  values.reserve(m.fields.size());
  for (std::size_t i = 0; i < m.fields.size(); ++i) {
    auto v = resolveField(doc, m.fields[i]);
    if (!v) return;
    List<std::string_view> keys(&tmp);
    forEachValue(*v, [&](const json::Value& e) {
      if (auto key = detail::termsKey(tmp, m.kinds[i], e)) addDistinct(keys, *key);
    });
    if (keys.empty()) return;
    values.push_back(std::move(keys));
  }
  std::pmr::string key(&tmp);
  forEachCombination(mr, "multi_terms", values, [&](std::span<const std::size_t> at) {
    key.clear();
    for (std::size_t i = 0; i < at.size(); ++i) appendKeyPart(key, 'p', values[i][at[i]]);
    auto it = m.buckets.find(std::string_view(key));
    if (it == m.buckets.end()) {
      std::pmr::polymorphic_allocator<std::string_view> alloc(&mr);
      auto* copy = alloc.allocate(at.size());
      for (std::size_t i = 0; i < at.size(); ++i)
        std::construct_at(copy + i, json::copyText(mr, values[i][at[i]]));
      it = m.buckets
               .emplace(json::copyText(mr, key),
                        MultiTermsAgg::MBucket{.parts = {copy, at.size()}, .doc_count = 0})
               .first;
    }
    ++it->second.doc_count;
  });
}

void accumulateOne(Mr& mr, const filter::Ctx& ctx, Agg& agg, const json::Value& doc,
                   const DocRef& top);

void accumulateSet(Mr& mr, const filter::Ctx& ctx, AggSet& set, const json::Value& doc,
                   const DocRef& given) {
  DocRef top = given;
  if (!top.root) top.root = doc;
  for (auto& a : set.aggs) accumulateOne(mr, ctx, a, doc, top);
}

void accumulateOne(Mr& mr, const filter::Ctx& ctx, Agg& agg, const json::Value& doc,
                   const DocRef& top) {
  switch (agg.kind()) {
    case Agg::Kind::terms:
      return accumulateTerms(mr, ctx, *agg.as<TermsAgg>(), doc, top);
    case Agg::Kind::metric:
      agg.as<Metric>()->accumulate(mr, doc);
      return;
    case Agg::Kind::hist: {
      auto& h = *agg.as<HistAgg>();
      auto v = resolveField(doc, h.field);
      List<std::int64_t> keys(&docMemory(mr));
      if (!v || !holdsValue(*v)) {
        // A document without a value counts at "missing" when the request gives one.
        if (!h.missing) return;
        if (auto k = h.bucketOf(*h.missing)) keys.push_back(*k);
      } else {
        forEachValue(*v, [&](const json::Value& e) {
          auto n = dateOrNum(e, h.is_date);
          if (!n) return;
          if (auto k = h.bucketOf(*n)) addDistinct(keys, *k);
        });
      }
      for (const std::int64_t key : keys) {
        Bucket* b = h.bucketAt(mr, key);
        if (b == nullptr) throw detail::Fail{Err::TooManyBuckets};
        ++b->doc_count;
        feedSubs(mr, b->subs, doc);
      }
      return;
    }
    case Agg::Kind::range_agg: {
      auto& r = *agg.as<RangeAgg>();
      auto v = resolveField(doc, r.field);
      if (!v) return;
      List<double> xs(&docMemory(mr));
      forEachValue(*v, [&](const json::Value& e) {
        if (auto n = dateOrNum(e, r.is_date)) xs.push_back(*n);
      });
      countIn(mr, r.ranges, r.sub_specs, xs, doc);
      return;
    }
    case Agg::Kind::filter_agg: {
      auto& f = *agg.as<FilterAgg>();
      if (f.is_global || f.query == nullptr) return;
      if (!detail::queryMatches(ctx, top, doc, *f.query)) return;
      ++f.doc_count;
      if (f.sub) accumulateSet(mr, ctx, *f.sub, doc, top);
      return;
    }
    case Agg::Kind::filters_agg:
      for (auto& e : agg.as<FiltersAgg>()->entries) {
        if (!detail::queryMatches(ctx, top, doc, *e.query)) continue;
        ++e.doc_count;
        if (e.sub) accumulateSet(mr, ctx, *e.sub, doc, top);
      }
      return;
    case Agg::Kind::geo_dist: {
      auto& g = *agg.as<GeoDistAgg>();
      auto v = resolveField(doc, g.field);
      if (!v) return;
      List<geo::Point> ps(&docMemory(mr));
      points(*v, [&](geo::Point p) { ps.push_back(p); });
      g.count(mr, ps, doc);
      return;
    }
    case Agg::Kind::geo_centroid: {
      auto& g = *agg.as<GeoCentroidAgg>();
      auto v = resolveField(doc, g.field);
      if (v) {
        points(*v, [&](geo::Point p) {
          g.sum_lat += p.lat;
          g.sum_lon += p.lon;
          ++g.count;
        });
      }
      return;
    }
    case Agg::Kind::top_hits:
      agg.as<TopHitsAgg>()->accumulate(mr, doc, top);
      return;
    case Agg::Kind::nested_agg: {
      auto& n = *agg.as<NestedAgg>();
      auto v = resolveField(doc, n.path);
      if (!v) return;
      forEachValue(*v, [&](const json::Value& e) {
        if (!e.isObject()) return;
        ++n.doc_count;
        if (n.sub) accumulateSet(mr, ctx, *n.sub, e, top);
      });
      return;
    }
    case Agg::Kind::reverse_nested_agg: {
      auto& r = *agg.as<ReverseNestedAgg>();
      if (r.seen.contains(top.id)) return;
      r.seen.insert(json::copyText(mr, top.id));
      ++r.doc_count;
      if (r.sub) accumulateSet(mr, ctx, *r.sub, *top.root, top);
      return;
    }
    case Agg::Kind::multi_terms_agg:
      return accumulateMultiTerms(mr, ctx, *agg.as<MultiTermsAgg>(), doc);
    case Agg::Kind::auto_date_hist: {
      auto& a = *agg.as<AutoDateHistAgg>();
      auto v = resolveField(doc, a.field);
      if (!v) return;
      forEachValue(*v, [&](const json::Value& e) {
        if (e.isInt()) {
          a.samples.push_back(e.intValue());
        } else if (e.isFloat()) {
          if (!std::isnan(e.floatValue())) a.samples.push_back(detail::saturateI64(e.floatValue()));
        } else if (e.isString()) {
          if (auto ms = index::docvalues::parseIso8601Millis(e.textValue())) {
            a.samples.push_back(*ms);
          }
        }
      });
      return;
    }
    case Agg::Kind::composite_agg:
      return accumulateComposite(mr, ctx, *agg.as<CompositeAgg>(), doc);
    case Agg::Kind::pipeline:
      return;  // pipelines read their sibling's buckets at render time
  }
}

}  // namespace

CompositeAgg::CompositeAgg(Mr* mr)
    : sources(mr),
      sub_specs(mr),
      // Never destroyed, like everything in the arena: its chunks go with the arena. Chunks of
      // at most 256 blocks keep what a pool holds beyond the page's own needs small, where
      // chunks doubling without end could hold twice the page.
      pool(std::pmr::polymorphic_allocator<>(mr).new_object<std::pmr::unsynchronized_pool_resource>(
          std::pmr::pool_options{.max_blocks_per_chunk = 256, .largest_required_pool_block = 0},
          mr)),
      buckets(pool),
      held(pool) {}

bool TermsAgg::keyAllowed(std::string_view key) const {
  // An excluded key stays out whatever "include" says.
  if (exclude_list && std::ranges::find(*exclude_list, key) != exclude_list->end()) return false;
  if (exclude_regex && detail::regexMatch(*exclude_regex, key)) return false;
  if (include_list) return std::ranges::find(*include_list, key) != include_list->end();
  return !include_regex || detail::regexMatch(*include_regex, key);
}

Bucket& TermsAgg::bucketOf(Mr& mr, std::string_view key) {
  auto it = buckets.find(key);
  if (it != buckets.end()) return it->second;
  Bucket b(&mr);
  freshSubs(mr, sub_specs, b.subs);
  if (top_spec) {
    std::pmr::polymorphic_allocator<TopHitsAgg> alloc(&mr);
    b.top = alloc.new_object<TopHitsAgg>(&mr);
    b.top->name = top_name;
    b.top->spec = *top_spec;
    b.top->index_name = index_name;
  }
  return buckets.emplace(json::copyText(mr, key), std::move(b)).first->second;
}

bool TermsAgg::bump(Mr& mr, std::string_view key, const json::Value& doc, const DocRef& top) {
  if (!keyAllowed(key)) return false;
  Bucket& b = bucketOf(mr, key);
  ++b.doc_count;
  feedSubs(mr, b.subs, doc);
  if (b.top) b.top->accumulate(mr, doc, top);
  return true;
}

namespace {

// Buckets from index a to index b, both included (b >= a).
std::uint64_t spanOf(std::int64_t a, std::int64_t b) noexcept {
  const std::uint64_t d = static_cast<std::uint64_t>(b) - static_cast<std::uint64_t>(a);
  return d == std::numeric_limits<std::uint64_t>::max() ? d : d + 1;
}

// The buckets shown of a histogram whose buckets with documents reach from `first` to `last`
// (`has`) and number `n`: with empty buckets shown, every bucket of the range, counted exactly
// however far apart its ends lie (the bucket limit is checked on this count, so no width of
// the range may shrink it); else those that hold documents.
std::uint64_t shownOf(const HistAgg& h, bool has, std::int64_t first, std::int64_t last,
                      std::uint64_t n) noexcept {
  if (const auto r = h.fillRange(has, first, last)) return spanOf(r->first, r->second);
  return n;
}

}  // namespace

std::optional<std::int64_t> HistAgg::bucketOf(double v) const noexcept {
  if (std::isnan(v)) return std::nullopt;
  const std::int64_t k = indexOf(v);
  if (hard_bounds) {
    // The bucket's key, its lower bound, must lie within the bounds.
    const double key = lowerBound(k);
    if ((hard_bounds->min && key < *hard_bounds->min) ||
        (hard_bounds->max && key > *hard_bounds->max))
      return std::nullopt;
  }
  return k;
}

std::optional<std::pair<std::int64_t, std::int64_t>> HistAgg::fillRange(
    bool has, std::int64_t first, std::int64_t last) const noexcept {
  if (min_doc_count != 0) return std::nullopt;
  std::optional<std::int64_t> lo_k, hi_k;
  if (has) {
    lo_k = first;
    hi_k = last;
  }
  if (extended_bounds) {
    const auto widen = [](std::optional<std::int64_t>& at, std::int64_t k, bool low) {
      at = !at ? k : (low ? std::min(*at, k) : std::max(*at, k));
    };
    if (extended_bounds->min) widen(lo_k, indexOf(*extended_bounds->min), true);
    if (extended_bounds->max) widen(hi_k, indexOf(*extended_bounds->max), false);
    // One side alone, over no documents, is a range of one bucket.
    if (!lo_k) lo_k = hi_k;
    if (!hi_k) hi_k = lo_k;
  }
  if (!lo_k || !hi_k) return std::nullopt;
  if (hard_bounds) {
    if (hard_bounds->min) {
      // The first bucket whose lower bound is not below the minimum.
      std::int64_t k = indexOf(*hard_bounds->min);
      if (lowerBound(k) < *hard_bounds->min && k < std::numeric_limits<std::int64_t>::max()) ++k;
      lo_k = std::max(*lo_k, k);
    }
    if (hard_bounds->max) hi_k = std::min(*hi_k, indexOf(*hard_bounds->max));
  }
  if (*lo_k > *hi_k) return std::nullopt;
  return std::pair{*lo_k, *hi_k};
}

std::uint64_t HistAgg::shownBuckets() const noexcept {
  return shownOf(*this, !buckets.empty(), lo, hi, buckets.size());
}

Bucket* HistAgg::bucketAt(Mr& mr, std::int64_t index) {
  auto it = buckets.find(index);
  if (it != buckets.end()) return &it->second;
  const bool has = !buckets.empty();
  const std::int64_t nlo = has ? std::min(lo, index) : index;
  const std::int64_t nhi = has ? std::max(hi, index) : index;
  // The buckets this one brings into view: itself, or the empty ones on its way.
  const std::uint64_t before = shownBuckets();
  const std::uint64_t after = shownOf(*this, true, nlo, nhi, buckets.size() + 1);
  const std::uint64_t more = after > before ? after - before : 0;
  if (budget != nullptr && more > 0 && !budget->take(more)) return nullptr;
  lo = nlo;
  hi = nhi;
  Bucket b(&mr);
  freshSubs(mr, sub_specs, b.subs);
  return &buckets.emplace(index, std::move(b)).first->second;
}

void GeoDistAgg::count(Mr& mr, std::span<const geo::Point> ps, const json::Value& doc) {
  List<double> ds(&docMemory(mr));
  ds.reserve(ps.size());
  for (const geo::Point& p : ps)
    ds.push_back(geo::haversineMeters(origin.lat, origin.lon, p.lat, p.lon) / unit_m);
  countIn(mr, ranges, sub_specs, ds, doc);
}

namespace {

using SortVal = TopHitsAgg::SortVal;

bool isNone(const SortVal& k) {
  return std::holds_alternative<std::monostate>(k.v);
}
const double* numKey(const SortVal& k) {
  return std::get_if<double>(&k.v);
}
const std::string_view* strKey(const SortVal& k) {
  return std::get_if<std::string_view>(&k.v);
}

// Whether a new key may displace the last kept entry of a full list.
bool entersFull(const SortVal& nk, const SortVal& last, bool desc) {
  if (isNone(nk)) return false;
  if (isNone(last)) return true;
  const auto* ns = strKey(nk);
  const auto* ls = strKey(last);
  if (ns && ls) return desc ? *ns > *ls : *ns < *ls;
  if (ns) return desc;   // new text against a last number
  if (ls) return !desc;  // new number against a last text
  const double a = *numKey(nk), b = *numKey(last);
  if (a == b) return false;
  return desc ? !(b > a) : b > a;
}

// Whether the new key goes before a kept entry's key.
bool before(const SortVal& nk, const SortVal& ek, bool desc) {
  if (const auto* v = numKey(nk)) {
    if (isNone(ek)) return true;
    if (desc) return numKey(ek) && *numKey(ek) < *v;
    return strKey(ek) || !(*numKey(ek) <= *v);
  }
  if (const auto* t = strKey(nk)) {
    if (isNone(ek)) return true;
    if (desc) return numKey(ek) || *strKey(ek) < *t;
    return strKey(ek) && *strKey(ek) > *t;
  }
  return false;
}

// The most hits a top hits list keeps: those shown and those before them.
std::uint64_t capacityOf(const TopHitsSpec& spec) noexcept {
  std::uint64_t cap = 0;
  if (__builtin_add_overflow(spec.from, spec.size, &cap)) {
    cap = std::numeric_limits<std::uint64_t>::max();
  }
  return cap;
}

// Where a hit of this key and score goes in a kept list; end() when it does not enter.
List<TopHitsAgg::Entry>::iterator placeOf(List<TopHitsAgg::Entry>& entries, const TopHitsSpec& spec,
                                          const SortVal& key, double score) {
  const bool by_score = !spec.sort_field.has_value();
  if (entries.size() >= capacityOf(spec)) {
    const auto& last = entries.back();
    if (by_score ? !(score > last.score) : !entersFull(key, last.key, spec.sort_desc))
      return entries.end();
  }
  for (auto it = entries.begin(); it != entries.end(); ++it) {
    if (by_score ? it->score < score : before(key, it->key, spec.sort_desc)) return it;
  }
  return entries.end();
}

// The key one value sorts by: a number (also one a text spells), else a text; none for others.
SortVal sortValOf(const json::Value& v) {
  SortVal k;
  if (auto n = numOf(v)) {
    k.v = *n;
  } else if (v.isString()) {
    k.v = v.textValue();
  }
  return k;
}

// The key a document sorts by: its value, or of a list the value that sorts first in the
// direction asked (the least ascending, the greatest descending), as the search's own sort
// takes a list.
SortVal docSortVal(const json::Value& v, bool desc) {
  const json::Array* list = v.asArray();
  if (list == nullptr) return sortValOf(v);
  SortVal best;
  for (const json::Value& e : *list) {
    const SortVal k = sortValOf(e);
    if (isNone(k)) continue;
    if (isNone(best) || before(k, best, desc)) best = k;
  }
  return best;
}

}  // namespace

void TopHitsAgg::accumulate(Mr& mr, const json::Value& doc, const DocRef& top) {
  ++total;
  const std::uint64_t cap = capacityOf(spec);
  if (cap == 0) return;
  SortVal key;
  if (spec.sort_field) {
    if (auto v = resolveField(doc, *spec.sort_field)) key = docSortVal(*v, spec.sort_desc);
  }
  const auto pos = placeOf(entries, spec, key, top.score);
  if (entries.size() >= cap && pos == entries.end()) return;
  Entry e{.id = json::copyText(mr, top.id),
          .score = top.score,
          .key = key,
          .src_json = {},
          .index = index_name};
  if (const auto* s = strKey(key)) e.key.v = json::copyText(mr, *s);
  if (spec.source_enabled) e.src_json = compactText(mr, doc);
  entries.insert(pos, e);
  if (entries.size() > cap) entries.pop_back();
}

void TopHitsAgg::absorb(const TopHitsAgg& other) {
  total = detail::addSatU(total, other.total);
  const std::uint64_t cap = capacityOf(spec);
  for (const Entry& e : other.entries) {
    if (cap == 0) break;
    const auto pos = placeOf(entries, spec, e.key, e.score);
    if (entries.size() >= cap && pos == entries.end()) continue;
    entries.insert(pos, e);
    if (entries.size() > cap) entries.pop_back();
  }
}

bool AggSet::hasGlobal() const noexcept {
  for (const auto& a : aggs) {
    if (const auto* f = a.as<FilterAgg>(); f && f->is_global) return true;
  }
  return false;
}

bool AggSet::needsSource() const noexcept {
  for (const auto& a : aggs) {
    switch (a.kind()) {
      case Agg::Kind::terms:
        if (a.as<TermsAgg>()->top_spec) return true;
        break;
      case Agg::Kind::filter_agg:
      case Agg::Kind::filters_agg:
      case Agg::Kind::geo_dist:
      case Agg::Kind::geo_centroid:
      case Agg::Kind::top_hits:
      case Agg::Kind::nested_agg:
      case Agg::Kind::reverse_nested_agg:
        return true;
      default:
        break;
    }
  }
  return false;
}

bool AggSet::needsEveryDocument() const noexcept {
  return wantsEveryDocument(*this);
}

namespace {

// Runs one feed, keeping the reason of a refusal where the caller finds it.
template <class F>
std::expected<void, Err> feeding(AggSet& set, F&& f) {
  try {
    f();
    return {};
  } catch (const detail::Fail& e) {
    if (e.err == Err::Refused) set.refusal = e.why;
    return std::unexpected(e.err);
  }
}

}  // namespace

std::expected<void, Err> AggSet::accumulate(Mr& mr, const filter::Ctx& ctx, const json::Value& doc,
                                            const DocRef& top) {
  return feeding(*this, [&] {
    const detail::DocScope scope(ctx.table);
    accumulateSet(mr, ctx, *this, doc, top);
  });
}

std::expected<void, Err> AggSet::accumulateGlobal(Mr& mr, const filter::Ctx& ctx,
                                                  const json::Value& doc, const DocRef& given) {
  return feeding(*this, [&] {
    const detail::DocScope scope(ctx.table);
    DocRef top = given;
    if (!top.root) top.root = doc;
    for (auto& a : aggs) {
      auto* f = a.as<FilterAgg>();
      if (f == nullptr || !f->is_global) continue;
      ++f->doc_count;
      if (f->sub) accumulateSet(mr, ctx, *f->sub, doc, top);
    }
    offerKeys(mr, ctx, *this, doc, top);
  });
}

}  // namespace kvl::search::aggs
