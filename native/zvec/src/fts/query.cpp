#include "fts/query.h"

#include <cstdlib>

namespace zvec::fts::qs {
namespace {

bool isBlank(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}
bool isDelimiter(char c) {
  return isBlank(c) || c == '"' || c == '(' || c == ')' || c == ':' || c == '^';
}

class Parser {
 public:
  Parser(std::string_view src, Operator op, int max_depth)
      : src_(src), op_(op), max_depth_(max_depth) {}

  std::expected<Node, Err> run() {
    Node root;
    root.kind = Node::Kind::group;
    auto r = expr(0, "", true, root.clauses);
    if (!r) return std::unexpected(r.error());
    return root;
  }

 private:
  bool atEnd() const { return pos_ >= src_.size(); }
  char cur() const { return src_[pos_]; }
  void skipWs() {
    while (!atEnd() && isBlank(cur())) ++pos_;
  }

  // An operator word counts only when followed by a blank, a quote, "(" or the end, so that
  // "ANDROID" stays a word; lower-case "and" is always a word.
  bool keyword(std::string_view kw) {
    if (src_.substr(pos_, kw.size()) != kw) return false;
    size_t after = pos_ + kw.size();
    if (after < src_.size()) {
      char c = src_[after];
      if (!isBlank(c) && c != '"' && c != '(') return false;
    }
    pos_ = after;
    return true;
  }

  // A word with what its escapes mean: an escaped "~" or a trailing escaped "*" is a byte
  // of the word, never a fuzzy or prefix mark.
  struct Word {
    std::string text;
    size_t tilde = std::string::npos;  // the last unescaped "~"
    bool star_escaped = false;         // the last byte came from an escape
  };

  Word readWord() {
    Word w;
    while (!atEnd() && !isDelimiter(cur())) {
      bool escaped = false;
      if (cur() == '\\' && pos_ + 1 < src_.size()) {
        ++pos_;
        escaped = true;
      }
      if (cur() == '~' && !escaped) w.tilde = w.text.size();
      w.text.push_back(cur());
      w.star_escaped = escaped;
      ++pos_;
    }
    return w;
  }

  // "^" followed by digits and dots; anything unreadable leaves the boost at 1.
  float readBoost() {
    if (atEnd() || cur() != '^') return 1.0f;
    ++pos_;
    size_t start = pos_;
    while (!atEnd() && ((cur() >= '0' && cur() <= '9') || cur() == '.')) ++pos_;
    std::string digits(src_.substr(start, pos_ - start));
    if (digits.empty()) return 1.0f;
    char* end = nullptr;
    float v = std::strtof(digits.c_str(), &end);
    if (end == digits.c_str() || !(v >= 0) || v > 1e6f) return 1.0f;
    return v;
  }

  Node phrase(const std::string& field) {
    ++pos_;  // the opening quote
    size_t start = pos_;
    while (!atEnd() && cur() != '"') ++pos_;
    Node n;
    n.kind = Node::Kind::phrase;
    n.field = field;
    n.text.assign(src_.substr(start, pos_ - start));
    if (!atEnd()) ++pos_;  // an unterminated phrase closes at the end of the text
    if (!atEnd() && cur() == '~') {
      ++pos_;
      uint64_t slop = 0;
      while (!atEnd() && cur() >= '0' && cur() <= '9') {
        slop = std::min<uint64_t>(slop * 10 + (cur() - '0'), 1u << 20);
        ++pos_;
      }
      // A fractional slop ("~2.5") keeps its whole part.
      while (!atEnd() && (cur() == '.' || (cur() >= '0' && cur() <= '9'))) ++pos_;
      n.slop = static_cast<uint32_t>(slop);
    }
    n.boost = readBoost();
    return n;
  }

  std::expected<Node, Err> group(int depth, const std::string& field) {
    if (depth + 1 > max_depth_)
      return std::unexpected(
          Err{Code::InvalidArgument,
              "query string nests groups deeper than " + std::to_string(max_depth_) + " levels"});
    ++pos_;  // "("
    Node n;
    n.kind = Node::Kind::group;
    n.field = field;
    auto r = expr(depth + 1, field, false, n.clauses);
    if (!r) return std::unexpected(r.error());
    skipWs();
    if (!atEnd() && cur() == ')') ++pos_;  // an unterminated group closes at the end
    n.boost = readBoost();
    return n;
  }

  Node word(Word in, const std::string& field) {
    Node n;
    n.kind = Node::Kind::word;
    n.field = field;
    n.boost = readBoost();
    std::string w = std::move(in.text);
    size_t tilde = in.tilde;
    if (tilde != std::string::npos && tilde > 0) {
      bool digits = true;
      for (size_t i = tilde + 1; i < w.size(); ++i)
        if (w[i] < '0' || w[i] > '9') digits = false;
      if (digits) {
        int edits = kMaxFuzzyEdits;
        if (tilde + 1 < w.size()) {
          edits = 0;
          for (size_t i = tilde + 1; i < w.size() && edits <= kMaxFuzzyEdits; ++i)
            edits = edits * 10 + (w[i] - '0');
          edits = std::min(edits, kMaxFuzzyEdits);
        }
        n.fuzzy = edits;
        w.resize(tilde);
      }
    }
    if (n.fuzzy < 0 && !in.star_escaped && w.size() >= 2 && w.back() == '*' &&
        w.find('*') == w.size() - 1 &&
        w.find('?') == std::string::npos) {
      n.prefix = true;
      w.pop_back();
    }
    n.text = std::move(w);
    return n;
  }

  static bool isEmpty(const Node& n) {
    switch (n.kind) {
      case Node::Kind::word:
        return n.text.empty();
      case Node::Kind::phrase:
        return n.text.empty();
      case Node::Kind::group:
        return n.clauses.empty();
    }
    return true;
  }

  std::expected<void, Err> expr(int depth, const std::string& field, bool top,
                                std::vector<Clause>& out) {
    enum class Conj : uint8_t { none, and_, or_ };
    Conj conj = Conj::none;
    // Whether the last clause took its occur from the default operator alone.
    bool last_by_default = false;
    bool not_ = false;
    char mark = 0;
    for (;;) {
      skipWs();
      if (atEnd()) break;
      if (cur() == ')') {
        if (!top) break;  // the caller consumes it
        ++pos_;           // closes nothing: skipped
        continue;
      }
      if (keyword("AND") || keyword("&&")) {
        conj = Conj::and_;
        continue;
      }
      // "|" is the simple syntax's OR; on its own it is never a word worth searching.
      if (keyword("OR") || keyword("||") || keyword("|")) {
        conj = Conj::or_;
        continue;
      }
      if (keyword("NOT")) {
        not_ = true;
        continue;
      }
      if (cur() == '+' || cur() == '-') {
        mark = cur();
        ++pos_;
        continue;
      }

      Node node;
      if (cur() == '"') {
        node = phrase(field);
      } else if (cur() == '(') {
        auto g = group(depth, field);
        if (!g) return std::unexpected(g.error());
        node = std::move(*g);
      } else {
        Word w = readWord();
        if (w.text.empty()) {
          ++pos_;  // a stray ":" or "^"
          mark = 0;
          continue;
        }
        if (!atEnd() && cur() == ':') {
          ++pos_;
          skipWs();
          const std::string& f = w.text;
          if (!atEnd() && cur() == '"') {
            node = phrase(f);
          } else if (!atEnd() && cur() == '(') {
            auto g = group(depth, f);
            if (!g) return std::unexpected(g.error());
            node = std::move(*g);
          } else {
            node = word(readWord(), f);
          }
        } else {
          node = word(std::move(w), field);
        }
      }
      if (isEmpty(node)) {
        mark = 0;
        continue;
      }

      Occur occ = op_ == Operator::and_op ? Occur::must : Occur::should;
      bool by_default = conj == Conj::none;
      if (conj == Conj::and_) {
        occ = Occur::must;
        if (!out.empty() && out.back().occur == Occur::should) out.back().occur = Occur::must;
      } else if (conj == Conj::or_) {
        occ = Occur::should;
        // "a OR b" offers a choice even when the default operator requires every word: the
        // clause before OR becomes optional too, unless a mark or an operator of its own
        // made it required or prohibited.
        if (!out.empty() && last_by_default && out.back().occur == Occur::must)
          out.back().occur = Occur::should;
      }
      if (mark == '+') occ = Occur::must;
      if (mark == '-') occ = Occur::must_not;
      if (not_) occ = Occur::must_not;
      if (mark != 0 || not_) by_default = false;
      last_by_default = by_default;
      out.push_back(Clause{occ, std::move(node)});
      conj = Conj::none;
      not_ = false;
      mark = 0;
    }
    return {};
  }

  std::string_view src_;
  size_t pos_ = 0;
  Operator op_;
  int max_depth_;
};

}  // namespace

std::expected<Node, Err> parse(std::string_view text, Operator default_op, int max_depth) {
  return Parser(text, default_op, max_depth).run();
}

}  // namespace zvec::fts::qs
