#include "search/dsl/querystring.h"

#include <new>

#include "search/dsl/internal.h"

namespace kvl::search::dsl {

namespace {

constexpr bool isBlank(char c) {
  return c == '\t' || c == '\n' || c == '\r' || c == ' ';
}
constexpr bool isDigit(char c) {
  return c >= '0' && c <= '9';
}
constexpr bool isWordDelimiter(char c) {
  return isBlank(c) || c == '"' || c == '(' || c == ')' || c == ':' || c == '^';
}
constexpr bool isKeywordFollower(char c) {
  return c == '\t' || c == ' ' || c == '"' || c == '(';
}

std::uint8_t editsForLength(std::size_t n) {
  return n < 3 ? 0 : (n < 6 ? 1 : 2);
}

// The text with one byte appended, in the arena.
std::string_view withSuffix(std::pmr::memory_resource& arena, std::string_view s, char tail) {
  std::pmr::string out(&arena);
  out.reserve(s.size() + 1);
  out.append(s).push_back(tail);
  return api::jsonutil::copyText(arena, out);
}

Query* newBool(std::pmr::memory_resource& arena, List<Query*>&& should, std::int64_t msm) {
  Query::Bool b(&arena);
  b.should = std::move(should);
  b.minimum_should_match = msm;
  return make(arena, std::move(b));
}

}  // namespace

std::expected<Query*, QsParser::Err> QsParser::parse(std::pmr::memory_resource& arena,
                                                     std::string_view text,
                                                     std::span<const std::string_view> fields,
                                                     Operator default_op) {
  QsParser p(arena, text, fields, default_op);
  return p.parseExpr();
}

void QsParser::skipWs() {
  while (!atEnd() && isBlank(src_[pos_])) ++pos_;
}

// Skips `mark` and the boost or slop digits after it, when the mark is there.
void QsParser::skipDigitsAfter(char mark) {
  if (peek() != mark) return;
  ++pos_;
  while (!atEnd() && (isDigit(src_[pos_]) || src_[pos_] == '.')) ++pos_;
}

bool QsParser::matchKeyword(std::string_view kw) {
  if (!src_.substr(pos_).starts_with(kw)) return false;
  const std::size_t after = pos_ + kw.size();
  if (after < src_.size() && !isKeywordFollower(src_[after])) return false;
  pos_ = after;
  return true;
}

std::string_view QsParser::readWord() {
  const std::size_t start = pos_;
  while (!atEnd() && !isWordDelimiter(src_[pos_])) ++pos_;
  return src_.substr(start, pos_ - start);
}

std::expected<std::string_view, QsParser::Err> QsParser::readPhrase() {
  const std::size_t close = src_.find('"', pos_ + 1);
  if (close == std::string_view::npos) return std::unexpected(Err::Bad);
  auto phrase = src_.substr(pos_ + 1, close - pos_ - 1);
  pos_ = close + 1;
  skipDigitsAfter('~');
  skipDigitsAfter('^');
  return phrase;
}

// "(" ... ")" with `fields` as the default fields inside; the read position is at "(".
std::expected<Query*, QsParser::Err> QsParser::parseGroup(
    std::span<const std::string_view> fields) {
  if (depth_ >= kMaxGroupDepth) return std::unexpected(Err::Bad);
  ++pos_;
  ++depth_;
  const auto saved = default_fields_;
  default_fields_ = fields;
  auto q = parseExpr();
  default_fields_ = saved;
  --depth_;
  if (!q) return q;
  skipWs();
  if (peek() != ')') return std::unexpected(Err::Bad);
  ++pos_;
  skipDigitsAfter('^');
  return q;
}

Query* QsParser::wrapShould(List<Query*>&& nodes) {
  if (nodes.size() == 1) return nodes.front();
  return newBool(arena_, std::move(nodes), 1);
}

Query* QsParser::leafTerm(std::span<const std::string_view> fields, std::string_view word) {
  skipDigitsAfter('^');
  if (word.empty()) return nullptr;
  bool fuzzy = false, prefix = false;
  std::string_view term = word;
  if (auto tilde = word.rfind('~'); tilde != std::string_view::npos && tilde > 0) {
    bool digits = true;
    for (char ch : word.substr(tilde + 1)) digits &= isDigit(ch);
    if (digits) {
      fuzzy = true;
      term = word.substr(0, tilde);
    }
  }
  if (!fuzzy && word.size() >= 2 && word.back() == '*' && word.find('*') == word.size() - 1 &&
      word.find('?') == std::string_view::npos) {
    prefix = true;
    term = word.substr(0, word.size() - 1);
  }
  if (fields.empty()) {
    std::string_view text = fuzzy ? withSuffix(arena_, term, '~') : word;
    return make(arena_, Query::QueryString{List<std::string_view>(&arena_), text, default_op_});
  }
  List<Query*> nodes(&arena_);
  nodes.reserve(fields.size());
  for (std::string_view f : fields) {
    if (fuzzy) {
      nodes.push_back(make(arena_, Query::Fuzzy{f, term, editsForLength(term.size())}));
    } else {
      nodes.push_back(make(arena_, Query::Match{f, term, Operator::or_op, prefix}));
    }
  }
  return wrapShould(std::move(nodes));
}

Query* QsParser::leafText(std::span<const std::string_view> fields, std::string_view phrase) {
  if (phrase.empty()) return nullptr;
  if (fields.empty()) {
    std::pmr::string quoted(&arena_);
    quoted.reserve(phrase.size() + 2);
    quoted.append("\"").append(phrase).append("\"");
    return make(arena_, Query::QueryString{List<std::string_view>(&arena_),
                                           api::jsonutil::copyText(arena_, quoted), default_op_});
  }
  List<Query*> nodes(&arena_);
  nodes.reserve(fields.size());
  for (std::string_view f : fields) nodes.push_back(make(arena_, Query::MatchPhrase{f, phrase}));
  return wrapShould(std::move(nodes));
}

Query* QsParser::assemble(std::span<const Clause> clauses) {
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
  if (only_should && b.should.size() == 1) return b.should.front();
  b.minimum_should_match = only_should ? 1 : -1;
  return make(arena_, std::move(b));
}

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
    // "|" is the simple syntax's OR; the full-text index reads all three forms alike.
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

    Query* q = nullptr;
    if (peek() == '"') {
      auto phrase = readPhrase();
      if (!phrase) return std::unexpected(phrase.error());
      q = leafText(default_fields_, *phrase);
    } else if (peek() == '(') {
      auto g = parseGroup(default_fields_);
      if (!g) return g;
      q = *g;
    } else {
      std::string_view word = readWord();
      if (word.empty()) {
        // A stray ":" or "^", a ")" right after a mark, or the end: step over it.
        if (!atEnd()) ++pos_;
        mark = 0;
        continue;
      }
      if (peek() == ':') {
        ++pos_;
        skipWs();
        const std::string_view one_field[] = {word};
        const std::span<const std::string_view> field(one_field);
        if (peek() == '"') {
          auto phrase = readPhrase();
          if (!phrase) return std::unexpected(phrase.error());
          q = leafText(field, *phrase);
        } else if (peek() == '(') {
          auto g = parseGroup(field);
          if (!g) return g;
          q = *g;
        } else {
          q = leafTerm(field, readWord());
        }
      } else {
        q = leafTerm(default_fields_, word);
      }
    }
    if (!q) {
      mark = 0;
      continue;
    }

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
    if (mark == '+') occur = Occur::must;
    if (mark == '-') occur = Occur::must_not;
    if (negated) occur = Occur::must_not;
    if (mark || negated) by_default = false;
    clauses.push_back({q, occur, by_default});
    conj = Conj::none;
    negated = false;
    mark = 0;
  }
  return assemble(clauses);
}

bool qsHasFieldOrBoost(std::string_view text) noexcept {
  if (text.empty()) return false;
  if (text.front() == '^') return true;
  bool quoted = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '"') {
      quoted = !quoted;
      continue;
    }
    if (i == 0 || quoted) continue;
    if (c == '^') return true;
    if (c == ':') {
      const char p = text[i - 1];
      if ((p >= 'a' && p <= 'z') || (p >= 'A' && p <= 'Z') || isDigit(p) || p == '.' || p == '_') {
        return true;
      }
    }
  }
  return false;
}

Query* rewriteQsOperators(std::pmr::memory_resource& arena, Query& q) {
  const auto* qs = q.as<Query::QueryString>();
  if (!qs) return nullptr;
  if (qsHasFieldOrBoost(qs->query)) {
    auto r = QsParser::parse(arena, qs->query, qs->fields, qs->default_operator);
    if (r) return *r;
    return nullptr;  // malformed: the planner gets the text unchanged
  }
  if (qs->fields.empty()) return nullptr;

  std::string_view t = qs->query;
  while (!t.empty() && isBlank(t.front())) t.remove_prefix(1);
  while (!t.empty() && isBlank(t.back())) t.remove_suffix(1);
  if (t.size() < 2 || t.find_first_of("\t \"():") != std::string_view::npos) return nullptr;

  bool prefix = false;
  std::string_view term;
  if (t.back() == '*') {
    if (t.find('*') != t.size() - 1 || t.find('?') != std::string_view::npos) return nullptr;
    prefix = true;
    term = t.substr(0, t.size() - 1);
  } else {
    auto tilde = t.rfind('~');
    if (tilde == std::string_view::npos || tilde == 0) return nullptr;
    for (char ch : t.substr(tilde + 1)) {
      if (!isDigit(ch)) return nullptr;
    }
    term = t.substr(0, tilde);
  }
  if (term.find_first_of("*+-?\\~") != std::string_view::npos) return nullptr;

  List<Query*> nodes(&arena);
  nodes.reserve(qs->fields.size());
  for (std::string_view f : qs->fields) {
    if (prefix) {
      nodes.push_back(make(arena, Query::Match{f, term, Operator::or_op, true}));
    } else {
      nodes.push_back(make(arena, Query::Fuzzy{f, term, editsForLength(term.size())}));
    }
  }
  return newBool(arena, std::move(nodes), -1);
}

}  // namespace kvl::search::dsl
