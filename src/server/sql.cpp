// Tokenizer and translator of the SQL subset.
#include "server/sql.h"

#include <charconv>
#include <limits>
#include <optional>

namespace kvl::server::sql {

namespace {

// Only the six ASCII whitespace bytes count, so the result never depends on the locale.
bool isSpace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

// A word may begin with a digit, "." or "-", so "10", "-5" and "db.logs" each come out as one word
// token; LIMIT numbers and unquoted values arrive this way.
bool isWordChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
         c == '-' || c == '_';
}

// Only A–Z are folded, by adding 32; other bytes must match exactly. The length check comes first,
// so "SELECTX" never matches "SELECT".
bool eqIgnoreCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

// An unquoted token that is exactly the punctuation `p`.
bool tokIs(const Tok& t, std::string_view p) {
  // A quoted ">=" is a string token and never matches the operator here.
  return !t.is_str && t.text == p;
}

bool isWord(const Tok& t) {
  // Testing the first byte is enough: the tokenizer builds a word only from word bytes, and a
  // punctuation token such as "(" starts with a non-word byte.
  return !t.is_str && !t.text.empty() && isWordChar(t.text[0]);
}

// Words that end a select item, so they are never taken as its alias.
bool isClauseKeyword(const Tok& t) {
  // Without this list, "COUNT(*) FROM logs" would take FROM as the alias of COUNT(*). AS is listed
  // as well, so an item alias written with AS is never taken by aliasWord.
  for (const std::string_view kw : {"FROM", "AS", "WHERE", "GROUP", "ORDER", "LIMIT"})
    if (eqIgnoreCase(t.text, kw)) return true;
  return false;
}

// The parser state: the token list and the index of the next token.
struct P {
  std::span<const Tok> toks;
  size_t pos = 0;

  bool done() const { return pos >= toks.size(); }
  // The next token when it is not a quoted string.
  const Tok* peek() const {
    // Returns null on a quoted string, so word, eatKw and eat never consume one; only next() does.
    if (done() || toks[pos].is_str) return nullptr;
    return &toks[pos];
  }
  // Consumes the next token when it is an unquoted word; gives its text.
  std::optional<std::string_view> word() {
    const Tok* t = peek();
    if (t == nullptr || !isWord(*t)) return std::nullopt;
    ++pos;
    return t->text;
  }
  // Consumes the next token when it is the keyword (ASCII case ignored, same length).
  bool eatKw(std::string_view kw) {
    const Tok* t = peek();
    if (t == nullptr || !isWord(*t) || !eqIgnoreCase(t->text, kw)) return false;
    ++pos;
    return true;
  }
  // The match must be exact, so eat(">") does not consume a ">=" token, which the tokenizer always
  // makes whole.
  bool eat(std::string_view punct) {
    const Tok* t = peek();
    if (t == nullptr || !tokIs(*t, punct)) return false;
    ++pos;
    return true;
  }
  // Any next token (quoted or not).
  const Tok* next() { return done() ? nullptr : &toks[pos++]; }
};

// The optional alias right after a select item.
std::optional<std::string_view> aliasWord(P& p) {
  // With "COUNT(*) c FROM logs" this gives "c". With "COUNT(*) FROM logs" the peeked FROM is a
  // clause keyword, so nothing is consumed.
  const Tok* t = p.peek();
  if (t == nullptr || !isWord(*t) || isClauseKeyword(*t)) return std::nullopt;
  ++p.pos;
  return t->text;
}

using std::unexpected;

// Adds one bound to the range on `field` already in the list, or appends a new range.
void addRangeBound(std::pmr::memory_resource& arena, json::Array& filters, std::string_view field,
                   std::string_view bound, json::Value value) {
  // Joins the bounds of one field into a single range: "age >= 10 AND age < 20" gives
  // {"range":{"age":{"gte":"10","lt":"20"}}}. The first range filter that already holds the field
  // receives the bound.
  for (const json::Value& f : filters) {
    const auto range = json::get(f, "range");
    if (!range) continue;
    if (json::Value* on = range->objectRef().find(field)) {
      on->objectRef().set(bound, value);
      return;
    }
  }
  json::Value bounds = json::obj(arena);
  bounds.objectRef().appendUnique(bound, value);
  json::Value on = json::obj(arena);
  on.objectRef().appendUnique(field, bounds);
  json::Value cond = json::obj(arena);
  cond.objectRef().appendUnique("range", on);
  filters.push_back(cond);
}

// One condition or more, joined by AND. Parentheses are skipped, not matched.
std::expected<void, Err> parseConditions(std::pmr::memory_resource& arena, P& p,
                                         json::Array& filters) {
  while (true) {
    while (p.eat("(")) {
    }
    const auto f = p.word();
    // "t.status" becomes "status". A word ending in "." leaves an empty field and is refused.
    if (!f || bareField(*f).empty()) return unexpected(Err::Unsupported);
    const std::string_view field = bareField(*f);
    // Values are always strings: the search coerces them to the field's type.
    auto value = [&]() -> std::optional<json::Value> {
      // Any next token serves as a value, quoted or not: `a = 'x y'` gives "x y" and `a = 5` gives
      // "5".
      const Tok* v = p.next();
      if (v == nullptr) return std::nullopt;
      return json::str(v->text);
    };
    // "code IN (200, 404)" becomes {"terms":{"code":["200","404"]}}; at least one value is needed
    // before the ")".
    if (p.eatKw("IN")) {
      if (!p.eat("(")) return unexpected(Err::Unsupported);
      json::Value list = json::arr(arena);
      do {
        auto v = value();
        if (!v) return unexpected(Err::Unsupported);
        list.arrayRef().push_back(*v);
      } while (p.eat(","));
      if (!p.eat(")")) return unexpected(Err::Unsupported);
      json::Value on = json::obj(arena);
      on.objectRef().appendUnique(field, list);
      json::Value cond = json::obj(arena);
      cond.objectRef().appendUnique("terms", on);
      filters.push_back(cond);
    } else {
      // peek is null on a quoted string, so a condition such as `a 'x'` is refused here.
      const Tok* op = p.peek();
      if (op == nullptr) return unexpected(Err::Unsupported);
      ++p.pos;
      std::string_view bound;
      if (tokIs(*op, ">=")) {
        bound = "gte";
      } else if (tokIs(*op, "<=")) {
        bound = "lte";
      } else if (tokIs(*op, ">")) {
        bound = "gt";
      } else if (tokIs(*op, "<")) {
        bound = "lt";
      } else if (!tokIs(*op, "=")) {
        return unexpected(Err::Unsupported);  // !=, == and anything else
      }
      auto v = value();
      if (!v) return unexpected(Err::Unsupported);
      // An empty bound means the operator was "=", which gives a term filter instead of a range
      // bound.
      if (bound.empty()) {
        json::Value on = json::obj(arena);
        on.objectRef().appendUnique(field, *v);
        json::Value cond = json::obj(arena);
        cond.objectRef().appendUnique("term", on);
        filters.push_back(cond);
      } else {
        addRangeBound(arena, filters, field, bound, *v);
      }
    }
    while (p.eat(")")) {
    }
    // Any token other than AND or OR ends the conditions and is left for translate to read, e.g.
    // GROUP.
    if (p.eatKw("AND")) continue;
    if (p.eatKw("OR")) return unexpected(Err::Unsupported);
    return {};
  }
}

}  // namespace

std::string_view bareField(std::string_view word) {
  // The last dot counts, so "a.b.c" gives "c" and "x." gives "".
  const size_t dot = word.rfind('.');
  return dot == std::string_view::npos ? word : word.substr(dot + 1);
}

std::expected<std::pmr::vector<Tok>, Err> tokenize(std::pmr::memory_resource& arena,
                                                   std::string_view s) {
  // Each token is a view into `s`, never a copy, so the statement must outlive the tokens.
  std::pmr::vector<Tok> out(&arena);
  size_t i = 0;
  while (i < s.size()) {
    const char c = s[i];
    if (isSpace(c)) {
      ++i;
    } else if (c == '(' || c == ')' || c == '*' || c == ',') {
      out.push_back({s.substr(i, 1)});
      ++i;
    } else if (c == '!' || c == '<' || c == '=' || c == '>') {
      // Two bytes are taken only when "=" follows: "<>" becomes "<" then ">", and a lone "!" is a
      // token of its own.
      const size_t n = i + 1 < s.size() && s[i + 1] == '=' ? 2 : 1;
      out.push_back({s.substr(i, n)});
      i += n;
    } else if (c == '\'' || c == '"') {
      // The string closes at the next byte equal to its opening quote, with no escapes. Its text
      // excludes both quotes, so '' gives an empty string token.
      const size_t close = s.find(c, i + 1);
      if (close == std::string_view::npos) return unexpected(Err::Unsupported);
      out.push_back({.text = s.substr(i + 1, close - i - 1), .is_str = true});
      i = close + 1;
    } else if (isWordChar(c)) {
      size_t j = i;
      while (j < s.size() && isWordChar(s[j])) ++j;
      out.push_back({s.substr(i, j - i)});
      i = j;
    } else {
      return unexpected(Err::Unsupported);
    }
  }
  return out;
}

std::expected<Translated, Err> translate(std::pmr::memory_resource& arena,
                                         std::span<const Tok> toks) {
  P p{.toks = toks};
  Translated t(arena);
  // The statement must start with SELECT; no leading keyword is skipped.
  if (!p.eatKw("SELECT")) return unexpected(Err::Unsupported);

  bool has_count = false;
  do {
    if (p.eatKw("COUNT")) {
      // COUNT must be followed by exactly the three tokens "(", "*" and ")". COUNT(x) is refused.
      if (!p.eat("(") || !p.eat("*") || !p.eat(")")) return unexpected(Err::Unsupported);
      t.columns.push_back(aliasWord(p).value_or("count"));
      t.kinds.push_back(true);
      has_count = true;
    } else {
      // Any unquoted token may be an item, including "*". The column takes its alias, or the bare
      // name: "l.status" gives "status".
      const Tok* item = p.peek();
      if (item == nullptr) return unexpected(Err::Unsupported);
      ++p.pos;
      const auto alias = aliasWord(p);
      t.columns.push_back(alias ? *alias : bareField(item->text));
      t.kinds.push_back(false);
    }
  } while (p.eat(","));
  // Without COUNT(*) nothing is counted, so "SELECT a FROM x" is refused. Several COUNT(*) columns
  // are allowed.
  if (!has_count) return unexpected(Err::Unsupported);

  if (!p.eatKw("FROM")) return unexpected(Err::Unsupported);
  const auto table = p.word();
  if (!table) return unexpected(Err::Unsupported);
  // "db.logs" targets the index "logs".
  t.index = bareField(*table);
  if (t.index.empty()) return unexpected(Err::Unsupported);
  // The table alias, with or without AS, names nothing else: it is read and dropped.
  if (p.eatKw("AS")) {
    if (!p.word()) return unexpected(Err::Unsupported);
  } else {
    (void)aliasWord(p);
  }

  json::Value filters = json::arr(arena);
  if (p.eatKw("WHERE")) {
    if (auto ok = parseConditions(arena, p, filters.arrayRef()); !ok) return unexpected(ok.error());
  }
  if (p.eatKw("GROUP")) {
    if (!p.eatKw("BY")) return unexpected(Err::Unsupported);
    const auto g = p.word();
    if (!g || bareField(*g).empty()) return unexpected(Err::Unsupported);
    t.group_field = bareField(*g);
  }
  if (p.eatKw("ORDER")) {
    // Buckets come ordered by count; the ordering asked for is accepted as it stands.
    if (!p.eatKw("BY") || !p.word()) return unexpected(Err::Unsupported);
    // DESC and ASC are each optional and are eaten in that order, so both together are accepted.
    p.eatKw("DESC");
    p.eatKw("ASC");
  }
  if (p.eatKw("LIMIT")) {
    const auto n = p.word();
    if (!n) return unexpected(Err::Unsupported);
    uint64_t v = 0;
    // The whole word must be digits: "10abc" and "-5" are refused. The cap at the int64 maximum
    // keeps the cast in the terms size from wrapping.
    const auto [end, ec] = std::from_chars(n->data(), n->data() + n->size(), v);
    if (ec != std::errc{} || end != n->data() + n->size() ||
        v > static_cast<uint64_t>(std::numeric_limits<int64_t>::max()))
      return unexpected(Err::Unsupported);
    t.limit = static_cast<size_t>(v);
  }
  // Any leftover token is refused, e.g. "LIMIT 5 10", or a second GROUP BY field after a comma.
  if (!p.done()) return unexpected(Err::Unsupported);

  t.body = json::obj(arena);
  json::Object& body = t.body.objectRef();
  // A size of 0 asks for no hits: the answer rests only on the total count and the "g" buckets.
  body.appendUnique("size", json::int_(0));
  if (!filters.arrayRef().empty()) {
    json::Value b = json::obj(arena);
    b.objectRef().appendUnique("filter", filters);
    json::Value q = json::obj(arena);
    q.objectRef().appendUnique("bool", b);
    body.appendUnique("query", q);
  }
  // The limit is used only as the size of the terms aggregation (100 unless LIMIT sets it).
  // Without GROUP BY it enters no part of this body.
  if (!t.group_field.empty()) {
    json::Value terms = json::obj(arena);
    terms.objectRef().appendUnique("field", json::str(t.group_field));
    terms.objectRef().appendUnique("size", json::int_(static_cast<int64_t>(t.limit)));
    json::Value g = json::obj(arena);
    g.objectRef().appendUnique("terms", terms);
    json::Value aggs = json::obj(arena);
    aggs.objectRef().appendUnique("g", g);
    body.appendUnique("aggs", aggs);
  }
  return t;
}

}  // namespace kvl::server::sql
