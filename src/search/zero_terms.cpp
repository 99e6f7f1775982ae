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

class ZeroTerms {
 public:
  explicit ZeroTerms(const filter::Ctx& ctx) : ctx_(ctx) {}

  void walk(Query& q) {
    switch (q.kind()) {
      case Query::Kind::match: {
        const auto& m = *q.as<Query::Match>();
        if (m.zero_terms_all &&
            noTerms(ctx_.table->byPath(prefix_ + std::string(m.field)), m.query))
          q.v = Query::MatchAll{};
        return;
      }
      case Query::Kind::bool_q: {
        auto& b = *q.as<Query::Bool>();
        for (auto* list : {&b.must, &b.filter, &b.should, &b.must_not})
          for (Query* c : *list) child(c);
        return;
      }
      case Query::Kind::nested: {
        auto& n = *q.as<Query::Nested>();
        const std::size_t keep = prefix_.size();
        prefix_.append(n.path).push_back('.');
        child(n.query);
        prefix_.resize(keep);
        return;
      }
      case Query::Kind::knn:
        return child(q.as<Query::Knn>()->filter);
      case Query::Kind::script_score_knn:
        return child(q.as<Query::ScriptScoreKnn>()->base);
      case Query::Kind::script_score_cosmax:
        return child(q.as<Query::ScriptScoreCosmax>()->base);
      case Query::Kind::hybrid:
        for (Query* c : q.as<Query::Hybrid>()->queries) child(c);
        return;
      default:
        return;
    }
  }

 private:
  void child(Query* q) {
    if (q != nullptr) walk(*q);
  }

  const filter::Ctx& ctx_;
  std::string prefix_;  // the enclosing nested paths, each followed by "."
};

}  // namespace

void resolveZeroTerms(const filter::Ctx& ctx, dsl::Query& q) {
  ZeroTerms(ctx).walk(q);
}

}  // namespace kvl::search::planner
