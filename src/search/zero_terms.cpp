// Match queries that ask for every document when their text leaves no term to look for.
#include <string>
#include <string_view>

#include "index/mapping.h"
#include "search/planner.h"

namespace kvl::search::planner {

namespace {

using dsl::Query;
using index::mapping::FieldDef;
using index::mapping::OsType;

// Whether the field's analysis leaves no term of `text` (no word at all, or stopwords only),
// by the same analysis that indexes the field; a field the mapping does not know is analysed
// as the default text analysis does.
bool noTerms(const FieldDef* f, std::string_view text) {
  if (f != nullptr && f->os_type != OsType::text) return false;
  bool any = false;
  index::mapping::forEachToken(f, text, [&](const index::mapping::TextToken&) {
    any = true;
    return false;
  });
  return !any;
}

}  // namespace

void resolveZeroTerms(const filter::Ctx& ctx, dsl::Query& q) {
  std::string prefix;
  dsl::forEachLeaf(q, prefix, [&](Query& leaf, const std::string& nested) {
    if (leaf.kind() != Query::Kind::match) return;
    const auto& m = *leaf.as<Query::Match>();
    if (m.zero_terms_all && noTerms(ctx.table->byPath(nested + std::string(m.field)), m.query))
      leaf.v = Query::MatchAll{};
  });
}

}  // namespace kvl::search::planner
