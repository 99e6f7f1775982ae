// Query forms whose meaning depends on the index's fields: field patterns, and the two
// query-string languages, resolved once per request so that every road reads the same tree.
#include <string>

#include "search/dsl/querystring.h"
#include "search/fallback.h"
#include "search/planner.h"

namespace kvl::search::planner {

namespace {

using dsl::Query;
using index::mapping::FieldDef;
using index::mapping::FieldState;
using index::mapping::OsType;
namespace json = api::jsonutil;

// Kinds a text can be searched in: analysed text, and exact values a word can equal.
bool searchable(const FieldDef& f) {
  if (f.state != FieldState::columned || f.dup_col) return false;
  return f.os_type == OsType::text || index::mapping::holdsExactValue(f.os_type);
}

bool isPattern(std::string_view name) {
  return name.find('*') != std::string_view::npos;
}

class TextForms final : public dsl::QsFields {
 public:
  explicit TextForms(const filter::Ctx& ctx) : ctx_(ctx), mr_(*ctx.arena) {}

  void walk(Query& q) {
    dsl::forEachLeaf(q, prefix_, [this](Query& leaf, const std::string&) {
      if (leaf.kind() == Query::Kind::multi_match) {
        auto& m = *leaf.as<Query::MultiMatch>();
        expandList(m.fields, m.boosts);
        if (m.lenient) dropUnfitFields(leaf);
      } else if (leaf.kind() == Query::Kind::query_string) {
        queryString(leaf);
      } else if (leaf.kind() == Query::Kind::match && leaf.as<Query::Match>()->lenient) {
        lenientLeaf(leaf);
      }
    });
  }

  dsl::List<std::string_view> expand(std::pmr::memory_resource& arena,
                                     std::string_view name) const override {
    dsl::List<std::string_view> out(&arena);
    if (!isPattern(name)) {
      out.push_back(name);
      return out;
    }
    for (const FieldDef& f : ctx_.table->fields) {
      const std::string_view path = f.path;
      if (!path.starts_with(prefix_) || !searchable(f)) continue;
      const std::string_view rel = path.substr(prefix_.size());
      if (fallback::globMatch(name, rel)) out.push_back(rel);
    }
    return out;
  }

  bool isText(std::string_view field) const override {
    const FieldDef* f = def(field);
    // A field the mapping does not know is read from the sources as text.
    return f == nullptr || f->os_type == OsType::text;
  }

 private:
  const FieldDef* def(std::string_view field) const {
    if (prefix_.empty()) return ctx_.table->byPath(field);
    std::string full = prefix_;
    full.append(field);
    return ctx_.table->byPath(full);
  }

  // The fields of a list with patterns replaced by what they match; the boosts follow.
  void expandList(dsl::List<std::string_view>& fields, dsl::List<float>& boosts) const {
    bool any = false;
    for (std::string_view f : fields) any = any || isPattern(f);
    if (!any) return;
    dsl::List<std::string_view> names(&mr_);
    dsl::List<float> weights(&mr_);
    for (std::size_t i = 0; i < fields.size(); ++i) {
      const float b = i < boosts.size() ? boosts[i] : 1.0f;
      for (std::string_view f : expand(mr_, fields[i])) {
        names.push_back(f);
        weights.push_back(b);
      }
    }
    fields = std::move(names);
    if (boosts.empty()) weights.clear();
    boosts = std::move(weights);
  }

  // Whether `v` is a value the field can hold, where the field holds exact values other than
  // text (numbers, dates, booleans); every value fits text, keyword and unmapped fields.
  bool fits(std::string_view field, const json::Value& v) const {
    const FieldDef* f = def(field);
    if (f == nullptr || f->os_type == OsType::text || f->os_type == OsType::keyword ||
        !index::mapping::holdsExactValue(f->os_type))
      return true;
    if (v.isNull()) return true;
    return filter::lit(ctx_, f->os_type, v).has_value();
  }

  // A lenient query's leaf whose value its field cannot hold matches nothing; a range needs
  // both ends to fit.
  void lenientLeaf(Query& leaf) const {
    bool fit = true;
    switch (leaf.kind()) {
      case Query::Kind::match: {
        const auto& m = *leaf.as<Query::Match>();
        fit = m.prefix_last || fits(m.field, json::Value::string(m.query));
        break;
      }
      case Query::Kind::match_phrase: {
        const auto& m = *leaf.as<Query::MatchPhrase>();
        fit = fits(m.field, json::Value::string(m.value));
        break;
      }
      case Query::Kind::term: {
        const auto& t = *leaf.as<Query::Term>();
        fit = fits(t.field, t.value);
        break;
      }
      case Query::Kind::range: {
        const auto& r = *leaf.as<Query::Range>();
        for (const auto* b : {&r.gt, &r.gte, &r.lt, &r.lte})
          if (*b && !(b->value().isString() && b->value().textValue() == "*"))
            fit = fit && fits(r.field, b->value());
        break;
      }
      default:
        break;
    }
    if (!fit) leaf.v = Query::MatchNone{};
  }

  // A lenient multi_match leaves out the fields that cannot hold its text.
  void dropUnfitFields(Query& leaf) const {
    auto& m = *leaf.as<Query::MultiMatch>();
    const json::Value text = json::Value::string(m.query);
    dsl::List<std::string_view> names(&mr_);
    dsl::List<float> weights(&mr_);
    for (std::size_t i = 0; i < m.fields.size(); ++i) {
      if (!fits(m.fields[i], text)) continue;
      names.push_back(m.fields[i]);
      if (i < m.boosts.size()) weights.push_back(m.boosts[i]);
    }
    if (names.empty()) {
      leaf.v = Query::MatchNone{};
      return;
    }
    m.fields = std::move(names);
    m.boosts = std::move(weights);
  }

  // Every text field with a column, as the default fields of a query string naming none.
  void allText(dsl::List<std::string_view>& out) const {
    for (const FieldDef& f : ctx_.table->fields) {
      const std::string_view path = f.path;
      if (f.os_type == OsType::text && f.state == FieldState::columned && !f.dup_col &&
          path.starts_with(prefix_))
        out.push_back(path.substr(prefix_.size()));
    }
  }

  void queryString(Query& q) {
    const auto& qs = *q.as<Query::QueryString>();
    dsl::List<std::string_view> fields(qs.fields.begin(), qs.fields.end(), &mr_);
    dsl::List<float> boosts(qs.boosts.begin(), qs.boosts.end(), &mr_);
    bool all = fields.empty();
    for (std::string_view f : fields) all = all || f == "*";
    if (fields.empty()) {
      allText(fields);
    } else {
      expandList(fields, boosts);
    }
    const dsl::QsInput in{.text = qs.query,
                          .fields = fields,
                          .boosts = boosts,
                          .default_op = qs.default_operator,
                          .all_fields = all,
                          .index = this};
    auto r = qs.simple ? dsl::QsParser::parseSimple(mr_, in) : dsl::QsParser::parse(mr_, in);
    // Only groups nested past the parser's bound fail, and the query parser refuses those
    // first; such a text stays for the full-text index to read as it is.
    if (!r) return;
    const bool lenient = qs.lenient;
    q.v = std::move((*r)->v);
    if (lenient) {
      std::string inner = prefix_;
      dsl::forEachLeaf(q, inner, [this](Query& leaf, const std::string&) { lenientLeaf(leaf); });
    }
  }

  const filter::Ctx& ctx_;
  std::pmr::memory_resource& mr_;
  std::string prefix_;  // the enclosing nested paths, each followed by "."
};

}  // namespace

void resolveTextForms(const filter::Ctx& ctx, dsl::Query& q) {
  TextForms(ctx).walk(q);
}

}  // namespace kvl::search::planner
