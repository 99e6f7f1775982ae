// Span evaluation over the words of one text.
#include "search/spans.h"

#include <algorithm>
#include <new>

#include "index/mapping.h"
#include "search/fallback.h"

namespace kvl::search::spans {

namespace {

bool equalFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (fallback::foldAscii(a[i]) != fallback::foldAscii(b[i])) return false;
  return true;
}

std::uint32_t len(const Interval& i) {
  return i.end - i.start;
}

void sortStable(Intervals& v) {
  std::stable_sort(v.begin(), v.end(), lessByStart);
}

Intervals evalNode(std::pmr::memory_resource& mr, const Node& n,
                   std::span<const std::string_view> tokens);

// For each interval of the first clause, each further clause takes its earliest-ending
// interval that starts at or after the chain's end (the first such in list order on ties);
// the chain is kept when its gaps add up to at most `slop`. Lists are sorted by start, so
// the candidates of a clause are a suffix found by binary search, and a suffix minimum of
// ends (with the index holding it) answers each step in O(log n) instead of a whole scan.
Intervals nearInOrder(std::pmr::memory_resource& mr, const std::pmr::vector<Intervals>& lists,
                      std::int64_t slop) {
  Intervals out(&mr);
  // best_from[c][i]: index of the interval with the smallest end among lists[c][i..], the
  // earliest one on ties.
  std::pmr::vector<std::pmr::vector<std::uint32_t>> best_from(&mr);
  best_from.reserve(lists.size());
  for (const Intervals& l : lists) {
    std::pmr::vector<std::uint32_t> b(l.size(), 0, &mr);
    for (std::size_t i = l.size(); i-- > 0;)
      b[i] = i + 1 < l.size() && l[b[i + 1]].end < l[i].end ? b[i + 1]
                                                           : static_cast<std::uint32_t>(i);
    best_from.push_back(std::move(b));
  }
  for (const Interval& a : lists[0]) {
    std::uint32_t prev_end = a.end;
    std::int64_t lengths = len(a);
    bool complete = true;
    for (std::size_t c = 1; c < lists.size(); ++c) {
      const Intervals& l = lists[c];
      auto from = std::partition_point(l.begin(), l.end(),
                                       [&](const Interval& b) { return b.start < prev_end; });
      if (from == l.end()) {
        complete = false;
        break;
      }
      const Interval& best = l[best_from[c][static_cast<std::size_t>(from - l.begin())]];
      lengths += len(best);
      prev_end = best.end;
    }
    if (!complete) continue;
    std::int64_t gap = static_cast<std::int64_t>(prev_end - a.start) - lengths;
    if (gap <= slop) out.push_back({a.start, prev_end});
  }
  return out;
}

// A sweep with one cursor per clause: each step looks at the current intervals of all
// clauses and then advances the clause whose interval starts first; the sweep ends when that
// clause is used up.
Intervals nearUnordered(std::pmr::memory_resource& mr, const std::pmr::vector<Intervals>& lists,
                        std::int64_t slop) {
  Intervals out(&mr);
  std::pmr::vector<std::size_t> cur(lists.size(), 0, &mr);
  for (;;) {
    std::size_t min_clause = 0;
    std::uint32_t min_start = lists[0][cur[0]].start;
    std::uint32_t max_end = lists[0][cur[0]].end;
    std::int64_t sum = 0;
    for (std::size_t c = 0; c < lists.size(); ++c) {
      const Interval& iv = lists[c][cur[c]];
      if (iv.start < min_start) {
        min_start = iv.start;
        min_clause = c;
      }
      max_end = std::max(max_end, iv.end);
      sum += len(iv);
    }
    std::int64_t gap = static_cast<std::int64_t>(max_end - min_start) - sum;
    if (gap <= slop) out.push_back({min_start, max_end});
    if (++cur[min_clause] >= lists[min_clause].size()) break;
  }
  return out;
}

Intervals evalNode(std::pmr::memory_resource& mr, const Node& n,
                   std::span<const std::string_view> tokens) {
  Intervals out(&mr);
  switch (n.kind()) {
    case Node::Kind::term: {
      std::string_view t = std::get<Node::Term>(n.v).text;
      for (std::size_t i = 0; i < tokens.size(); ++i)
        if (equalFold(tokens[i], t))
          out.push_back({static_cast<std::uint32_t>(i), static_cast<std::uint32_t>(i + 1)});
      return out;
    }
    case Node::Kind::or_q: {
      for (const Node* c : std::get<Node::OrQ>(n.v).clauses) {
        Intervals sub = evalNode(mr, *c, tokens);
        out.insert(out.end(), sub.begin(), sub.end());
      }
      sortStable(out);
      return out;
    }
    case Node::Kind::first: {
      const auto& f = std::get<Node::First>(n.v);
      for (const Interval& i : evalNode(mr, *f.match, tokens))
        if (static_cast<std::int64_t>(i.end) <= f.end) out.push_back(i);
      return out;
    }
    case Node::Kind::not_q: {
      const auto& nq = std::get<Node::NotQ>(n.v);
      Intervals inc = evalNode(mr, *nq.include, tokens);
      Intervals exc = evalNode(mr, *nq.exclude, tokens);
      // An exclusion overlaps `a` when it starts before a.end and ends after a.start. The
      // exclusions starting before a.end are a prefix of the sorted list, so the largest end
      // of that prefix decides.
      std::pmr::vector<std::uint32_t> max_end(exc.size(), 0, &mr);
      for (std::size_t i = 0; i < exc.size(); ++i)
        max_end[i] = i == 0 ? exc[i].end : std::max(max_end[i - 1], exc[i].end);
      for (const Interval& a : inc) {
        auto upto = std::partition_point(exc.begin(), exc.end(),
                                         [&](const Interval& b) { return b.start < a.end; });
        const bool overlaps =
            upto != exc.begin() && max_end[static_cast<std::size_t>(upto - exc.begin()) - 1] > a.start;
        if (!overlaps) out.push_back(a);
      }
      return out;
    }
    case Node::Kind::near: {
      const auto& nr = std::get<Node::Near>(n.v);
      if (nr.clauses.empty()) return out;
      std::pmr::vector<Intervals> lists(&mr);
      lists.reserve(nr.clauses.size());
      for (const Node* c : nr.clauses) {
        lists.push_back(evalNode(mr, *c, tokens));
        if (lists.back().empty()) return out;
      }
      out = nr.in_order ? nearInOrder(mr, lists, nr.slop) : nearUnordered(mr, lists, nr.slop);
      sortStable(out);
      return out;
    }
  }
  return out;
}

}  // namespace

Intervals eval(std::pmr::memory_resource& mr, const Node& node,
               std::span<const std::string_view> tokens) {
  return evalNode(mr, node, tokens);
}

bool matches(std::pmr::memory_resource& mr, const Node& node, const index::mapping::FieldDef* def,
             std::string_view text) {
  std::pmr::vector<std::string_view> words(&mr);
  index::mapping::forEachToken(def, text, [&](const index::mapping::TextToken& t) {
    words.push_back(api::jsonutil::copyText(mr, t.term));
    return true;
  });
  return !eval(mr, node, words).empty();
}

}  // namespace kvl::search::spans
