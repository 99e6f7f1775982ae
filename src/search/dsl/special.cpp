// Readers of span, vector, sparse and script queries, and the regexp-to-glob conversion.
#include <algorithm>

#include "index/docvalues.h"
#include "search/dsl/internal.h"
#include "search/painless.h"

namespace kvl::search::dsl {

namespace detail {

namespace {

// Constructs the node in storage taken from the request arena, moving `n` in; nothing here frees
// it, so it lives as long as the arena does.
const spans::Node* newSpan(Ctx& c, spans::Node&& n) {
  std::pmr::polymorphic_allocator<spans::Node> alloc(&c.arena);
  return alloc.new_object<spans::Node>(std::move(n));
}

// A span clause: an object of exactly one member (a span name and its body).
R<const spans::Node*> spanClause(Ctx& c, const json::Value& clause,
                                 std::optional<std::string_view>& field) {
  // singleMember gives null unless the object has exactly one member. That member's key names the
  // span kind and its value is the body, read with the same `field`, so every clause of one tree
  // writes into one shared field slot.
  const json::Member* m = singleMember(clause);
  if (!m) return bad();
  return parseSpanNode(c, m->key, m->value, field);
}

// The "clauses" of span_near and span_or; nullptr inside the result marks a kind that is
// not served (reading stops there).
R<std::optional<List<const spans::Node*>>> spanClauses(Ctx& c, const json::Value& body,
                                                       std::optional<std::string_view>& field) {
  // A missing "clauses", one that is not an array, or an empty array is refused; clauses are then
  // read in order and the first error ends the read.
  auto cl = json::get(body, "clauses");
  const json::Array* a = cl ? cl->asArray() : nullptr;
  if (!a || a->empty()) return bad();
  List<const spans::Node*> out(&c.arena);
  out.reserve(a->size());
  for (const json::Value& e : *a) {
    auto n = spanClause(c, e, field);
    if (!n) return std::unexpected(n.error());
    // A clause of a kind not served makes the whole result an empty optional, dropping the clauses
    // already read, so the caller can tell "not served" from an error.
    if (!*n) return std::optional<List<const spans::Node*>>{};
    out.push_back(*n);
  }
  return std::optional<List<const spans::Node*>>(std::move(out));
}

// A missing value or one that is not an array is refused. The list is sized up front and written
// through `to`, so one element that is neither float nor integer fails the whole vector with
// bad().
R<List<float>> floatArray(Ctx& c, const std::optional<json::Value>& v) {
  const json::Array* a = v ? v->asArray() : nullptr;
  if (!a) return bad();
  List<float> out(a->size(), &c.arena);
  float* to = out.data();
  // The kinds asF64 accepts, tested inline: a query vector is hundreds of parsed doubles.
  for (const json::Value& e : *a) {
    if (e.isFloat()) {
      *to++ = static_cast<float>(e.floatValue());
    } else if (e.isInt()) {
      *to++ = static_cast<float>(static_cast<double>(e.intValue()));
    } else {
      return bad();
    }
  }
  return out;
}

}  // namespace

// Every nested span kind below comes back here through spanClause, so the guard bounds how deep
// one tree may nest; past it the node fails with tooDeep. A name not listed below returns nullptr,
// which callers read as a kind not served rather than an error.
R<const spans::Node*> parseSpanNode(Ctx& c, std::string_view name, const json::Value& body,
                                    std::optional<std::string_view>& field) {
  DepthGuard guard(c);
  if (!guard.ok()) return tooDeep(c);
  // span_term takes {field: "text"} or {field: {"value": "text"}}; anything else is bad. Only the
  // first term read names the field: later terms with another key leave `field` as it was.
  if (name == "span_term") {
    const json::Member* m = singleMember(body);
    if (!m) return bad();
    auto text = json::asStr(m->value);
    if (!text && m->value.isObject()) text = json::getStr(m->value, "value");
    if (!text) return bad();
    if (!field) field = m->key;
    return newSpan(c, spans::Node{spans::Node::Term{*text}});
  }
  // Both need an object body and readable clauses; a clause of a kind not served makes this node
  // not served too. span_or keeps only the clauses.
  if (name == "span_near" || name == "span_or") {
    if (!body.isObject()) return bad();
    auto clauses = spanClauses(c, body, field);
    if (!clauses) return std::unexpected(clauses.error());
    if (!*clauses) return nullptr;
    if (name == "span_or") return newSpan(c, spans::Node{spans::Node::OrQ{std::move(**clauses)}});
    spans::Node::Near near{.clauses = std::move(**clauses)};
    // A slop that is not an integer reads as 0 and an in_order that is not a boolean as false;
    // when a key is absent, Near's own default stands.
    if (auto slop = json::get(body, "slop")) near.slop = json::asI64(*slop).value_or(0);
    if (auto in_order = json::get(body, "in_order")) {
      near.in_order = json::asBool(*in_order).value_or(false);
    }
    return newSpan(c, spans::Node{std::move(near)});
  }
  // span_first needs "match" (one span clause) and an integer "end"; an end that is missing or not
  // an integer is bad.
  if (name == "span_first") {
    if (!body.isObject()) return bad();
    auto match = json::get(body, "match");
    if (!match) return bad();
    auto inner = spanClause(c, *match, field);
    if (!inner) return std::unexpected(inner.error());
    if (!*inner) return nullptr;
    auto end = json::get(body, "end");
    auto e = end ? json::asI64(*end) : std::nullopt;
    if (!e) return bad();
    return newSpan(c, spans::Node{spans::Node::First{*inner, *e}});
  }
  // Include is read before exclude, so when no term has set `field` yet, the include's terms name
  // it. A kind not served on either side makes the whole span_not not served.
  if (name == "span_not") {
    if (!body.isObject()) return bad();
    auto inc = json::get(body, "include");
    if (!inc) return bad();
    auto include = spanClause(c, *inc, field);
    if (!include) return std::unexpected(include.error());
    if (!*include) return nullptr;
    auto exc = json::get(body, "exclude");
    if (!exc) return bad();
    auto exclude = spanClause(c, *exc, field);
    if (!exclude) return std::unexpected(exclude.error());
    if (!*exclude) return nullptr;
    return newSpan(c, spans::Node{spans::Node::NotQ{*include, *exclude}});
  }
  return nullptr;
}

// The body is {field: {"vector", "k", "filter", "linear"}}. The vector is required, since
// floatArray refuses a missing one. A k that is not an integer reads as 10 and a linear that is
// not a boolean as false; the filter is read as a full query whose error ends the read.
R<Query::Knn> parseKnn(Ctx& c, const json::Value& body) {
  const json::Member* m = singleMember(body);
  if (!m || !m->value.isObject()) return bad();
  const json::Value& settings = m->value;
  auto vec = floatArray(c, json::get(settings, "vector"));
  if (!vec) return std::unexpected(vec.error());
  Query::Knn k{.field = m->key, .vector = std::move(*vec)};
  if (auto kv = json::get(settings, "k")) k.k = json::asI64(*kv).value_or(10);
  if (auto f = json::get(settings, "filter")) {
    auto q = parseQuery(c, *f);
    if (!q) return std::unexpected(q.error());
    k.filter = *q;
  }
  if (auto l = json::get(settings, "linear")) k.linear = json::asBool(*l).value_or(false);
  return k;
}

// Builds `<prefix><lang> source="<source>")` in the arena. For example, prefix "script query
// (lang=", lang "mustache" and source "x" give script query (lang=mustache source="x").
std::string_view scriptReason(Ctx& c, std::string_view prefix, std::string_view lang,
                              std::string_view source, std::size_t cut) {
  // The test starts at the first byte past the cut. If source[cut] is a continuation byte
  // (10xxxxxx), the cut moves back to the lead byte, which is dropped with the rest of its
  // character: cut 400 with a two-byte character at 399–400 keeps 399 bytes.
  if (source.size() > cut) {
    // Never end inside a multi-byte character: step back over continuation bytes.
    std::size_t n = cut;
    while (n > 0 && (static_cast<unsigned char>(source[n]) & 0xC0) == 0x80) --n;
    source = source.substr(0, n);
  }
  std::pmr::string s(&c.arena);
  s.reserve(prefix.size() + lang.size() + source.size() + 12);
  s.append(prefix).append(lang).append(" source=\"").append(source).append("\")");
  return json::copyText(c.arena, s);
}

// A missing "script" is bad; lang defaults to painless and source to empty. Only painless source
// that painless::compile accepts becomes a ScriptFilter. Any other language, or painless that does
// not compile, becomes an Unsupported node carrying up to 400 bytes of the source rather than an
// error.
R<Query*> parseScriptQuery(Ctx& c, const json::Value& body) {
  auto script = json::get(body, "script");
  if (!script) return bad();
  std::string_view lang = json::getStr(*script, "lang").value_or("painless");
  std::string_view source = json::getStr(*script, "source").value_or(std::string_view{});
  json::Value params = json::get(*script, "params").value_or(json::Value::null());
  if (lang == "painless") {
    if (const painless::Node* n = painless::compile(c.arena, source, params)) {
      return make(c.arena, Query::ScriptFilter{n});
    }
  }
  return make(c.arena,
              Query::Unsupported{scriptReason(c, "script query (lang=", lang, source, 400)});
}

R<Query*> parseScriptScore(Ctx& c, const json::Value& body) {
  if (!body.isObject()) return bad();
  auto script = json::get(body, "script");
  if (!script) return bad();
  std::string_view lang = json::getStr(*script, "lang").value_or("painless");
  std::string_view source = json::getStr(*script, "source").value_or(std::string_view{});
  // A script that is not an object is read as painless with no source, which matches neither case
  // below and so ends Unsupported.
  if (!script->isObject()) {
    lang = "painless";
    source = {};
  }
  // Any painless source that mentions cosineSimilarity over params.query_vector goes to
  // parseCosMax, whatever else the script computes.
  if (lang == "painless" &&
      source.find("cosineSimilarity(params.query_vector") != std::string_view::npos) {
    return parseCosMax(c, body, *script, source);
  }
  // The knn_score form needs object params with a string "field" and a numeric "query_value" list.
  // "space_type" is optional, and without "query" the scores run over match_all.
  if (lang == "knn" && source == "knn_score") {
    auto params = json::get(*script, "params");
    if (!params || !params->isObject()) return bad();
    auto field = json::getStr(*params, "field");
    if (!field) return bad();
    auto vec = floatArray(c, json::get(*params, "query_value"));
    if (!vec) return std::unexpected(vec.error());
    Query::ScriptScoreKnn s{.field = *field, .vector = std::move(*vec)};
    s.space_type = json::getStr(*params, "space_type");
    if (auto q = json::get(body, "query")) {
      auto base = parseQuery(c, *q);
      if (!base) return std::unexpected(base.error());
      s.base = *base;
    } else {
      s.base = make(c.arena, Query::MatchAll{});
    }
    return make(c.arena, std::move(s));
  }
  return make(c.arena,
              Query::Unsupported{scriptReason(c, "script_score (lang=", lang, source, 600)});
}

// Each "doc[params.NAME]" in the source names a string parameter whose value is a field. For
// example, "cosineSimilarity(params.query_vector, doc[params.f])" with params {"f": "emb"} gives
// ["emb"]. Names without a string parameter are skipped, each field is kept once in order of first
// mention, and finding none is bad.
R<Query*> parseCosMax(Ctx& c, const json::Value& body, const json::Value& script,
                      std::string_view source) {
  auto params = json::get(script, "params");
  if (!params || !params->isObject()) return bad();
  auto vec = floatArray(c, json::get(*params, "query_vector"));
  if (!vec) return std::unexpected(vec.error());
  List<std::string_view> fields(&c.arena);
  constexpr std::string_view kRef = "doc[params.";
  std::size_t from = 0;
  while (source.size() - from >= kRef.size()) {
    auto at = source.find(kRef, from);
    if (at == std::string_view::npos) break;
    const std::size_t name_at = at + kRef.size();
    auto close = source.find(']', name_at);
    if (close == std::string_view::npos) break;
    if (auto f = json::getStr(*params, source.substr(name_at, close - name_at))) {
      if (std::find(fields.begin(), fields.end(), *f) == fields.end()) fields.push_back(*f);
    }
    // Searching on from the closing bracket moves past this reference. The loop ends when fewer
    // bytes than "doc[params." remain, or when no reference or bracket follows.
    from = close;
  }
  if (fields.empty()) return bad();
  Query* base = nullptr;
  if (auto q = json::get(body, "query")) {
    auto b = parseQuery(c, *q);
    if (!b) return std::unexpected(b.error());
    base = *b;
  } else {
    base = make(c.arena, Query::MatchAll{});
  }
  return make(c.arena, Query::ScriptScoreCosmax{std::move(fields), std::move(*vec), base});
}

// The body is {field: {"query_tokens": {token: weight}}} with at least one token; a weight asF64
// cannot read is bad. Each token becomes featureId(token) with a float weight. The pairs are
// sorted by id and split into two lists of equal length, so indices[i] goes with weights[i].
// Tokens whose ids coincide both stay, side by side.
R<Query::NeuralSparse> parseNeuralSparse(Ctx& c, const json::Value& body) {
  const json::Member* m = singleMember(body);
  if (!m) return bad();
  auto tokens = json::get(m->value, "query_tokens");
  const json::Object* o = tokens ? tokens->asObject() : nullptr;
  if (!o || o->empty()) return bad();
  struct Entry {
    std::uint32_t idx;
    float w;
  };
  std::pmr::vector<Entry> entries(&c.arena);
  entries.reserve(o->size());
  for (const json::Member& t : *o) {
    auto w = json::asF64(t.value);
    if (!w) return bad();
    entries.push_back({index::docvalues::featureId(t.key), static_cast<float>(*w)});
  }
  // Stable: two tokens whose names hash alike keep their body order.
  std::stable_sort(entries.begin(), entries.end(),
                   [](const Entry& a, const Entry& b) { return a.idx < b.idx; });
  Query::NeuralSparse ns{
      .field = m->key, .indices = List<std::uint32_t>(&c.arena), .weights = List<float>(&c.arena)};
  ns.indices.reserve(entries.size());
  ns.weights.reserve(entries.size());
  for (const Entry& e : entries) {
    ns.indices.push_back(e.idx);
    ns.weights.push_back(e.w);
  }
  return ns;
}

}  // namespace detail

namespace {

// How a regexp pattern becomes a glob: only where the glob matches exactly the same texts, or
// approximately, with every construct the glob lacks copied as it stands.
enum class GlobMode : bool { exact, approximate };

// The glob of `pattern` in the arena; none when an exact one does not exist.
std::optional<std::string_view> globOf(std::pmr::memory_resource& arena, std::string_view pattern,
                                       GlobMode mode) {
  // Reads the pattern once, left to right, testing two-byte forms before single bytes. In exact
  // mode "ab.*c" gives "ab*c", while "a.c", "\d" or a trailing lone "\" give none. In approximate
  // mode "a.c" gives "a?c", "a.+b" gives "a?*b" and "\d" gives "d"; every other metacharacter is
  // copied as it stands.
  const bool exact = mode == GlobMode::exact;
  // Metacharacters of the pattern language; "*" and "?" are the glob's own, so a literal
  // one has no exact glob form either.
  constexpr std::string_view kMeta = ".+*?()[]{}|^$\\";
  auto isAlnum = [](char ch) {
    return (ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z') || (ch >= '0' && ch <= '9');
  };
  std::pmr::string out(&arena);
  out.reserve(pattern.size() + 1);
  for (std::size_t i = 0; i < pattern.size(); ++i) {
    const char ch = pattern[i];
    const bool has_next = i + 1 < pattern.size();
    // This test comes before the exact-mode refusal below, so ".*" survives exact mode.
    if (ch == '.' && has_next && pattern[i + 1] == '*') {
      // ".*" matches any run of characters, which is any run of bytes of a valid text.
      out.push_back('*');
      ++i;
    } else if (ch == '\\' && has_next) {
      // An escaped punctuation byte is that byte; "\d", "\w" and the like are classes, which
      // the approximation takes for their letter.
      const char lit = pattern[i + 1];
      // In exact mode an escaped letter or digit (a class), an escaped "*" or "?", which a glob
      // would read as a wildcard, or an escaped byte from 0x80 up has no exact form.
      if (exact &&
          (isAlnum(lit) || lit == '*' || lit == '?' || static_cast<unsigned char>(lit) >= 0x80))
        return std::nullopt;
      out.push_back(lit);
      ++i;
    } else if (exact && kMeta.find(ch) != std::string_view::npos) {
      // "." alone is one character, which a glob's one byte does not match beyond ASCII.
      return std::nullopt;
    } else if (ch == '.' && has_next && pattern[i + 1] == '+') {
      // One or more of anything: exactly one character, then any run.
      out.append("?*");
      ++i;
    } else if (ch == '.') {
      // Only approximate mode reaches this, because exact mode has already refused every "." not
      // followed by "*".
      out.push_back('?');
    } else {
      out.push_back(ch);
    }
  }
  return json::copyText(arena, out);
}

}  // namespace

// None when the pattern holds a construct with no exact glob form.
std::optional<std::string_view> exactGlob(std::pmr::memory_resource& arena,
                                          std::string_view pattern) {
  return globOf(arena, pattern, GlobMode::exact);
}

// Approximate mode has no path that returns none, so the dereference always finds a value.
std::string_view regexToGlob(std::pmr::memory_resource& arena, std::string_view pattern) {
  return *globOf(arena, pattern, GlobMode::approximate);
}

}  // namespace kvl::search::dsl
