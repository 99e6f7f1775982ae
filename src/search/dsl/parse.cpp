// The dispatcher from query names to node kinds, bool and clause-list readers, and the
// tree walks over bool clauses.
#include <fmt/format.h>
#include <re2/re2.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstring>

#include "search/dsl/internal.h"
#include "search/painless.h"

namespace kvl::search::dsl {

namespace detail {

// Returns the sole member of a body that is an object with exactly one key, and nullptr for a
// non-object, an empty object or one with several keys. Every query and most field-keyed bodies
// ({"field": ...}) are required to have this shape.
const json::Member* singleMember(const json::Value& body) {
  const json::Object* o = body.asObject();
  if (!o || o->size() != 1) return nullptr;
  return o->begin();
}

// Only a three-character string that spells "and" in any letter case gives and_op, so "AND" and
// "And" do. A missing or non-string operator, "or", "and " and anything else give or_op. Only
// ASCII A–Z is lowered.
Operator parseOperator(const json::Value& obj) {
  auto s = json::getStr(obj, "operator");
  if (!s || s->size() != 3) return Operator::or_op;
  auto lower = [](char ch) { return (ch >= 'A' && ch <= 'Z') ? char(ch + 32) : ch; };
  return (lower((*s)[0]) == 'a' && lower((*s)[1]) == 'n' && lower((*s)[2]) == 'd')
             ? Operator::and_op
             : Operator::or_op;
}

// Ids name documents exactly, and no stored id holds a NUL, so such a value is a client
// mistake worth naming (other query texts holding NUL simply match nothing).
std::optional<std::unexpected<Err>> refuseNul(Ctx& c, std::string_view text) {
  if (text.find('\0') == std::string_view::npos) return std::nullopt;
  // Wrapped as an optional so callers can write `if (auto e = refuseNul(...)) return *e;`.
  return refuse(c, "query values must not contain a NUL byte");
}

namespace {

// A term body: {"field": value} or {"field": {"value": value, ...}}.
R<Query::Term> parseFieldValue(const json::Value& body) {
  // In the object form "value" is required, and other keys such as a boost are not read. A scalar
  // or array written directly is taken as the value unchanged.
  const json::Member* m = singleMember(body);
  if (!m) return bad();
  if (m->value.isObject()) {
    auto v = json::get(m->value, "value");
    if (!v) return bad();
    return Query::Term{m->key, *v};
  }
  return Query::Term{m->key, m->value};
}

// Both "path" and "query" are required. The inner query is parsed first and its field names are
// then made relative to the path, so "comments.author" under path "comments" becomes "author".
R<Query::Nested> parseNested(Ctx& c, const json::Value& body) {
  auto path = json::getStr(body, "path");
  auto inner = json::get(body, "query");
  if (!path || !inner) return bad();
  auto q = parseQuery(c, *inner);
  if (!q) return std::unexpected(q.error());
  stripFieldPrefix(**q, *path);
  Query::Nested n{.path = *path, .query = *q};
  // The presence of "inner_hits" turns them on, even as an empty object. Its name and size are
  // optional.
  if (auto ih = json::get(body, "inner_hits")) {
    n.inner_hits = true;
    n.inner_hits_name = json::getStr(*ih, "name");
    if (auto sz = json::get(*ih, "size")) {
      // A negative size becomes 0. A size that asI64 does not read as an integer leaves the
      // default size in place.
      if (auto i = json::asI64(*sz))
        n.inner_hits_size = static_cast<std::uint64_t>(std::max<std::int64_t>(*i, 0));
    }
  }
  return n;
}

// Edits allowed by term length: 0–2 bytes give 0, 3–5 give 1, and 6 or more give 2. For example
// "ca" gives 0, "cat" gives 1 and "kitten" gives 2.
std::uint8_t editsForLength(std::size_t n) {
  return n < 3 ? 0 : (n < 6 ? 1 : 2);
}

// The string form always uses the length rule. The object form needs "value" and may override the
// rule with an integer "fuzziness" clamped to 0..2, so 5 becomes 2 and -1 becomes 0. A fuzziness
// that asI64 does not read as an integer keeps the length rule.
R<Query::Fuzzy> parseFuzzy(const json::Value& body) {
  const json::Member* m = singleMember(body);
  if (!m) return bad();
  if (auto s = json::asStr(m->value)) {
    return Query::Fuzzy{m->key, *s, editsForLength(s->size())};
  }
  if (!m->value.isObject()) return bad();
  auto s = json::getStr(m->value, "value");
  if (!s) return bad();
  Query::Fuzzy f{m->key, *s, editsForLength(s->size())};
  if (auto fz = json::get(m->value, "fuzziness")) {
    if (auto i = json::asI64(*fz))
      f.max_edits = static_cast<std::uint8_t>(std::clamp<std::int64_t>(*i, 0, 2));
  }
  return f;
}

// A BadQuery whose reason names what was wrong.
std::unexpected<Err> badBecause(Ctx& c, std::string_view a, std::string_view b,
                                std::string_view tail) {
  // The reason is assembled in a temporary arena string and copied with copyText, so c.why keeps
  // pointing at arena memory after this function returns.
  std::pmr::string s(&c.arena);
  s.append(a).append(b).append(tail);
  c.why = json::copyText(c.arena, s);
  return bad();
}

// A pattern over the length limit is the client's error, named as such.
std::optional<std::unexpected<Err>> tooLong(Ctx& c, std::string_view kind, std::string_view v) {
  // A pattern exactly kMaxPatternBytes long is still accepted.
  if (v.size() <= kMaxPatternBytes) return std::nullopt;
  return badBecause(c, kind, " pattern longer than ",
                    fmt::format("{} bytes ({} given)", kMaxPatternBytes, v.size()));
}

// A pattern that a glob expresses exactly stays a glob the store filters with; any other
// valid pattern is matched per document with RE2; an invalid one is refused with its reason.
R<Query::Wildcard> parseRegexp(Ctx& c, const json::Value& body) {
  const json::Member* m = singleMember(body);
  if (!m) return bad();
  std::optional<std::string_view> pattern;
  if (m->value.isString()) {
    pattern = m->value.textValue();
  } else if (m->value.isObject()) {
    pattern = json::getStr(m->value, "value");
  }
  if (!pattern) return bad();
  // The length is checked before RE2 compiles anything, so an oversized pattern is refused without
  // building a regex.
  if (auto e = tooLong(c, "regexp", *pattern)) return *e;
  // Errors are not logged because the reason is reported to the client through badBecause.
  // Capturing is off because only whether the pattern matches is needed.
  re2::RE2::Options opts;
  opts.set_log_errors(false);
  opts.set_never_capture(true);
  const re2::RE2 re(re2::StringPiece(pattern->data(), pattern->size()), opts);
  if (!re.ok()) return badBecause(c, "invalid regular expression [", *pattern, "]: " + re.error());
  // The pattern is validated with RE2 even when it ends up stored as a glob, so an invalid pattern
  // is refused in both cases.
  if (auto glob = exactGlob(c.arena, *pattern)) return Query::Wildcard{m->key, *glob};
  return Query::Wildcard{m->key, *pattern, true};
}

// A non-empty "queries" array, each element a query (dis_max, hybrid).
R<List<Query*>> parseQueryArray(Ctx& c, const json::Value& body) {
  // A missing, non-array or empty "queries" is refused. The first element that fails to parse
  // stops the loop, and its error is returned.
  auto qs = json::get(body, "queries");
  const json::Array* a = qs ? qs->asArray() : nullptr;
  if (!a || a->empty()) return bad();
  List<Query*> out(&c.arena);
  out.reserve(a->size());
  for (const json::Value& e : *a) {
    auto q = parseQuery(c, e);
    if (!q) return std::unexpected(q.error());
    out.push_back(*q);
  }
  return out;
}

// The expected body is {"field": {"terms": [...], ...}}. The terms are copied into an arena list
// as JSON values.
R<Query*> parseTermsSet(Ctx& c, const json::Value& body) {
  const json::Member* m = singleMember(body);
  if (!m) return bad();
  auto terms = json::get(m->value, "terms");
  const json::Array* a = terms ? terms->asArray() : nullptr;
  if (!a) return bad();
  // The script form is recorded as an Unsupported node rather than refused.
  if (json::get(m->value, "minimum_should_match_script")) {
    return make(c.arena, Query::Unsupported{"terms_set minimum_should_match_script"});
  }
  Query::TermsSet ts{.field = m->key, .values = List<json::Value>(a->begin(), a->end(), &c.arena)};
  ts.msm_field = json::getStr(m->value, "minimum_should_match_field");
  // The count is kept only when asI64 reads it as an integer; otherwise msm stays empty.
  if (auto msm = json::get(m->value, "minimum_should_match")) ts.msm = json::asI64(*msm);
  return make(c.arena, std::move(ts));
}

// parseSpanNode reports the field through `field`. A null node with no error marks a span form it
// does not build, which is recorded as Unsupported.
R<Query*> parseSpanQuery(Ctx& c, std::string_view name, const json::Value& body) {
  std::optional<std::string_view> field;
  auto node = parseSpanNode(c, name, body, field);
  if (!node) return std::unexpected(node.error());
  if (!*node) return make(c.arena, Query::Unsupported{name});
  return make(c.arena, Query::Span{field.value_or(std::string_view{}), *node});
}

// The first function whose script source contains the cosineSimilarity(params.query_vector text
// turns the whole body into a parseCosMax node. Otherwise every function is ignored, and the
// result is the inner query alone, or match_all when there is none.
R<Query*> parseFunctionScore(Ctx& c, const json::Value& body) {
  if (auto fns = json::get(body, "functions")) {
    if (const json::Array* a = fns->asArray()) {
      for (const json::Value& fn : *a) {
        auto ss = json::get(fn, "script_score");
        if (!ss) continue;
        auto script = json::get(*ss, "script");
        if (!script) continue;
        std::string_view source = json::getStr(*script, "source").value_or(std::string_view{});
        if (source.find("cosineSimilarity(params.query_vector") != std::string_view::npos) {
          return parseCosMax(c, body, *script, source);
        }
      }
    }
  }
  if (auto q = json::get(body, "query")) return parseQuery(c, *q);
  return make(c.arena, Query::MatchAll{});
}

// Forwards a parse error unchanged, or moves the parsed value into an arena-allocated Query node.
template <class P>
R<Query*> wrap(Ctx& c, R<P>&& p) {
  if (!p) return std::unexpected(p.error());
  return make(c.arena, std::move(*p));
}

// Names are compared exactly and in the order written. A name that no branch handles becomes an
// Unsupported node, not an error.
R<Query*> dispatch(Ctx& c, std::string_view name, const json::Value& body) {
  if (name == "match_all") return make(c.arena, Query::MatchAll{});
  if (name == "match_none") return make(c.arena, Query::MatchNone{});
  if (name == "term") return wrap(c, parseFieldValue(body));
  if (name == "terms") return wrap(c, parseTerms(c, body));
  if (name == "range") {
    auto r = parseRange(c, body);
    if (!r) return std::unexpected(r.error());
    return makeRange(c.arena, std::move(*r));
  }
  if (name == "exists") {
    auto f = json::getStr(body, "field");
    if (!f) return bad();
    return make(c.arena, Query::Exists{*f});
  }
  // prefix and wildcard read their text from "value", while match_phrase reads "query". Only
  // prefix and wildcard are held to the pattern length limit.
  if (name == "prefix" || name == "wildcard" || name == "match_phrase") {
    auto ft = parseFieldText(c, body, name == "match_phrase" ? "query" : "value");
    if (!ft) return std::unexpected(ft.error());
    if (name != "match_phrase")
      if (auto e = tooLong(c, name, ft->text)) return *e;
    if (name == "prefix") return make(c.arena, Query::Prefix{ft->field, ft->text});
    if (name == "wildcard") return make(c.arena, Query::Wildcard{ft->field, ft->text});
    Query::MatchPhrase phrase{ft->field, ft->text};
    // Slop is read only when the field maps to an object. It must be an integer from 0 through
    // INT32_MAX, and any other slop refuses the query.
    if (const json::Member* m = singleMember(body); m != nullptr && m->value.isObject()) {
      if (auto slop = json::get(m->value, "slop")) {
        const std::optional<std::int64_t> n = json::asI64(*slop);
        if (!n || *n < 0 || *n > std::numeric_limits<std::int32_t>::max()) return bad();
        phrase.slop = static_cast<std::uint32_t>(*n);
      }
    }
    return make(c.arena, std::move(phrase));
  }
  if (name == "ids") return wrap(c, parseIds(c, body));
  if (name == "match") return wrap(c, parseMatch(c, body));
  if (name == "geo_distance") return wrap(c, parseGeoDistance(c, body));
  if (name == "geo_bounding_box") return wrap(c, parseGeoBoundingBox(c, body));
  if (name == "nested") return wrap(c, parseNested(c, body));
  if (name == "fuzzy") return wrap(c, parseFuzzy(body));
  if (name == "regexp") return wrap(c, parseRegexp(c, body));
  if (name == "combined_fields" || name == "multi_match") {
    return wrap(c, parseMultiMatch(c, body));
  }
  // dis_max becomes a bool query whose should list holds the sub-queries. No other dis_max keys
  // are read.
  if (name == "dis_max") {
    auto qs = parseQueryArray(c, body);
    if (!qs) return std::unexpected(qs.error());
    Query::Bool b(&c.arena);
    b.should = std::move(*qs);
    return make(c.arena, std::move(b));
  }
  // Only the positive query is kept; "negative" and its boost are not read.
  if (name == "boosting") {
    auto pos = json::get(body, "positive");
    if (!pos) return bad();
    return parseQuery(c, *pos);
  }
  if (name == "terms_set") return parseTermsSet(c, body);
  if (name.starts_with("span_")) return parseSpanQuery(c, name, body);
  if (name == "geo_polygon") return wrap(c, parseGeoPolygon(c, body));
  if (name == "geo_shape") return parseGeoShape(c, body);
  if (name == "neural_sparse") return wrap(c, parseNeuralSparse(c, body));
  if (name == "query_string" || name == "simple_query_string") {
    return wrap(c, parseQueryString(c, body, name == "simple_query_string"));
  }
  // "filter" wins when both are present. The inner query is returned as is, with no constant-score
  // node around it.
  if (name == "constant_score") {
    auto inner = json::get(body, "filter");
    if (!inner) inner = json::get(body, "query");
    if (!inner) return bad();
    return parseQuery(c, *inner);
  }
  // Both forms are parsed as match with the last word treated as a prefix. Only
  // match_phrase_prefix also sets phrase.
  if (name == "match_phrase_prefix" || name == "match_bool_prefix") {
    auto m = parseMatch(c, body);
    if (!m) return std::unexpected(m.error());
    m->prefix_last = true;
    m->phrase = name == "match_phrase_prefix";
    return make(c.arena, std::move(*m));
  }
  if (name == "knn") return wrap(c, parseKnn(c, body));
  if (name == "script") return parseScriptQuery(c, body);
  if (name == "script_score") return parseScriptScore(c, body);
  if (name == "hybrid") {
    auto qs = parseQueryArray(c, body);
    if (!qs) return std::unexpected(qs.error());
    return make(c.arena, Query::Hybrid{std::move(*qs)});
  }
  if (name == "bool") return wrap(c, parseBoolBody(c, body));
  if (name == "function_score") return parseFunctionScore(c, body);
  return make(c.arena, Query::Unsupported{name});
}

}  // namespace

// Every nested query passes through here, so the DepthGuard counts each level of nesting and a
// body that is too deep is refused before it is dispatched.
R<Query*> parseQuery(Ctx& c, const json::Value& v) {
  DepthGuard guard(c);
  if (!guard.ok()) return tooDeep(c);
  const json::Member* m = singleMember(v);
  if (!m) return bad();
  return dispatch(c, m->key, m->value);
}

// An absent value gives an empty list. A single object gives one clause, and an array gives one
// clause per element. Any other JSON type is refused.
R<List<Query*>> parseClauses(Ctx& c, const std::optional<json::Value>& v) {
  List<Query*> out(&c.arena);
  if (!v) return out;
  if (v->isObject()) {
    auto q = parseQuery(c, *v);
    if (!q) return std::unexpected(q.error());
    out.push_back(*q);
    return out;
  }
  const json::Array* a = v->asArray();
  if (!a) return bad();
  out.reserve(a->size());
  for (const json::Value& e : *a) {
    auto q = parseQuery(c, e);
    if (!q) return std::unexpected(q.error());
    out.push_back(*q);
  }
  return out;
}

// The four lists are parsed in the order must, should, must_not, filter, and the first error stops
// parsing. The lists come before minimum_should_match so the count of should clauses is known when
// it is resolved.
R<Query::Bool> parseBoolBody(Ctx& c, const json::Value& body) {
  if (!body.isObject()) return bad();
  Query::Bool b(&c.arena);
  const std::pair<std::string_view, List<Query*>*> lists[] = {
      {"must", &b.must}, {"should", &b.should}, {"must_not", &b.must_not}, {"filter", &b.filter}};
  for (const auto& [key, list] : lists) {
    auto l = parseClauses(c, json::get(body, key));
    if (!l) return std::unexpected(l.error());
    *list = std::move(*l);
  }
  if (auto msm = json::get(body, "minimum_should_match")) {
    auto spec = parseMinShouldMatch(*msm);
    if (!spec) return refuse(c, kBadMsm);
    // The spec is resolved to a count here. With 4 should clauses, "75%" gives 4*75/100 = 3 and
    // "-1" gives 4-1 = 3. Without the key, the Bool keeps its default value.
    b.minimum_should_match = spec->required(static_cast<std::int64_t>(b.should.size()));
  }
  return b;
}

}  // namespace detail

// Each call gets a fresh Ctx over the caller's arena. The reason is written to *why only on
// failure and only when a pointer is given, and it points into the arena.
std::expected<Query*, Err> parse(std::pmr::memory_resource& arena, const json::Value& v,
                                 std::string_view* why) {
  detail::Ctx c{arena};
  auto r = detail::parseQuery(c, v);
  if (!r && why != nullptr) *why = c.why;
  return r;
}

std::expected<Query::Bool, Err> parseBool(std::pmr::memory_resource& arena,
                                          const json::Value& body) {
  detail::Ctx c{arena};
  return detail::parseBoolBody(c, body);
}

std::expected<List<Query*>, Err> parseClauseList(std::pmr::memory_resource& arena,
                                                 const std::optional<json::Value>& v) {
  detail::Ctx c{arena};
  return detail::parseClauses(c, v);
}

// A "^boost" suffix is cut and its number discarded, so "title^2" gives "title". A non-array value
// or a non-string element is refused.
std::expected<List<std::string_view>, Err> parseFieldsList(std::pmr::memory_resource& arena,
                                                           const std::optional<json::Value>& v) {
  List<std::string_view> out(&arena);
  if (!v) return out;
  const json::Array* a = v->asArray();
  if (!a) return detail::bad();
  out.reserve(a->size());
  for (const json::Value& e : *a) {
    auto s = json::asStr(e);
    if (!s) return detail::bad();
    out.push_back(s->substr(0, s->find('^')));
  }
  return out;
}

// The input may be one string or an array of strings. boosts stays empty until the first field
// with a caret. It is then filled with 1.0 for all n fields and set at that index, so ["title^3",
// "body"] gives boosts [3, 1].
std::expected<BoostedFields, Err> parseBoostedFields(std::pmr::memory_resource& arena,
                                                     const std::optional<json::Value>& v) {
  BoostedFields out{List<std::string_view>(&arena), List<float>(&arena)};
  if (!v) return out;
  const json::Array* a = v->isString() ? nullptr : v->asArray();
  if (a == nullptr && !v->isString()) return detail::bad();
  const std::size_t n = a != nullptr ? a->size() : 1;
  out.fields.reserve(n);
  for (std::size_t i = 0; i < n; ++i) {
    const json::Value& e = a != nullptr ? (*a)[i] : *v;
    if (!e.isString()) return detail::bad();
    const std::string_view s = e.textValue();
    const std::size_t caret = s.find('^');
    out.fields.push_back(s.substr(0, caret));
    if (caret == std::string_view::npos) continue;
    const std::string_view digits = s.substr(caret + 1);
    float boost = 0;
    const auto [p, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), boost);
    // An empty boost ("title^"), trailing characters, a non-finite value or a negative value
    // refuses the whole list.
    if (digits.empty() || ec != std::errc() || p != digits.data() + digits.size() ||
        !std::isfinite(boost) || boost < 0)
      return detail::bad();
    if (out.boosts.empty()) out.boosts.assign(n, 1.0f);
    out.boosts[i] = boost;
  }
  return out;
}

namespace {

// The two walks differ in which leaves they touch: collection reports sparse-vector fields
// but no text fields; prefix stripping renames text fields (they are relative inside a
// nested query) but leaves vector fields alone.
enum class Walk : std::uint8_t { collect, strip };

// The first field of a leaf the walk touches (the path of a nested query), or nullptr.
template <class Q>
auto* leafField(Q& q, Walk walk) {
  using Field = std::conditional_t<std::is_const_v<Q>, const std::string_view, std::string_view>;
  // Field is const-qualified when Q is const, so the same visitor serves collectFields on a const
  // query and stripFieldPrefix on a mutable one.
  return std::visit(
      [&](auto& p) -> Field* {
        using T = std::decay_t<decltype(p)>;
        if constexpr (std::is_same_v<T, Query::Term> || std::is_same_v<T, Query::Terms> ||
                      std::is_same_v<T, Query::Range> || std::is_same_v<T, Query::Exists> ||
                      std::is_same_v<T, Query::Prefix> || std::is_same_v<T, Query::Wildcard> ||
                      std::is_same_v<T, Query::GeoDistance> ||
                      std::is_same_v<T, Query::GeoBoundingBox> ||
                      std::is_same_v<T, Query::GeoPolygon> || std::is_same_v<T, Query::GeoShape> ||
                      std::is_same_v<T, Query::Span> || std::is_same_v<T, Query::TermsSet> ||
                      std::is_same_v<T, Query::Fuzzy>) {
          return &p.field;
        } else if constexpr (std::is_same_v<T, Query::Nested>) {
          return &p.path;
        } else if constexpr (std::is_same_v<T, Query::NeuralSparse>) {
          // Sparse-vector fields are reported by collection but are not renamed by stripping.
          return walk == Walk::collect ? &p.field : nullptr;
        } else if constexpr (std::is_same_v<T, Query::Match> ||
                             std::is_same_v<T, Query::MatchPhrase>) {
          // Match and MatchPhrase fields are renamed by stripping but are not reported by
          // collection.
          return walk == Walk::strip ? &p.field : nullptr;
        } else {
          return nullptr;
        }
      },
      q.v);
}

}  // namespace

// Recursion descends only through Bool clause lists. A Nested query contributes its path, not the
// fields inside it, and other compound nodes contribute nothing.
void collectFields(const Query& q, List<std::string_view>& out) {
  if (const auto* b = q.as<Query::Bool>()) {
    for (const auto* list : {&b->must, &b->should, &b->must_not, &b->filter}) {
      for (const Query* child : *list) collectFields(*child, out);
    }
    return;
  }
  if (const std::string_view* f = leafField(q, Walk::collect)) out.push_back(*f);
}

std::string_view strippedField(std::string_view field, std::string_view path) noexcept {
  // The field must be the path, a dot and at least one more byte. With path "a", "a.b" becomes
  // "b", while "a", "a." and "ab.c" are returned unchanged.
  if (field.size() > path.size() + 1 && field.starts_with(path) && field[path.size()] == '.') {
    return field.substr(path.size() + 1);
  }
  return field;
}

// Like collectFields, this descends only through Bool lists. A Nested leaf found here has its path
// stripped, but its own inner query is not entered.
void stripFieldPrefix(Query& q, std::string_view path) {
  if (auto* b = q.as<Query::Bool>()) {
    for (auto* list : {&b->must, &b->should, &b->must_not, &b->filter}) {
      for (Query* child : *list) stripFieldPrefix(*child, path);
    }
    return;
  }
  if (std::string_view* f = leafField(q, Walk::strip)) *f = strippedField(*f, path);
}

}  // namespace kvl::search::dsl
