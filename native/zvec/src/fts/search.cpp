// Full-text search: pruned top-k over flat term queries, and a plain evaluator for everything
// else the query-string language can say (phrases, nested groups, exclusions).
//
// Exactness: pruning only skips documents whose score bound cannot beat the current k-th hit,
// and every document that is scored gets its contributions summed in query-term order, so the
// pruned search returns exactly the hits (and scores) of scoring every posting. Bounds carry a
// small relative slack so that rounding can never make a skipped document the better one.
// Ties go to the smaller document number: documents are visited in ascending order, so a later
// document must be strictly better to displace an earlier one.
#include <roaring/roaring.h>

#include <algorithm>
#include <limits>
#include <optional>

#include "deadline.h"
#include "fts/index_impl.h"
#include "fts/query.h"

namespace zvec::fts {
namespace {

using detail::Cursor;
using detail::kNoDoc;

constexpr double kSlack = 1.0 + 1e-9;

struct Scored {
  uint32_t doc;
  double score;
};

// Better first: higher score, then smaller document number.
bool better(const Scored& a, const Scored& b) {
  return a.score > b.score || (a.score == b.score && a.doc < b.doc);
}

class TopK {
 public:
  // k = FullTextIndex::kEveryMatch keeps every hit pushed, in the order pushed.
  explicit TopK(size_t k) : k_(k) {
    if (!every()) heap_.reserve(std::min<size_t>(k, 1 << 16));
  }
  bool full() const { return heap_.size() >= k_; }
  // Score a candidate must exceed; -inf until k hits are held.
  double threshold() const {
    return full() ? heap_.front().score : -std::numeric_limits<double>::infinity();
  }
  // Returns true when the threshold changed.
  bool push(uint32_t doc, double score) {
    if (k_ == 0) return false;
    if (every()) {
      heap_.push_back({doc, score});
      return false;
    }
    if (!full()) {
      heap_.push_back({doc, score});
      std::push_heap(heap_.begin(), heap_.end(), better);
      return full();
    }
    // Documents arrive in ascending order, so an equal score loses the tie.
    if (!(score > heap_.front().score)) return false;
    std::pop_heap(heap_.begin(), heap_.end(), better);
    heap_.back() = {doc, score};
    std::push_heap(heap_.begin(), heap_.end(), better);
    return true;
  }
  std::vector<Hit> take() {
    if (!every()) std::sort(heap_.begin(), heap_.end(), better);
    std::vector<Hit> out;
    out.reserve(heap_.size());
    for (const Scored& s : heap_) out.push_back({s.doc, static_cast<float>(s.score)});
    return out;
  }

 private:
  bool every() const { return k_ == FullTextIndex::kEveryMatch; }

  size_t k_;
  std::vector<Scored> heap_;  // a heap whose front is the worst hit held (unless every())
};

std::vector<Hit> topOf(std::vector<Scored>& all, size_t k) {
  size_t n = std::min(k, all.size());
  if (k != FullTextIndex::kEveryMatch)
    std::partial_sort(all.begin(), all.begin() + static_cast<ptrdiff_t>(n), all.end(), better);
  std::vector<Hit> out;
  out.reserve(n);
  for (size_t i = 0; i < n; ++i) out.push_back({all[i].doc, static_cast<float>(all[i].score)});
  return out;
}

// Next allowed document at or after a number.
class AllowedSeek {
 public:
  explicit AllowedSeek(const roaring::Roaring& a) { roaring_init_iterator(&a.roaring, &it_); }
  uint32_t atOrAfter(uint32_t d) {
    if (d == kNoDoc) return kNoDoc;
    return roaring_move_uint32_iterator_equalorlarger(&it_, d) ? it_.current_value : kNoDoc;
  }

 private:
  roaring_uint32_iterator_t it_;
};

struct WTerm {
  uint32_t id;
  double weight;  // idf times boost
};

struct Ctx {
  const FullTextIndex::Impl& s;
  Bm25 bm;
  const roaring::Roaring& allowed;

  double dl(uint32_t doc) const { return static_cast<double>(s.doc_len[doc]); }
  double blockBound(double w, const detail::BlockMeta& m) const {
    return w * bm.tfNorm(m.max_tf, m.min_dl);
  }
  double termBound(const WTerm& t) const {
    double b = 0;
    const detail::TermPostings& p = s.postingsLocked(t.id);
    for (size_t i = 0, n = p.nblocks(); i < n; ++i)
      b = std::max(b, blockBound(t.weight, p.meta(i)));
    return b;
  }
};

// --- pruned disjunction: block-max MaxScore ------------------------------------------------------

std::vector<Hit> topOr(const Ctx& c, const std::vector<WTerm>& terms, size_t k) {
  const size_t m = terms.size();
  TopK top(k);
  if (m == 0 || k == 0) return top.take();
  std::vector<Cursor> cur;
  cur.reserve(m);
  std::vector<double> ub(m), contrib(m, 0.0), bub(m, 0.0);
  for (size_t i = 0; i < m; ++i) {
    deadline::check();
    cur.emplace_back(&c.s.postingsLocked(terms[i].id));
    ub[i] = c.termBound(terms[i]);
  }
  // ord: terms by bound ascending; the first `ne` of them are non-essential (together they
  // cannot beat the threshold, so they never start a candidate).
  std::vector<uint32_t> ord(m);
  for (uint32_t i = 0; i < m; ++i) ord[i] = i;
  std::sort(ord.begin(), ord.end(), [&](uint32_t a, uint32_t b) { return ub[a] < ub[b]; });
  std::vector<double> prefix(m);
  for (size_t j = 0; j < m; ++j) prefix[j] = (j ? prefix[j - 1] : 0.0) + ub[ord[j]];
  size_t ne = 0;
  double theta = top.threshold();
  AllowedSeek seek(c.allowed);

  auto advanceEssential = [&](uint32_t target) {
    for (size_t j = ne; j < m; ++j) cur[ord[j]].advance(target);
  };

  for (;;) {
    deadline::check();
    uint32_t doc = kNoDoc;
    for (size_t j = ne; j < m; ++j) doc = std::min(doc, cur[ord[j]].doc());
    if (doc == kNoDoc) break;
    if (!c.allowed.contains(doc)) {
      uint32_t next = seek.atOrAfter(doc);
      if (next == kNoDoc) break;
      advanceEssential(next);
      continue;
    }
    if (top.full()) {
      // Bound of the window where every term stays in its current block.
      double wb = 0;
      uint32_t wend = kNoDoc;
      for (size_t i = 0; i < m; ++i) {
        bub[i] = 0;
        if (!cur[i].shallow(doc)) continue;
        const auto& meta = cur[i].shallowMeta();
        bub[i] = c.blockBound(terms[i].weight, meta);
        wb += bub[i];
        wend = std::min(wend, meta.last_doc);
      }
      if (wb * kSlack <= theta) {
        if (wend == kNoDoc || wend + 1 == kNoDoc) break;
        advanceEssential(wend + 1);
        continue;
      }
    }
    const double dl = c.dl(doc);
    double partial = 0;
    for (size_t j = ne; j < m; ++j) {
      uint32_t i = ord[j];
      if (cur[i].doc() == doc) {
        contrib[i] = terms[i].weight * c.bm.tfNorm(cur[i].tf(), dl);
        partial += contrib[i];
      }
    }
    bool skip = false;
    if (ne > 0) {
      double rest = 0;
      for (size_t j = 0; j < ne; ++j) rest += top.full() ? bub[ord[j]] : ub[ord[j]];
      for (size_t j = ne; j-- > 0;) {
        uint32_t i = ord[j];
        if ((partial + rest) * kSlack <= theta) {
          skip = true;
          break;
        }
        rest -= top.full() ? bub[i] : ub[i];
        cur[i].advance(doc);
        if (cur[i].doc() == doc) {
          contrib[i] = terms[i].weight * c.bm.tfNorm(cur[i].tf(), dl);
          partial += contrib[i];
        }
      }
    }
    if (!skip) {
      double score = 0;
      for (size_t i = 0; i < m; ++i) score += contrib[i];
      if (top.push(doc, score)) {
        theta = top.threshold();
        while (ne < m && prefix[ne] * kSlack <= theta) ++ne;
      }
    }
    std::fill(contrib.begin(), contrib.end(), 0.0);
    for (size_t j = ne; j < m; ++j)
      if (cur[ord[j]].doc() == doc) cur[ord[j]].next();
  }
  return top.take();
}

// --- pruned conjunction: rarest term leads, block-max skipping
// ------------------------------------

std::vector<Hit> topAnd(const Ctx& c, const std::vector<WTerm>& terms, size_t k) {
  const size_t m = terms.size();
  TopK top(k);
  if (m == 0 || k == 0) return top.take();
  for (const WTerm& t : terms)
    if (c.s.postingsLocked(t.id).count == 0) return top.take();
  std::vector<uint32_t> ord(m);
  for (uint32_t i = 0; i < m; ++i) ord[i] = i;
  std::sort(ord.begin(), ord.end(), [&](uint32_t a, uint32_t b) {
    return c.s.postingsLocked(terms[a].id).count < c.s.postingsLocked(terms[b].id).count;
  });
  std::vector<Cursor> cur;
  cur.reserve(m);
  for (size_t i = 0; i < m; ++i) cur.emplace_back(&c.s.postingsLocked(terms[i].id));
  Cursor& lead = cur[ord[0]];
  AllowedSeek seek(c.allowed);
  double theta = top.threshold();

  uint32_t doc = lead.doc();
  while (doc != kNoDoc) {
    deadline::check();
    if (top.full()) {
      double wb = 0;
      uint32_t wend = kNoDoc;
      bool exhausted = false;
      for (size_t i = 0; i < m; ++i) {
        if (!cur[i].shallow(doc)) {
          exhausted = true;
          break;
        }
        const auto& meta = cur[i].shallowMeta();
        wb += c.blockBound(terms[i].weight, meta);
        wend = std::min(wend, meta.last_doc);
      }
      if (exhausted) break;
      if (wb * kSlack <= theta) {
        if (wend + 1 == kNoDoc) break;
        lead.advance(wend + 1);
        doc = lead.doc();
        continue;
      }
    }
    if (!c.allowed.contains(doc)) {
      uint32_t next = seek.atOrAfter(doc);
      if (next == kNoDoc) break;
      lead.advance(next);
      doc = lead.doc();
      continue;
    }
    uint32_t target = doc;
    for (size_t j = 1; j < m; ++j) {
      Cursor& o = cur[ord[j]];
      o.advance(doc);
      if (o.doc() != doc) {
        target = o.doc();
        break;
      }
    }
    if (target != doc) {
      if (target == kNoDoc) break;
      lead.advance(target);
      doc = lead.doc();
      continue;
    }
    const double dl = c.dl(doc);
    double score = 0;
    for (size_t i = 0; i < m; ++i) score += terms[i].weight * c.bm.tfNorm(cur[i].tf(), dl);
    if (top.push(doc, score)) theta = top.threshold();
    lead.next();
    doc = lead.doc();
  }
  return top.take();
}

// --- counting without scores ---------------------------------------------------------------------
//
// A count visits documents in ascending order and stops at the limit, so a total capped at a
// few thousand reads only the front of long postings: no scores, no heap, no pruning bounds.

uint64_t countOr(const Ctx& c, const std::vector<WTerm>& terms, uint64_t limit) {
  std::vector<Cursor> cur;
  cur.reserve(terms.size());
  for (const WTerm& t : terms) cur.emplace_back(&c.s.postingsLocked(t.id));
  AllowedSeek seek(c.allowed);
  uint64_t n = 0;
  while (n < limit) {
    deadline::check();
    uint32_t doc = kNoDoc;
    for (const Cursor& cu : cur) doc = std::min(doc, cu.doc());
    if (doc == kNoDoc) break;
    const uint32_t next = seek.atOrAfter(doc);
    if (next == kNoDoc) break;
    if (next == doc) {
      ++n;
      for (Cursor& cu : cur)
        if (cu.doc() == doc) cu.next();
    } else {
      for (Cursor& cu : cur) cu.advance(next);
    }
  }
  return n;
}

uint64_t countAnd(const Ctx& c, const std::vector<WTerm>& terms, uint64_t limit) {
  for (const WTerm& t : terms)
    if (c.s.postingsLocked(t.id).count == 0) return 0;
  std::vector<Cursor> cur;
  cur.reserve(terms.size());
  for (const WTerm& t : terms) cur.emplace_back(&c.s.postingsLocked(t.id));
  // The rarest term leads.
  std::sort(cur.begin(), cur.end(), [&](const Cursor& a, const Cursor& b) {
    return a.size() < b.size();
  });
  AllowedSeek seek(c.allowed);
  uint64_t n = 0;
  uint32_t doc = cur[0].doc();
  while (doc != kNoDoc && n < limit) {
    deadline::check();
    uint32_t target = seek.atOrAfter(doc);
    for (size_t j = 0; target != kNoDoc && j < cur.size(); ++j) {
      cur[j].advance(target);
      target = cur[j].doc();
    }
    if (target == kNoDoc) break;
    if (target == doc) {
      ++n;
      cur[0].next();
      doc = cur[0].doc();
    } else {
      cur[0].advance(target);
      doc = cur[0].doc();
    }
  }
  return n;
}

uint64_t countTerms(const Ctx& c, const std::vector<WTerm>& terms, Operator op, uint64_t limit) {
  if (terms.empty() || limit == 0) return 0;
  if (op == Operator::or_op) {
    // A term's live document frequency counts its postings among the documents in the
    // statistics; when all of those are allowed, it is a lower bound of the count, and a
    // common term reaches the cap without a posting read.
    uint32_t most = 0;
    for (const WTerm& t : terms) most = std::max(most, c.s.postingsLocked(t.id).live_df);
    if (most >= limit && c.s.counted.isSubset(c.allowed)) return limit;
  }
  return op == Operator::and_op ? countAnd(c, terms, limit) : countOr(c, terms, limit);
}

// --- reference scoring of every posting ----------------------------------------------------------

std::vector<Hit> exhaustive(const Ctx& c, const std::vector<WTerm>& terms, Operator op, size_t k) {
  const size_t limit = c.s.doc_len.size();
  std::vector<double> acc(limit, 0.0);
  std::vector<uint32_t> hits(limit, 0);
  for (const WTerm& t : terms) {
    for (Cursor cu(&c.s.postingsLocked(t.id)); !cu.done(); cu.next()) {
      deadline::check();
      uint32_t d = cu.doc();
      acc[d] += t.weight * c.bm.tfNorm(cu.tf(), c.dl(d));
      ++hits[d];
    }
  }
  std::vector<Scored> all;
  for (size_t d = 0; d < limit; ++d) {
    if (hits[d] == 0 || !c.allowed.contains(static_cast<uint32_t>(d))) continue;
    if (op == Operator::and_op && hits[d] != terms.size()) continue;
    all.push_back({static_cast<uint32_t>(d), acc[d]});
  }
  return topOf(all, k);
}

// --- query-string trees --------------------------------------------------------------------------

struct QNode {
  enum class Kind : uint8_t { nothing, term, phrase, bool_ };
  Kind kind = Kind::nothing;
  std::vector<uint32_t> ids;   // term: one; phrase: one per word
  std::vector<uint32_t> offs;  // phrase: word offsets
  uint32_t slop = 0;
  double boost = 1.0;
  std::vector<QNode> must, should, must_not;
};

QNode nothingNode() {
  return QNode{};
}

QNode termNode(uint32_t id, double boost) {
  QNode n;
  if (id == kNoTerm) return n;
  n.kind = QNode::Kind::term;
  n.ids = {id};
  n.boost = boost;
  return n;
}

QNode orOf(std::vector<QNode> parts, double boost) {
  if (parts.empty()) return nothingNode();
  if (parts.size() == 1) {
    parts[0].boost *= boost;
    return std::move(parts[0]);
  }
  QNode n;
  n.kind = QNode::Kind::bool_;
  n.boost = boost;
  n.should = std::move(parts);
  return n;
}

// Code points of a UTF-8 term (bytes above 0x7F that do not decode count one each).
void codePoints(std::string_view s, std::vector<uint32_t>& out) {
  out.clear();
  for (size_t i = 0; i < s.size();) {
    unsigned char b = static_cast<unsigned char>(s[i]);
    size_t len = b < 0x80 ? 1 : b >= 0xF0 ? 4 : b >= 0xE0 ? 3 : b >= 0xC0 ? 2 : 1;
    if (i + len > s.size()) len = 1;
    uint32_t cp = len == 1 ? b : (b & (0xFF >> (len + 1)));
    for (size_t j = 1; j < len; ++j) cp = (cp << 6) | (static_cast<unsigned char>(s[i + j]) & 0x3F);
    out.push_back(cp);
    i += len;
  }
}

// Levenshtein distance if at most max_d, else max_d + 1 (one banded row at a time).
int boundedDistance(const std::vector<uint32_t>& a, const std::vector<uint32_t>& b, int max_d,
                    std::vector<int>& row) {
  const int n = static_cast<int>(a.size()), m = static_cast<int>(b.size());
  if (std::abs(n - m) > max_d) return max_d + 1;
  row.resize(m + 1);
  for (int j = 0; j <= m; ++j) row[j] = j;
  for (int i = 1; i <= n; ++i) {
    int diag = row[0];
    row[0] = i;
    int best = row[0];
    for (int j = 1; j <= m; ++j) {
      int up = row[j];
      row[j] = std::min({row[j] + 1, row[j - 1] + 1, diag + (a[i - 1] == b[j - 1] ? 0 : 1)});
      diag = up;
      best = std::min(best, row[j]);
    }
    if (best > max_d) return max_d + 1;
  }
  return row[m];
}

class Binder {
 public:
  Binder(const FullTextIndex::Impl& s, const QueryStringOptions& o) : s_(s), o_(o) {}

  // nullopt: the clause says nothing (no tokens) and is dropped.
  std::optional<QNode> bind(const qs::Node& n) {
    if (!n.field.empty() && n.field != s_.column) {
      // Another column: matches nothing, but still counts as a clause (a required clause on
      // another column empties the result; an excluded one excludes nothing).
      return nothingNode();
    }
    switch (n.kind) {
      case qs::Node::Kind::word:
        return word(n);
      case qs::Node::Kind::phrase:
        return phrase(n);
      case qs::Node::Kind::group:
        return group(n);
    }
    return std::nullopt;
  }

 private:
  std::optional<QNode> word(const qs::Node& n) {
    if (n.prefix) {
      std::string p = s_.analyzer.normalize(n.text);
      if (p.empty()) return std::nullopt;
      return orOf(expandPrefix(p, n.boost), 1.0);
    }
    if (n.fuzzy >= 0) {
      std::string p = s_.analyzer.normalize(n.text);
      if (p.empty()) return std::nullopt;
      return orOf(expandFuzzy(p, n.fuzzy, n.boost), 1.0);
    }
    std::vector<Token> toks = s_.analyzer.analyze(n.text);
    if (toks.empty()) return std::nullopt;
    if (toks.size() == 1) return termNode(s_.termIdLocked(toks[0].term), n.boost);
    // One word that analyses into several terms ("wi-fi", CJK runs, n-grams): the terms
    // combine with the default operator.
    QNode b;
    b.kind = QNode::Kind::bool_;
    b.boost = n.boost;
    auto& list = o_.default_operator == Operator::and_op ? b.must : b.should;
    for (const Token& t : toks) list.push_back(termNode(s_.termIdLocked(t.term), 1.0));
    return b;
  }

  std::optional<QNode> phrase(const qs::Node& n) {
    std::vector<Token> toks = s_.analyzer.analyze(n.text);
    if (toks.empty()) return std::nullopt;
    if (toks.size() == 1) return termNode(s_.termIdLocked(toks[0].term), n.boost);
    QNode p;
    p.kind = QNode::Kind::phrase;
    p.boost = n.boost;
    p.slop = n.slop;
    for (const Token& t : toks) {
      uint32_t id = s_.termIdLocked(t.term);
      if (id == kNoTerm) return nothingNode();
      p.ids.push_back(id);
      p.offs.push_back(t.position - toks[0].position);
    }
    return p;
  }

  std::optional<QNode> group(const qs::Node& n) {
    QNode b;
    b.kind = QNode::Kind::bool_;
    b.boost = n.boost;
    for (const qs::Clause& cl : n.clauses) {
      std::optional<QNode> q = bind(cl.node);
      if (!q) continue;
      switch (cl.occur) {
        case qs::Occur::must:
          b.must.push_back(std::move(*q));
          break;
        case qs::Occur::should:
          b.should.push_back(std::move(*q));
          break;
        case qs::Occur::must_not:
          b.must_not.push_back(std::move(*q));
          break;
      }
    }
    if (b.must.empty() && b.should.empty() && b.must_not.empty()) return std::nullopt;
    if (b.must.empty() && b.must_not.empty() && b.should.size() == 1) {
      QNode only = std::move(b.should[0]);
      only.boost *= n.boost;
      return only;
    }
    return b;
  }

  // The most frequent terms that start with p (ties in dictionary order).
  std::vector<QNode> expandPrefix(const std::string& p, double boost) {
    std::vector<std::pair<uint32_t, uint32_t>> found;  // (df, id)
    {
      std::lock_guard g(s_.sorted_mu);
      s_.refreshSortedLocked();
      const auto& ids = s_.sorted_ids;
      auto it = std::lower_bound(
          ids.begin(), ids.end(), p,
          [this](uint32_t id, const std::string& v) { return s_.termText(id) < v; });
      for (; it != ids.end() && s_.termText(*it).starts_with(p); ++it)
        found.emplace_back(s_.liveDfLocked(*it), *it);
    }
    return pick(found, boost, [](const auto& a, const auto& b) { return a.first > b.first; });
  }

  // Terms within the edit distance, closest first, then the most frequent.
  std::vector<QNode> expandFuzzy(const std::string& p, int edits, double boost) {
    if (edits == 0) {
      std::vector<QNode> one;
      uint32_t id = s_.termIdLocked(p);
      if (id != kNoTerm) one.push_back(termNode(id, boost));
      return one;
    }
    std::vector<uint32_t> a, b;
    std::vector<int> row;
    codePoints(p, a);
    std::vector<std::tuple<int, uint32_t, uint32_t>> found;  // (distance, df, id)
    for (uint32_t id = 0; id < s_.termCount(); ++id) {
      const std::string_view t = s_.termText(id);
      // A code point is at most four bytes, so a byte-length gap beyond 4 * edits is too far.
      if (t.size() + 4 * edits < p.size() || p.size() + 4 * edits < t.size()) continue;
      codePoints(t, b);
      int d = boundedDistance(a, b, edits, row);
      if (d <= edits) found.emplace_back(d, s_.liveDfLocked(id), id);
    }
    std::sort(found.begin(), found.end(), [](const auto& x, const auto& y) {
      if (std::get<0>(x) != std::get<0>(y)) return std::get<0>(x) < std::get<0>(y);
      if (std::get<1>(x) != std::get<1>(y)) return std::get<1>(x) > std::get<1>(y);
      return std::get<2>(x) < std::get<2>(y);
    });
    std::vector<QNode> out;
    for (size_t i = 0; i < found.size() && i < o_.max_expansions; ++i)
      out.push_back(termNode(std::get<2>(found[i]), boost));
    return out;
  }

  template <class Cmp>
  std::vector<QNode> pick(std::vector<std::pair<uint32_t, uint32_t>>& found, double boost,
                          Cmp cmp) {
    std::stable_sort(found.begin(), found.end(), cmp);
    std::vector<QNode> out;
    for (size_t i = 0; i < found.size() && i < o_.max_expansions; ++i)
      out.push_back(termNode(found[i].second, boost));
    return out;
  }

  const FullTextIndex::Impl& s_;
  const QueryStringOptions& o_;
};

// --- plain evaluation of a tree into (doc, score) lists sorted by document -----------------------

class Evaluator {
 public:
  explicit Evaluator(const Ctx& c) : c_(c) {}

  std::vector<Scored> eval(const QNode& n) {
    deadline::check();
    std::vector<Scored> out;
    switch (n.kind) {
      case QNode::Kind::nothing:
        break;
      case QNode::Kind::term: {
        const double w = c_.bm.idf(c_.s.postingsLocked(n.ids[0]).live_df) * n.boost;
        for (Cursor cu(&c_.s.postingsLocked(n.ids[0])); !cu.done(); cu.next()) {
          deadline::check();
          if (c_.allowed.contains(cu.doc()))
            out.push_back({cu.doc(), w * c_.bm.tfNorm(cu.tf(), c_.dl(cu.doc()))});
        }
        break;
      }
      case QNode::Kind::phrase:
        phrase(n, out);
        break;
      case QNode::Kind::bool_:
        boolean(n, out);
        break;
    }
    return out;
  }

 private:
  void phrase(const QNode& n, std::vector<Scored>& out) {
    const size_t m = n.ids.size();
    double idf = 0;
    std::vector<Cursor> cur;
    cur.reserve(m);
    for (uint32_t id : n.ids) {
      deadline::check();
      idf += c_.bm.idf(c_.s.postingsLocked(id).live_df);
      cur.emplace_back(&c_.s.postingsLocked(id));
    }
    const double w = idf * n.boost;
    std::vector<std::vector<uint32_t>> pos(m);
    Cursor& lead = cur[0];
    while (!lead.done()) {
      deadline::check();
      uint32_t doc = lead.doc();
      uint32_t target = doc;
      for (size_t i = 1; i < m; ++i) {
        deadline::check();
        cur[i].advance(doc);
        if (cur[i].doc() != doc) {
          target = cur[i].doc();
          break;
        }
      }
      if (target != doc) {
        if (target == kNoDoc) break;
        lead.advance(target);
        continue;
      }
      if (c_.allowed.contains(doc)) {
        for (size_t i = 0; i < m; ++i) {
          deadline::check();
          cur[i].positions(pos[i]);
        }
        double freq = phraseFreq(pos, n.offs, n.slop);
        if (freq > 0) out.push_back({doc, w * c_.bm.tfNorm(freq, c_.dl(doc))});
      }
      lead.next();
    }
  }

  // Each term's positions are shifted back by its offset in the phrase; a match is one position
  // from every term whose shifted values lie within slop of each other. Exact matches count 1, a
  // sloppy match 1 / (1 + spread), so tighter matches score higher.
  static double phraseFreq(std::vector<std::vector<uint32_t>>& pos,
                           const std::vector<uint32_t>& offs, uint32_t slop) {
    const size_t m = pos.size();
    std::vector<size_t> at(m, 0);
    auto val = [&](size_t i) {
      return static_cast<int64_t>(pos[i][at[i]]) - static_cast<int64_t>(offs[i]);
    };
    double freq = 0;
    for (;;) {
      // Each round looks at every word of the phrase: a long phrase makes them slow.
      deadline::check();
      for (size_t i = 0; i < m; ++i)
        if (at[i] >= pos[i].size()) return freq;
      int64_t lo = val(0), hi = lo;
      size_t lo_i = 0;
      for (size_t i = 1; i < m; ++i) {
        int64_t v = val(i);
        if (v < lo) lo = v, lo_i = i;
        hi = std::max(hi, v);
      }
      if (hi - lo <= static_cast<int64_t>(slop)) {
        freq += 1.0 / static_cast<double>(1 + (hi - lo));
        // A match consumes its starting occurrence of every term whose shifted position equals
        // the window's low end, so one occurrence never counts twice.
        for (size_t i = 0; i < m; ++i)
          if (val(i) == lo) ++at[i];
      } else {
        ++at[lo_i];
      }
    }
  }

  void boolean(const QNode& n, std::vector<Scored>& out) {
    std::vector<Scored> base;
    if (!n.must.empty()) {
      base = eval(n.must[0]);
      for (size_t i = 1; i < n.must.size() && !base.empty(); ++i)
        base = intersect(base, eval(n.must[i]));
      for (const QNode& s : n.should) base = addScores(base, eval(s));
    } else if (!n.should.empty()) {
      base = eval(n.should[0]);
      for (size_t i = 1; i < n.should.size(); ++i) base = unite(base, eval(n.should[i]));
    } else {
      // Only exclusions: everything allowed that they do not match, with no score of its own.
      base.reserve(c_.allowed.cardinality());
      for (uint32_t d : c_.allowed) base.push_back({d, 0.0});
    }
    for (const QNode& x : n.must_not) {
      if (base.empty()) break;
      base = subtract(base, eval(x));
    }
    if (n.boost != 1.0)
      for (Scored& s : base) s.score *= n.boost;
    out = std::move(base);
  }

  static std::vector<Scored> intersect(const std::vector<Scored>& a, const std::vector<Scored>& b) {
    std::vector<Scored> r;
    for (size_t i = 0, j = 0; i < a.size() && j < b.size();) {
      if (a[i].doc < b[j].doc)
        ++i;
      else if (b[j].doc < a[i].doc)
        ++j;
      else
        r.push_back({a[i].doc, a[i].score + b[j].score}), ++i, ++j;
    }
    return r;
  }
  static std::vector<Scored> unite(const std::vector<Scored>& a, const std::vector<Scored>& b) {
    std::vector<Scored> r;
    r.reserve(a.size() + b.size());
    size_t i = 0, j = 0;
    while (i < a.size() || j < b.size()) {
      if (j == b.size() || (i < a.size() && a[i].doc < b[j].doc))
        r.push_back(a[i++]);
      else if (i == a.size() || b[j].doc < a[i].doc)
        r.push_back(b[j++]);
      else
        r.push_back({a[i].doc, a[i].score + b[j].score}), ++i, ++j;
    }
    return r;
  }
  // Scores of b added to the documents of a (b's other documents ignored).
  static std::vector<Scored> addScores(std::vector<Scored> a, const std::vector<Scored>& b) {
    for (size_t i = 0, j = 0; i < a.size() && j < b.size();) {
      if (a[i].doc < b[j].doc)
        ++i;
      else if (b[j].doc < a[i].doc)
        ++j;
      else
        a[i].score += b[j].score, ++i, ++j;
    }
    return a;
  }
  static std::vector<Scored> subtract(const std::vector<Scored>& a, const std::vector<Scored>& b) {
    std::vector<Scored> r;
    size_t j = 0;
    for (const Scored& s : a) {
      while (j < b.size() && b[j].doc < s.doc) ++j;
      if (j < b.size() && b[j].doc == s.doc) continue;
      r.push_back(s);
    }
    return r;
  }

  const Ctx& c_;
};

// A tree that is one term, or a group of plain terms that are all optional or all required,
// goes to the pruned search.
bool flatTerms(const Ctx& c, const QNode& n, std::vector<WTerm>& terms, Operator& op) {
  auto weight = [&](const QNode& t, double outer) {
    return WTerm{t.ids[0], c.bm.idf(c.s.postingsLocked(t.ids[0]).live_df) * t.boost * outer};
  };
  if (n.kind == QNode::Kind::term) {
    terms = {weight(n, 1.0)};
    op = Operator::or_op;
    return true;
  }
  if (n.kind != QNode::Kind::bool_ || !n.must_not.empty()) return false;
  if (!n.must.empty() && !n.should.empty()) return false;
  const auto& list = n.must.empty() ? n.should : n.must;
  op = n.must.empty() ? Operator::or_op : Operator::and_op;
  terms.clear();
  for (const QNode& t : list) {
    if (t.kind == QNode::Kind::nothing) {
      if (op == Operator::and_op) {
        terms.clear();  // a required term that does not exist: no hits
        return true;
      }
      continue;
    }
    if (t.kind != QNode::Kind::term) return false;
    terms.push_back(weight(t, n.boost));
  }
  return true;
}

// Distinct analysed terms of a match text; nullopt when an and-mode term is unknown.
std::optional<std::vector<WTerm>> matchTerms(const Ctx& c, std::string_view text, Operator op) {
  std::vector<Token> toks = c.s.analyzer.analyze(text);
  std::vector<WTerm> terms;
  std::vector<uint32_t> seen;
  for (const Token& t : toks) {
    uint32_t id = c.s.termIdLocked(t.term);
    if (id == kNoTerm || c.s.postingsLocked(id).count == 0) {
      if (op == Operator::and_op) return std::nullopt;
      continue;
    }
    if (std::find(seen.begin(), seen.end(), id) != seen.end()) continue;
    seen.push_back(id);
    terms.push_back({id, c.bm.idf(c.s.postingsLocked(id).live_df)});
  }
  return terms;
}

}  // namespace

std::vector<Hit> FullTextIndex::searchMatch(std::string_view text, Operator op,
                                            const roaring::Roaring& allowed, size_t k) const {
  std::shared_lock lock(impl_->mu);
  Ctx c{*impl_, impl_->bm25Locked(), allowed};
  if (impl_->n_docs == 0 || k == 0) return {};
  auto terms = matchTerms(c, text, op);
  if (!terms || terms->empty()) return {};
  return op == Operator::and_op ? topAnd(c, *terms, k) : topOr(c, *terms, k);
}

std::vector<Hit> FullTextIndex::searchMatchExhaustive(std::string_view text, Operator op,
                                                      const roaring::Roaring& allowed,
                                                      size_t k) const {
  std::shared_lock lock(impl_->mu);
  Ctx c{*impl_, impl_->bm25Locked(), allowed};
  if (impl_->n_docs == 0 || k == 0) return {};
  auto terms = matchTerms(c, text, op);
  if (!terms || terms->empty()) return {};
  return exhaustive(c, *terms, op, k);
}

std::expected<std::vector<Hit>, Err> FullTextIndex::searchQueryString(
    std::string_view text, const roaring::Roaring& allowed, size_t k,
    const QueryStringOptions& options) const {
  auto tree = qs::parse(text, options.default_operator, kMaxQueryDepth);
  if (!tree) return std::unexpected(tree.error());
  std::shared_lock lock(impl_->mu);
  Ctx c{*impl_, impl_->bm25Locked(), allowed};
  if (impl_->n_docs == 0 || k == 0) return std::vector<Hit>{};
  std::optional<QNode> q = Binder(*impl_, options).bind(*tree);
  if (!q) return std::vector<Hit>{};
  std::vector<WTerm> terms;
  Operator op;
  if (flatTerms(c, *q, terms, op)) {
    if (terms.empty()) return std::vector<Hit>{};
    return op == Operator::and_op ? topAnd(c, terms, k) : topOr(c, terms, k);
  }
  std::vector<Scored> all = Evaluator(c).eval(*q);
  return topOf(all, k);
}

uint64_t FullTextIndex::countMatch(std::string_view text, Operator op,
                                   const roaring::Roaring& allowed, uint64_t limit) const {
  std::shared_lock lock(impl_->mu);
  Ctx c{*impl_, impl_->bm25Locked(), allowed};
  if (impl_->n_docs == 0 || limit == 0) return 0;
  auto terms = matchTerms(c, text, op);
  if (!terms) return 0;
  return countTerms(c, *terms, op, limit);
}

std::expected<uint64_t, Err> FullTextIndex::countQueryString(
    std::string_view text, const roaring::Roaring& allowed, uint64_t limit,
    const QueryStringOptions& options) const {
  auto tree = qs::parse(text, options.default_operator, kMaxQueryDepth);
  if (!tree) return std::unexpected(tree.error());
  std::shared_lock lock(impl_->mu);
  Ctx c{*impl_, impl_->bm25Locked(), allowed};
  if (impl_->n_docs == 0 || limit == 0) return 0;
  std::optional<QNode> q = Binder(*impl_, options).bind(*tree);
  if (!q) return 0;
  // Optional clauses beside required ones change scores, never which documents match: a text
  // of required words with optional ones beside ("+(a) (b)") counts as its required words.
  if (q->kind == QNode::Kind::bool_ && !q->must.empty()) q->should.clear();
  std::vector<WTerm> terms;
  Operator op;
  if (flatTerms(c, *q, terms, op)) return countTerms(c, terms, op, limit);
  // Phrases, exclusions and nested groups: the evaluator finds every hit anyway.
  return std::min<uint64_t>(Evaluator(c).eval(*q).size(), limit);
}

}  // namespace zvec::fts
