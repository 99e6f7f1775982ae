// Query planning: which store operation runs a query, with which filter, and what is left
// for the per-document evaluator.
#include "search/planner.h"

#include <fmt/format.h>

#include <algorithm>
#include <new>

#include "search/fallback.h"

namespace kvl::search::planner {

namespace {

using dsl::Query;
using index::mapping::FieldDef;
using index::mapping::FieldState;
using index::mapping::OsType;
using Kind = Query::Kind;
using RK = filter::Result::Kind;

// A minimum_should_match is counted per document; where that cannot be done it is refused
// rather than read as one.
constexpr std::string_view kMsmUnchecked =
    "minimum_should_match cannot be honoured here: the clauses it counts must each be a query "
    "the server can check per document (match, term, range, exists, ...), outside hybrid legs "
    "and delete by query";
// The filter every live document passes.
constexpr std::string_view kEveryDocument = "_seq >= 0";

Plan unsupported(std::string_view why) {
  return Plan{Plan::Unsupported{why}};
}
Plan bad(std::string_view why) {
  return Plan{Plan::Bad{why}};
}

filter::Result translate(const filter::Ctx& ctx, const Query& q) {
  return filter::toFilter(ctx, q);
}

class Planner {
 public:
  Planner(const filter::Ctx& ctx, dsl::Query** residual)
      : ctx_(ctx), mr_(*ctx.arena), residual_(residual) {}

  Plan run(const Query& q) {
    switch (q.kind()) {
      case Kind::ids: {
        // An id with a NUL byte cannot be stored, so it names no document.
        dsl::List<std::string_view> ids(&mr_);
        for (std::string_view id : q.as<Query::Ids>()->values)
          if (id.find('\0') == std::string_view::npos) ids.push_back(id);
        if (ids.empty()) return Plan{Plan::Empty{}};
        return Plan{Plan::Ids{std::move(ids)}};
      }
      case Kind::match: {
        const auto* m = q.as<Query::Match>();
        if (m->prefix_last || unmappedMatch(q)) return Plan{Plan::ScanPredicate{}};
        const TextFrag frag{.field = m->field, .match = m->query, .op = op(m->operator_)};
        if (countsWords(q)) {
          // Any of the words ranks; how many a document holds is counted per document.
          if (residual_ == nullptr) return bad(kMsmUnchecked);
          Plan p = text(q, std::span(&frag, 1));
          if (p.kind() == Plan::Kind::fts || p.kind() == Plan::Kind::fts_multi) {
            // The tree is the request's own and is only read; the slot holds it as it is.
            Query* self = const_cast<Query*>(&q);
            addResidual(std::span<Query* const>(&self, 1), {});
          }
          return p;
        }
        return text(q, std::span(&frag, 1));
      }
      case Kind::match_phrase: {
        if (phraseIsFilter(q)) return filterKind(q);
        std::pmr::vector<TextFrag> frags(&mr_);
        appendFrags(q, frags);
        return text(q, frags);
      }
      case Kind::query_string:  // only where resolveTextForms did not run
      case Kind::multi_match: {
        std::pmr::vector<TextFrag> frags(&mr_);
        appendFrags(q, frags);
        if (frags.empty()) return Plan{Plan::Empty{}};
        return text(q, frags);
      }
      case Kind::knn:
        return knn(*q.as<Query::Knn>());
      case Kind::script_score_knn:
        return scriptKnn(*q.as<Query::ScriptScoreKnn>());
      case Kind::script_score_cosmax:
        return cosmax(*q.as<Query::ScriptScoreCosmax>());
      case Kind::neural_sparse:
        return sparse(*q.as<Query::NeuralSparse>());
      case Kind::hybrid:
        return hybrid(*q.as<Query::Hybrid>());
      case Kind::bool_q:
        return boolPlan(q, *q.as<Query::Bool>());
      default:
        return filterKind(q);
    }
  }

 private:
  static FtsOp op(dsl::Operator o) {
    return o == dsl::Operator::and_op ? FtsOp::and_op : FtsOp::or_op;
  }

  // Found with a column, or nothing; a source-only field is reported through `source_only`.
  const FieldDef* field(std::string_view path, bool& source_only) const {
    const FieldDef* f = ctx_.table->byPath(path);
    // A field sharing an earlier field's column name has no column of its own.
    source_only = f != nullptr && (f->state == FieldState::source_only || f->dup_col);
    return f != nullptr && !source_only ? f : nullptr;
  }

  // A phrase on a keyword, number, date or boolean column is an exact-value filter, not text.
  bool phraseIsFilter(const Query& q) const {
    const auto* m = q.as<Query::MatchPhrase>();
    bool so = false;
    const FieldDef* f = m != nullptr ? field(m->field, so) : nullptr;
    return f != nullptr && f->os_type != OsType::text;
  }

  // A match on a field the mapping does not know has no column to search, but documents may
  // hold the field in their source, where the per-document check finds it.
  bool unmappedMatch(const Query& q) const {
    const auto* m = q.as<Query::Match>();
    return m != nullptr && ctx_.table->byPath(m->field) == nullptr;
  }

  // A match on a keyword, number, date or boolean column is an exact-value filter.
  bool matchIsFilter(const Query& q) const {
    const auto* m = q.as<Query::Match>();
    bool so = false;
    const FieldDef* f = m != nullptr && !m->prefix_last ? field(m->field, so) : nullptr;
    return f != nullptr && f->os_type != OsType::text;
  }

  // A text match that counts how many of its words a document holds (more than one, fewer
  // than all: the other counts are plain or and and matches by now).
  bool countsWords(const Query& q) const {
    const auto* m = q.as<Query::Match>();
    return m != nullptr && m->msm.has_value() && isTextClause(q);
  }

  bool isTextClause(const Query& q) const {
    switch (q.kind()) {
      case Kind::match:
        return !q.as<Query::Match>()->prefix_last && !unmappedMatch(q) && !matchIsFilter(q);
      case Kind::match_phrase:
        return !phraseIsFilter(q);
      case Kind::multi_match:
      case Kind::query_string:
        return true;
      default:
        return false;
    }
  }

  // A bool of text alternatives alone (should clauses only, one of them needed).
  bool textGroup(const Query& q) const {
    const auto* b = q.as<Query::Bool>();
    return b != nullptr && b->must.empty() && b->filter.empty() && b->must_not.empty() &&
           !b->should.empty() && b->minimum_should_match <= 1 &&
           std::ranges::all_of(
               b->should, [&](const Query* c) { return isTextClause(*c) && !countsWords(*c); });
  }

  // A text clause (or a group of text alternatives) whose every field is a text field with a
  // column, so the store ranks it on its own (and nothing of it is left out as an unmapped field
  // or an exact-value term).
  bool onTextColumns(const Query& q) const {
    std::pmr::vector<TextFrag> frags(&mr_);
    appendFrags(q, frags);
    return !frags.empty() && std::ranges::all_of(frags, [&](const TextFrag& f) {
      bool so = false;
      const FieldDef* d = field(f.field, so);
      return d != nullptr && d->os_type == OsType::text;
    });
  }

  // A bool of required single-field text clauses alone: beside other text it adds the sum of
  // its clauses' scores to the documents that match every one of them.
  bool allOfText(const Query& q) const {
    const auto* b = q.as<Query::Bool>();
    return b != nullptr && b->should.empty() && b->filter.empty() && b->must_not.empty() &&
           !b->must.empty() && std::ranges::all_of(b->must, [&](const Query* c) {
             return isTextClause(*c) && !countsWords(*c) && clauseField(*c) && onTextColumns(*c);
           });
  }

  void appendFrags(const Query& q, std::pmr::vector<TextFrag>& out) const {
    switch (q.kind()) {
      case Kind::match: {
        const auto* m = q.as<Query::Match>();
        out.push_back(
            {.field = m->field, .match = m->query, .op = op(m->operator_), .boost = m->boost});
        break;
      }
      case Kind::match_phrase: {
        const auto* m = q.as<Query::MatchPhrase>();
        out.push_back({.field = m->field,
                       .qs = phraseQs(mr_, m->value, m->slop),
                       .op = FtsOp::or_op,
                       .boost = m->boost});
        break;
      }
      case Kind::multi_match: {
        const auto* m = q.as<Query::MultiMatch>();
        for (std::size_t i = 0; i < m->fields.size(); ++i)
          out.push_back({.field = m->fields[i],
                         .match = m->query,
                         .op = op(m->operator_),
                         .boost = i < m->boosts.size() ? m->boosts[i] : 1.0f});
        break;
      }
      case Kind::query_string: {
        const auto* s = q.as<Query::QueryString>();
        auto fields = s->fields.empty() ? allTextFields(ctx_) : s->fields;
        for (std::string_view f : fields)
          out.push_back({.field = f, .qs = s->query, .op = op(s->default_operator)});
        break;
      }
      case Kind::bool_q:  // a group of text alternatives (textGroup)
        for (const Query* c : q.as<Query::Bool>()->should) appendFrags(*c, out);
        break;
      default:
        break;
    }
  }

  // A text plan; a query on a source-only field is checked per document when it can be.
  Plan text(const Query& whole, std::span<const TextFrag> frags,
            std::optional<std::string_view> pushed = std::nullopt, bool should = false) {
    Plan p = textPlanOp(ctx_, frags, pushed, should);
    if (p.kind() == Plan::Kind::unsupported && fallback::supports(whole))
      return Plan{Plan::ScanPredicate{}};
    return p;
  }

  Plan filterKind(const Query& q) {
    filter::Result r = translate(ctx_, q);
    switch (r.kind) {
      case RK::str:
        return Plan{Plan::FilterOnly{cstr(mr_, r.text)}};
      case RK::match_all:
        return Plan{Plan::ScanAll{}};
      case RK::match_none:
        return Plan{Plan::Empty{}};
      case RK::unsupported:
        break;
    }
    if (fallback::supports(q)) return Plan{Plan::ScanPredicate{}};
    return unsupported(r.text);
  }

  // Translates the filter of a vector query into `out`; a plan when planning ends here.
  std::optional<Plan> pushFilter(const Query* sub, std::optional<std::string_view>& out) {
    if (sub == nullptr) return std::nullopt;
    filter::Result r = translate(ctx_, *sub);
    switch (r.kind) {
      case RK::str:
        out = cstr(mr_, r.text);
        return std::nullopt;
      case RK::match_all:
        return std::nullopt;
      case RK::match_none:
        return Plan{Plan::Empty{}};
      case RK::unsupported:
        break;
    }
    return unsupported(r.text);
  }

  KnnPlan knnOf(const FieldDef& f, std::span<const float> vec) const {
    return {.col = cstr(mr_, f.col),
            .vector = vec,
            .ef = f.ef_search,
            .space = f.space_type,
            .is_hnsw = f.method == "hnsw"};
  }

  // A query vector the field cannot hold is the client's mistake, told like a write's.
  std::optional<Plan> wrongLength(const FieldDef& f, std::span<const float> vec) const {
    if (f.dims == 0 || vec.size() == f.dims) return std::nullopt;
    return bad(api::jsonutil::copyText(
        mr_, fmt::format("query vector for field [{}] of type [knn_vector]: Vector dimension "
                         "mismatch. Expected: {}, Given: {}",
                         f.path, f.dims, vec.size())));
  }

  Plan knn(const Query::Knn& k) {
    bool so = false;
    const FieldDef* f = field(k.field, so);
    if (so) return unsupported(filter::kSourceOnly);
    if (f == nullptr) return Plan{Plan::Empty{}};
    if (f->os_type != OsType::knn_vector) return bad("knn on non-knn_vector field");
    if (auto wrong = wrongLength(*f, k.vector)) return *wrong;
    KnnPlan p = knnOf(*f, k.vector);
    if (auto end = pushFilter(k.filter, p.filter)) return *end;
    p.k = k.k;
    p.kind = ScoreKind::knn_query;
    p.linear = k.linear;
    return Plan{Plan::Knn{p}};
  }

  Plan scriptKnn(const Query::ScriptScoreKnn& k) {
    bool so = false;
    const FieldDef* f = field(k.field, so);
    if (so) return unsupported(filter::kSourceOnly);
    if (f == nullptr) return Plan{Plan::Empty{}};
    if (f->os_type != OsType::knn_vector) return bad("knn_score on non-knn_vector field");
    if (auto wrong = wrongLength(*f, k.vector)) return *wrong;
    KnnPlan p = knnOf(*f, k.vector);
    if (auto end = pushFilter(k.base, p.filter)) return *end;
    if (k.space_type == "cosinesimil") p.space = index::mapping::SpaceType::cosinesimil;
    if (k.space_type == "l2") p.space = index::mapping::SpaceType::l2;
    if (k.space_type == "innerproduct") p.space = index::mapping::SpaceType::innerproduct;
    p.k = 0;
    p.kind = ScoreKind::knn_script;
    p.linear = false;
    return Plan{Plan::Knn{p}};
  }

  Plan cosmax(const Query::ScriptScoreCosmax& c) {
    std::optional<std::string_view> filt;
    if (c.base != nullptr) {
      filter::Result r = translate(ctx_, *c.base);
      if (r.kind == RK::match_none) return Plan{Plan::Empty{}};
      if (r.kind == RK::str) filt = cstr(mr_, r.text);
      if (r.kind == RK::unsupported) {
        // The legs cannot carry this filter; unless the executor checks the base per
        // document, running them unfiltered would score documents the base excludes.
        if (residual_ == nullptr || !fallback::supports(*c.base)) return unsupported(r.text);
        *residual_ = c.base;
      }
    }
    dsl::List<KnnPlan> legs(&mr_);
    for (std::string_view path : c.fields) {
      bool so = false;
      const FieldDef* f = field(path, so);
      if (f == nullptr || f->os_type != OsType::knn_vector || f->dims != c.vector.size()) continue;
      KnnPlan p = knnOf(*f, c.vector);
      p.filter = filt;
      legs.push_back(p);
    }
    if (legs.empty()) return bad("script_score cosineSimilarity: no matching knn_vector fields");
    return Plan{Plan::KnnMultiMax{std::move(legs)}};
  }

  Plan sparse(const Query::NeuralSparse& s) {
    bool so = false;
    const FieldDef* f = field(s.field, so);
    if (so) return unsupported(filter::kSourceOnly);
    if (f == nullptr) return Plan{Plan::Empty{}};
    if (f->os_type != OsType::rank_features)
      return bad("neural_sparse target is not a rank_features field");
    return Plan{
        Plan::Sparse{{.col = cstr(mr_, f->col), .indices = s.indices, .weights = s.weights}}};
  }

  Plan hybrid(const Query::Hybrid& h) {
    // A leg's own filter cannot be applied inside the fused search; dropping it would rank
    // documents the sub-query excludes.
    constexpr std::string_view kLegFilter = "hybrid sub-query with a filter";
    dsl::List<Leg> legs(&mr_);
    for (const Query* sub : h.queries) {
      // Only the store ranks hybrid legs: a field without a column gives no leg.
      if (unmappedMatch(*sub)) continue;
      Plan p = Planner(ctx_, nullptr).run(*sub);
      switch (p.kind()) {
        case Plan::Kind::empty:
          break;
        case Plan::Kind::fts: {
          const auto& f = std::get<Plan::FtsQ>(p.v);
          if (f.filter || f.or_filter) return unsupported(kLegFilter);
          legs.push_back(Leg{f.q});
          break;
        }
        case Plan::Kind::fts_multi: {
          const auto& f = std::get<Plan::FtsMulti>(p.v);
          if (f.filter || f.or_filter) return unsupported(kLegFilter);
          // Fused legs are alternatives: text that must hold on several fields cannot be one.
          if (f.summed && std::ranges::any_of(f.entries, [](const Fts& e) { return e.group != 0; }))
            return unsupported("required text clauses on several fields in a hybrid sub-query");
          for (const Fts& e : f.entries) legs.push_back(Leg{e});
          break;
        }
        case Plan::Kind::knn: {
          const KnnPlan& k = std::get<Plan::Knn>(p.v).plan;
          if (k.filter) return unsupported(kLegFilter);
          legs.push_back(Leg{Leg::Knn{.col = k.col, .vector = k.vector, .space = k.space}});
          break;
        }
        case Plan::Kind::unsupported:
        case Plan::Kind::bad:
          return p;
        default:
          return unsupported("hybrid sub-query must be a text or knn query");
      }
    }
    if (legs.empty()) return Plan{Plan::Empty{}};
    return Plan{Plan::Hybrid{std::move(legs)}};
  }

  // The field a text clause scores, when it names exactly one.
  std::optional<std::string_view> clauseField(const Query& q) const {
    switch (q.kind()) {
      case Kind::match:
        return q.as<Query::Match>()->field;
      case Kind::match_phrase:
        return q.as<Query::MatchPhrase>()->field;
      case Kind::multi_match: {
        const auto& fs = q.as<Query::MultiMatch>()->fields;
        if (fs.size() == 1) return fs[0];
        return std::nullopt;
      }
      case Kind::query_string: {
        const auto& fs = q.as<Query::QueryString>()->fields;
        if (fs.size() == 1) return fs[0];
        return std::nullopt;
      }
      default:
        return std::nullopt;
    }
  }

  // Sets the residual to "all of `must`, none of `must_not`", keeping what the slot held as
  // one more must clause.
  void addResidual(std::span<Query* const> must, std::span<Query* const> must_not) {
    Query::Bool b(&mr_);
    b.must.assign(must.begin(), must.end());
    if (*residual_ != nullptr) b.must.push_back(*residual_);
    b.must_not.assign(must_not.begin(), must_not.end());
    *residual_ = dsl::make(mr_, std::move(b));
  }

  Plan boolPlan(const Query& whole, const Query::Bool& b) {
    using L = dsl::List<Query*>;
    L must_text(&mr_), must_other(&mr_), should_text(&mr_), should_other(&mr_);
    L must_not_text(&mr_), must_not_other(&mr_), filter_rest(&mr_), cross(&mr_), checks(&mr_);
    const Query* knn_clause = nullptr;

    for (Query* c : b.must) {
      if (isTextClause(*c)) {
        must_text.push_back(c);
        // The text ranks the documents; how many of its words they hold is counted per document.
        if (countsWords(*c)) checks.push_back(c);
      } else if (c->kind() == Kind::knn) {
        if (knn_clause != nullptr) return unsupported("multiple knn clauses");
        knn_clause = c;
      } else {
        must_other.push_back(c);
      }
    }
    for (Query* c : b.should) (isTextClause(*c) ? should_text : should_other).push_back(c);
    for (Query* c : b.must_not) {
      if (isTextClause(*c)) {
        if (!fallback::supports(*c)) return unsupported("this text query inside must_not");
        must_not_text.push_back(c);
      } else if (c->kind() == Kind::knn) {
        return unsupported("knn query inside must_not");
      } else {
        must_not_other.push_back(c);
      }
    }

    // Beside a must or filter clause, should clauses are optional unless the bool asks for
    // some: they only add to the score of the documents the rest selects.
    const bool should_required = b.minimum_should_match > 0 || (b.must.empty() && b.filter.empty());
    const std::int64_t should_count =
        should_required ? std::max<std::int64_t>(b.minimum_should_match, 1) : 0;
    // Text held by the filter clauses is scored like must text (it joins must_text before the
    // cross-field split below: the store ranks the text of one field, and text of another field
    // that must hold too is checked per document, wherever the bool put it).
    L filter_text(&mr_);
    for (Query* c : b.filter)
      if (Query* rest = flattenFilterText(c, filter_text)) filter_rest.push_back(rest);
    // Several text clauses the store can each rank on text columns all count: required ones
    // must match, and the score is the sum of theirs and of the should text that matches.
    // Required alternatives of text (a query string's word over several fields) are such
    // clauses too, matched when any of their alternatives is.
    const auto ranksAlone = [&](const Query* c) { return onTextColumns(*c); };
    const auto isTextGroup = [&](const Query* c) { return textGroup(*c) && ranksAlone(c); };
    const std::size_t groups =
        static_cast<std::size_t>(std::ranges::count_if(must_other, isTextGroup) +
                                 std::ranges::count_if(filter_rest, isTextGroup));
    // Optional should clauses that are such bools of text, or alternatives alone with them.
    const auto isAllOf = [&](const Query* c) { return allOfText(*c); };
    const bool all_of_fits =
        !should_required || (b.must.empty() && b.filter.empty() && b.minimum_should_match <= 1 &&
                             std::ranges::all_of(should_other, isAllOf));
    const auto all_of = all_of_fits ? std::ranges::count_if(should_other, isAllOf) : 0;
    const bool summed = knn_clause == nullptr &&
                        must_text.size() + filter_text.size() + groups + should_text.size() +
                                static_cast<std::size_t>(all_of) >
                            1 &&
                        std::ranges::all_of(must_text, ranksAlone) &&
                        std::ranges::all_of(filter_text, ranksAlone) &&
                        std::ranges::all_of(should_text, ranksAlone);
    if (summed) {
      for (L* from : {&must_other, &filter_rest}) {
        L& to = from == &must_other ? must_text : filter_text;
        for (Query* c : *from)
          if (isTextGroup(c)) to.push_back(c);
        std::erase_if(*from, isTextGroup);
      }
    }
    L should_all_of(&mr_);
    if (summed && all_of > 0) {
      for (Query* c : should_other)
        if (isAllOf(c)) should_all_of.push_back(c);
      std::erase_if(should_other, isAllOf);
    }
    const bool text_required = !must_text.empty() || !filter_text.empty();

    // A required group that needs more than one of its clauses, holds a text clause counting
    // its words, or stands beside required text (which is what ranks then) cannot be filtered
    // by the store alone: it is checked per document.
    const bool counting =
        should_required &&
        (should_count > 1 ||
         std::ranges::any_of(should_text, [&](const Query* c) { return countsWords(*c); }));
    // Beside required text, a required group of text alone, one clause of it needed, is one
    // more required clause of the sum: the store matches any of its alternatives.
    const bool should_group = summed && text_required && should_required && !counting &&
                              should_other.empty() && !should_text.empty();
    bool group_check = false;
    if (should_required && knn_clause == nullptr && !should_text.empty() && !should_group &&
        (counting || text_required)) {
      Query::Bool group(&mr_);
      group.should = b.should;
      group.minimum_should_match = should_count;
      Query* g = dsl::make(mr_, std::move(group));
      if (residual_ != nullptr && fallback::supports(*g)) {
        checks.push_back(g);
        group_check = true;
      } else if (counting) {
        return bad(kMsmUnchecked);
      } else if (fallback::supports(whole)) {
        return Plan{Plan::ScanPredicate{}};
      } else {
        return unsupported(
            "text should clauses beside required text, with clauses that cannot be checked "
            "document "
            "by document");
      }
    }
    const bool mixed_should = should_required && !group_check && knn_clause == nullptr &&
                              !should_text.empty() && !should_other.empty();
    if (!checks.empty() && residual_ == nullptr) return bad(kMsmUnchecked);

    // In a sum, the text of filter clauses selects without scoring: it follows the must text.
    const std::size_t scoring_required = must_text.size();
    must_text.insert(must_text.end(), filter_text.begin(), filter_text.end());
    if (!summed && must_text.size() > 1) {
      // The store ranks the text of one field (that of the first clause naming one); every
      // other required text clause (on another field, or naming several) is checked per
      // document, since the store would take the clauses for alternatives.
      std::optional<std::string_view> primary;
      for (Query* c : must_text)
        if (!primary) primary = clauseField(*c);
      L kept(&mr_);
      for (Query* c : must_text) {
        auto f = clauseField(*c);
        const bool ranked = f ? (!primary || *f == *primary) : (!primary && kept.empty());
        if (!ranked && fallback::supports(*c)) {
          cross.push_back(c);
        } else {
          kept.push_back(c);
        }
      }
      must_text = std::move(kept);
    }

    dsl::Query* const slot_before = residual_ != nullptr ? *residual_ : nullptr;
    auto scanPredicate = [&] {
      if (residual_ != nullptr) *residual_ = slot_before;
      return Plan{Plan::ScanPredicate{}};
    };

    // The exact-value alternatives of a mixed should group, as a filter of their own.
    std::optional<std::string_view> alt;
    if (mixed_should) {
      Query::Bool group(&mr_);
      group.should = should_other;
      filter::Result ar = translate(ctx_, *dsl::make(mr_, std::move(group)));
      switch (ar.kind) {
        case RK::str:
          alt = cstr(mr_, ar.text);
          break;
        case RK::match_all:
          alt = kEveryDocument;
          break;
        case RK::match_none:
          break;
        case RK::unsupported:
          if (fallback::supports(whole)) return Plan{Plan::ScanPredicate{}};
          return unsupported(ar.text);
      }
    }

    // The store filters by what must hold: the should group only when it is required and
    // neither ranked beside the text nor counted per document.
    Query::Bool syn(&mr_);
    syn.must = must_other;
    const bool group_in_filter = should_required && !mixed_should && !group_check;
    if (group_in_filter) syn.should = should_other;
    syn.must_not = must_not_other;
    syn.filter = filter_rest;
    syn.minimum_should_match = group_in_filter ? b.minimum_should_match : -1;
    Query* synthetic = dsl::make(mr_, std::move(syn));
    std::optional<std::string_view> pushed;
    const bool scored = knn_clause != nullptr || !must_text.empty() || !should_text.empty();
    filter::Result r = translate(ctx_, *synthetic);
    switch (r.kind) {
      case RK::str:
        pushed = cstr(mr_, r.text);
        break;
      case RK::match_all:
        break;
      case RK::match_none:
        return Plan{Plan::Empty{}};
      case RK::unsupported:
        if (scored) {
          if (residual_ == nullptr || !fallback::supports(*synthetic)) return unsupported(r.text);
          *residual_ = synthetic;
        } else {
          if (fallback::supports(*synthetic)) return scanPredicate();
          return unsupported(r.text);
        }
        break;
    }

    if (knn_clause != nullptr) {
      if (!must_text.empty() || (should_required && !should_text.empty()))
        return unsupported(
            "knn beside scored text clauses in one bool (a hybrid query combines them)");
      Plan p = Planner(ctx_, nullptr).run(*knn_clause);
      if (p.kind() != Plan::Kind::knn) return p;
      KnnPlan& k = std::get<Plan::Knn>(p.v).plan;
      if (k.filter && pushed)
        k.filter = cstr(mr_, "(" + std::string(*k.filter) + ") and (" + std::string(*pushed) + ")");
      else if (pushed)
        k.filter = pushed;
      // A text must_not cannot join the vector filter: it is checked per document or the
      // query is refused, never dropped.
      if (!must_not_text.empty()) {
        if (residual_ == nullptr)
          return unsupported("text must_not beside knn in a hybrid leg or a delete by query");
        addResidual({}, must_not_text);
      }
      return p;
    }

    dsl::Query* const before_text = residual_ != nullptr ? *residual_ : nullptr;
    std::pmr::vector<TextFrag> frags(&mr_);
    const bool from_should = must_text.empty();
    // Optional should text ranks the documents the rest selects without narrowing them.
    const bool optional_text = from_should && !should_required;
    // Summed: each clause's fragments, and whether it is required.
    std::pmr::vector<ScoringClause> clauses(&mr_);
    if (summed) {
      std::pmr::vector<std::size_t> ends(&mr_);
      for (const Query* c : must_text) {
        const std::size_t from = frags.size();
        appendFrags(*c, frags);
        if (ends.size() >= scoring_required)
          for (std::size_t i = from; i < frags.size(); ++i) frags[i].boost = 0.0f;
        ends.push_back(frags.size());
      }
      for (const Query* c : should_text) {
        appendFrags(*c, frags);
        if (!should_group) ends.push_back(frags.size());
      }
      // A required group is one clause.
      if (should_group) ends.push_back(frags.size());
      const std::size_t singles = ends.size();
      for (const Query* c : should_all_of) {
        for (const Query* m : c->as<Query::Bool>()->must) appendFrags(*m, frags);
        ends.push_back(frags.size());
      }
      std::size_t begin = 0;
      for (std::size_t i = 0; i < ends.size(); ++i) {
        clauses.push_back(
            {.frags = std::span<const TextFrag>(frags).subspan(begin, ends[i] - begin),
             .required = i < must_text.size() || (should_group && i < singles),
             .all_of = i >= singles});
        begin = ends[i];
      }
    } else {
      for (const Query* c : from_should ? should_text : must_text) appendFrags(*c, frags);
    }
    std::optional<Plan> ranked;
    if (!frags.empty()) {
      cross.insert(cross.end(), checks.begin(), checks.end());
      if (!cross.empty() || !must_not_text.empty()) {
        if (residual_ == nullptr)
          return unsupported(
              "text must_not or text clauses on several fields in a hybrid leg or a delete by "
              "query");
        addResidual(cross, must_not_text);
      }
      ranked = summed ? textPlanSum(ctx_, clauses, pushed)
                      : textPlanOp(ctx_, frags, pushed, from_should);
      const bool text_ranks =
          ranked->kind() == Plan::Kind::fts || ranked->kind() == Plan::Kind::fts_multi;
      if (optional_text && !text_ranks) {
        // Nothing to rank by: the documents the rest selects, unranked.
        ranked.reset();
        frags.clear();
        if (residual_ != nullptr) *residual_ = before_text;
      }
    }

    if (frags.empty()) {
      // Unranked plans are answered by the store's filter alone: whatever was left to the
      // per-document check makes the whole bool one.
      const bool left_over = residual_ != nullptr && *residual_ != slot_before;
      if (!cross.empty() || !must_not_text.empty() || !checks.empty() || left_over) {
        if (fallback::supports(whole)) return scanPredicate();
        return unsupported(
            "text must_not or text clauses on several fields beside clauses that cannot be checked "
            "per document");
      }
      if (mixed_should) {
        // The text alternatives name no field to search: only the exact-value ones remain.
        if (!alt) return Plan{Plan::Empty{}};
        if (!pushed) return Plan{Plan::FilterOnly{*alt}};
        return Plan{Plan::FilterOnly{
            cstr(mr_, "(" + std::string(*alt) + ") and (" + std::string(*pushed) + ")")}};
      }
      if (pushed) return Plan{Plan::FilterOnly{*pushed}};
      return Plan{Plan::ScanAll{}};
    }
    Plan p = std::move(*ranked);
    if (p.kind() == Plan::Kind::unsupported) {
      if (fallback::supports(whole)) return scanPredicate();
      if (residual_ != nullptr) *residual_ = slot_before;
    }
    if (optional_text) alt = kEveryDocument;
    if (group_check && from_should && !should_other.empty()) {
      // Exact-value alternatives count toward the group too: the documents they select are
      // ranked beside the text ones (all documents when two or more may be needed without a
      // word of the text), and the per-document count decides.
      alt = kEveryDocument;
      if (should_count == 1) {
        Query::Bool others(&mr_);
        others.should = should_other;
        filter::Result ar = translate(ctx_, *dsl::make(mr_, std::move(others)));
        if (ar.kind == RK::str) alt = cstr(mr_, ar.text);
        if (ar.kind == RK::match_none) alt.reset();
      }
    }
    if (alt) {
      std::optional<std::string_view>* slot = nullptr;
      if (auto* one = std::get_if<Plan::FtsQ>(&p.v)) slot = &one->or_filter;
      if (auto* many = std::get_if<Plan::FtsMulti>(&p.v)) slot = &many->or_filter;
      if (slot == nullptr) {
        // No text ranking to stand beside (every text clause dropped out): per document.
        if (fallback::supports(whole)) return scanPredicate();
        return unsupported("should clauses mixing text and non-text queries");
      }
      if (optional_text) {
        // Every document the rest selects is a hit; the text only adds to its score.
        *slot = *alt;
      } else {
        *slot = *slot ? cstr(mr_, "(" + std::string(**slot) + ") or (" + std::string(*alt) + ")")
                      : *alt;
      }
    }
    return p;
  }

  // Moves the text queries of a filter clause into `text` (they are scored as full text) and
  // gives what remains of the clause, or nullptr when nothing does.
  Query* flattenFilterText(Query* c, dsl::List<Query*>& text) {
    switch (c->kind()) {
      case Kind::match_phrase:
        if (phraseIsFilter(*c)) return c;
        text.push_back(c);
        return nullptr;
      case Kind::multi_match:
      case Kind::query_string:
        text.push_back(c);
        return nullptr;
      case Kind::bool_q: {
        const auto& b = *c->as<Query::Bool>();
        Query::Bool out(&mr_);
        for (Query* m : b.must)
          if (Query* r = flattenFilterText(m, text)) out.must.push_back(r);
        for (Query* f : b.filter)
          if (Query* r = flattenFilterText(f, text)) out.filter.push_back(r);
        // Optional should clauses select nothing in a filter; dropped, they cannot turn into
        // required ones when the clauses beside them move out.
        const bool should_required =
            b.minimum_should_match > 0 || (b.must.empty() && b.filter.empty());
        if (should_required) out.should = b.should;
        out.must_not = b.must_not;
        out.minimum_should_match = should_required ? b.minimum_should_match : -1;
        if (out.must.empty() && out.filter.empty() && out.should.empty() && out.must_not.empty())
          return nullptr;
        return dsl::make(mr_, std::move(out));
      }
      default:
        return c;
    }
  }

  const filter::Ctx& ctx_;
  std::pmr::memory_resource& mr_;
  dsl::Query** residual_;
};

std::string dumpFts(const Fts& f) {
  std::string s = std::string(f.col);
  if (f.match_string) s += fmt::format(" match=\"{}\"", *f.match_string);
  if (f.query_string) s += fmt::format(" qs=\"{}\"", *f.query_string);
  s += f.op == FtsOp::and_op ? " and" : " or";
  return s;
}

std::string dumpKnn(const KnnPlan& k) {
  std::string s = fmt::format("{} dims={} k={} ef={} {}", k.col, k.vector.size(), k.k, k.ef,
                              index::mapping::spaceName(k.space));
  s += k.kind == ScoreKind::knn_script ? " script" : "";
  s += k.is_hnsw ? " hnsw" : "";
  s += k.linear ? " linear" : "";
  if (k.filter) s += fmt::format(" filter=[{}]", *k.filter);
  return s;
}

std::string withFilter(std::string s, const std::optional<std::string_view>& f,
                       const std::optional<std::string_view>& alt = std::nullopt) {
  if (f) s += fmt::format(" filter=[{}]", *f);
  if (alt) s += fmt::format(" or=[{}]", *alt);
  return s;
}

}  // namespace

std::string_view kindName(Plan::Kind k) noexcept {
  static constexpr std::string_view kNames[] = {
      "empty", "scan_all",      "filter_only", "scan_predicate", "fts",         "fts_multi", "ids",
      "knn",   "knn_multi_max", "sparse",      "hybrid",         "unsupported", "bad"};
  return kNames[static_cast<std::size_t>(k)];
}

std::pmr::vector<std::string_view> allTextFields(const filter::Ctx& ctx) {
  std::pmr::vector<std::string_view> out(ctx.arena);
  for (const FieldDef& f : ctx.table->fields)
    if (f.os_type == OsType::text && f.state == FieldState::columned && !f.dup_col)
      out.push_back(f.path);
  return out;
}

Plan planEx(const filter::Ctx& ctx, const dsl::Query& q, dsl::Query** residual) {
  // A date no comparison can be made with would read as no date: matching nothing, and its
  // negation everything.
  if (auto why = filter::outOfRangeDate(ctx, q)) return bad(*why);
  return Planner(ctx, residual).run(*flattenQueryContext(ctx, q));
}

Plan plan(const filter::Ctx& ctx, const dsl::Query& q) {
  return planEx(ctx, q, nullptr);
}

std::string dump(const Plan& p) {
  std::string name(kindName(p.kind()));
  return std::visit(
      [&](const auto& x) -> std::string {
        using T = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<T, Plan::FilterOnly>) {
          return fmt::format("{}[{}]", name, x.filter);
        } else if constexpr (std::is_same_v<T, Plan::FtsQ>) {
          return withFilter(fmt::format("{}({})", name, dumpFts(x.q)), x.filter, x.or_filter);
        } else if constexpr (std::is_same_v<T, Plan::FtsMulti>) {
          std::string s;
          for (const Fts& e : x.entries) {
            s += (s.empty() ? "" : "; ") + dumpFts(e);
            // A summed plan's entries: their weight when it is not 1, and the required clause
            // they belong to, or "opt".
            if (x.summed && e.weight != 1.0f) s += fmt::format(" ^{}", e.weight);
            if (x.summed && (e.group & kAllOfGroup) != 0)
              s += fmt::format(" all{}", e.group & ~kAllOfGroup);
            else if (x.summed)
              s += e.group != 0 ? fmt::format(" g{}", e.group) : " opt";
          }
          return withFilter(fmt::format("{}({}){}", name, s, x.summed ? " sum" : ""), x.filter,
                            x.or_filter);
        } else if constexpr (std::is_same_v<T, Plan::Ids>) {
          return fmt::format("{}({})", name, fmt::join(x.ids, ","));
        } else if constexpr (std::is_same_v<T, Plan::Knn>) {
          return fmt::format("{}({})", name, dumpKnn(x.plan));
        } else if constexpr (std::is_same_v<T, Plan::KnnMultiMax>) {
          std::string s;
          for (const KnnPlan& k : x.legs) s += (s.empty() ? "" : "; ") + dumpKnn(k);
          return fmt::format("{}({})", name, s);
        } else if constexpr (std::is_same_v<T, Plan::Sparse>) {
          return withFilter(fmt::format("{}({} n={})", name, x.plan.col, x.plan.indices.size()),
                            x.plan.filter);
        } else if constexpr (std::is_same_v<T, Plan::Hybrid>) {
          std::string s;
          for (const Leg& l : x.legs) {
            if (!s.empty()) s += "; ";
            if (const Fts* f = std::get_if<Fts>(&l.v)) {
              s += "fts " + dumpFts(*f);
            } else {
              const auto& k = std::get<Leg::Knn>(l.v);
              s += fmt::format("knn {} dims={} {}", k.col, k.vector.size(),
                               index::mapping::spaceName(k.space));
            }
          }
          return fmt::format("{}({})", name, s);
        } else if constexpr (std::is_same_v<T, Plan::Unsupported> || std::is_same_v<T, Plan::Bad>) {
          return fmt::format("{}(\"{}\")", name, x.reason);
        } else {
          return name;
        }
      },
      p.v);
}

}  // namespace kvl::search::planner
