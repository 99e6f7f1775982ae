// Full-text legs: fragments of match-like queries to store entries and query strings.
#include <algorithm>
#include <cstring>
#include <string>

#include <fmt/format.h>

#include "search/fallback.h"
#include "search/planner.h"

namespace kvl::search::planner {

namespace {

using index::mapping::FieldState;
using index::mapping::OsType;

bool isBlank(char c) {
  return c == ' ';
}

std::string_view trimBlanks(std::string_view s) {
  while (!s.empty() && isBlank(s.front())) s.remove_prefix(1);
  while (!s.empty() && isBlank(s.back())) s.remove_suffix(1);
  return s;
}

store::FtsOperator zop(FtsOp op) {
  return op == FtsOp::and_op ? store::FtsOperator::and_op : store::FtsOperator::or_op;
}

constexpr std::string_view kTextOrExact =
    "should clauses mixing text with exact-value queries the store cannot filter";
// The filter every live document passes.
constexpr std::string_view kEveryDocument = "_seq >= 0";

std::string_view blankNuls(std::pmr::memory_resource& mr, std::string_view s) {
  if (s.find('\0') == std::string_view::npos) return s;
  std::string out(s);
  std::replace(out.begin(), out.end(), '\0', ' ');
  return cstr(mr, out);
}

TextFrag fragOf(const Fts& e) {
  return {
      .field = e.col, .match = e.match_string, .qs = e.query_string, .op = e.op, .boost = e.weight};
}

// The entry a fragment on the text field `f` makes; nothing when the field's rewrites leave no
// term of its text.
std::optional<Fts> entryOf(std::pmr::memory_resource& mr, const index::mapping::FieldDef& f,
                           const TextFrag& frag) {
  // Full text reads a NUL byte as a blank: it separates words and is never searched for.
  TextFrag fr = frag;
  if (fr.match) fr.match = blankNuls(mr, *fr.match);
  if (fr.qs) fr.qs = blankNuls(mr, *fr.qs);
  Fts cand{.col = f.col, .op = fr.op, .weight = fr.boost};
  if (!fr.match) {
    cand.query_string = cstr(mr, fr.qs.value_or(""));
  } else if (index::mapping::hasExpansion(f) || f.join_tokens) {
    const std::string_view qs = index::mapping::expandedQueryString(mr, f, *fr.match, zop(fr.op));
    if (qs.empty()) return std::nullopt;
    cand.query_string = cstr(mr, qs);
  } else {
    // The field's analyzer cuts the text, drops its stopwords and adds its synonyms.
    cand.match_string = cstr(mr, *fr.match);
  }
  return cand;
}

}  // namespace

std::string_view cstr(std::pmr::memory_resource& arena, std::string_view s) {
  auto* p = static_cast<char*>(arena.allocate(s.size() + 1, 1));
  if (!s.empty()) std::memcpy(p, s.data(), s.size());
  p[s.size()] = '\0';
  return {p, s.size()};
}

void sanitize(std::span<char> text) noexcept {
  // Inside quotes the store reads every other byte as text, which the field's analyzer cuts:
  // blanking a hyphen or a colon would change the words of a field that keeps them.
  std::ranges::replace(text, '"', ' ');
}

std::string_view phraseQs(std::pmr::memory_resource& arena, std::string_view phrase,
                          std::uint32_t slop) {
  std::string s(phrase);
  sanitize(s);
  std::string qs = "\"" + std::string(trimBlanks(s)) + "\"";
  if (slop > 0) qs += "~" + std::to_string(slop);
  return cstr(arena, qs);
}

std::string_view fragToQs(std::pmr::memory_resource& arena, const TextFrag& f) {
  if (f.qs) return cstr(arena, "(" + std::string(*f.qs) + ")");
  std::string_view s = f.match.value_or("");
  // Words are joined with an explicit operator in both modes: a merged string is read with
  // the entry's default operator, which need not be this fragment's. Each word is escaped:
  // match text is words to find, never query-string syntax.
  std::string_view sep = f.op == FtsOp::and_op ? " AND " : " OR ";
  std::string out = "(";
  bool first = true;
  std::size_t i = 0;
  while (i < s.size()) {
    while (i < s.size() && (s[i] == ' ' || s[i] == '\t')) ++i;
    std::size_t b = i;
    while (i < s.size() && s[i] != ' ' && s[i] != '\t') ++i;
    if (i == b) continue;
    if (!first) out += sep;
    index::mapping::appendQsWord(out, s.substr(b, i - b));
    first = false;
  }
  out += ")";
  return cstr(arena, out);
}

Plan textPlanOp(const filter::Ctx& ctx, std::span<const TextFrag> frags,
                std::optional<std::string_view> pushed, bool should) {
  std::pmr::memory_resource& mr = *ctx.arena;
  dsl::List<Fts> entries(&mr);
  // The fragments of an entry that several fragments share, each as its own parenthesised
  // query string. They are joined once at the end, side by side: joining them one at a time
  // would nest the text a level deeper with every fragment (the store refuses texts nested
  // deeper than 64 levels) and copy it anew each time.
  dsl::List<dsl::List<std::string_view>> parts(&mr);
  dsl::List<dsl::Query*> terms(&mr);
  for (const TextFrag& frag : frags) {
    const index::mapping::FieldDef* f = ctx.table->byPath(frag.field);
    if (f == nullptr) continue;
    // A mapped field kept only in the source is not absent: the caller decides whether the
    // query can be checked per document instead.
    if (f->state == FieldState::source_only || f->dup_col)
      return Plan{Plan::Unsupported{filter::kSourceOnly}};
    if (f->os_type != OsType::text) {
      if (!frag.match) continue;
      terms.push_back(
          dsl::make(mr, dsl::Query::Term{.field = frag.field,
                                         .value = api::jsonutil::Value::string(*frag.match)}));
      continue;
    }
    const std::optional<Fts> made = entryOf(mr, *f, frag);
    if (!made) continue;
    const Fts& cand = *made;
    std::size_t same = entries.size();
    for (std::size_t i = 0; i < entries.size(); ++i)
      if (entries[i].col == cand.col) same = i;
    if (same == entries.size()) {
      entries.push_back(cand);
      parts.emplace_back();
      continue;
    }
    if (parts[same].empty()) parts[same].push_back(fragToQs(mr, fragOf(entries[same])));
    parts[same].push_back(fragToQs(mr, fragOf(cand)));
    entries[same].weight = std::max(entries[same].weight, cand.weight);
  }
  const std::string_view joint = should ? " OR " : " AND ";
  for (std::size_t i = 0; i < entries.size(); ++i) {
    if (parts[i].empty()) continue;
    std::string joined;
    for (std::string_view p : parts[i]) {
      if (!joined.empty()) joined += joint;
      joined += p;
    }
    entries[i].match_string.reset();
    entries[i].query_string = cstr(mr, joined);
  }

  // Fragments on different fields are alternatives (the store fuses their rankings): the
  // exact-value ones join the ranking as a filter of their own, never dropped.
  auto termsFilter = [&]() -> filter::Result {
    const dsl::Query* tq = terms[0];
    if (terms.size() > 1) {
      dsl::Query::Bool b(&mr);
      b.should = terms;
      tq = dsl::make(mr, std::move(b));
    }
    return filter::toFilter(ctx, *tq);
  };
  std::optional<std::string_view> alt;
  if (!entries.empty() && !terms.empty()) {
    filter::Result r = termsFilter();
    switch (r.kind) {
      case filter::Result::Kind::str:
        alt = cstr(mr, r.text);
        break;
      case filter::Result::Kind::match_all:
        alt = kEveryDocument;
        break;
      case filter::Result::Kind::match_none:
        break;
      case filter::Result::Kind::unsupported:
        return Plan{Plan::Unsupported{kTextOrExact}};
    }
  }
  if (entries.size() == 1)
    return Plan{Plan::FtsQ{.q = entries[0], .filter = pushed, .or_filter = alt}};
  if (entries.size() > 1)
    return Plan{Plan::FtsMulti{.entries = std::move(entries), .filter = pushed, .or_filter = alt}};
  if (terms.empty()) return Plan{Plan::Empty{}};
  filter::Result r = termsFilter();
  switch (r.kind) {
    case filter::Result::Kind::str:
      if (pushed)
        return Plan{Plan::FilterOnly{
            cstr(mr, "(" + std::string(r.text) + ") and (" + std::string(*pushed) + ")")}};
      return Plan{Plan::FilterOnly{cstr(mr, r.text)}};
    case filter::Result::Kind::match_all:
      if (pushed) return Plan{Plan::FilterOnly{*pushed}};
      return Plan{Plan::ScanAll{}};
    case filter::Result::Kind::unsupported:
      // The column cannot answer these terms exactly (numeric text on a keyword, say); the
      // caller checks them per document or refuses, never reports them as matching nothing.
      return Plan{Plan::Unsupported{r.text}};
    default:
      return Plan{Plan::Empty{}};
  }
}

Plan textPlanSum(const filter::Ctx& ctx, std::span<const ScoringClause> clauses,
                 std::optional<std::string_view> pushed) {
  std::pmr::memory_resource& mr = *ctx.arena;
  struct Slot {
    Fts e;
    // The one entry of a required clause: every hit matches it, so optional text on its
    // column can join it without changing which documents it matches.
    bool sole = false;
    bool merged = false;
  };
  // A fragment joined to a slot as a part of its query string.
  struct Part {
    std::size_t slot;
    bool required;
    std::string_view qs;
  };
  std::pmr::vector<Slot> slots(&mr);
  std::pmr::vector<Part> parts(&mr);
  std::uint16_t groups = 0;
  // A part carries its boost itself: a merged entry weighs its parts alike.
  auto partOf = [&](const Fts& e) {
    const std::string_view qs = fragToQs(mr, fragOf(e));
    if (e.weight == 1.0f) return qs;
    return cstr(mr, fmt::format("{}^{}", qs, e.weight));
  };
  auto join = [&](std::size_t i, const Fts& cand, bool required) {
    Slot& s = slots[i];
    if (!s.merged) parts.push_back({.slot = i, .required = s.sole, .qs = partOf(s.e)});
    s.merged = true;
    parts.push_back({.slot = i, .required = required, .qs = partOf(cand)});
  };
  auto slotOf = [&](std::string_view col, auto&& fits) -> std::optional<std::size_t> {
    for (std::size_t i = 0; i < slots.size(); ++i)
      if (slots[i].e.col == col && fits(slots[i])) return i;
    return std::nullopt;
  };

  std::pmr::vector<Fts> cands(&mr);
  std::uint16_t all_of = 0;
  // Required clauses first: optional text joins what they made.
  for (const bool required : {true, false}) {
    for (const ScoringClause& c : clauses) {
      if (c.required != required) continue;
      cands.clear();
      for (const TextFrag& frag : c.frags) {
        const index::mapping::FieldDef* f = ctx.table->byPath(frag.field);
        if (f == nullptr || f->os_type != OsType::text) continue;
        if (auto e = entryOf(mr, *f, frag)) cands.push_back(*e);
      }
      if (c.all_of) {
        // Entries of their own: a clause that leaves one of them out can match nothing.
        if (cands.size() != c.frags.size()) continue;
        const std::uint16_t g = kAllOfGroup | ++all_of;
        for (Fts& cand : cands) {
          cand.group = g;
          slots.push_back({.e = cand});
        }
        continue;
      }
      if (cands.empty()) {
        if (required) return Plan{Plan::Empty{}};
        continue;
      }
      if (!required) {
        for (const Fts& cand : cands) {
          if (auto i = slotOf(cand.col, [](const Slot& s) { return s.sole || s.e.group == 0; })) {
            join(*i, cand, false);
          } else {
            slots.push_back({.e = cand});
            slots.back().e.group = 0;
          }
        }
      } else if (cands.size() == 1) {
        // Required clauses on one column are one query string there, all of them required.
        if (auto i = slotOf(cands[0].col, [](const Slot& s) { return s.sole; })) {
          join(*i, cands[0], true);
        } else {
          slots.push_back({.e = cands[0], .sole = true});
          slots.back().e.group = ++groups;
        }
      } else {
        // A clause on several columns holds when any of them does.
        const std::uint16_t g = ++groups;
        for (const Fts& cand : cands) {
          if (auto i = slotOf(cand.col, [&](const Slot& s) { return s.e.group == g; })) {
            join(*i, cand, false);
          } else {
            slots.push_back({.e = cand});
            slots.back().e.group = g;
          }
        }
      }
    }
  }

  // Merged entries as one query string: required parts must all hold, the others add to the
  // score ("+(a) +(b) (c)", read with OR as the default); parts of one kind alone keep the
  // plain forms "(a) AND (b)" and "(a) OR (b)".
  for (std::size_t i = 0; i < slots.size(); ++i) {
    if (!slots[i].merged) continue;
    bool has_required = false, has_optional = false;
    for (const Part& p : parts)
      if (p.slot == i) (p.required ? has_required : has_optional) = true;
    const bool mixed = has_required && has_optional;
    std::string qs;
    for (const Part& p : parts) {
      if (p.slot != i) continue;
      if (!qs.empty()) qs += mixed ? " " : p.required ? " AND " : " OR ";
      if (mixed && p.required) qs += '+';
      qs += p.qs;
    }
    Fts& e = slots[i].e;
    if (mixed) e.op = FtsOp::or_op;
    e.query_string = cstr(mr, qs);
    e.match_string.reset();
    e.weight = 1.0f;
  }
  if (slots.empty()) return Plan{Plan::Empty{}};
  if (slots.size() == 1) {
    Fts q = slots[0].e;
    q.group = 0;
    // One query scores unweighted: a weight other than 1 (a boost, or 0 for filter text)
    // goes into its query string.
    if (q.weight != 1.0f) {
      q.query_string = cstr(mr, partOf(q));
      q.match_string.reset();
      q.weight = 1.0f;
    }
    return Plan{Plan::FtsQ{.q = q, .filter = pushed}};
  }
  dsl::List<Fts> entries(&mr);
  for (const Slot& s : slots) entries.push_back(s.e);
  return Plan{Plan::FtsMulti{.entries = std::move(entries), .filter = pushed, .summed = true}};
}

}  // namespace kvl::search::planner
