// Bools in query context rewritten into the flattest equivalent tree before planning: the
// planner scores the text clauses it finds at the top of a bool, so a text query wrapped in
// bools of one clause, or alternatives wrapped in a must, would otherwise be planned as a
// per-document filter with constant scores.
#include <algorithm>
#include <cstdint>

#include "search/fallback.h"
#include "search/planner.h"

namespace kvl::search::planner {

namespace {

using dsl::Query;
using index::mapping::OsType;

class Flattener {
 public:
  explicit Flattener(const filter::Ctx& ctx) : ctx_(ctx), mr_(*ctx.arena) {}

  const Query* run(const Query& q) {
    if (const auto* m = q.as<Query::Match>()) return match(q, *m);
    if (const auto* b = q.as<Query::Bool>()) return boolean(*b);
    return &q;
  }

 private:
  const Query* match(const Query& q, const Query::Match& m) {
    if (!m.msm || m.prefix_last) return &q;
    Query::Match out = m;
    const auto* f = ctx_.table->byPath(m.field);
    if (f != nullptr && f->os_type != OsType::text) {
      out.msm.reset();  // the whole text is one term there
      return dsl::make(mr_, std::move(out));
    }
    if (m.operator_ == dsl::Operator::and_op) {
      out.msm.reset();
      return dsl::make(mr_, std::move(out));
    }
    // The clauses are those of the field's analysis, as the per-document check counts them.
    const auto n = static_cast<std::int64_t>(index::mapping::queryClauses(f, m.query).size());
    // One word is a term query: there is nothing to count, whatever the minimum says.
    const std::int64_t k = n <= 1 ? 1 : m.msm->required(n);
    if (k > n && n > 0) return dsl::make(mr_, Query::MatchNone{});
    if (n == 0 || k <= 1) {
      out.msm.reset();
    } else if (k == n) {
      out.msm.reset();
      out.operator_ = dsl::Operator::and_op;
    } else {
      return &q;  // a part of the words: counted per document
    }
    return dsl::make(mr_, std::move(out));
  }

  dsl::List<Query*> flatList(const dsl::List<Query*>& in) {
    dsl::List<Query*> out(&mr_);
    out.reserve(in.size());
    for (Query* c : in) out.push_back(const_cast<Query*>(run(*c)));
    return out;
  }

  // How many should clauses must match: one when nothing else is required, none otherwise,
  // unless the bool says.
  static std::int64_t required(const Query::Bool& b) {
    const bool other = !b.must.empty() || !b.filter.empty();
    return std::max<std::int64_t>(b.minimum_should_match, other ? 0 : 1);
  }

  static bool onlyShould(const Query::Bool& b) {
    return b.must.empty() && b.filter.empty() && b.must_not.empty() && !b.should.empty();
  }

  // Should clauses that must all match are must clauses; more than there are, nothing.
  // False when the bool matches nothing.
  static bool normalize(Query::Bool& b) {
    if (b.should.empty()) {
      b.minimum_should_match = -1;
      return true;
    }
    const std::int64_t r = required(b);
    const auto n = static_cast<std::int64_t>(b.should.size());
    if (r > n) return false;
    if (r == n) {
      b.must.insert(b.must.end(), b.should.begin(), b.should.end());
      b.should.clear();
      b.minimum_should_match = -1;
    }
    return true;
  }

  // Must bools without should clauses give their clauses to the parent; the first must bool
  // of should clauses alone becomes the parent's should group when it has none.
  void spliceMust(Query::Bool& b) {
    dsl::List<Query*> must(&mr_);
    for (Query* c : b.must) {
      const auto* cb = c->as<Query::Bool>();
      if (cb != nullptr && cb->should.empty()) {
        must.insert(must.end(), cb->must.begin(), cb->must.end());
        b.filter.insert(b.filter.end(), cb->filter.begin(), cb->filter.end());
        b.must_not.insert(b.must_not.end(), cb->must_not.begin(), cb->must_not.end());
      } else if (cb != nullptr && onlyShould(*cb) && b.should.empty()) {
        b.should = cb->should;
        b.minimum_should_match = required(*cb);
      } else {
        must.push_back(c);
      }
    }
    b.must = std::move(must);
  }

  // Alternatives inside alternatives: a should bool of should clauses of which one must match
  // joins its parent's should group, when that group also asks for at most one.
  void spliceShould(Query::Bool& b) {
    if (b.minimum_should_match > 1) return;
    dsl::List<Query*> should(&mr_);
    for (Query* c : b.should) {
      const auto* cb = c->as<Query::Bool>();
      if (cb != nullptr && onlyShould(*cb) && required(*cb) == 1) {
        should.insert(should.end(), cb->should.begin(), cb->should.end());
      } else {
        should.push_back(c);
      }
    }
    b.should = std::move(should);
  }

  const Query* boolean(const Query::Bool& in) {
    Query::Bool b(&mr_);
    b.must = flatList(in.must);
    b.should = flatList(in.should);
    b.must_not = flatList(in.must_not);
    b.filter = flatList(in.filter);
    b.minimum_should_match = in.minimum_should_match;
    if (!normalize(b)) return dsl::make(mr_, Query::MatchNone{});
    const bool had_other = !b.must.empty() || !b.filter.empty();
    const bool optional_should = !b.should.empty() && required(b) == 0;
    spliceMust(b);
    // Empty must bools leave nothing required; the should clauses beside them stay optional.
    if (had_other && optional_should && b.must.empty() && b.filter.empty())
      b.must.push_back(dsl::make(mr_, Query::MatchAll{}));
    spliceShould(b);
    if (!normalize(b)) return dsl::make(mr_, Query::MatchNone{});
    const std::size_t clauses =
        b.must.size() + b.should.size() + b.filter.size() + b.must_not.size();
    if (clauses == 1 && b.must.size() == 1) return b.must.front();
    return dsl::make(mr_, std::move(b));
  }

  const filter::Ctx& ctx_;
  std::pmr::memory_resource& mr_;
};

}  // namespace

const dsl::Query* flattenQueryContext(const filter::Ctx& ctx, const dsl::Query& q) {
  return Flattener(ctx).run(q);
}

}  // namespace kvl::search::planner
