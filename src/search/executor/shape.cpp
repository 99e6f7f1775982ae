// What a hit shows: "_source" selection and the marking of query terms in highlighted
// fields.
#include <algorithm>
#include <new>
#include <span>
#include <string>
#include <vector>

#include <boost/unordered/unordered_flat_map.hpp>
#include <boost/unordered/unordered_flat_set.hpp>

#include "index/docvalues.h"
#include "index/mapping.h"
#include "search/dsl/querystring.h"
#include "search/executor.h"
#include "search/fallback.h"

namespace kvl::search::executor {

bool sourceEnabled(const json::Value& spec) noexcept {
  return !(spec.isBool() && !spec.boolValue());
}

bool sourceIsAll(const json::Value& spec) noexcept {
  return spec.isBool() && spec.boolValue();
}

void splitHighlightTerms(std::string_view text, std::vector<std::string_view>& out) {
  constexpr std::string_view kCuts = "\t \"()+-";
  std::size_t i = 0;
  while (i < text.size()) {
    std::size_t end = text.find_first_of(kCuts, i);
    if (end == std::string_view::npos) end = text.size();
    std::string_view piece = text.substr(i, end - i);
    // Query-string operators are syntax, not words of the documents.
    if (!piece.empty() && piece != "AND" && piece != "OR" && piece != "NOT") out.push_back(piece);
    i = end + 1;
  }
}

namespace {

// A term of a field's analysis in the request arena, hashed for the marking's lookups.
using TermSet =
    boost::unordered_flat_set<std::string_view, boost::hash<std::string_view>, std::equal_to<>,
                              std::pmr::polymorphic_allocator<std::string_view>>;

std::string_view foldedCopy(std::pmr::memory_resource& mr, std::string_view s) {
  std::pmr::string out(s, &mr);
  for (char& c : out) c = fallback::foldAscii(c);
  return json::copyText(mr, out);
}

// Whether a term of the text is one a prefix or pattern names (their texts folded to lower
// case, as the analysis folds the text's terms).
bool matchesLike(std::span<const HighlightTerm> likes, std::string_view term) {
  for (const HighlightTerm& t : likes) {
    if (t.kind == HighlightTerm::Kind::prefix ? term.starts_with(t.text)
                                              : fallback::globMatch(t.text, term))
      return true;
  }
  return false;
}

}  // namespace

std::optional<std::string_view> highlightText(std::pmr::memory_resource& mr,
                                              const index::mapping::FieldDef* def,
                                              std::string_view text,
                                              std::span<const HighlightTerm> terms,
                                              const HighlightTags& tags) {
  // The query's words meet the text as the field indexes both: cut and normalised by the
  // field's one analysis, so a mark falls on whole terms only.
  TermSet wanted{std::pmr::polymorphic_allocator<std::string_view>(&mr)};
  std::pmr::vector<HighlightTerm> likes(&mr);
  for (const HighlightTerm& t : terms) {
    if (t.kind != HighlightTerm::Kind::words) {
      if (!t.text.empty()) likes.push_back({.kind = t.kind, .text = foldedCopy(mr, t.text)});
      continue;
    }
    index::mapping::forEachToken(def, t.text, [&](const index::mapping::TextToken& tok) {
      if (!wanted.contains(tok.term)) wanted.insert(json::copyText(mr, tok.term));
      return true;
    });
  }
  if (wanted.empty() && likes.empty()) return std::optional<std::string_view>();
  std::pmr::string out(&mr);
  std::size_t copied = 0;  // end of the text already emitted
  bool marked = false;
  index::mapping::forEachToken(def, text, [&](const index::mapping::TextToken& tok) {
    // Overlapping terms (n-grams) are marked once, by the first of them.
    if (tok.start < copied || tok.end <= tok.start || tok.end > text.size()) return true;
    if (!wanted.contains(tok.term) && !matchesLike(likes, tok.term)) return true;
    // Room for the text and a mark on every eighth of it at the first mark: grown by doubling,
    // the arena would keep every smaller buffer beside the last.
    if (!marked) out.reserve(text.size() + text.size() / 8 + tags.pre.size() + tags.post.size());
    out.append(text.substr(copied, tok.start - copied));
    out.append(tags.pre);
    out.append(text.substr(tok.start, tok.end - tok.start));
    out.append(tags.post);
    marked = true;
    copied = tok.end;
    return true;
  });
  if (!marked) return std::optional<std::string_view>();
  out.append(text.substr(copied));
  return std::optional<std::string_view>(json::copyText(mr, out));
}

namespace {

// The first text of a "pre_tags"/"post_tags" list (a lone text reads as a list of one);
// nothing when absent, an error text when malformed.
std::expected<std::optional<std::string_view>, std::string_view> firstTag(
    const json::Value& section, std::string_view key) {
  using Out = std::optional<std::string_view>;
  auto v = json::get(section, key);
  if (!v) return Out();
  if (v->isString()) return Out(v->textValue());
  const json::Array* a = v->asArray();
  if (a == nullptr || a->empty() || !a->front().isString()) return std::unexpected(key);
  return Out(a->front().textValue());
}

std::expected<HighlightTags, std::string_view> tagsOf(const json::Value& section,
                                                      const HighlightTags& dflt) {
  HighlightTags tags = dflt;
  auto pre = firstTag(section, "pre_tags");
  if (!pre) return std::unexpected(pre.error());
  auto post = firstTag(section, "post_tags");
  if (!post) return std::unexpected(post.error());
  if (*pre) tags.pre = **pre;
  if (*post) tags.post = **post;
  return tags;
}

// Whether a mapped field is one a highlight pattern stands for: a text or keyword field of
// its own (not a sub-field such as title.keyword, which holds its parent's text again).
bool highlightable(const index::mapping::FieldTable& table, const index::mapping::FieldDef& f) {
  using index::mapping::OsType;
  if (f.os_type != OsType::text && f.os_type != OsType::keyword) return false;
  const std::size_t dot = f.path.rfind('.');
  return dot == std::string::npos ||
         table.byPath(std::string_view(f.path).substr(0, dot)) == nullptr;
}

// The texts at a dotted path, however the source spells it: a text, or every text of a list.
void textsAt(std::pmr::memory_resource& mr, const json::Value& source, std::string_view path,
             std::pmr::vector<std::string_view>& out) {
  auto v = index::docvalues::valueAt(mr, source, path);
  if (!v) return;
  if (v->isString()) {
    if (!v->textValue().empty()) out.push_back(v->textValue());
    return;
  }
  if (const json::Array* a = v->asArray()) {
    for (const json::Value& e : *a)
      if (e.isString() && !e.textValue().empty()) out.push_back(e.textValue());
  }
}

}  // namespace

std::expected<std::optional<HighlightAsk>, Error> readHighlight(
    std::pmr::memory_resource& mr, const json::Value& section,
    std::pmr::vector<HighlightTerm> terms) {
  using Out = std::optional<HighlightAsk>;
  const auto refuse = [&](std::string_view what) {
    return std::unexpected(
        Error(Err::BadRequest, std::string("[highlight] ").append(what).append(" is malformed")));
  };
  if (!section.isObject()) return Out();
  auto top = tagsOf(section, {});
  if (!top) return refuse(top.error());
  auto fields = json::get(section, "fields");
  if (!fields) return Out();
  HighlightAsk ask{.fields = std::pmr::vector<HighlightAsk::Field>(&mr), .terms = std::move(terms)};
  const auto add = [&](const json::Member& m) -> std::optional<std::string_view> {
    auto tags = m.value.isObject() ? tagsOf(m.value, *top) : *top;
    if (!tags) return tags.error();
    ask.fields.push_back({.pattern = m.key, .tags = *tags});
    return std::nullopt;
  };
  if (const json::Object* o = fields->asObject()) {
    for (const json::Member& m : *o)
      if (auto bad = add(m)) return refuse(*bad);
  } else if (const json::Array* a = fields->asArray()) {
    // The list form clients send to keep the fields' order: one-member objects (a bare name
    // reads as a field without options).
    for (const json::Value& e : *a) {
      if (e.isString()) {
        ask.fields.push_back({.pattern = e.textValue(), .tags = *top});
        continue;
      }
      const json::Object* one = e.asObject();
      if (one == nullptr) return refuse("fields");
      for (const json::Member& m : *one)
        if (auto bad = add(m)) return refuse(*bad);
    }
  } else {
    return refuse("fields");
  }
  if (ask.fields.empty()) return Out();
  return Out(std::move(ask));
}

std::optional<json::Value> highlightHit(std::pmr::memory_resource& mr, const HighlightAsk& ask,
                                        const json::Value& source,
                                        const index::mapping::FieldTable* table) {
  using Result = std::optional<json::Value>;
  if (ask.terms.empty() || !source.isObject()) return Result();
  json::Value out = json::obj(mr);
  std::pmr::vector<std::string_view> texts(&mr);
  const auto mark = [&](std::string_view path, const HighlightTags& tags) {
    if (out.objectRef().find(path) != nullptr) return;
    texts.clear();
    textsAt(mr, source, path, texts);
    if (texts.empty()) return;
    const index::mapping::FieldDef* def = table != nullptr ? table->byPath(path) : nullptr;
    if (def != nullptr && def->os_type != index::mapping::OsType::text) def = nullptr;
    json::Value marked = json::arr(mr);
    for (std::string_view t : texts) {
      if (auto m = highlightText(mr, def, t, ask.terms, tags))
        marked.arrayRef().push_back(json::str(*m));
    }
    if (!marked.arrayRef().empty()) out.objectRef().appendUnique(path, marked);
  };
  for (const HighlightAsk::Field& f : ask.fields) {
    if (f.pattern.find('*') == std::string_view::npos) {
      mark(f.pattern, f.tags);
      continue;
    }
    if (table == nullptr) continue;
    for (const index::mapping::FieldDef& d : table->fields) {
      if (highlightable(*table, d) && patMatch(f.pattern, d.path)) mark(d.path, f.tags);
    }
  }
  if (out.objectRef().empty()) return Result();
  return Result(out);
}

namespace {

void wordsOf(std::string_view text, std::pmr::vector<HighlightTerm>& out) {
  if (!text.empty()) out.push_back({.kind = HighlightTerm::Kind::words, .text = text});
}

// A query-string word the parser left whole (no field to search): a phrase in quotes, a
// prefix word ending in "*", a fuzzy word ending in "~", or plain words.
void qsWord(std::string_view text, std::pmr::vector<HighlightTerm>& out) {
  if (text.size() >= 2 && text.front() == '"' && text.back() == '"') {
    wordsOf(text.substr(1, text.size() - 2), out);
  } else if (text.size() >= 2 && text.back() == '*' &&
             text.find_first_of("*?") == text.size() - 1) {
    out.push_back({.kind = HighlightTerm::Kind::prefix, .text = text.substr(0, text.size() - 1)});
  } else if (text.find_first_of("*?") != std::string_view::npos) {
    out.push_back({.kind = HighlightTerm::Kind::pattern, .text = text});
  } else {
    if (text.ends_with('~')) text.remove_suffix(1);
    wordsOf(text, out);
  }
}

void collectTerms(std::pmr::memory_resource& mr, const dsl::Query& q, bool in_qs,
                  std::pmr::vector<HighlightTerm>& out) {
  using K = dsl::Query::Kind;
  using Q = dsl::Query;
  switch (q.kind()) {
    case K::match: {
      const auto* m = q.as<Q::Match>();
      std::string_view text = m->query;
      if (m->prefix_last) {
        // Every word but the last as a word; the last as a prefix.
        std::size_t cut = text.find_last_of(" \t");
        std::string_view last = cut == std::string_view::npos ? text : text.substr(cut + 1);
        if (cut != std::string_view::npos) wordsOf(text.substr(0, cut), out);
        if (!last.empty()) out.push_back({.kind = HighlightTerm::Kind::prefix, .text = last});
        return;
      }
      wordsOf(text, out);
      return;
    }
    case K::match_phrase:
      wordsOf(q.as<Q::MatchPhrase>()->value, out);
      return;
    case K::multi_match:
      wordsOf(q.as<Q::MultiMatch>()->query, out);
      return;
    case K::fuzzy:
      wordsOf(q.as<Q::Fuzzy>()->value, out);
      return;
    case K::term:
      if (const auto& v = q.as<Q::Term>()->value; v.isString()) wordsOf(v.textValue(), out);
      return;
    case K::terms:
      for (const json::Value& v : q.as<Q::Terms>()->values)
        if (v.isString()) wordsOf(v.textValue(), out);
      return;
    case K::prefix:
      if (const auto* p = q.as<Q::Prefix>(); !p->value.empty())
        out.push_back({.kind = HighlightTerm::Kind::prefix, .text = p->value});
      return;
    case K::wildcard:
      if (const auto* w = q.as<Q::Wildcard>(); !w->regex)
        out.push_back({.kind = HighlightTerm::Kind::pattern, .text = w->value});
      return;
    case K::query_string: {
      const auto* s = q.as<Q::QueryString>();
      if (in_qs) return qsWord(s->query, out);
      // Words that name no field mark every field, as a query string without fields searches
      // them all.
      static constexpr std::string_view kEveryField[] = {"*"};
      const dsl::QsInput in{.text = s->query,
                            .fields = s->fields.empty() ? std::span<const std::string_view>(kEveryField)
                                                        : std::span<const std::string_view>(s->fields),
                            .default_op = s->default_operator};
      auto tree = s->simple ? dsl::QsParser::parseSimple(mr, in) : dsl::QsParser::parse(mr, in);
      if (tree) {
        if (*tree != nullptr) collectTerms(mr, **tree, true, out);
        return;
      }
      // A text the parser cannot take apart is marked word by word.
      std::vector<std::string_view> pieces;
      splitHighlightTerms(s->query, pieces);
      for (std::string_view p : pieces) qsWord(p.substr(p.find(':') + 1), out);
      return;
    }
    case K::bool_q: {
      const auto& b = *q.as<Q::Bool>();
      // must_not clauses hold what the hits do not contain.
      for (const auto* list : {&b.must, &b.should, &b.filter})
        for (const Q* c : *list)
          if (c != nullptr) collectTerms(mr, *c, in_qs, out);
      return;
    }
    case K::nested:
      if (const Q* inner = q.as<Q::Nested>()->query) collectTerms(mr, *inner, in_qs, out);
      return;
    case K::knn:
      if (const Q* f = q.as<Q::Knn>()->filter) collectTerms(mr, *f, in_qs, out);
      return;
    case K::script_score_knn:
      if (const Q* b = q.as<Q::ScriptScoreKnn>()->base) collectTerms(mr, *b, in_qs, out);
      return;
    case K::script_score_cosmax:
      if (const Q* b = q.as<Q::ScriptScoreCosmax>()->base) collectTerms(mr, *b, in_qs, out);
      return;
    case K::hybrid:
      for (const Q* leg : q.as<Q::Hybrid>()->queries)
        if (leg != nullptr) collectTerms(mr, *leg, in_qs, out);
      return;
    default:
      return;
  }
}

}  // namespace

void collectHighlightTerms(std::pmr::memory_resource& mr, const dsl::Query& q,
                           std::pmr::vector<HighlightTerm>& out) {
  collectTerms(mr, q, false, out);
}

}  // namespace kvl::search::executor

namespace kvl::search::executor {

std::pmr::vector<MltTerm> countMltTerms(std::pmr::memory_resource& mr,
                                        std::span<const std::string_view> texts) {
  std::pmr::vector<MltTerm> out(&mr);
  // term -> its index in `out`; in the arena, so the request budget counts it
  using SlotAlloc = std::pmr::polymorphic_allocator<std::pair<const std::string_view, std::size_t>>;
  boost::unordered_flat_map<std::string_view, std::size_t, boost::hash<std::string_view>,
                            std::equal_to<>, SlotAlloc>
      slot{SlotAlloc(&mr)};
  for (std::string_view t : texts) {
    // The terms of the default text analysis, as a text field indexes them.
    index::mapping::forEachToken(nullptr, t, [&](const index::mapping::TextToken& tok) {
      // Terms of one or two bytes are mostly articles and particles: no signal.
      if (tok.term.size() < 3) return true;
      auto it = slot.find(tok.term);
      if (it != slot.end()) {
        ++out[it->second].n;
        return true;
      }
      std::string_view kept = json::copyText(mr, tok.term);
      slot.emplace(kept, out.size());
      out.push_back(MltTerm{.w = kept, .n = 1});
      return true;
    });
  }
  std::ranges::sort(
      out, [](const MltTerm& a, const MltTerm& b) { return a.n != b.n ? a.n > b.n : a.w < b.w; });
  return out;
}

std::size_t mltMaxTerms(const json::Value& mlt) noexcept {
  auto v = json::get(mlt, "max_query_terms");
  if (!v || !v->isInt()) return 12;
  return v->intValue() < 2 ? 1 : static_cast<std::size_t>(v->intValue());
}

std::optional<json::Value> mltQuery(std::pmr::memory_resource& mr, std::span<const MltTerm> terms,
                                    std::size_t max_terms,
                                    std::span<const std::string_view> fields) {
  using Result = std::optional<json::Value>;
  std::pmr::string joined(&mr);
  std::size_t n = std::min(max_terms, terms.size());
  for (std::size_t i = 0; i < n; ++i) {
    if (i > 0) joined.append(" OR ");
    joined.append(terms[i].w);
  }
  if (joined.empty()) return Result();
  json::Value qs = json::obj(mr);
  qs.objectRef().appendUnique("query", json::strCopy(mr, joined));
  if (!fields.empty()) {
    json::Value f = json::arr(mr);
    for (std::string_view name : fields) f.arrayRef().push_back(json::str(name));
    qs.objectRef().appendUnique("fields", f);
  }
  json::Value q = json::obj(mr);
  q.objectRef().appendUnique("query_string", qs);
  return Result(q);
}

}  // namespace kvl::search::executor
