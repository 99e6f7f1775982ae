/*
 * Compiles a filter text into a Program. A recursive-descent Parser reads `or`, `and`, `not
 * (...)`, groups and predicates. It checks each literal against the column type held in the
 * Catalog, then appends Pred and Node records to the ProgramData owned by the Program. Integer
 * comparisons become closed IntRange bounds worked out exactly in 128-bit arithmetic, and float
 * comparisons become FloatCmp, later folded into FloatRange where an `and` merges bounds on one
 * scalar column. `like` patterns become a LikeMatcher, which picks a direct string test or a
 * bit-parallel automaton. compile() rejects oversized or blank text, runs the parser, stores the
 * root and sorts and dedups the referenced column slots.
 */
#include "filter/expr.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>

#include "filter/strcat.h"

#include "filter/inverted_index.h"
#include "filter/program.h"

namespace zvec::filter {

// ---------------------------------------------------------------------------------------------
// Catalog and Program

uint32_t Catalog::add(CatalogEntry entry) {
  // The slot is the entry's index in entries_, which grows even for a repeated name, so slot
  // numbers always line up with entries().
  const auto slot = static_cast<uint32_t>(entries_.size());
  slots_.try_emplace(entry.name, slot);  // a repeated name keeps its first slot
  entries_.push_back(std::move(entry));
  return slot;
}

std::optional<uint32_t> Catalog::find(std::string_view name) const {
  auto it = slots_.find(name);
  if (it == slots_.end()) return std::nullopt;
  return it->second;
}

// The data sits behind a unique_ptr, so Program is move-only, and a moved-from Program holds a
// null data_ that columns() and describe() would dereference.
Program::Program() : data_(std::make_unique<ProgramData>()) {}
Program::~Program() = default;
Program::Program(Program&&) noexcept = default;
Program& Program::operator=(Program&&) noexcept = default;
const std::vector<uint32_t>& Program::columns() const {
  return data_->columns;
}

// ---------------------------------------------------------------------------------------------
// LikeMatcher

void LikeMatcher::init(std::vector<Token> tokens) {
  // Consecutive runs mean the same as one.
  std::vector<Token> t;
  // Keeps a token unless it is a Run right after a Run: `a%%b` (Byte, Run, Run, Byte) becomes
  // Byte, Run, Byte.
  for (const auto& tok : tokens)
    if (!(tok.kind == Token::Run && !t.empty() && t.back().kind == Token::Run)) t.push_back(tok);
  tokens_ = t;
  prefix_.clear();
  // The leading literal bytes before the first wildcard: `ab_c%` gives "ab", and a pattern
  // starting with `%` or `_` gives an empty prefix.
  for (const auto& tok : t) {
    if (tok.kind != Token::Byte) break;
    prefix_.push_back(static_cast<char>(tok.byte));
  }
  size_t runs = 0, ones = 0;
  for (const auto& tok : t) {
    runs += tok.kind == Token::Run;
    ones += tok.kind == Token::One;
  }
  auto plain = [&](size_t from, size_t to) {
    std::string s;
    for (size_t i = from; i < to; ++i) s.push_back(static_cast<char>(t[i].byte));
    return s;
  };
  const size_t n = t.size();
  // Patterns without `_` and with at most two runs at the ends get a direct string test: `abc` is
  // Exact, `ab%` is Prefix "ab", `%ab` is Suffix "ab", `%ab%` is Contains "ab"; a lone `%` is
  // Prefix with an empty literal and so accepts any text.
  if (ones == 0 && runs == 0) {
    mode_ = Mode::Exact;
    lit_ = plain(0, n);
    return;
  }
  if (ones == 0 && runs == 1 && t.back().kind == Token::Run) {
    mode_ = Mode::Prefix;
    lit_ = plain(0, n - 1);
    return;
  }
  if (ones == 0 && runs == 1 && t.front().kind == Token::Run) {
    mode_ = Mode::Suffix;
    lit_ = plain(1, n);
    return;
  }
  if (ones == 0 && runs == 2 && n >= 2 && t.front().kind == Token::Run &&
      t.back().kind == Token::Run) {
    mode_ = Mode::Contains;
    lit_ = plain(1, n - 1);
    return;
  }
  // Everything else runs as an automaton with m_+1 states, where state i means i tokens consumed,
  // packed into words_ 64-bit words; for example m_ = 70 gives (71 + 63) / 64 = 2 words.
  mode_ = Mode::General;
  m_ = static_cast<uint32_t>(n);
  words_ = (m_ + 1 + 63) / 64;
  auto setBit = [&](std::vector<uint64_t>& v, size_t row, uint32_t bit) {
    v[row * words_ + bit / 64] |= uint64_t{1} << (bit % 64);
  };
  // Class 0 is "a byte the pattern never names": only `_` positions advance on it.
  std::fill(std::begin(class_of_), std::end(class_of_), 0);
  // Each distinct literal byte gets its own class and its own row of adv_. For `a_a%`, 'a' becomes
  // class 1 and classes ends at 2.
  uint32_t classes = 1;
  for (const auto& tok : t)
    if (tok.kind == Token::Byte && class_of_[tok.byte] == 0) class_of_[tok.byte] = classes++;
  adv_.assign(static_cast<size_t>(classes) * words_, 0);
  loop_.assign(words_, 0);
  skip_.assign(words_, 0);
  // A Byte token lets state i advance only on its class; a `_` sets the advance bit in every row,
  // so any byte advances it. A `%` sets skip at i, so the run can be passed without reading, and
  // loop at i+1, so the state after the run stays live on every byte.
  for (uint32_t i = 0; i < m_; ++i) {
    switch (t[i].kind) {
      case Token::Byte:
        setBit(adv_, class_of_[t[i].byte], i);
        break;
      case Token::One:
        for (uint32_t c = 0; c < classes; ++c) setBit(adv_, c, i);
        break;
      case Token::Run:
        setBit(skip_, 0, i);
        setBit(loop_, 0, i + 1);
        break;
    }
  }
}

bool LikeMatcher::match(std::string_view text) const {
  switch (mode_) {
    case Mode::Exact:
      return text == lit_;
    case Mode::Prefix:
      return text.starts_with(lit_);
    case Mode::Suffix:
      return text.ends_with(lit_);
    case Mode::Contains:
      return text.find(lit_) != std::string_view::npos;
    case Mode::General:
      break;
  }
  // State set D: bit i means "the first i tokens consumed the text so far".
  // Step on byte c: D' = ((D & adv[c]) << 1) | (D & loop), then close over `%` (skip).
  // Runs of `%` were merged, so one closure step suffices.
  constexpr uint32_t kStack = 8;
  // Up to 8 words (states for patterns of up to 511 tokens) live on the stack; longer patterns use
  // a heap vector.
  uint64_t stack_d[kStack];
  std::vector<uint64_t> heap_d;
  uint64_t* d = stack_d;
  if (words_ > kStack) {
    heap_d.assign(words_, 0);
    d = heap_d.data();
  } else {
    std::fill(d, d + words_, 0);
  }
  auto close = [&]() {
    // The carry moves bit 63 of one word into bit 0 of the next, so words must be walked from low
    // to high.
    uint64_t carry = 0;
    for (uint32_t w = 0; w < words_; ++w) {
      uint64_t s = d[w] & skip_[w];
      uint64_t shifted = (s << 1) | carry;
      carry = s >> 63;
      d[w] |= shifted;
    }
  };
  // Start in state 0 and close once, so a leading `%` is already passed before the first byte.
  d[0] = 1;
  close();
  for (unsigned char c : text) {
    // Bytes the pattern never names map to class 0, whose row holds only `_` positions.
    const uint64_t* adv = adv_.data() + static_cast<size_t>(class_of_[c]) * words_;
    uint64_t carry = 0, any = 0;
    for (uint32_t w = 0; w < words_; ++w) {
      uint64_t a = d[w] & adv[w];
      uint64_t next = (a << 1) | carry | (d[w] & loop_[w]);
      carry = a >> 63;
      d[w] = next;
      any |= next;
    }
    // Once no state is live, no later byte can revive one, so the text is rejected early.
    if (!any) return false;
    close();
  }
  // Accept only if state m_ (all tokens consumed) is live. For `a_` on "ab": state 0, then 'a'
  // moves to state 1, then 'b' (class 0, `_` bit) moves to state 2 = m_, giving true.
  return (d[m_ / 64] >> (m_ % 64)) & 1;
}

// Rebuilds the pattern from the merged tokens, escaping literal `%`, `_` and `\` so the text reads
// back as the same pattern; doubled `%` shows as one.
std::string LikeMatcher::describe() const {
  std::string s;
  for (const auto& tok : tokens_) {
    if (tok.kind == Token::Run)
      s += '%';
    else if (tok.kind == Token::One)
      s += '_';
    else {
      if (tok.byte == '%' || tok.byte == '_' || tok.byte == '\\') s += '\\';
      s += static_cast<char>(tok.byte);
    }
  }
  return s;
}

// ---------------------------------------------------------------------------------------------
// Parser

namespace {

// A column name or fragment made safe for an error text: printable ASCII kept, other bytes as
// \xNN, long texts cut.
std::string shown(std::string_view s) {
  // Stops once the output reaches 80 bytes; an escaped byte takes four of them, and the trailing
  // "..." marks that length.
  std::string out;
  for (size_t i = 0; i < s.size() && out.size() < 80; ++i) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c >= 0x20 && c < 0x7f) {
      out.push_back(static_cast<char>(c));
    } else {
      const char* hex = "0123456789abcdef";
      out += "\\x";
      out.push_back(hex[c >> 4]);
      out.push_back(hex[c & 15]);
    }
  }
  if (out.size() >= 80) out += "...";
  return out;
}

bool isBlank(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}
// Only `a` is lowercased, so `b` must already be lowercase, as every keyword passed in is; "AND"
// then equals "and".
bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (x != b[i]) return false;
  }
  return true;
}

// offset is where the literal starts in the text and is the position reported in errors about it.
struct Literal {
  enum Kind : uint8_t { Str, Num, Bool } kind = Str;
  std::string text;  // Str: unescaped bytes; Num: the digits as written
  bool b = false;
  size_t offset = 0;
};

// An exact reading of a decimal literal for integer comparisons: floor and ceiling as 128-bit
// integers, saturated far outside the int64 range (which keeps every comparison exact).
struct IntReading {
  __int128 floor = 0, ceil = 0;
  bool integral = true;
};

// Example: "-2.5" reads v = 2 with a fraction, giving ceil -2 and floor -3, while "3.00" is
// integral with floor = ceil = 3. Saturating at 2^100 keeps the 128-bit value from overflowing on
// long digit strings while staying far outside int64.
IntReading readInt(std::string_view num) {
  constexpr __int128 kSat = static_cast<__int128>(1) << 100;
  bool neg = !num.empty() && num[0] == '-';
  if (neg) num.remove_prefix(1);
  auto dot = num.find('.');
  std::string_view ip = num.substr(0, dot);
  std::string_view fp = dot == std::string_view::npos ? std::string_view() : num.substr(dot + 1);
  __int128 v = 0;
  for (char c : ip) {
    v = v * 10 + (c - '0');
    if (v > kSat) {
      v = kSat;
      break;
    }
  }
  // Only a non-zero digit after the point counts as a fraction.
  bool frac = fp.find_first_not_of('0') != std::string_view::npos;
  IntReading r;
  r.integral = !frac;
  if (!neg) {
    r.floor = v;
    r.ceil = frac ? v + 1 : v;
  } else {
    r.ceil = -v;
    r.floor = frac ? -v - 1 : -v;
  }
  return r;
}

double readDouble(std::string_view num) {
  double d = 0;
  // literal() guarantees digits, an optional '-' and an optional fraction, with no exponent, which
  // from_chars accepts as written.
  auto res = std::from_chars(num.data(), num.data() + num.size(), d);
  if (res.ec == std::errc::result_out_of_range) {
    // from_chars leaves d untouched: a magnitude of at least 1 overflowed to infinity, anything
    // smaller underflowed to zero.
    bool neg = num[0] == '-';
    // Example: a 400-digit integer overflows and becomes infinity, with the sign restored from the
    // text.
    auto ip = num.substr(neg ? 1 : 0);
    ip = ip.substr(0, ip.find('.'));
    d = ip.find_first_not_of('0') != std::string_view::npos
            ? std::numeric_limits<double>::infinity()
            : 0.0;
    if (neg) d = -d;
  }
  return d;
}

// Grammar: disjunction is conjunctions joined by `or`, conjunction is unary terms joined by `and`,
// and unary is a group, `not` before a group, or a predicate; so `and` binds tighter than `or`.
// Nodes and preds are appended straight into out_, and each one is addressed by its position.
class Parser {
 public:
  Parser(std::string_view text, const Catalog& catalog, ProgramData& out)
      : text_(text), catalog_(catalog), out_(out) {}

  Result<uint32_t> parseAll() {
    auto root = disjunction(0);
    if (!root) return root;
    skipBlanks();
    // Any non-blank text left after a complete expression fails, e.g. `a = 1 b` stops at "b".
    if (pos_ != text_.size()) return error("unexpected text");
    return root;
  }

 private:
  std::unexpected<Error> error(std::string_view what) { return error(what, pos_); }
  std::unexpected<Error> error(std::string_view what, size_t at) {
    // The error quotes up to 20 bytes from the offset, and quotes nothing at the end of the text.
    std::string near = at < text_.size() ? " near '" + shown(text_.substr(at, 20)) + "'" : "";
    return fail(Errc::InvalidArgument,
                detail::cat("invalid filter: ", what, " at offset ", at, near));
  }

  void skipBlanks() {
    while (pos_ < text_.size() && isBlank(text_[pos_])) ++pos_;
  }
  // The keyword at the cursor when it stands alone (followed by a blank, '(' or the end).
  bool peekKeyword(std::string_view kw) {
    skipBlanks();
    if (text_.size() - pos_ < kw.size()) return false;
    if (!iequals(text_.substr(pos_, kw.size()), kw)) return false;
    // The boundary check keeps a word such as "android" from being read as the keyword "and".
    size_t end = pos_ + kw.size();
    return end == text_.size() || isBlank(text_[end]) || text_[end] == '(' || text_[end] == ')' ||
           text_[end] == ',';
  }
  bool takeKeyword(std::string_view kw) {
    if (!peekKeyword(kw)) return false;
    pos_ += kw.size();
    return true;
  }

  // push_back may reallocate nodes, so a reference into out_.nodes must not be held across this
  // call.
  uint32_t addNode(Node n) {
    out_.nodes.push_back(std::move(n));
    return static_cast<uint32_t>(out_.nodes.size() - 1);
  }

  Result<uint32_t> disjunction(int depth) {
    std::vector<uint32_t> parts;
    auto first = conjunction(depth);
    if (!first) return first;
    parts.push_back(*first);
    while (takeKeyword("or")) {
      auto next = conjunction(depth);
      if (!next) return next;
      parts.push_back(*next);
    }
    // Returns the only part unchanged when there is no `or`, so single predicates add no inner
    // node.
    return join(Node::Or, std::move(parts));
  }

  Result<uint32_t> conjunction(int depth) {
    std::vector<uint32_t> parts;
    auto first = unary(depth);
    if (!first) return first;
    parts.push_back(*first);
    while (takeKeyword("and")) {
      auto next = unary(depth);
      if (!next) return next;
      parts.push_back(*next);
    }
    return join(Node::And, std::move(parts));
  }

  // Flattens nested nodes of the same kind so that (a and (b and c)) is one three-way and.
  uint32_t join(Node::Kind kind, std::vector<uint32_t> parts) {
    // A single part needs no new node.
    if (parts.size() == 1) return parts[0];
    Node n;
    n.kind = kind;
    for (uint32_t p : parts) {
      // Parts were already flattened when they were built, so inlining one level is enough: `a or
      // (b or c)` gets the children of the inner Or node.
      if (out_.nodes[p].kind == kind) {
        auto& kids = out_.nodes[p].children;
        n.children.insert(n.children.end(), kids.begin(), kids.end());
      } else {
        n.children.push_back(p);
      }
    }
    if (kind == Node::And) mergeRanges(n.children);
    // Range merging can shrink an `and` to one child, e.g. `x >= 1 and x < 5` becomes one leaf
    // with no And node.
    if (n.children.size() == 1) return n.children[0];
    return addNode(std::move(n));
  }

  // `x >= a and x < b` on one scalar column becomes a single range, so evaluation scans the
  // column once and builds one small bitmap instead of two half-table ones. Array columns are
  // left alone: there each bound may hold on a different element.
  void mergeRanges(std::vector<uint32_t>& children) {
    std::vector<uint32_t> kept;
    // Searched linearly and keyed by slot and predicate kind, so only bounds of the same kind on
    // the same column merge.
    std::vector<std::pair<uint32_t, uint32_t>> first_of;  // slot -> pred holding the merge
    auto mergeable = [&](const Pred& p) {
      if (isArray(p.type)) return false;
      if (p.kind == PredKind::IntRange || p.kind == PredKind::FloatRange) return true;
      return p.kind == PredKind::FloatCmp && p.cmp != Cmp::Eq && p.cmp != Cmp::Ne;
    };
    for (uint32_t child : children) {
      const Node& nd = out_.nodes[child];
      if (nd.kind != Node::Leaf || !mergeable(out_.preds[nd.pred])) {
        kept.push_back(child);
        continue;
      }
      Pred& p = out_.preds[nd.pred];
      // The first bound is converted too, because it becomes the merge target of later ones.
      toFloatRange(p);
      auto it = std::find_if(first_of.begin(), first_of.end(), [&](const auto& e) {
        return e.first == p.slot && out_.preds[e.second].kind == p.kind;
      });
      if (it == first_of.end()) {
        first_of.emplace_back(p.slot, nd.pred);
        kept.push_back(child);
        continue;
      }
      Pred& into = out_.preds[it->second];
      // Example on an Int64 column: `x >= 1` is [1, max] and `x < 5` is [min, 4]; the intersection
      // is [1, 4], and the second leaf is dropped from the `and`.
      if (p.kind == PredKind::IntRange) {
        into.lo = std::max(into.lo, p.lo);
        into.hi = std::min(into.hi, p.hi);
        // An empty intersection uses the lo = 1, hi = 0 form used for empty integer ranges
        // throughout.
        if (into.lo > into.hi) into.lo = 1, into.hi = 0;
      } else {
        // The larger lower bound wins, and on a tie the open end wins because it is stricter, so
        // `x >= 2 and x > 2` gives (2, ...; upper bounds mirror this.
        if (p.d > into.d || (p.d == into.d && p.lo_open)) {
          into.d = p.d;
          into.lo_open = p.lo_open;
        }
        if (p.d_hi < into.d_hi || (p.d_hi == into.d_hi && p.hi_open)) {
          into.d_hi = p.d_hi;
          into.hi_open = p.hi_open;
        }
      }
    }
    children.swap(kept);
  }

  // Turns one float comparison into a range with an infinite opposite end: `> v` becomes (v, +inf]
  // and `<= v` becomes [-inf, v]. mergeable() never passes `=` or `!=` here.
  static void toFloatRange(Pred& p) {
    if (p.kind != PredKind::FloatCmp) return;
    constexpr double kInf = std::numeric_limits<double>::infinity();
    const double v = p.d;
    p.kind = PredKind::FloatRange;
    p.d = -kInf;
    p.d_hi = kInf;
    p.lo_open = p.hi_open = false;
    switch (p.cmp) {
      case Cmp::Gt:
        p.d = v, p.lo_open = true;
        break;
      case Cmp::Ge:
        p.d = v;
        break;
      case Cmp::Lt:
        p.d_hi = v, p.hi_open = true;
        break;
      case Cmp::Le:
        p.d_hi = v;
        break;
      default:
        break;
    }
  }

  Result<uint32_t> unary(int depth) {
    skipBlanks();
    if (pos_ < text_.size() && text_[pos_] == '(') return group(depth);
    // "not" opens a negation only before a parenthesis: a column may be named "not", and
    // "not = 1" or "not in (1)" then still compare it.
    const size_t at = pos_;
    if (takeKeyword("not")) {
      skipBlanks();
      if (pos_ < text_.size() && text_[pos_] == '(') {
        auto inner = group(depth);
        if (!inner) return inner;
        Node n;
        n.kind = Node::Not;
        n.children.push_back(*inner);
        return addNode(std::move(n));
      }
      // Without a following '(' the cursor goes back, so predicate() reads "not" as a column name.
      pos_ = at;
    }
    return predicate();
  }

  // "(" disjunction ")" at the cursor.
  Result<uint32_t> group(int depth) {
    // Depth grows only in group(), so it limits how deep the parser recurses on nested parentheses
    // and fails with an error once past kMaxDepth.
    if (depth + 1 > kMaxDepth)
      return error(detail::cat("parentheses nested deeper than ", kMaxDepth));
    // The position of '(' is kept so a missing ')' is reported where the group opened.
    size_t open = pos_++;
    auto inner = disjunction(depth + 1);
    if (!inner) return inner;
    skipBlanks();
    if (pos_ >= text_.size() || text_[pos_] != ')') {
      return pos_ >= text_.size() ? error("missing ')' for the '(' opened", open)
                                  : error("expected 'and', 'or' or ')'");
    }
    ++pos_;
    return inner;
  }

  Result<uint32_t> predicate() {
    skipBlanks();
    if (pos_ >= text_.size()) return error("expected a column name, found the end");
    if (text_[pos_] == ')' || text_[pos_] == '\'') return error("expected a column name");
    // The name runs to the next blank, so operators must be spaced out: `x=1` reads the name "x=1"
    // and fails as an unknown column.
    size_t end = pos_;
    while (end < text_.size() && !isBlank(text_[end])) ++end;
    std::string_view name = text_.substr(pos_, end - pos_);
    pos_ = end;
    auto slot = catalog_.find(name);
    if (!slot) return fail(Errc::InvalidArgument, "unknown column " + shown(name));
    const CatalogEntry& col = catalog_.entries()[*slot];
    Pred p;
    p.slot = *slot;
    p.type = col.type;
    // Every use is recorded, so columns may hold repeats until compile() sorts and dedups them.
    out_.columns.push_back(*slot);

    skipBlanks();
    size_t op_at = pos_;
    if (pos_ >= text_.size()) return error("expected an operator after column " + shown(name));
    Result<void> built;
    char c = text_[pos_];
    if (c == '=' || c == '!' || c == '<' || c == '>') {
      Cmp cmp;
      // Two-byte operators are tried first so that ">=" is not read as ">" followed by a literal
      // "=". A lone '!' ends up as an unknown operator.
      if (text_.substr(pos_, 2) == "!=") {
        cmp = Cmp::Ne;
        pos_ += 2;
      } else if (text_.substr(pos_, 2) == ">=") {
        cmp = Cmp::Ge;
        pos_ += 2;
      } else if (text_.substr(pos_, 2) == "<=") {
        cmp = Cmp::Le;
        pos_ += 2;
      } else if (c == '=') {
        cmp = Cmp::Eq;
        ++pos_;
      } else if (c == '>') {
        cmp = Cmp::Gt;
        ++pos_;
      } else if (c == '<') {
        cmp = Cmp::Lt;
        ++pos_;
      } else {
        return error("unknown operator", op_at);
      }
      auto lit = literal();
      if (!lit) return std::unexpected(lit.error());
      built = comparison(p, col, cmp, *lit);
    } else if (takeKeyword("in")) {
      auto list = literalList();
      if (!list) return std::unexpected(list.error());
      built = membership(p, col, /*negated=*/false, *list);
    } else if (takeKeyword("not")) {
      if (!takeKeyword("in")) return error("expected 'in' after 'not'");
      auto list = literalList();
      if (!list) return std::unexpected(list.error());
      built = membership(p, col, /*negated=*/true, *list);
    } else if (takeKeyword("contain_any")) {
      // Builds exactly the same predicate as `in`.
      auto list = literalList();
      if (!list) return std::unexpected(list.error());
      built = membership(p, col, /*negated=*/false, *list);
    } else if (takeKeyword("like")) {
      auto lit = literal();
      if (!lit) return std::unexpected(lit.error());
      built = likePred(p, col, *lit);
    } else if (takeKeyword("between")) {
      built = interval(p, col);
    } else if (takeKeyword("is")) {
      if (takeKeyword("null")) {
        p.kind = PredKind::IsNull;
      } else if (takeKeyword("not") && takeKeyword("null")) {
        p.kind = PredKind::NotNull;
      } else {
        return error("expected 'null' or 'not null' after 'is'");
      }
    } else {
      return error(
          "expected an operator (=, !=, <, <=, >, >=, in, not in, contain_any, like, "
          "between, is null, is not null)",
          op_at);
    }
    if (!built) return std::unexpected(built.error());
    // A pred is added only after its build succeeded, and the leaf node refers to it by index.
    out_.preds.push_back(std::move(p));
    Node n;
    n.kind = Node::Leaf;
    n.pred = static_cast<uint32_t>(out_.preds.size() - 1);
    return addNode(std::move(n));
  }

  Result<Literal> literal() {
    skipBlanks();
    Literal lit;
    lit.offset = pos_;
    if (pos_ >= text_.size()) return error("expected a literal, found the end");
    char c = text_[pos_];
    // Escapes: `'it\'s'` gives "it's", `\n` gives a plain 'n', and `\%` keeps its backslash,
    // giving `\%`.
    if (c == '\'') {
      ++pos_;
      lit.kind = Literal::Str;
      for (;;) {
        if (pos_ >= text_.size()) return error("unterminated string", lit.offset);
        char ch = text_[pos_++];
        if (ch == '\'') break;
        if (ch == '\\') {
          if (pos_ >= text_.size()) return error("unterminated string", lit.offset);
          ch = text_[pos_++];
          // Keep `\%`, `\_` and `\\` visible to `like`, which gives them their literal meaning;
          // every other escaped byte is just that byte.
          if (ch == '%' || ch == '_' || ch == '\\') lit.text.push_back('\\');
        }
        lit.text.push_back(ch);
      }
      return lit;
    }
    // Numbers are an optional '-', digits and an optional '.' with digits; "+1", ".5", "1." and
    // exponents are rejected.
    if (c == '-' || (c >= '0' && c <= '9')) {
      size_t start = pos_;
      if (c == '-') ++pos_;
      size_t digits = pos_;
      while (pos_ < text_.size() && text_[pos_] >= '0' && text_[pos_] <= '9') ++pos_;
      if (pos_ == digits) return error("malformed number", start);
      if (pos_ < text_.size() && text_[pos_] == '.') {
        ++pos_;
        size_t frac = pos_;
        while (pos_ < text_.size() && text_[pos_] >= '0' && text_[pos_] <= '9') ++pos_;
        if (pos_ == frac) return error("malformed number", start);
      }
      // The number must end at a blank, ')', ',' or the ']' that closes a between, so "1abc" is
      // malformed.
      if (pos_ < text_.size() && !isBlank(text_[pos_]) && text_[pos_] != ')' &&
          text_[pos_] != ',' && text_[pos_] != ']')
        return error("malformed number", start);
      lit.kind = Literal::Num;
      lit.text.assign(text_.substr(start, pos_ - start));
      return lit;
    }
    // The keyword boundary keeps "trueish" from reading as true; such text ends in the literal
    // error.
    if (takeKeyword("true")) {
      lit.kind = Literal::Bool;
      lit.b = true;
      return lit;
    }
    if (takeKeyword("false")) {
      lit.kind = Literal::Bool;
      lit.b = false;
      return lit;
    }
    return error("expected a literal (a quoted string, a number, true or false)");
  }

  // Lists are non-empty and comma-separated, and a trailing comma fails because literal() then
  // meets ')'.
  Result<std::vector<Literal>> literalList() {
    skipBlanks();
    if (pos_ >= text_.size() || text_[pos_] != '(') return error("expected '(' to open a list");
    size_t open = pos_++;
    std::vector<Literal> out;
    skipBlanks();
    if (pos_ < text_.size() && text_[pos_] == ')') return error("empty list", open);
    for (;;) {
      auto lit = literal();
      if (!lit) return std::unexpected(lit.error());
      out.push_back(std::move(*lit));
      skipBlanks();
      if (pos_ >= text_.size()) return error("missing ')' for the list opened", open);
      if (text_[pos_] == ',') {
        ++pos_;
        continue;
      }
      if (text_[pos_] == ')') {
        ++pos_;
        return out;
      }
      return error("expected ',' or ')' in a list");
    }
  }

  // ---- typing ----

  enum class Domain { Int, Float, Str, Bool };
  // Any type not listed, Float32 among them, is treated as Float.
  static Domain domainOf(ColumnType t) {
    switch (t) {
      case ColumnType::String:
      case ColumnType::ArrayString:
        return Domain::Str;
      case ColumnType::Bool:
        return Domain::Bool;
      case ColumnType::Int32:
      case ColumnType::Int64:
      case ColumnType::ArrayInt64:
        return Domain::Int;
      default:
        return Domain::Float;
    }
  }

  // Int and Float columns accept only numbers and Bool columns only true or false, so `'5'` on an
  // integer column and `1` on a bool column both fail.
  Result<void> checkKind(const CatalogEntry& col, const Literal& lit) {
    Domain d = domainOf(col.type);
    bool ok = (d == Domain::Str && lit.kind == Literal::Str) ||
              (d == Domain::Bool && lit.kind == Literal::Bool) ||
              ((d == Domain::Int || d == Domain::Float) && lit.kind == Literal::Num);
    if (ok) return {};
    std::string_view want = d == Domain::Str    ? "a quoted string"
                            : d == Domain::Bool ? "true or false"
                                                : "a number";
    return error(
        detail::cat("column ", shown(col.name), " is ", typeName(col.type), ": expected ", want),
        lit.offset);
  }

  // Unescaped text of a string literal outside `like` (the `\` kept for `like` goes away).
  static std::string plainText(const Literal& lit) {
    std::string s;
    s.reserve(lit.text.size());
    for (size_t i = 0; i < lit.text.size(); ++i) {
      // A backslash is dropped and the next byte kept, so `a\%b` becomes "a%b".
      if (lit.text[i] == '\\' && i + 1 < lit.text.size()) ++i;
      s.push_back(lit.text[i]);
    }
    return s;
  }

  static std::pair<int64_t, int64_t> intDomain(ColumnType t) {
    if (t == ColumnType::Int32)
      return {std::numeric_limits<int32_t>::min(), std::numeric_limits<int32_t>::max()};
    // Bool reads as {0, 1}, so integer bounds clamp into it: `flag > false` becomes [1, 1].
    if (t == ColumnType::Bool) return {0, 1};
    return {std::numeric_limits<int64_t>::min(), std::numeric_limits<int64_t>::max()};
  }

  // The literal as an exact value of the column's integer domain, when it is one.
  static std::optional<int64_t> exactInt(const CatalogEntry& col, const Literal& lit) {
    // Fractions and values outside the domain give nullopt, e.g. 2.5 on any integer column or
    // 3000000000 on Int32.
    if (lit.kind == Literal::Bool) return lit.b ? 1 : 0;
    IntReading r = readInt(lit.text);
    auto [lo, hi] = intDomain(col.type);
    if (!r.integral || r.floor < lo || r.floor > hi) return std::nullopt;
    return static_cast<int64_t>(r.floor);
  }

  double floatValue(const CatalogEntry& col, const Literal& lit) {
    double d = readDouble(lit.text);
    // A float32 column stores narrowed values; narrowing the literal the same way makes
    // `x = 0.1` find the rows written as 0.1.
    if (col.type == ColumnType::Float32) d = static_cast<float>(d);
    return d;
  }

  Result<void> comparison(Pred& p, const CatalogEntry& col, Cmp cmp, const Literal& lit) {
    if (auto ok = checkKind(col, lit); !ok) return ok;
    switch (domainOf(col.type)) {
      case Domain::Int:
      case Domain::Bool: {
        auto [dlo, dhi] = intDomain(col.type);
        // true or false reads as the integral value 1 or 0.
        IntReading r =
            lit.kind == Literal::Bool ? IntReading{lit.b, lit.b, true} : readInt(lit.text);
        // `!=` becomes an exclusion list holding the literal, or an empty list when the literal is
        // not an exact domain value, e.g. `x != 2.5` on an integer column.
        if (cmp == Cmp::Ne) {
          p.kind = PredKind::IntNotIn;
          if (auto v = exactInt(col, lit)) p.ints.push_back(*v);
          return {};
        }
        __int128 lo = dlo, hi = dhi;
        // Bounds follow the exact reading: `> 2.5` gives lo = floor + 1 = 3, `< 2.5` gives hi =
        // ceil - 1 = 2, `>= -2.5` gives lo = ceil = -2, and `= 2.5` is the empty range.
        switch (cmp) {
          case Cmp::Eq:
            if (r.integral) {
              lo = r.floor;
              hi = r.floor;
            } else {
              lo = 1;
              hi = 0;
            }
            break;
          case Cmp::Gt:
            lo = r.floor + 1;
            break;
          case Cmp::Ge:
            lo = r.ceil;
            break;
          case Cmp::Lt:
            hi = r.ceil - 1;
            break;
          case Cmp::Le:
            hi = r.floor;
            break;
          case Cmp::Ne:
            break;
        }
        // Clamping to the column domain happens in 128 bits, so floor + 1 cannot overflow. On
        // Int32, `x > 5000000000` gives lo above the maximum, which makes the range empty.
        lo = std::max<__int128>(lo, dlo);
        hi = std::min<__int128>(hi, dhi);
        p.kind = PredKind::IntRange;
        if (lo > hi) {
          p.lo = 1;
          p.hi = 0;
        } else {
          p.lo = static_cast<int64_t>(lo);
          p.hi = static_cast<int64_t>(hi);
        }
        return {};
      }
      case Domain::Float:
        // Float comparisons of every kind, `=` and `!=` included, keep the operator and the
        // literal narrowed to the column's precision.
        p.kind = PredKind::FloatCmp;
        p.cmp = cmp;
        p.d = floatValue(col, lit);
        return {};
      case Domain::Str:
        p.kind = PredKind::StrCmp;
        p.cmp = cmp;
        p.s = plainText(lit);
        return {};
    }
    return {};
  }

  Result<void> membership(Pred& p, const CatalogEntry& col, bool negated,
                          const std::vector<Literal>& list) {
    for (const auto& lit : list)
      if (auto ok = checkKind(col, lit); !ok) return ok;
    switch (domainOf(col.type)) {
      case Domain::Int:
      case Domain::Bool: {
        p.kind = negated ? PredKind::IntNotIn : PredKind::IntIn;
        // Values outside the column's domain (or with a fraction) can equal no row.
        for (const auto& lit : list)
          if (auto v = exactInt(col, lit)) p.ints.push_back(*v);
        // Lists are sorted and deduplicated, and from Pred::kHashFrom values on, the same values
        // also go into a hash set.
        std::sort(p.ints.begin(), p.ints.end());
        p.ints.erase(std::unique(p.ints.begin(), p.ints.end()), p.ints.end());
        if (p.ints.size() >= Pred::kHashFrom) p.int_set.insert(p.ints.begin(), p.ints.end());
        return {};
      }
      case Domain::Float: {
        p.kind = negated ? PredKind::FloatNotIn : PredKind::FloatIn;
        for (const auto& lit : list)
          p.float_keys.push_back(InvertedIndex::floatKey(floatValue(col, lit)));
        std::sort(p.float_keys.begin(), p.float_keys.end());
        p.float_keys.erase(std::unique(p.float_keys.begin(), p.float_keys.end()),
                           p.float_keys.end());
        if (p.float_keys.size() >= Pred::kHashFrom)
          p.float_set.insert(p.float_keys.begin(), p.float_keys.end());
        return {};
      }
      case Domain::Str: {
        p.kind = negated ? PredKind::StrNotIn : PredKind::StrIn;
        for (const auto& lit : list) p.strs.push_back(plainText(lit));
        std::sort(p.strs.begin(), p.strs.end());
        p.strs.erase(std::unique(p.strs.begin(), p.strs.end()), p.strs.end());
        if (p.strs.size() >= Pred::kHashFrom) p.str_set.insert(p.strs.begin(), p.strs.end());
        return {};
      }
    }
    return {};
  }

  // `between` [lo, hi], with "(" or ")" for an open end, as one range: one element of an
  // array column has to lie inside.
  Result<void> interval(Pred& p, const CatalogEntry& col) {
    skipBlanks();
    if (pos_ >= text_.size() || (text_[pos_] != '[' && text_[pos_] != '('))
      return error("expected '[' or '(' after 'between'");
    const size_t open = pos_;
    // '(' opens the low end and ')' the high end, e.g. `between (1, 5]`.
    const bool lo_open = text_[pos_++] == '(';
    auto lo = literal();
    if (!lo) return std::unexpected(lo.error());
    skipBlanks();
    if (pos_ >= text_.size() || text_[pos_] != ',') return error("expected ',' in 'between'");
    ++pos_;
    auto hi = literal();
    if (!hi) return std::unexpected(hi.error());
    skipBlanks();
    if (pos_ >= text_.size() || (text_[pos_] != ']' && text_[pos_] != ')'))
      return error("missing ']' or ')' for the 'between' opened", open);
    const bool hi_open = text_[pos_++] == ')';
    const Domain d = domainOf(col.type);
    // The type is checked after the whole interval has been read, and the error points at its
    // opening bracket.
    if (d != Domain::Int && d != Domain::Float)
      return error(detail::cat("between needs a numeric column; ", shown(col.name), " is ",
                               typeName(col.type)),
                   open);
    if (auto ok = checkKind(col, *lo); !ok) return ok;
    if (auto ok = checkKind(col, *hi); !ok) return ok;
    // Float bounds are kept as written, with no check that lo <= hi.
    if (d == Domain::Float) {
      p.kind = PredKind::FloatRange;
      p.d = floatValue(col, *lo);
      p.d_hi = floatValue(col, *hi);
      p.lo_open = lo_open;
      p.hi_open = hi_open;
      return {};
    }
    // Integers: each end becomes the closed bound it stands for, as the comparisons do.
    auto [dlo, dhi] = intDomain(col.type);
    const IntReading l = readInt(lo->text);
    const IntReading h = readInt(hi->text);
    // Example: `(2.5, 7)` gives from = 2 + 1 = 3 and to = 7 - 1 = 6, while `[2.5, 7]` gives from =
    // ceil 3 and to = 7.
    __int128 from = lo_open ? l.floor + 1 : l.ceil;
    __int128 to = hi_open ? h.ceil - 1 : h.floor;
    from = std::max<__int128>(from, dlo);
    to = std::min<__int128>(to, dhi);
    p.kind = PredKind::IntRange;
    if (from > to) {
      p.lo = 1;
      p.hi = 0;
    } else {
      p.lo = static_cast<int64_t>(from);
      p.hi = static_cast<int64_t>(to);
    }
    return {};
  }

  Result<void> likePred(Pred& p, const CatalogEntry& col, const Literal& lit) {
    if (domainOf(col.type) != Domain::Str)
      return error(
          detail::cat("like needs a string column; ", shown(col.name), " is ", typeName(col.type)),
          lit.offset);
    if (auto ok = checkKind(col, lit); !ok) return ok;
    // The limit applies to the text with `\` escapes still in place.
    if (lit.text.size() > kMaxLikePattern)
      return error(detail::cat("like pattern longer than ", kMaxLikePattern, " bytes"), lit.offset);
    std::vector<LikeMatcher::Token> toks;
    const std::string& s = lit.text;
    for (size_t i = 0; i < s.size(); ++i) {
      unsigned char c = static_cast<unsigned char>(s[i]);
      // A backslash followed by a byte makes that byte literal, so `a\_%` gives Byte a, Byte '_',
      // Run and then Prefix "a_"; a backslash in last position stays a literal backslash.
      if (c == '\\' && i + 1 < s.size()) {
        toks.push_back({LikeMatcher::Token::Byte, static_cast<uint8_t>(s[++i])});
      } else if (c == '%') {
        toks.push_back({LikeMatcher::Token::Run, 0});
      } else if (c == '_') {
        toks.push_back({LikeMatcher::Token::One, 0});
      } else {
        toks.push_back({LikeMatcher::Token::Byte, c});
      }
    }
    p.kind = PredKind::StrLike;
    p.like.init(std::move(toks));
    return {};
  }

  std::string_view text_;
  const Catalog& catalog_;
  ProgramData& out_;
  size_t pos_ = 0;
};

std::string_view cmpText(Cmp c) {
  switch (c) {
    case Cmp::Eq:
      return "=";
    case Cmp::Ne:
      return "!=";
    case Cmp::Lt:
      return "<";
    case Cmp::Le:
      return "<=";
    case Cmp::Gt:
      return ">";
    case Cmp::Ge:
      return ">=";
  }
  return "?";
}

}  // namespace

// Oversized text is rejected before any parsing.
Result<Program> compile(std::string_view text, const Catalog& catalog) {
  if (text.size() > kMaxFilterBytes)
    return fail(Errc::InvalidArgument,
                detail::cat("invalid filter: longer than ", kMaxFilterBytes, " bytes"));
  // Text made only of blanks fails here, before the parser can report a missing column.
  if (text.find_first_not_of(" \t\r\n") == std::string_view::npos)
    return fail(Errc::InvalidArgument, "invalid filter: empty expression");
  Program prog;
  Parser parser(text, catalog, *prog.data_);
  auto root = parser.parseAll();
  if (!root) return std::unexpected(root.error());
  auto& d = *prog.data_;
  d.root = *root;
  // columns() lists each referenced slot once, in ascending order.
  std::sort(d.columns.begin(), d.columns.end());
  d.columns.erase(std::unique(d.columns.begin(), d.columns.end()), d.columns.end());
  return prog;
}

// Leaves print as "#slot:" with a short form of the predicate and inner nodes as "and(", "or(" or
// "not(" with children separated by spaces; `x >= 1 and x < 5` on Int64 slot 0 prints "#0:[1,4]".
std::string Program::describe() const {
  const auto& d = *data_;
  std::string out;
  // Explicit stack: the tree depth is bounded by compile(), but description must not depend on
  // that to stay safe.
  struct Frame {
    uint32_t node;
    size_t next;
  };
  std::vector<Frame> stack{{d.root, 0}};
  while (!stack.empty()) {
    // f is fetched again each pass because push_back may reallocate the stack; it is not used
    // after the push.
    Frame& f = stack.back();
    const Node& n = d.nodes[f.node];
    if (n.kind == Node::Leaf) {
      const Pred& p = d.preds[n.pred];
      out += detail::cat("#", p.slot, ":");
      switch (p.kind) {
        case PredKind::IsNull:
          out += "null";
          break;
        case PredKind::NotNull:
          out += "notnull";
          break;
        case PredKind::IntRange:
          out += detail::cat("[", p.lo, ",", p.hi, "]");
          break;
        case PredKind::IntIn:
          out += detail::cat("in#", p.ints.size());
          break;
        case PredKind::IntNotIn:
          out += detail::cat("notin#", p.ints.size());
          break;
        case PredKind::FloatCmp:
          out += detail::cat(cmpText(p.cmp), p.d);
          break;
        case PredKind::FloatIn:
          out += detail::cat("fin#", p.float_keys.size());
          break;
        case PredKind::FloatNotIn:
          out += detail::cat("fnotin#", p.float_keys.size());
          break;
        case PredKind::StrCmp:
          out += detail::cat(cmpText(p.cmp), "'", shown(p.s), "'");
          break;
        case PredKind::StrIn:
          out += detail::cat("sin#", p.strs.size());
          break;
        case PredKind::StrNotIn:
          out += detail::cat("snotin#", p.strs.size());
          break;
        case PredKind::StrLike:
          out += "like'" + shown(p.like.describe()) + "'";
          break;
        case PredKind::FloatRange:
          out += detail::cat(p.lo_open ? "(" : "[", p.d, ",", p.d_hi, p.hi_open ? ")" : "]");
          break;
      }
      stack.pop_back();
      continue;
    }
    // The opening text is written on the first visit and ")" once every child has been printed.
    if (f.next == 0) out += n.kind == Node::And ? "and(" : n.kind == Node::Or ? "or(" : "not(";
    if (f.next == n.children.size()) {
      out += ")";
      stack.pop_back();
      continue;
    }
    if (f.next > 0) out += " ";
    uint32_t child = n.children[f.next++];
    stack.push_back({child, 0});
  }
  return out;
}

}  // namespace zvec::filter
