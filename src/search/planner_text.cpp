// Full-text legs: fragments of match-like queries to store entries and query strings.
#include <algorithm>
#include <cstring>
#include <string>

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

}  // namespace

std::string_view cstr(std::pmr::memory_resource& arena, std::string_view s) {
  auto* p = static_cast<char*>(arena.allocate(s.size() + 1, 1));
  if (!s.empty()) std::memcpy(p, s.data(), s.size());
  p[s.size()] = '\0';
  return {p, s.size()};
}

void sanitize(std::span<char> text) noexcept {
  for (char& c : text)
    if (c == '"' || c == '(' || c == ')' || c == '+' || c == '-' || c == ':' || c == '\\') c = ' ';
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
    // Full text reads a NUL byte as a blank: it separates words and is never searched for.
    TextFrag fr = frag;
    if (fr.match) fr.match = blankNuls(mr, *fr.match);
    if (fr.qs) fr.qs = blankNuls(mr, *fr.qs);
    const index::mapping::FieldDef* f = ctx.table->byPath(fr.field);
    if (f == nullptr) continue;
    // A mapped field kept only in the source is not absent: the caller decides whether the
    // query can be checked per document instead.
    if (f->state == FieldState::source_only || f->dup_col)
      return Plan{Plan::Unsupported{filter::kSourceOnly}};
    if (f->os_type != OsType::text) {
      if (!frag.match) continue;
      terms.push_back(dsl::make(
          mr,
          dsl::Query::Term{.field = fr.field, .value = api::jsonutil::Value::string(*frag.match)}));
      continue;
    }
    Fts cand{.col = f->col, .op = fr.op, .weight = fr.boost};
    if (fr.match) {
      if (index::mapping::hasExpansion(*f) || f->join_tokens) {
        const std::string_view qs =
            index::mapping::expandedQueryString(mr, *f, *fr.match, zop(fr.op));
        if (qs.empty()) continue;
        cand.query_string = cstr(mr, qs);
      } else {
        // The field's analyzer cuts the text, drops its stopwords and adds its synonyms.
        cand.match_string = cstr(mr, *fr.match);
      }
    } else {
      cand.query_string = cstr(mr, fr.qs.value_or(""));
    }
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

}  // namespace kvl::search::planner
