/*
 * Turns query_string and simple_query_string text into a tree of Query nodes allocated in the
 * arena. QsParser holds the text, a read position, the current default fields and the group depth.
 * parse and parseSimple each run one parser and turn an empty result into MatchNone. The classic
 * path goes from parseExpr, which handles AND/OR/NOT and +/- marks, to parsePrimary and
 * parseFielded. Those produce phrases, groups, ranges and words, and parseGroup swaps fields_ for
 * the duration of a group. The simple path is parseSimpleExpr, which joins operands left to right
 * and parses each group with a child parser. Every leaf is built once per target field and
 * combined by anyOf.
 */
#include "search/dsl/querystring.h"

#include <charconv>
#include <new>

#include "search/dsl/internal.h"

namespace kvl::search::dsl {

namespace {

constexpr bool isBlank(char c) {
  // Unlike the blank test of the minimum_should_match reader, this one also treats newline and
  // carriage return as blanks.
  return c == '\t' || c == '\n' || c == '\r' || c == ' ';
}
constexpr bool isDigit(char c) {
  return c >= '0' && c <= '9';
}
// Where a word of query_string syntax ends.
constexpr bool endsClassicWord(char c) {
  // ":" ends a word so "title:x" splits into a field and a word, and "^" ends it so the boost
  // digits stay outside. A "-" inside a word does not end it, so "a-b" is one word.
  return isBlank(c) || c == '"' || c == '(' || c == ')' || c == ':' || c == '^';
}
// Where a word of simple_query_string syntax ends.
constexpr bool endsSimpleWord(char c) {
  // ":" does not end a simple word, so "title:x" stays a single word there.
  return isBlank(c) || c == '"' || c == '(' || c == ')' || c == '|' || c == '+';
}
constexpr bool isKeywordFollower(char c) {
  // A keyword counts only when followed by one of these or by the end of the text, so "ANDROID"
  // and "ORange" remain words.
  return c == '\t' || c == ' ' || c == '"' || c == '(';
}

std::uint8_t editsForLength(std::size_t n) {
  return n < 3 ? 0 : (n < 6 ? 1 : 2);
}

std::string_view trimBlanks(std::string_view s) {
  while (!s.empty() && isBlank(s.front())) s.remove_prefix(1);
  while (!s.empty() && isBlank(s.back())) s.remove_suffix(1);
  return s;
}

// A word made only of "*" and ":" ("*", "*:*"): every document, or "has the field".
bool onlyStars(std::string_view w) {
  // True for "*", "**" and "*:*". False for "" and ":" because at least one "*" is needed.
  return !w.empty() && w.find_first_not_of("*:") == std::string_view::npos &&
         w.find('*') != std::string_view::npos;
}

}  // namespace

QsParser::QsParser(std::pmr::memory_resource& arena, const QsInput& in)
    : arena_(arena),
      src_(in.text),
      default_fields_(&arena),
      default_op_(in.default_op),
      all_fields_(in.all_fields),
      index_(in.index) {
  // When fewer boosts than fields are given, each field without a boost gets 1.0.
  default_fields_.reserve(in.fields.size());
  for (std::size_t i = 0; i < in.fields.size(); ++i)
    default_fields_.push_back({in.fields[i], i < in.boosts.size() ? in.boosts[i] : 1.0f});
  fields_ = default_fields_;
}

std::expected<Query*, QsParser::Err> QsParser::parse(std::pmr::memory_resource& arena,
                                                     const QsInput& in) {
  QsParser p(arena, in);
  auto r = p.parseExpr();
  if (!r) return r;
  // A null result, from empty text or text holding only operators, becomes MatchNone so callers
  // always receive a node.
  return *r != nullptr ? *r : make(arena, Query::MatchNone{});
}

std::expected<Query*, QsParser::Err> QsParser::parseSimple(std::pmr::memory_resource& arena,
                                                           const QsInput& in) {
  QsParser p(arena, in);
  auto r = p.parseSimpleExpr();
  if (!r) return r;
  return *r != nullptr ? *r : make(arena, Query::MatchNone{});
}

void QsParser::skipWs() {
  while (!atEnd() && isBlank(src_[pos_])) ++pos_;
}

// Skips `mark` and the boost or slop digits after it, when the mark is there.
void QsParser::skipDigitsAfter(char mark) {
  // Digits and dots are consumed so that "^1.5" and "~2" are passed over. Their values are not
  // kept.
  if (peek() != mark) return;
  ++pos_;
  while (!atEnd() && (isDigit(src_[pos_]) || src_[pos_] == '.')) ++pos_;
}

bool QsParser::matchKeyword(std::string_view kw) {
  // Matching is case-sensitive, so "and" and "or" are ordinary words.
  if (!src_.substr(pos_).starts_with(kw)) return false;
  const std::size_t after = pos_ + kw.size();
  if (after < src_.size() && !isKeywordFollower(src_[after])) return false;
  pos_ = after;
  return true;
}

// Without a backslash the word is a view into the source and nothing is copied. At the first
// backslash the bytes so far are copied into an arena string, and every later byte is appended. An
// escaped byte never ends the word, so `a\:b` reads as "a:b" with escaped set. A backslash that is
// the last byte of the text is kept as an ordinary character.
QsParser::Word QsParser::readWord(bool simple) {
  const std::size_t start = pos_;
  std::pmr::string copy(&arena_);
  bool escaped = false;
  while (!atEnd()) {
    const char c = src_[pos_];
    if (c == '\\' && pos_ + 1 < src_.size()) {
      if (!escaped) copy.assign(src_.substr(start, pos_ - start));
      escaped = true;
      copy.push_back(src_[pos_ + 1]);
      pos_ += 2;
      continue;
    }
    if (simple ? endsSimpleWord(c) : endsClassicWord(c)) break;
    // A "~" after some of the word starts its fuzziness in the simple syntax.
    if (simple && c == '~' && pos_ > start) break;
    if (escaped) copy.push_back(c);
    ++pos_;
  }
  if (!escaped) return Word{src_.substr(start, pos_ - start), false};
  return Word{api::jsonutil::copyText(arena_, copy), true};
}

// The bytes up to the closing double quote (the end of the text when there is none); the read
// position is at the opening one. A slop and a boost after it are read past.
std::string_view QsParser::readPhrase() {
  // The first later double quote closes the phrase. For `"big cat"~2^3` the result is "big cat"
  // and the position ends past "^3".
  const std::size_t close = src_.find('"', pos_ + 1);
  const std::size_t end = close == std::string_view::npos ? src_.size() : close;
  auto phrase = src_.substr(pos_ + 1, end - pos_ - 1);
  pos_ = close == std::string_view::npos ? src_.size() : close + 1;
  skipDigitsAfter('~');
  skipDigitsAfter('^');
  return phrase;
}

// Without an index the name is its own single target. With one, the index's expansion gives the
// targets, each with boost 1.0. If the expansion yields no field, leaves built on it come out null
// and are dropped by the caller.
List<QsParser::Target> QsParser::targetsOf(std::string_view name) {
  List<Target> out(&arena_);
  if (index_ == nullptr) {
    out.push_back({name, 1.0f});
    return out;
  }
  for (std::string_view f : index_->expand(arena_, name)) out.push_back({f, 1.0f});
  return out;
}

bool QsParser::isText(std::string_view field) const {
  // With no index every field counts as text, so a trailing "*" becomes a prefix Match rather than
  // a Prefix node.
  return index_ == nullptr || index_->isText(field);
}

// An empty list gives nullptr, which callers treat as no clause. A single node is returned
// unwrapped. Two or more become a should-only Bool with minimum_should_match 1.
Query* QsParser::anyOf(List<Query*>&& nodes) {
  if (nodes.empty()) return nullptr;
  if (nodes.size() == 1) return nodes.front();
  Query::Bool b(&arena_);
  b.should = std::move(nodes);
  b.minimum_should_match = 1;
  return make(arena_, std::move(b));
}

Query* QsParser::exists(Targets fields) {
  List<Query*> nodes(&arena_);
  for (const Target& t : fields) nodes.push_back(make(arena_, Query::Exists{t.field}));
  return anyOf(std::move(nodes));
}

// "2" gives 2, "5" is capped to 2, and "" gives the length rule. "0.8" stops parsing at the dot
// and so also gives the length rule: "kitten" gets 2 edits. An out-of-range number likewise falls
// back to the length rule.
std::uint8_t QsParser::fuzzyEdits(std::string_view digits, std::string_view word) const {
  std::uint32_t n = 0;
  const auto [p, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), n);
  // No number (or a similarity such as 0.8): the edits the word's length allows.
  if (digits.empty() || ec != std::errc() || p != digits.data() + digits.size())
    return editsForLength(word.size());
  return static_cast<std::uint8_t>(std::min<std::uint32_t>(n, 2));
}

Query* QsParser::leafRange(Targets fields, std::optional<json::Value> gt,
                           std::optional<json::Value> gte, std::optional<json::Value> lt,
                           std::optional<json::Value> lte) {
  // Every field gets the same bounds, each passed on as a JSON string.
  List<Query*> nodes(&arena_);
  for (const Target& t : fields) {
    Query::Range r{.field = t.field};
    r.gt = gt;
    r.gte = gte;
    r.lt = lt;
    r.lte = lte;
    nodes.push_back(make(arena_, std::move(r)));
  }
  return anyOf(std::move(nodes));
}

// The checks run in order: stars, comparisons, fuzziness, wildcard or prefix, and finally a plain
// match. `named` is set when the field was written out explicitly. It makes "*" mean "has the
// field" even when the default fields are all of them.
Query* QsParser::leafWord(Targets fields, const Word& w, bool named) {
  std::string_view text = w.text;
  if (text.empty()) return nullptr;
  if (!w.escaped) {
    // "*" alone: "has the field", or every document when the fields are all of them.
    if (onlyStars(text)) {
      if (!named && all_fields_) return make(arena_, Query::MatchAll{});
      return exists(fields);
    }
    // >3, >=3, <3, <=3
    if ((text.front() == '>' || text.front() == '<') && text.size() > 1) {
      const bool lower = text.front() == '>';
      const bool inclusive = text[1] == '=';
      const std::string_view bound = text.substr(inclusive ? 2 : 1);
      if (!bound.empty()) {
        const json::Value v = json::Value::string(bound);
        if (lower) return inclusive ? leafRange(fields, {}, v, {}, {}) : leafRange(fields, v, {}, {}, {});
        return inclusive ? leafRange(fields, {}, {}, {}, v) : leafRange(fields, {}, {}, v, {});
      }
    }
  }
  // word~ and word~2: fuzzy; the number is the edits allowed.
  std::optional<std::uint8_t> edits;
  // The last "~" counts only if it is not the first byte and is followed by nothing but digits and
  // dots. "roam~" uses the length rule (4 bytes, 1 edit), "roam~1" uses 1, and "a~b" stays a plain
  // word.
  if (auto tilde = text.rfind('~'); !w.escaped && tilde != std::string_view::npos && tilde > 0) {
    const std::string_view digits = text.substr(tilde + 1);
    bool number = true;
    for (char ch : digits) number &= isDigit(ch) || ch == '.';
    if (number) {
      edits = fuzzyEdits(digits, text.substr(0, tilde));
      text = text.substr(0, tilde);
    }
  }
  // A fuzzy word is never a wildcard. It is a prefix only when its one wildcard character is a
  // trailing "*": "foo*" is a prefix, while "f*o" and "fo?*" are wildcards.
  const bool wild = !w.escaped && !edits && text.find_first_of("*?") != std::string_view::npos;
  const bool prefix = wild && text.size() >= 2 && text.back() == '*' &&
                      text.find_first_of("*?") == text.size() - 1;
  List<Query*> nodes(&arena_);
  nodes.reserve(fields.size());
  for (const Target& t : fields) {
    if (edits) {
      // Fuzzy, Prefix and Wildcard nodes carry no field boost; only Match nodes do.
      nodes.push_back(make(arena_, Query::Fuzzy{t.field, text, *edits}));
    } else if (prefix && isText(t.field)) {
      // The last (here the only) word as the beginning of a term of the field's analysis.
      nodes.push_back(make(arena_, Query::Match{.field = t.field,
                                                .query = text.substr(0, text.size() - 1),
                                                .prefix_last = true,
                                                .boost = t.boost}));
    } else if (prefix) {
      nodes.push_back(make(arena_, Query::Prefix{t.field, text.substr(0, text.size() - 1)}));
    } else if (wild) {
      nodes.push_back(make(arena_, Query::Wildcard{t.field, text}));
    } else {
      // One word may still analyse into several terms ("wi-fi"): they combine with the
      // default operator.
      nodes.push_back(make(arena_, Query::Match{.field = t.field,
                                                .query = text,
                                                .operator_ = default_op_,
                                                .boost = t.boost}));
    }
  }
  return anyOf(std::move(nodes));
}

Query* QsParser::leafPhrase(Targets fields, std::string_view phrase) {
  // A phrase of blanks only gives no clause. Any other phrase is kept with its blanks untrimmed.
  if (trimBlanks(phrase).empty()) return nullptr;
  List<Query*> nodes(&arena_);
  nodes.reserve(fields.size());
  for (const Target& t : fields)
    nodes.push_back(make(arena_, Query::MatchPhrase{t.field, phrase, t.boost}));
  return anyOf(std::move(nodes));
}

// [a TO b], {a TO b} and the mixed forms; either end may be "*". The read position is at the
// opening bracket.
Query* QsParser::rangeBracket(Targets fields) {
  // The lower end's inclusivity comes from the opening bracket, and the upper end's from whichever
  // of "]" or "}" comes first. "[1 TO 5}" gives gte 1 and lt 5. With no closing bracket, the range
  // runs to the end of the text and the upper end is exclusive.
  const bool lower_inclusive = peek() == '[';
  ++pos_;
  std::size_t close = pos_;
  while (close < src_.size() && src_[close] != ']' && src_[close] != '}') ++close;
  const std::string_view inner = src_.substr(pos_, close - pos_);
  const bool upper_inclusive = close < src_.size() && src_[close] == ']';
  pos_ = close < src_.size() ? close + 1 : src_.size();
  skipDigitsAfter('^');
  std::size_t to = inner.find(" TO ");
  // "TO" must be uppercase with one space on each side. Without it the bracket gives no clause.
  if (to == std::string_view::npos) return nullptr;
  auto bound = [&](std::string_view b) -> std::optional<json::Value> {
    b = trimBlanks(b);
    if (b.size() >= 2 && b.front() == '"' && b.back() == '"') b = b.substr(1, b.size() - 2);
    if (b.empty() || b == "*") return std::nullopt;
    return json::Value::string(b);
  };
  const auto lo = bound(inner.substr(0, to));
  const auto hi = bound(inner.substr(to + 4));
  // "[* TO *]", or two empty ends, means only "has the field".
  if (!lo && !hi) return exists(fields);
  return leafRange(fields, lower_inclusive ? std::nullopt : lo, lower_inclusive ? lo : std::nullopt,
                   upper_inclusive ? std::nullopt : hi, upper_inclusive ? hi : std::nullopt);
}

// "(" ... ")" with `fields` as the default fields inside; the read position is at "(". A group
// the text does not close ends with it.
std::expected<Query*, QsParser::Err> QsParser::parseGroup(Targets fields) {
  // Reaching the depth limit fails the whole parse. Inside the group, words default to the group's
  // fields, so "title:(a b)" searches title for both a and b. fields_ is restored before the
  // result is checked, so it is restored on failure too.
  if (depth_ >= kMaxGroupDepth) return std::unexpected(Err::Bad);
  ++pos_;
  ++depth_;
  const Targets saved = fields_;
  fields_ = fields;
  auto q = parseExpr();
  fields_ = saved;
  --depth_;
  if (!q) return q;
  skipWs();
  // A missing ")" is accepted, since parseExpr stops only at ")" or the end of the text.
  if (peek() == ')') ++pos_;
  skipDigitsAfter('^');
  return q;
}

// What follows "name:".
std::expected<Query*, QsParser::Err> QsParser::parseFielded(std::string_view name) {
  skipWs();
  // "_exists_:title" tests the expansions of "title". The name "_exists_" itself is never
  // expanded.
  if (name == "_exists_") {
    const Word w = readWord(false);
    skipDigitsAfter('^');
    if (w.text.empty()) return nullptr;
    const List<Target> targets = targetsOf(w.text);
    return exists(targets);
  }
  const List<Target> targets = targetsOf(name);
  switch (peek()) {
    case '"':
      return leafPhrase(targets, readPhrase());
    case '(':
      return parseGroup(targets);
    case '[':
    case '{':
      return rangeBracket(targets);
    default:
      break;
  }
  const Word w = readWord(false);
  skipDigitsAfter('^');
  if (w.text.empty()) return nullptr;
  // "*:*": every document.
  if (name == "*" && onlyStars(w.text) && !w.escaped) return make(arena_, Query::MatchAll{});
  // Passing true makes a word such as "title:*" test for the field instead of matching every
  // document.
  return leafWord(targets, w, true);
}

// When `named` is false, a word directly followed by ":" becomes a field name, and the rest is
// read by parseFielded.
std::expected<Query*, QsParser::Err> QsParser::parsePrimary(Targets fields, bool named) {
  switch (peek()) {
    case '"':
      return leafPhrase(fields, readPhrase());
    case '(':
      return parseGroup(fields);
    case '[':
    case '{':
      return rangeBracket(fields);
    default:
      break;
  }
  const Word w = readWord(false);
  if (w.text.empty()) {
    // A stray ":" or "^", a ")" right after a mark, or the end: step over it.
    if (!atEnd()) ++pos_;
    return nullptr;
  }
  if (!named && peek() == ':') {
    ++pos_;
    return parseFielded(w.text);
  }
  // The boost after a word is passed over only here. After a field:word pair it was already passed
  // over in parseFielded.
  skipDigitsAfter('^');
  return leafWord(fields, w, named);
}

Query* QsParser::assemble(std::span<const Clause> clauses) {
  // With no clauses, the caller gets nullptr.
  if (clauses.empty()) return nullptr;
  Query::Bool b(&arena_);
  for (const Clause& cl : clauses) {
    switch (cl.occur) {
      case Occur::must:
        b.must.push_back(cl.q);
        break;
      case Occur::should:
        b.should.push_back(cl.q);
        break;
      case Occur::must_not:
        b.must_not.push_back(cl.q);
        break;
    }
  }
  const bool only_should = b.must.empty() && b.must_not.empty();
  // A single optional clause is returned by itself. With only optional clauses, at least one must
  // match. As soon as there is a must or must_not clause, -1 is stored instead.
  if (only_should && b.should.size() == 1) return b.should.front();
  b.minimum_should_match = only_should ? 1 : -1;
  return make(arena_, std::move(b));
}

// conj, negated and mark apply only to the next clause and are cleared after it. The loop stops at
// ")" without consuming it, leaving the ")" to parseGroup.
std::expected<Query*, QsParser::Err> QsParser::parseExpr() {
  enum class Conj { none, and_, or_ };
  std::pmr::vector<Clause> clauses(&arena_);
  Conj conj = Conj::none;
  bool negated = false;
  char mark = 0;
  for (;;) {
    skipWs();
    if (atEnd() || peek() == ')') break;
    if (matchKeyword("AND") || matchKeyword("&&")) {
      conj = Conj::and_;
      continue;
    }
    if (matchKeyword("OR") || matchKeyword("||") || matchKeyword("|")) {
      conj = Conj::or_;
      continue;
    }
    if (matchKeyword("NOT")) {
      negated = true;
      continue;
    }
    if (peek() == '-' || peek() == '+') {
      mark = peek();
      ++pos_;
      skipWs();
    }
    // The +/- mark applies to this primary. If the primary yields no clause, the mark is dropped
    // with it.
    auto q = parsePrimary(fields_, false);
    if (!q) return q;
    if (*q == nullptr) {
      mark = 0;
      continue;
    }

    // With default OR, "a AND b" first stores a as should, then AND raises it to must and b is
    // also must. With default AND, "a OR b" first stores a as must by default, then OR lowers it
    // to should and b is should too.
    Occur occur = default_op_ == Operator::and_op ? Occur::must : Occur::should;
    bool by_default = true;
    if (conj == Conj::and_) {
      occur = Occur::must;
      by_default = false;
      if (!clauses.empty() && clauses.back().occur == Occur::should) {
        clauses.back().occur = Occur::must;
      }
    } else if (conj == Conj::or_) {
      occur = Occur::should;
      by_default = false;
      // "a OR b" offers a choice even when the default operator requires every word: the
      // word before OR is optional too, unless something other than the default made it
      // required or prohibited.
      if (!clauses.empty() && clauses.back().by_default && clauses.back().occur == Occur::must) {
        clauses.back().occur = Occur::should;
      }
    }
    // A "+" mark overrides the conjunction. A "-" mark or NOT makes the clause prohibited, and NOT
    // is applied last.
    if (mark == '+') occur = Occur::must;
    if (mark == '-') occur = Occur::must_not;
    if (negated) occur = Occur::must_not;
    // A marked or negated clause is not default-placed, so a later OR does not make it optional.
    if (mark || negated) by_default = false;
    clauses.push_back({*q, occur, by_default});
    conj = Conj::none;
    negated = false;
    mark = 0;
  }
  return assemble(clauses);
}

// Operands are joined strictly left to right with no precedence between "+" and "|". With default
// OR, "a b +c" gives Bool{must: [Bool{should: [a, b]}, c]}.
std::expected<Query*, QsParser::Err> QsParser::parseSimpleExpr() {
  Query* top = nullptr;
  std::optional<Occur> op, previous;
  int nots = 0;
  // Joins one more operand to what came before: a change of operator wraps the earlier
  // operands, so each group holds one operator.
  auto join = [&](Query* q) {
    if (q == nullptr) return;
    // An odd count of "-" negates, so "--x" is plain x. The count is reset after each token except
    // "-" itself, so "- x" is not negated.
    if (nots % 2 == 1) {
      // "-x": every document but those x matches.
      Query::Bool neg(&arena_);
      neg.must_not.push_back(q);
      // The MatchAll clause gives the Bool something positive to match, so it matches every
      // document that x does not.
      neg.should.push_back(make(arena_, Query::MatchAll{}));
      q = make(arena_, std::move(neg));
    }
    if (top == nullptr) {
      top = q;
    } else {
      const Occur now =
          op.value_or(default_op_ == Operator::and_op ? Occur::must : Occur::should);
      if (previous != now) {
        Query::Bool wrap(&arena_);
        (now == Occur::must ? wrap.must : wrap.should).push_back(top);
        top = make(arena_, std::move(wrap));
      }
      auto& b = *top->as<Query::Bool>();
      (now == Occur::must ? b.must : b.should).push_back(q);
      previous = now;
    }
    op.reset();
  };
  while (!atEnd()) {
    const char c = peek();
    if (c == '(') {
      // Only a group the text closes is one; a lone "(" is stepped over.
      int open = 0;
      std::size_t close = pos_;
      for (; close < src_.size(); ++close) {
        if (src_[close] == '\\') {
          ++close;
          continue;
        }
        if (src_[close] == '(') ++open;
        if (src_[close] == ')' && --open == 0) break;
      }
      if (close >= src_.size()) {
        ++pos_;
      } else {
        if (depth_ >= kMaxGroupDepth) return std::unexpected(Err::Bad);
        QsParser sub(arena_, QsInput{.text = src_.substr(pos_ + 1, close - pos_ - 1),
                                     .default_op = default_op_,
                                     .all_fields = all_fields_,
                                     .index = index_});
        sub.fields_ = fields_;
        sub.depth_ = depth_ + 1;
        auto q = sub.parseSimpleExpr();
        if (!q) return q;
        pos_ = close + 1;
        join(*q);
      }
    } else if (c == ')') {
      ++pos_;  // closes nothing here
    } else if (c == '"') {
      const std::size_t close = src_.find('"', pos_ + 1);
      if (close == std::string_view::npos) {
        ++pos_;  // a quote the text never closes is stepped over
      } else {
        const std::string_view phrase = src_.substr(pos_ + 1, close - pos_ - 1);
        pos_ = close + 1;
        skipDigitsAfter('~');
        join(leafPhrase(fields_, phrase));
      }
    } else if (c == '+' || c == '|') {
      // An operator is recorded only when something comes before it and none is pending, so a
      // leading "+" or "|" is ignored and in "+|" the "+" wins.
      if (!op && top != nullptr) op = c == '+' ? Occur::must : Occur::should;
      ++pos_;
    } else if (c == '-') {
      ++nots;
      ++pos_;
      continue;
    } else if (isBlank(c)) {
      ++pos_;
    } else {
      Word w = readWord(true);
      std::optional<std::uint8_t> edits;
      // "roam~1" gives 1 edit and "roam~" uses the length rule. Because readWord stops before the
      // "~", the word itself excludes it.
      if (peek() == '~') {
        ++pos_;
        const std::size_t start = pos_;
        while (!atEnd() && (isDigit(src_[pos_]) || src_[pos_] == '.')) ++pos_;
        edits = fuzzyEdits(src_.substr(start, pos_ - start), w.text);
      }
      Query* leaf = nullptr;
      if (edits) {
        List<Query*> nodes(&arena_);
        for (const Target& t : fields_)
          nodes.push_back(make(arena_, Query::Fuzzy{t.field, w.text, *edits}));
        leaf = anyOf(std::move(nodes));
      } else if (!w.escaped && onlyStars(w.text)) {
        leaf = all_fields_ ? make(arena_, Query::MatchAll{}) : exists(fields_);
      } else if (!w.escaped && w.text.size() >= 2 && w.text.back() == '*') {
        const std::string_view stem = w.text.substr(0, w.text.size() - 1);
        List<Query*> nodes(&arena_);
        for (const Target& t : fields_) {
          if (isText(t.field)) {
            nodes.push_back(make(arena_, Query::Match{.field = t.field,
                                                      .query = stem,
                                                      .prefix_last = true,
                                                      .boost = t.boost}));
          } else {
            nodes.push_back(make(arena_, Query::Prefix{t.field, stem}));
          }
        }
        leaf = anyOf(std::move(nodes));
      } else if (!w.text.empty()) {
        // No field syntax here: a ":" is part of the word, and the field's analysis cuts it.
        List<Query*> nodes(&arena_);
        for (const Target& t : fields_) {
          nodes.push_back(make(arena_, Query::Match{.field = t.field,
                                                    .query = w.text,
                                                    .operator_ = default_op_,
                                                    .boost = t.boost}));
        }
        leaf = anyOf(std::move(nodes));
      }
      join(leaf);
    }
    // Reached after every token except "-", which skips this reset with `continue`.
    nots = 0;
  }
  return top;
}

}  // namespace kvl::search::dsl
