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
#include "search/executor.h"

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

std::optional<std::string_view> highlightText(std::pmr::memory_resource& mr,
                                              const index::mapping::FieldDef* def,
                                              std::string_view text,
                                              const std::vector<std::string_view>& terms) {
  // The query's words meet the text as the field indexes both: cut and normalised by the
  // field's one analysis, so a mark falls on whole terms only.
  boost::unordered_flat_set<std::string> wanted;
  for (std::string_view t : terms) {
    index::mapping::forEachToken(def, t, [&](const index::mapping::TextToken& tok) {
      wanted.emplace(tok.term);
      return true;
    });
  }
  if (wanted.empty()) return std::optional<std::string_view>();
  std::pmr::string out(&mr);
  std::size_t copied = 0;  // end of the text already emitted
  bool marked = false;
  index::mapping::forEachToken(def, text, [&](const index::mapping::TextToken& tok) {
    // Overlapping terms (n-grams) are marked once, by the first of them.
    if (tok.start < copied || tok.end <= tok.start || tok.end > text.size()) return true;
    if (!wanted.contains(std::string(tok.term))) return true;
    out.append(text.substr(copied, tok.start - copied));
    out.append("<em>");
    out.append(text.substr(tok.start, tok.end - tok.start));
    out.append("</em>");
    marked = true;
    copied = tok.end;
    return true;
  });
  if (!marked) return std::optional<std::string_view>();
  out.append(text.substr(copied));
  return std::optional<std::string_view>(json::copyText(mr, out));
}

std::optional<json::Value> highlightSource(std::pmr::memory_resource& mr, const json::Value& spec,
                                           std::string_view source_text,
                                           const std::vector<std::string_view>& terms,
                                           const index::mapping::FieldTable* table) {
  using Result = std::optional<json::Value>;
  auto fields = json::get(spec, "fields");
  if (!fields || !fields->isObject() || terms.empty()) return Result();
  auto source = json::parse(mr, source_text);
  if (!source) return Result();
  json::Value out = json::obj(mr);
  for (const json::Member& f : fields->objectRef()) {
    auto v = index::docvalues::lookupPath(*source, f.key);
    if (!v || !v->isString() || v->textValue().empty()) continue;
    const index::mapping::FieldDef* def = table != nullptr ? table->byPath(f.key) : nullptr;
    if (def != nullptr && def->os_type != index::mapping::OsType::text) def = nullptr;
    auto marked = highlightText(mr, def, v->textValue(), terms);
    if (!marked) continue;
    json::Value one = json::arr(mr);
    one.arrayRef().push_back(json::str(*marked));
    out.objectRef().appendUnique(f.key, one);
  }
  if (out.objectRef().empty()) return Result();
  return Result(out);
}

}  // namespace kvl::search::executor

namespace kvl::search::executor {

void collectTerms(std::vector<std::string_view>& terms, const planner::Fts& leg) {
  if (leg.match_string) {
    splitHighlightTerms(*leg.match_string, terms);
  } else if (leg.query_string) {
    splitHighlightTerms(*leg.query_string, terms);
  }
}

std::optional<json::Value> buildHighlight(std::pmr::memory_resource& mr, const json::Value& spec,
                                          std::string_view source_text, const planner::Plan& plan,
                                          const index::mapping::FieldTable* table) {
  std::vector<std::string_view> terms;
  if (const auto* one = plan.as<planner::Plan::FtsQ>()) {
    collectTerms(terms, one->q);
  } else if (const auto* many = plan.as<planner::Plan::FtsMulti>()) {
    for (const planner::Fts& leg : many->entries) collectTerms(terms, leg);
  }
  return highlightSource(mr, spec, source_text, terms, table);
}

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
