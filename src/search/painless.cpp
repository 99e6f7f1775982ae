/*
 * Turns a small script text into an immutable tree allocated in the caller's arena, and evaluates
 * that tree against one document. The Lexer reads the whole source into tokens first, binding
 * params.x to their values along the way. The Parser then builds Node trees, keeping a height
 * bound so that the recursive eval, boolFields and dump stay shallow. compile and compileNumeric
 * drive these two steps and report every failure, allocation included, as nullptr. resolve reads
 * field operands from the document source, and the dump functions render trees for traces.
 */
#include "search/painless.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <new>
#include <span>

#include <fmt/format.h>

#include "index/docvalues.h"

namespace kvl::search::painless {

namespace json = api::jsonutil;

namespace {

// One lexed token. `op` means something only for Kind::op, and `operand` only for Kind::operand;
// the other kinds keep the defaults.
struct Tok {
  enum class Kind : std::uint8_t { lparen, rparen, land, lor, lnot, question, colon, op, operand };
  Kind kind;
  Op op = Op::eq;
  // Set only for operands. The widest alternative by default, so that copying a token never
  // reads storage that was not written.
  Operand operand{Field{}};
};

// Space and the ASCII controls tab through carriage return (0x09–0x0D).
constexpr bool isBlank(char c) {
  return c == ' ' || (c >= 0x09 && c <= 0x0D);
}
constexpr bool isDigit(char c) {
  return c >= '0' && c <= '9';
}
// ASCII letters, digits and underscore, the characters a params name may hold.
constexpr bool isIdent(char c) {
  return isDigit(c) || c == '_' || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

// A whole text as a decimal floating-point number; a valid prefix is not enough.
std::optional<double> wholeDouble(std::string_view s) {
  if (s.empty()) return std::nullopt;
  double v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return v;
}

// Reads tokens one at a time from `pos_`. `params_` is only referenced, so the params tree must
// outlive the Lexer, and string operands taken from it must outlive the compiled tree.
class Lexer {
 public:
  Lexer(std::string_view src, const json::Value& params) : src_(src), params_(params) {}

  // A token, nothing at the end of the source, or Unsupported.
  std::expected<std::optional<Tok>, Err> next() {
    while (pos_ < src_.size() && isBlank(src_[pos_])) ++pos_;
    // The end of the source is an empty optional rather than an error; tokenize stops on it.
    if (pos_ >= src_.size()) return std::optional<Tok>{};
    const std::string_view rest = src_.substr(pos_);
    struct Fixed {
      std::string_view text;
      Tok::Kind kind;
      Op op;
    };
    // Two-character operators come first so "<=" is never read as "<" then "=".
    static constexpr Fixed kFixed[] = {
        {"&&", Tok::Kind::land, Op::eq},  {"||", Tok::Kind::lor, Op::eq},
        {"==", Tok::Kind::op, Op::eq},    {"!=", Tok::Kind::op, Op::ne},
        {"<=", Tok::Kind::op, Op::le},    {">=", Tok::Kind::op, Op::ge},
        {"(", Tok::Kind::lparen, Op::eq}, {")", Tok::Kind::rparen, Op::eq},
        {"!", Tok::Kind::lnot, Op::eq},   {"<", Tok::Kind::op, Op::lt},
        {">", Tok::Kind::op, Op::gt},     {"?", Tok::Kind::question, Op::eq},
        {":", Tok::Kind::colon, Op::eq},
    };
    // The first entry that matches wins, which is why the table order matters.
    for (const auto& f : kFixed) {
      if (rest.starts_with(f.text)) {
        pos_ += f.text.size();
        return Tok{.kind = f.kind, .op = f.op};
      }
    }
    const char c = rest.front();
    // Any other start, such as a bare identifier, stays Unsupported and fails the whole compile.
    std::expected<Operand, Err> operand = std::unexpected(Err::Unsupported);
    if (c == '"' || c == '\'') {
      operand = lexString();
    } else if (c == '-' || isDigit(c)) {
      operand = lexNumber();
    } else if (rest.starts_with("doc[")) {
      operand = lexDocField();
    } else if (rest.starts_with("params.")) {
      operand = lexParam();
    } else if (rest.starts_with("true")) {
      pos_ += 4;
      operand = Operand{std::string_view("true")};
    } else if (rest.starts_with("false")) {
      pos_ += 5;
      operand = Operand{std::string_view("false")};
    }
    if (!operand) return std::unexpected(operand.error());
    return Tok{.kind = Tok::Kind::operand, .operand = *operand};
  }

 private:
  // Takes the text up to the next matching quote, with no escape handling; an unterminated quote
  // gives nothing. On success `pos_` ends just past the closing quote.
  std::optional<std::string_view> quoted() {
    const char q = src_[pos_];
    auto close = src_.find(q, pos_ + 1);
    if (close == std::string_view::npos) return std::nullopt;
    auto text = src_.substr(pos_ + 1, close - pos_ - 1);
    pos_ = close + 1;
    return text;
  }

  std::expected<Operand, Err> lexString() {
    auto s = quoted();
    if (!s) return std::unexpected(Err::Unsupported);
    return Operand{*s};
  }

  // Takes an optional '-', then digits and dots. wholeDouble must accept the whole run, so "1.2.3"
  // and a lone "-" fail. A trailing l/L suffix is skipped, so "10L" gives 10.
  std::expected<Operand, Err> lexNumber() {
    const std::size_t start = pos_;
    if (src_[pos_] == '-') ++pos_;
    bool digit = false;
    while (pos_ < src_.size() && (isDigit(src_[pos_]) || src_[pos_] == '.')) {
      digit |= isDigit(src_[pos_]);
      ++pos_;
    }
    if (!digit) return std::unexpected(Err::Unsupported);
    auto v = wholeDouble(src_.substr(start, pos_ - start));
    if (pos_ < src_.size() && (src_[pos_] == 'l' || src_[pos_] == 'L')) ++pos_;
    if (!v) return std::unexpected(Err::Unsupported);
    return Operand{*v};
  }

  void skipBlanks() {
    while (pos_ < src_.size() && isBlank(src_[pos_])) ++pos_;
  }

  bool eat(std::string_view s) {
    if (!src_.substr(pos_).starts_with(s)) return false;
    pos_ += s.size();
    return true;
  }

  // Accepts doc[ 'path' ] with blanks inside the brackets. Both .value and .getMillis are
  // optional, and the parentheses after getMillis are optional too.
  std::expected<Operand, Err> lexDocField() {
    pos_ += 4;
    skipBlanks();
    if (pos_ >= src_.size() || (src_[pos_] != '"' && src_[pos_] != '\'')) {
      return std::unexpected(Err::Unsupported);
    }
    auto path = quoted();
    if (!path) return std::unexpected(Err::Unsupported);
    skipBlanks();
    if (!eat("]")) return std::unexpected(Err::Unsupported);
    Field f{.path = *path};
    eat(".value");
    if (eat(".getMillis")) {
      eat("()");
      f.millis = true;
    }
    return Operand{f};
  }

  // The parameter is looked up now, so the compiled tree never consults params again. A missing
  // name, a boolean or an object is Unsupported.
  std::expected<Operand, Err> lexParam() {
    pos_ += 7;
    const std::size_t start = pos_;
    while (pos_ < src_.size() && isIdent(src_[pos_])) ++pos_;
    if (pos_ == start) return std::unexpected(Err::Unsupported);
    auto v = json::get(params_, src_.substr(start, pos_ - start));
    if (!v) return std::unexpected(Err::Unsupported);
    switch (v->kind()) {
      case json::Kind::Int:
        return Operand{static_cast<double>(v->intValue())};
      case json::Kind::Float:
        return Operand{v->floatValue()};
      case json::Kind::NumberText:
        if (auto d = wholeDouble(v->textValue())) return Operand{*d};
        return std::unexpected(Err::Unsupported);
      case json::Kind::String:
        return Operand{v->textValue()};
      default:
        return std::unexpected(Err::Unsupported);
    }
  }

  std::string_view src_;
  std::size_t pos_ = 0;
  const json::Value& params_;
};

// A subtree and its height, where a single comparison has height 1. It is used to refuse trees
// taller than kMaxHeight.
struct Built {
  const Node* n;
  int height;
};

class Parser {
 public:
  Parser(std::pmr::memory_resource& arena, std::span<const Tok> toks)
      : arena_(arena), toks_(toks) {}

  // Chains are left-associative, and || binds looser than && because each side is a parseAnd. For
  // example, "a || b && c" becomes Lor(a, Land(b, c)).
  std::expected<Built, Err> parseOr() {
    auto l = parseAnd();
    if (!l) return l;
    while (at(Tok::Kind::lor)) {
      ++pos_;
      auto r = parseAnd();
      if (!r) return r;
      auto b = join(Node{Node::Lor{l->n, r->n}}, *l, *r);
      if (!b) return b;
      l = b;
    }
    return l;
  }

  std::expected<Built, Err> parseAnd() {
    auto l = parseCmp();
    if (!l) return l;
    while (at(Tok::Kind::land)) {
      ++pos_;
      auto r = parseCmp();
      if (!r) return r;
      auto b = join(Node{Node::Land{l->n, r->n}}, *l, *r);
      if (!b) return b;
      l = b;
    }
    return l;
  }

  // A primary is a parenthesised expression, a negation, or exactly operand-op-operand. Chained
  // comparisons and bare operands are refused. `depth_` bounds the parser's own recursion, because
  // parentheses add no tree height and "((((x))))" would otherwise recurse without limit.
  std::expected<Built, Err> parseCmp() {
    if (pos_ >= toks_.size()) return std::unexpected(Err::Unsupported);
    const Tok& t = toks_[pos_];
    switch (t.kind) {
      case Tok::Kind::lparen: {
        ++pos_;
        if (++depth_ > kMaxHeight) return std::unexpected(Err::Unsupported);
        auto inner = parseOr();
        --depth_;
        if (!inner) return inner;
        if (!at(Tok::Kind::rparen)) return std::unexpected(Err::Unsupported);
        ++pos_;
        return inner;
      }
      case Tok::Kind::lnot: {
        ++pos_;
        if (++depth_ > kMaxHeight) return std::unexpected(Err::Unsupported);
        auto inner = parseCmp();
        --depth_;
        if (!inner) return inner;
        // Passing `inner` as both sides makes the height inner+1.
        return join(Node{Node::Lnot{inner->n}}, *inner, *inner);
      }
      case Tok::Kind::operand: {
        // Fewer than three tokens remain, so no full comparison can follow.
        if (pos_ + 2 >= toks_.size()) return std::unexpected(Err::Unsupported);
        const Tok& op = toks_[pos_ + 1];
        const Tok& r = toks_[pos_ + 2];
        if (op.kind != Tok::Kind::op || r.kind != Tok::Kind::operand) {
          return std::unexpected(Err::Unsupported);
        }
        pos_ += 3;
        return Built{make(Node{Node::Cmp{t.operand, r.operand, op.op}}), 1};
      }
      default:
        return std::unexpected(Err::Unsupported);
    }
  }

  bool done() const { return pos_ == toks_.size(); }

 private:
  bool at(Tok::Kind k) const { return pos_ < toks_.size() && toks_[pos_].kind == k; }

  const Node* make(Node n) {
    std::pmr::polymorphic_allocator<Node> alloc(&arena_);
    return alloc.new_object<Node>(n);
  }

  // The height is the taller child plus one. Because && and || are left-associative, n comparisons
  // joined by && reach height n, so 513 of them fail.
  std::expected<Built, Err> join(Node n, Built l, Built r) {
    const int h = std::max(l.height, r.height) + 1;
    if (h > kMaxHeight) return std::unexpected(Err::Unsupported);
    return Built{make(n), h};
  }

  std::pmr::memory_resource& arena_;
  std::span<const Tok> toks_;
  std::size_t pos_ = 0;
  int depth_ = 0;
};

// Any lexing failure discards every token read so far and gives nothing.
std::optional<std::pmr::vector<Tok>> tokenize(std::pmr::memory_resource& arena,
                                              std::string_view source, const json::Value& params) {
  std::pmr::vector<Tok> toks(&arena);
  Lexer lex(source, params);
  for (;;) {
    auto t = lex.next();
    if (!t) return std::nullopt;
    if (!*t) break;
    toks.push_back(**t);
  }
  return toks;
}

bool isMissing(const Val& v) {
  return std::holds_alternative<Missing>(v);
}

// Ordering operators hold only between two numbers. == and != hold between values of the same
// type: a number compared with a string is unequal, so != is true. A missing value makes both ==
// and != false; for example, doc['x'].value != 5 is false when x is absent.
bool compare(const Node::Cmp& c, const json::Value& doc) {
  const Val l = resolve(c.l, doc);
  const Val r = resolve(c.r, doc);
  if (isMissing(l) || isMissing(r)) return false;
  const double* ln = std::get_if<double>(&l);
  const double* rn = std::get_if<double>(&r);
  switch (c.op) {
    case Op::lt:
      return ln && rn && *ln < *rn;
    case Op::le:
      return ln && rn && *ln <= *rn;
    case Op::gt:
      return ln && rn && *ln > *rn;
    case Op::ge:
      return ln && rn && *ln >= *rn;
    case Op::eq:
    case Op::ne: {
      bool equal = false;
      if (ln && rn) {
        equal = *ln == *rn;
      } else if (!ln && !rn) {
        // Neither side is a number, and neither is Missing because of the check above, so both are
        // strings.
        equal = std::get<std::string_view>(l) == std::get<std::string_view>(r);
      }
      return c.op == Op::eq ? equal : !equal;
    }
  }
  // Reached only for an Op outside the six enumerated values.
  return false;
}

}  // namespace

// An empty token list, which a blank source gives, compiles to nothing. Trailing tokens fail
// done(), so "a == 1 )" is refused.
const Node* compile(std::pmr::memory_resource& arena, std::string_view source,
                    const json::Value& params) noexcept {
  try {
    auto toks = tokenize(arena, source, params);
    if (!toks || toks->empty()) return nullptr;
    Parser p(arena, *toks);
    auto b = p.parseOr();
    if (!b || !p.done()) return nullptr;
    return b->n;
  } catch (const std::bad_alloc&) {
    return nullptr;
  }
}

// The tokens are split at the first '?' and the first ':' after it, and each branch must be a
// single operand. In "doc['a'].value > 0 ? doc['a'].value : 0" the '?' is token 3 and the ':' is
// token 5, so the condition is tokens 0–2, the true branch is token 4 and the false branch is
// token 6.
const NumNode* compileNumeric(std::pmr::memory_resource& arena, std::string_view source,
                              const json::Value& params) noexcept {
  try {
    auto toks = tokenize(arena, source, params);
    if (!toks || toks->empty()) return nullptr;
    std::span<const Tok> all(*toks);
    auto sole = [](std::span<const Tok> part) -> std::optional<Operand> {
      if (part.size() != 1 || part[0].kind != Tok::Kind::operand) return std::nullopt;
      return part[0].operand;
    };
    std::pmr::polymorphic_allocator<NumNode> alloc(&arena);
    std::size_t q = 0;
    while (q < all.size() && all[q].kind != Tok::Kind::question) ++q;
    if (q == all.size()) {
      auto v = sole(all);
      if (!v) return nullptr;
      return alloc.new_object<NumNode>(NumNode{*v});
    }
    std::size_t c = q + 1;
    while (c < all.size() && all[c].kind != Tok::Kind::colon) ++c;
    // A missing ':' or an empty condition before the '?' is refused.
    if (c == all.size() || q == 0) return nullptr;
    auto t = sole(all.subspan(q + 1, c - q - 1));
    auto f = sole(all.subspan(c + 1));
    if (!t || !f) return nullptr;
    Parser p(arena, all.first(q));
    auto cond = p.parseOr();
    if (!cond || !p.done()) return nullptr;
    return alloc.new_object<NumNode>(NumNode{NumNode::Ternary{cond->n, *t, *f}});
  } catch (const std::bad_alloc&) {
    return nullptr;
  }
}

// Literals come back as they are. A field is looked up in the source; a list gives its first
// element, so [3, 7] reads as 3, and an empty list reads as missing.
Val resolve(const Operand& operand, const json::Value& doc) noexcept {
  if (const double* d = std::get_if<double>(&operand)) return *d;
  if (const auto* s = std::get_if<std::string_view>(&operand)) return *s;
  const Field& f = std::get<Field>(operand);
  // The path reads through lists of objects as every other reader does; the list gathered
  // there is dropped once its first value is taken.
  index::docvalues::PathScratch scratch;
  std::optional<json::Value> found;
  try {
    found = index::docvalues::valueAt(scratch.mr(), doc, f.path);
  } catch (const std::bad_alloc&) {
    return Missing{};
  }
  if (!found) return Missing{};
  json::Value v = *found;
  if (const json::Array* a = v.asArray()) {
    if (a->empty()) return Missing{};
    v = a->front();
  }
  // In millis mode an integer is taken as epoch millis, a float is truncated (1.9 gives 1), and a
  // string must parse as ISO-8601. Anything else is missing.
  if (f.millis) {
    switch (v.kind()) {
      case json::Kind::Int:
        return static_cast<double>(v.intValue());
      case json::Kind::Float: {
        const double t = std::trunc(v.floatValue());
        if (!std::isfinite(t)) return Missing{};
        return t;
      }
      case json::Kind::String:
        if (auto ms = index::docvalues::parseIso8601Millis(v.textValue())) {
          return static_cast<double>(*ms);
        }
        return Missing{};
      default:
        return Missing{};
    }
  }
  switch (v.kind()) {
    // Booleans become the text "true" or "false" so they can equal the true and false literals.
    case json::Kind::Bool:
      return std::string_view(v.boolValue() ? "true" : "false");
    case json::Kind::Int:
      return static_cast<double>(v.intValue());
    case json::Kind::Float:
      return v.floatValue();
    case json::Kind::NumberText:
      if (auto d = wholeDouble(v.textValue())) return *d;
      return Missing{};
    case json::Kind::String:
      return v.textValue();
    default:
      return Missing{};
  }
}

// Only a numeric result counts; a string or a missing value gives nothing.
std::optional<double> operandNum(const Operand& operand, const json::Value& doc) noexcept {
  Val v = resolve(operand, doc);
  if (const double* d = std::get_if<double>(&v)) return *d;
  return std::nullopt;
}

// && and || short-circuit, so the right side's fields are not read once the left side decides.
bool eval(const Node& node, const json::Value& doc) noexcept {
  return std::visit(
      [&](const auto& n) -> bool {
        using T = std::decay_t<decltype(n)>;
        if constexpr (std::is_same_v<T, Node::Land>) {
          return eval(*n.l, doc) && eval(*n.r, doc);
        } else if constexpr (std::is_same_v<T, Node::Lor>) {
          return eval(*n.l, doc) || eval(*n.r, doc);
        } else if constexpr (std::is_same_v<T, Node::Lnot>) {
          return !eval(*n.n, doc);
        } else {
          return compare(n, doc);
        }
      },
      node.v);
}

std::optional<double> evalNumeric(const NumNode& node, const json::Value& doc) noexcept {
  if (const auto* t = std::get_if<NumNode::Ternary>(&node.v)) {
    return operandNum(eval(*t->cond, doc) ? t->t : t->f, doc);
  }
  return operandNum(std::get<Operand>(node.v), doc);
}

// Literal operands read no field and append nothing.
void operandField(const Operand& operand, std::pmr::vector<std::string_view>& out) {
  if (const Field* f = std::get_if<Field>(&operand)) out.push_back(f->path);
}

void boolFields(const Node& node, std::pmr::vector<std::string_view>& out) {
  std::visit(
      [&](const auto& n) {
        using T = std::decay_t<decltype(n)>;
        if constexpr (std::is_same_v<T, Node::Land> || std::is_same_v<T, Node::Lor>) {
          boolFields(*n.l, out);
          boolFields(*n.r, out);
        } else if constexpr (std::is_same_v<T, Node::Lnot>) {
          boolFields(*n.n, out);
        } else {
          operandField(n.l, out);
          operandField(n.r, out);
        }
      },
      node.v);
}

void numericFields(const NumNode& node, std::pmr::vector<std::string_view>& out) {
  if (const auto* t = std::get_if<NumNode::Ternary>(&node.v)) {
    boolFields(*t->cond, out);
    operandField(t->t, out);
    operandField(t->f, out);
    return;
  }
  operandField(std::get<Operand>(node.v), out);
}

namespace {

// Strings are quoted without escaping, so the output is meant for reading, not for re-parsing.
std::string dumpOperand(const Operand& o) {
  if (const double* d = std::get_if<double>(&o)) return fmt::format("{}", *d);
  if (const auto* s = std::get_if<std::string_view>(&o)) return fmt::format("\"{}\"", *s);
  const Field& f = std::get<Field>(o);
  return fmt::format("doc[{}]{}", f.path, f.millis ? ".millis" : "");
}

}  // namespace

std::string dump(const Node& node) {
  return std::visit(
      [](const auto& n) -> std::string {
        using T = std::decay_t<decltype(n)>;
        if constexpr (std::is_same_v<T, Node::Land>) {
          return fmt::format("({} && {})", dump(*n.l), dump(*n.r));
        } else if constexpr (std::is_same_v<T, Node::Lor>) {
          return fmt::format("({} || {})", dump(*n.l), dump(*n.r));
        } else if constexpr (std::is_same_v<T, Node::Lnot>) {
          return "!" + dump(*n.n);
        } else {
          // Indexed by the Op values 0–5, so this order must follow the enum.
          static constexpr std::string_view kOps[] = {"<", "<=", ">", ">=", "==", "!="};
          return fmt::format("({} {} {})", dumpOperand(n.l), kOps[static_cast<int>(n.op)],
                             dumpOperand(n.r));
        }
      },
      node.v);
}

// The condition is rendered fully parenthesised by dump(Node), and the branches are rendered as
// bare operands.
std::string dump(const NumNode& node) {
  if (const auto* t = std::get_if<NumNode::Ternary>(&node.v)) {
    return fmt::format("{} ? {} : {}", dump(*t->cond), dumpOperand(t->t), dumpOperand(t->f));
  }
  return dumpOperand(std::get<Operand>(node.v));
}

}  // namespace kvl::search::painless
