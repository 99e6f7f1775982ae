/*
 * Turns one search object into the query-DSL body the search executor runs. readSearch first
 * refuses the parameters it does not serve, then reads the query and paging, the "filters" string
 * (appendFilters, filterClause), the list filters (appendListFilters, listClause) and facets into
 * a SearchParams whose vectors and texts live in the arena or point into the search object.
 * restrictFields, retrieved and searchBody then read a finished SearchParams, and pageStart and
 * pageCount do the paging arithmetic. TextAttrs decides which string comparisons go to an
 * attribute's ".keyword" field rather than its analysed words.
 */
#include "server/algolia/params.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <limits>
#include <new>
#include <utility>

#include "search/executor.h"
#include "server/algolia/names.h"

namespace kvl::server::algolia {

namespace {

// Trims only the space character; tabs and newlines stay part of the text.
std::string_view trimSpaces(std::string_view s) {
  while (!s.empty() && s.front() == ' ') s.remove_prefix(1);
  while (!s.empty() && s.back() == ' ') s.remove_suffix(1);
  return s;
}

char lower(char c) {
  // Folds ASCII upper case only: 'A' (65) + 32 gives 'a' (97); every other byte, UTF-8 bytes
  // included, passes unchanged.
  return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c;
}

// Position of `needle` (lower-case) in `hay`, ASCII letters compared without case.
size_t findNoCase(std::string_view hay, std::string_view needle, size_t from = 0) {
  if (needle.size() > hay.size()) return std::string_view::npos;
  // The bound is written as i + size <= hay.size() so no unsigned subtraction can wrap; a `from`
  // past the end runs no iteration and gives npos.
  for (size_t i = from; i + needle.size() <= hay.size(); ++i) {
    size_t k = 0;
    while (k < needle.size() && lower(hay[i + k]) == needle[k]) ++k;
    if (k == needle.size()) return i;
  }
  return std::string_view::npos;
}

std::optional<double> parseNumber(std::string_view s) {
  double d = 0;
  const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), d);
  // from_chars rejects leading spaces, a leading '+' and out-of-range values such as "1e400";
  // "12abc" fails the end check, and "inf" or "nan" parse but fail isfinite.
  if (ec != std::errc() || end != s.data() + s.size() || !std::isfinite(d)) return std::nullopt;
  return d;
}

void add(json::Value& o, std::string_view k, json::Value v) {
  o.objectRef().appendUnique(k, v);
}

json::Value single(std::pmr::memory_resource& arena, std::string_view k, json::Value v) {
  json::Value o = json::obj(arena);
  add(o, k, v);
  return o;
}

json::Value arrayOf(std::pmr::memory_resource& arena, std::initializer_list<json::Value> items) {
  json::Value a = json::arr(arena);
  for (const json::Value& v : items) a.arrayRef().push_back(v);
  return a;
}

json::Value mustNot(std::pmr::memory_resource& arena, json::Value clause) {
  // Builds {"bool": {"must_not": [clause]}}.
  return single(arena, "bool", single(arena, "must_not", arrayOf(arena, {clause})));
}

json::Value rangeQuery(std::pmr::memory_resource& arena, std::string_view field,
                       json::Value bounds) {
  // Builds {"range": {field: bounds}}, for example bounds {"gte": 3}.
  return single(arena, "range", single(arena, field, bounds));
}

}  // namespace

std::optional<std::string_view> paramStr(std::pmr::memory_resource& arena,
                                         const json::Value& search, std::string_view name) {
  // A member of the search object wins over the "params" string; a non-string member such as
  // hitsPerPage: 10 comes back as its JSON text, and a failed stringify is taken as arena
  // exhaustion.
  if (const auto m = json::get(search, name)) {
    if (m->isString()) return m->textValue();
    const auto text = json::stringify(arena, *m);
    if (!text) throw std::bad_alloc();
    return *text;
  }
  const auto params = json::getStr(search, "params");
  if (!params) return std::nullopt;
  std::string_view rest = *params;
  // Walks the '&'-separated pieces and skips any without '='; keys are compared undecoded, so for
  // "query=a%20b&page=2" and name "page" the answer is pctDecode("2").
  while (true) {
    const size_t amp = rest.find('&');
    const std::string_view piece = rest.substr(0, amp);
    const size_t eq = piece.find('=');
    if (eq != std::string_view::npos && piece.substr(0, eq) == name)
      return pctDecode(arena, piece.substr(eq + 1));
    // The last piece was checked, so the name is absent.
    if (amp == std::string_view::npos) return std::nullopt;
    rest.remove_prefix(amp + 1);
  }
}

int64_t paramInt(std::pmr::memory_resource& arena, const json::Value& search, std::string_view name,
                 int64_t dflt) {
  // Any other member reaches from_chars through paramStr's text.
  if (const auto m = json::get(search, name); m && m->isInt()) return m->intValue();
  const auto text = paramStr(arena, search, name);
  if (!text) return dflt;
  int64_t v = 0;
  const auto [end, ec] = std::from_chars(text->data(), text->data() + text->size(), v);
  // An empty text, a sign '+', trailing characters ("12abc") or a value beyond int64 all give
  // `dflt`.
  if (ec != std::errc() || end != text->data() + text->size()) return dflt;
  return v;
}

json::Value termQuery(std::pmr::memory_resource& arena, std::string_view field, json::Value value) {
  return single(arena, "term", single(arena, field, value));
}

std::string_view TextAttrs::wholeValue(std::pmr::memory_resource& arena,
                                       std::string_view attr) const {
  // Linear scan of the text attributes; with names {"title"}, "title" gives "title.keyword" and
  // "price" gives "price" unchanged.
  for (std::string_view n : names) {
    if (n != attr) continue;
    std::pmr::string f(attr, &arena);
    f.append(".keyword");
    // The joined name is a local string, so it is copied into the arena before a view of it is
    // returned.
    return json::copyText(arena, f);
  }
  return attr;
}

std::optional<json::Value> filterClause(std::pmr::memory_resource& arena, std::string_view clause,
                                        const TextAttrs& text) {
  // Two-character operators first, so ">=" is never read as ">".
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 6> kOps = {
      {{">=", "gte"}, {"<=", "lte"}, {"!=", "ne"}, {">", "gt"}, {"<", "lt"}, {"=", "eq"}}};
  // The first operator found in this order wins, so "price>=10" yields attr "price", value "10". A
  // clause holding any operator character is read as a comparison whose value must be a number, so
  // "title:a=b" is refused rather than read as a facet match.
  for (const auto& [op, kind] : kOps) {
    const size_t at = clause.find(op);
    if (at == std::string_view::npos) continue;
    const std::string_view attr = trimSpaces(clause.substr(0, at));
    const std::string_view value = trimSpaces(clause.substr(at + op.size()));
    if (attr.empty() || value.empty()) return std::nullopt;
    const auto num = parseNumber(value);
    if (!num) return std::nullopt;
    // Every number becomes a float: "price=3" gives {"term": {"price": 3.0}}; comparison
    // attributes are used as written, never as ".keyword".
    const json::Value n = json::float_(*num);
    if (kind == "eq") return termQuery(arena, attr, n);
    if (kind == "ne") return mustNot(arena, termQuery(arena, attr, n));
    // "price<10" gives {"range": {"price": {"lt": 10.0}}}.
    return rangeQuery(arena, attr, single(arena, kind, n));
  }
  const size_t colon = clause.find(':');
  if (colon == std::string_view::npos) return std::nullopt;
  const std::string_view attr = trimSpaces(clause.substr(0, colon));
  std::string_view value = trimSpaces(clause.substr(colon + 1));
  if (attr.empty() || value.empty()) return std::nullopt;
  // " TO " is matched with its spaces and in upper case only; "price:10 TO 20" gives a range with
  // inclusive gte 10 and lte 20.
  if (const size_t to = value.find(" TO "); to != std::string_view::npos) {
    const auto lo = parseNumber(trimSpaces(value.substr(0, to)));
    const auto hi = parseNumber(trimSpaces(value.substr(to + 4)));
    if (!lo || !hi) return std::nullopt;
    json::Value bounds = json::obj(arena);
    add(bounds, "gte", json::float_(*lo));
    add(bounds, "lte", json::float_(*hi));
    return rangeQuery(arena, attr, bounds);
  }
  // Quotes are stripped only when both ends carry one.
  if (value.size() >= 2 && value.front() == '"' && value.back() == '"')
    value = value.substr(1, value.size() - 2);
  const std::string_view field = text.wholeValue(arena, attr);
  // The '-' test follows quote stripping, so "brand:\"-x\"" is negated like "brand:-x", and
  // "brand:-" matches the empty string.
  if (!value.empty() && value.front() == '-')
    return mustNot(arena, termQuery(arena, field, json::str(value.substr(1))));
  return termQuery(arena, field, json::str(value));
}

bool appendFilters(std::pmr::memory_resource& arena, std::string_view text,
                   std::pmr::vector<json::Value>& out, const TextAttrs& text_attrs) {
  // Empty or all-space text adds nothing and succeeds.
  std::string_view rest = trimSpaces(text);
  while (!rest.empty()) {
    // " and " is found in any letter case, so "a:1 AND b>2" splits into two parts; 5 below is the
    // length of " and ".
    const size_t at = findNoCase(rest, " and ");
    const std::string_view part = trimSpaces(rest.substr(0, at));
    rest = at == std::string_view::npos ? std::string_view{} : rest.substr(at + 5);
    // Empty parts, as from "AND AND", are skipped rather than refused.
    if (part.empty()) continue;
    // Only an upper-case "NOT " prefix is refused here; other parts go on to filterClause.
    if (part.find('(') != std::string_view::npos ||
        findNoCase(part, " or ") != std::string_view::npos || part.starts_with("NOT "))
      return false;
    auto clause = filterClause(arena, part, text_attrs);
    if (!clause) return false;
    out.push_back(*clause);
  }
  return true;
}

namespace {

// Whether a numericFilters item names a comparison or a range (a facet match is no number
// filter).
bool numericClause(std::string_view item) {
  // A bare facet match such as "brand:acme" has none of these, so numericFilters refuses it.
  return item.find_first_of("<>=") != std::string_view::npos ||
         item.find(" TO ") != std::string_view::npos;
}

std::string_view listName(ListFilter kind) {
  switch (kind) {
    case ListFilter::facet:
      return "facetFilters";
    case ListFilter::numeric:
      return "numericFilters";
    case ListFilter::tag:
      return "tagFilters";
  }
  // Reached only for a value outside the three enumerators.
  return "filters";
}

std::optional<json::Value> listClause(std::pmr::memory_resource& arena, ListFilter kind,
                                      std::string_view item, const TextAttrs& text_attrs) {
  switch (kind) {
    case ListFilter::facet:
      // Facet lists accept every form filterClause reads, numeric comparisons included.
      return filterClause(arena, item, text_attrs);
    case ListFilter::numeric:
      if (!numericClause(item)) return std::nullopt;
      return filterClause(arena, item, text_attrs);
    case ListFilter::tag: {
      std::string_view tag = trimSpaces(item);
      const bool negated = !tag.empty() && tag.front() == '-';
      if (negated) tag.remove_prefix(1);
      if (tag.empty()) return std::nullopt;
      // "-sale" gives must_not of a term on "_tags" (or "_tags.keyword" when "_tags" is a text
      // attribute); a lone "-" is refused.
      const json::Value t = termQuery(arena, text_attrs.wholeValue(arena, "_tags"), json::str(tag));
      return negated ? mustNot(arena, t) : t;
    }
  }
  return std::nullopt;
}

}  // namespace

std::optional<std::string_view> appendListFilters(std::pmr::memory_resource& arena, ListFilter kind,
                                                  std::string_view text,
                                                  std::pmr::vector<json::Value>& out,
                                                  const TextAttrs& text_attrs) {
  // Builds a message such as "unsupported numericFilters item: brand:acme" in the arena. Clauses
  // pushed before a refusal stay in `out`.
  auto refusal = [&](std::string_view item) {
    std::pmr::string msg("unsupported ", &arena);
    msg.append(listName(kind)).append(" item: ").append(item);
    return std::optional<std::string_view>(json::copyText(arena, msg));
  };
  // Text that is no JSON, like brand:acme, is taken as one bare filter; a JSON string is unwrapped
  // first.
  const auto parsed = json::parse(arena, text);
  // A single filter may come bare ("brand:acme") or as a JSON string; dropping it would widen
  // the search to every object.
  if (!parsed || parsed->isString()) {
    const std::string_view item = parsed ? parsed->textValue() : text;
    auto c = listClause(arena, kind, item, text_attrs);
    if (!c) return refusal(item);
    out.push_back(*c);
    return std::nullopt;
  }
  const json::Array* items = parsed->asArray();
  // A JSON number or object is refused with the whole text.
  if (items == nullptr) return refusal(text);
  // Each string item is its own clause, so items AND together in the bool filter.
  for (const json::Value& item : *items) {
    if (item.isString()) {
      auto c = listClause(arena, kind, item.textValue(), text_attrs);
      if (!c) return refusal(item.textValue());
      out.push_back(*c);
      continue;
    }
    const json::Array* group = item.asArray();
    if (group == nullptr) {
      auto t = json::stringify(arena, item);
      if (!t) throw std::bad_alloc();
      return refusal(*t);
    }
    json::Value should = json::arr(arena);
    for (const json::Value& g : *group) {
      std::optional<json::Value> c;
      // A non-string group member leaves `c` empty and is refused with its JSON text.
      if (g.isString()) c = listClause(arena, kind, g.textValue(), text_attrs);
      if (!c) {
        auto t = json::stringify(arena, g);
        if (!t) throw std::bad_alloc();
        return refusal(g.isString() ? g.textValue() : *t);
      }
      should.arrayRef().push_back(*c);
    }
    json::Value b = json::obj(arena);
    add(b, "should", should);
    // An inner array becomes an OR: at least one of its clauses must match.
    add(b, "minimum_should_match", json::int_(1));
    out.push_back(single(arena, "bool", b));
  }
  return std::nullopt;
}

std::pmr::vector<std::string_view> facetNames(std::pmr::memory_resource& arena,
                                              std::string_view text) {
  std::pmr::vector<std::string_view> names(&arena);
  const auto keep = [&names](std::string_view n) {
    if (n != "*") names.push_back(n);
  };
  // The text is parsed as JSON first; a number or an object yields no names.
  const auto parsed = json::parse(arena, text);
  if (!parsed) {
    // Non-JSON text is one name, commas included: "brand,color" stays a single name.
    keep(text);
  } else if (parsed->isString()) {
    keep(parsed->textValue());
  } else if (const json::Array* items = parsed->asArray()) {
    for (const json::Value& v : *items)
      if (v.isString()) keep(v.textValue());
  }
  return names;
}

std::pmr::vector<std::string_view> searchableFields(std::pmr::memory_resource& arena,
                                                    const json::Value& settings) {
  std::pmr::vector<std::string_view> fields(&arena);
  const auto list = json::get(settings, "searchableAttributes");
  const json::Array* items = list ? list->asArray() : nullptr;
  if (items == nullptr) return fields;
  for (const json::Value& v : *items) {
    if (!v.isString()) continue;
    std::string_view f = v.textValue();
    // "unordered(title)" and the like wrap the attribute in a modifier.
    if (const size_t open = f.find('('); open != std::string_view::npos && f.ends_with(')'))
      f = f.substr(open + 1, f.size() - open - 2);
    fields.push_back(f);
  }
  return fields;
}

namespace {

// An attribute list given as a JSON array of strings, a JSON string, or plain text, the last
// two as comma-separated names.
std::pmr::vector<std::string_view> attributeList(std::pmr::memory_resource& arena,
                                                 std::string_view text) {
  std::pmr::vector<std::string_view> out(&arena);
  const auto parsed = json::parse(arena, text);
  // Only the string members of an array count; others are dropped.
  if (parsed && parsed->isArray()) {
    for (const json::Value& v : parsed->arrayRef())
      if (v.isString()) out.push_back(v.textValue());
    return out;
  }
  // A JSON string or plain text splits on commas, trimmed, empties dropped: "title, ,body" gives
  // {"title", "body"}.
  std::string_view rest = parsed && parsed->isString() ? parsed->textValue() : text;
  while (!rest.empty()) {
    const size_t comma = rest.find(',');
    const std::string_view name = trimSpaces(rest.substr(0, comma));
    if (!name.empty()) out.push_back(name);
    rest = comma == std::string_view::npos ? std::string_view{} : rest.substr(comma + 1);
  }
  return out;
}

// Whether a parameter asks for something: given, and not empty, null, false or an empty list.
bool asked(std::pmr::memory_resource& arena, const json::Value& search, std::string_view name) {
  const auto v = paramStr(arena, search, name);
  if (!v) return false;
  const std::string_view t = trimSpaces(*v);
  // "0" still counts as asked, so "offset=0" is refused.
  return !t.empty() && t != "null" && t != "false" && t != "[]" && t != "\"\"";
}

// Parameters that would change which objects answer, or which page of them, but that this
// server does not serve, with the reason of their refusal.
constexpr std::pair<std::string_view, std::string_view> kNotServed[] = {
    {"aroundLatLng", "geo search is not served (aroundLatLng)"},
    {"aroundLatLngViaIP", "geo search is not served (aroundLatLngViaIP)"},
    {"aroundRadius", "geo search is not served (aroundRadius)"},
    {"insideBoundingBox", "geo search is not served (insideBoundingBox)"},
    {"insidePolygon", "geo search is not served (insidePolygon)"},
    {"offset", "offset and length paging is not served (use page and hitsPerPage)"},
    {"length", "offset and length paging is not served (use page and hitsPerPage)"},
    {"advancedSyntax", "advancedSyntax is not served"},
    {"similarQuery", "similarQuery is not served"},
};

}  // namespace

std::expected<SearchParams, std::string_view> readSearch(std::pmr::memory_resource& arena,
                                                         const json::Value& search,
                                                         const TextAttrs& text) {
  // Defaults used when the search object omits a parameter.
  SearchParams p{.query = {},
                 .hits_per_page = 20,
                 .page = 0,
                 .filters = std::pmr::vector<json::Value>(&arena),
                 .facets = std::pmr::vector<Facet>(&arena),
                 .max_values_per_facet = 100,
                 .restrict_to = std::nullopt,
                 .retrieve = std::nullopt,
                 .params = {}};
  // Unserved parameters are checked before anything is parsed; the first listed one that is asked
  // names the refusal.
  for (const auto& [name, why] : kNotServed)
    if (asked(arena, search, name)) return std::unexpected(why);
  p.query = paramStr(arena, search, "query").value_or("");
  // No upper bound is set here; searchBody caps the size. hitsPerPage 0 becomes 1 and page -3
  // becomes 0.
  p.hits_per_page = std::max<int64_t>(paramInt(arena, search, "hitsPerPage", 20), 1);
  p.page = std::max<int64_t>(paramInt(arena, search, "page", 0), 0);
  if (const auto f = paramStr(arena, search, "filters");
      f && !appendFilters(arena, *f, p.filters, text))
    return std::unexpected("unsupported filters syntax (conjunctive filters only)");
  constexpr std::pair<std::string_view, ListFilter> kLists[] = {
      {"facetFilters", ListFilter::facet},
      {"numericFilters", ListFilter::numeric},
      {"tagFilters", ListFilter::tag}};
  // List filters append after the "filters" clauses in this fixed order; all of them are ANDed
  // together.
  for (const auto& [name, kind] : kLists) {
    if (const auto lf = paramStr(arena, search, name)) {
      if (auto why = appendListFilters(arena, kind, *lf, p.filters, text))
        return std::unexpected(*why);
    }
  }
  if (const auto fa = paramStr(arena, search, "facets")) {
    // Duplicate names are kept here; searchBody merges them.
    for (std::string_view name : facetNames(arena, *fa))
      p.facets.push_back({.name = name, .field = text.wholeValue(arena, name)});
  }
  // Algolia's own bound on the values shown per facet.
  p.max_values_per_facet =
      std::clamp<int64_t>(paramInt(arena, search, "maxValuesPerFacet", 100), 1, 1000);
  // An empty list still sets restrict_to, which leaves restrictFields with no fields at all.
  if (const auto r = paramStr(arena, search, "restrictSearchableAttributes"))
    p.restrict_to = attributeList(arena, *r);
  if (const auto r = paramStr(arena, search, "attributesToRetrieve"))
    p.retrieve = attributeList(arena, *r);
  // Kept undecoded, as sent.
  p.params = json::getStr(search, "params").value_or("");
  return p;
}

std::pmr::vector<std::string_view> restrictFields(
    std::pmr::memory_resource& arena, const SearchParams& p,
    const std::pmr::vector<std::string_view>& fields) {
  std::pmr::vector<std::string_view> out(&arena);
  for (std::string_view f : fields) {
    // Without restrict_to every field is kept; with fields {title, body} and restrict_to {body, x}
    // the answer is {body}, and names absent from `fields` add nothing.
    if (!p.restrict_to || std::ranges::find(*p.restrict_to, f) != p.restrict_to->end())
      out.push_back(f);
  }
  return out;
}

bool retrieved(const SearchParams& p, std::string_view name) {
  // Absent attributesToRetrieve shows everything, while an empty list shows nothing.
  if (!p.retrieve) return true;
  const auto& list = *p.retrieve;
  // Without "*" the list names what is shown, so "-price" there has no effect; with "*" everything
  // shows except the names given as "-name", e.g. {"*", "-price"} hides only price.
  if (std::ranges::find(list, "*") == list.end())
    return std::ranges::find(list, name) != list.end();
  return std::ranges::none_of(list, [&](std::string_view a) {
    return a.size() == name.size() + 1 && a.front() == '-' && a.substr(1) == name;
  });
}

int64_t pageStart(int64_t page, int64_t hits_per_page) {
  int64_t from = 0;
  // After readSearch both factors are non-negative, so only the upper end can overflow, e.g. page
  // and hitsPerPage both 10^10.
  if (__builtin_mul_overflow(page, hits_per_page, &from))
    return std::numeric_limits<int64_t>::max();
  return from;
}

int64_t pageCount(int64_t nb_hits, int64_t hits_per_page) {
  if (nb_hits <= 0 || hits_per_page <= 0) return 0;
  // Ceiling division without computing nb_hits + hits_per_page - 1: 45 hits at 20 per page gives
  // 44 / 20 + 1 = 3.
  return (nb_hits - 1) / hits_per_page + 1;
}

json::Value searchBody(std::pmr::memory_resource& arena, const SearchParams& p,
                       const std::pmr::vector<std::string_view>& fields, bool match_none) {
  json::Value b = json::obj(arena);
  if (match_none) add(b, "must", arrayOf(arena, {single(arena, "match_none", json::obj(arena))}));
  // With no query text or no fields the body runs on filters alone.
  if (!p.query.empty() && !fields.empty()) {
    json::Value fs = json::arr(arena);
    for (std::string_view f : fields) fs.arrayRef().push_back(json::str(f));
    json::Value mm = json::obj(arena);
    add(mm, "query", json::str(p.query));
    add(mm, "fields", fs);
    add(b, "must", arrayOf(arena, {single(arena, "multi_match", mm)}));
  }
  if (!p.filters.empty()) {
    json::Value fl = json::arr(arena);
    for (const json::Value& c : p.filters) fl.arrayRef().push_back(c);
    add(b, "filter", fl);
  }
  json::Value body = json::obj(arena);
  // No query, no filters and no match_none leave b empty, and every object matches.
  add(body, "query",
      b.objectRef().empty() ? single(arena, "match_all", json::obj(arena))
                            : single(arena, "bool", b));
  // A page that starts inside the executor's result window asks only for what the window
  // holds, so a large hitsPerPage on the first page answers its hits instead of nothing; a
  // page starting beyond it is refused by the executor and answered empty.
  constexpr int64_t kWindow = search::executor::kMaxResultWindow;
  const int64_t from = pageStart(p.page, p.hits_per_page);
  // With a window W and hitsPerPage 3W, page 0 asks for W hits; page 1 starts at 3W, beyond the
  // window, and keeps size 3W.
  const int64_t size = from < kWindow ? std::min(p.hits_per_page, kWindow - from) : p.hits_per_page;
  add(body, "from", json::int_(from));
  add(body, "size", json::int_(size));
  // Asks for an exact total rather than a capped one, which the hit count and page count depend
  // on.
  add(body, "track_total_hits", json::boolean(true));
  if (!p.facets.empty()) {
    json::Value aggs = json::obj(arena);
    for (const Facet& f : p.facets) {
      json::Value terms = json::obj(arena);
      add(terms, "field", json::str(f.field));
      // Each facet returns at most max_values_per_facet values, 1 to 1000 after readSearch.
      add(terms, "size", json::int_(p.max_values_per_facet));
      // A facet named twice is one aggregation.
      aggs.objectRef().set(f.name, single(arena, "terms", terms));
    }
    add(body, "aggs", aggs);
  }
  return body;
}

}  // namespace kvl::server::algolia
