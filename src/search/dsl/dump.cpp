// The canonical one-line rendering of query trees. Tests compare trees through it, so the
// form is stable: the kind, then its payload, with empty lists and default options left out
// where that keeps the text short.
#include <fmt/format.h>

#include "search/dsl.h"
#include "search/painless.h"

namespace kvl::search::dsl {

namespace {

// Builds the text by appending to out while it walks the tree. Each method writes right after what
// is already there, so the order of calls is the order of the text. Callers add their own
// separating spaces and closing brackets.
class Dumper {
 public:
  std::string out;

  // Writes the value as JSON text, so strings keep their quotes and escapes and numbers print as
  // JSON numbers. The writer fills a separate pmr string, which is then appended.
  void json(const json::Value& v) {
    std::pmr::string s;
    json::writeTo(s, v);
    out.append(s);
  }
  // Quotes the text as a JSON string, so a value holding a space, quote or bracket cannot be taken
  // for the surrounding syntax: a text a"b is written as "a\"b".
  void text(std::string_view s) {
    std::pmr::string q;
    json::writeTo(q, json::str(s));
    out.append(q);
  }
  void num(double d) { out += fmt::format("{}", d); }
  void point(const geo::Point& p) { out += fmt::format("({},{})", p.lat, p.lon); }
  // Points are separated by single spaces inside the brackets, each as (lat,lon), for example
  // [(1,2) (3,4)].
  void points(const List<geo::Point>& ps) {
    out += '[';
    for (std::size_t i = 0; i < ps.size(); ++i) {
      if (i) out += ' ';
      point(ps[i]);
    }
    out += ']';
  }
  void floats(const List<float>& fs) {
    out += '[';
    for (std::size_t i = 0; i < fs.size(); ++i) {
      if (i) out += ',';
      out += fmt::format("{}", fs[i]);
    }
    out += ']';
  }
  // Names are written bare and comma-separated. A boost follows its name as ^b only when a boosts
  // list is given, has an entry at that index, and that entry is not 1. With names title,body and
  // boosts 2,1 the text is [title^2,body].
  void names(const List<std::string_view>& ns, const List<float>* boosts = nullptr) {
    out += '[';
    for (std::size_t i = 0; i < ns.size(); ++i) {
      if (i) out += ',';
      out.append(ns[i]);
      if (boosts != nullptr && i < boosts->size() && (*boosts)[i] != 1.0f)
        out += fmt::format("^{}", (*boosts)[i]);
    }
    out += ']';
  }
  // A boost of 1 writes nothing; any other value adds a space and ^b, for example " ^2.5".
  void boost(float b) {
    if (b != 1.0f) out += fmt::format(" ^{}", b);
  }
  // Any value other than and_op prints as "or".
  void op(Operator o) { out += o == Operator::and_op ? "and" : "or"; }
  // Empty lists are skipped unless always is set; hybrid sets it so that no queries still print as
  // []. The leading space goes in only when something already follows the opening parenthesis, so
  // the text reads bool(must[...] filter[...]). Reading out.back() needs out to be non-empty; both
  // callers have already written "bool(" or "hybrid(".
  void list(std::string_view label, const List<Query*>& qs, bool always = false) {
    if (qs.empty() && !always) return;
    if (out.back() != '(') out += ' ';
    out.append(label);
    out += '[';
    for (std::size_t i = 0; i < qs.size(); ++i) {
      if (i) out += ' ';
      // Each clause is dumped recursively through query, so nested queries render inside the
      // brackets.
      query(*qs[i]);
    }
    out += ']';
  }

  void span(const spans::Node& n) {
    // Picks the writer for the span alternative held in n.v at compile time; child spans are
    // dumped recursively.
    std::visit(
        [&](const auto& p) {
          using T = std::decay_t<decltype(p)>;
          if constexpr (std::is_same_v<T, spans::Node::Term>) {
            out += "term(";
            text(p.text);
            out += ')';
          } else if constexpr (std::is_same_v<T, spans::Node::Near>) {
            // slop and in_order are always written, in_order as true or false, followed by each
            // clause after a space.
            out += fmt::format("near(slop={} in_order={}", p.slop, p.in_order);
            for (const spans::Node* c : p.clauses) {
              out += ' ';
              span(*c);
            }
            out += ')';
          } else if constexpr (std::is_same_v<T, spans::Node::OrQ>) {
            out += "or(";
            for (std::size_t i = 0; i < p.clauses.size(); ++i) {
              if (i) out += ' ';
              span(*p.clauses[i]);
            }
            out += ')';
          } else if constexpr (std::is_same_v<T, spans::Node::First>) {
            out += fmt::format("first(end={} ", p.end);
            span(*p.match);
            out += ')';
          } else {
            // The last branch serves the remaining alternative and prints its include tree before
            // its exclude tree.
            out += "not(";
            span(*p.include);
            out += ' ';
            span(*p.exclude);
            out += ')';
          }
        },
        n.v);
  }

  void shape(const Query::GeoShape::Shape& s) {
    using Shape = Query::GeoShape::Shape;
    // Envelope sides print in the order top, left, bottom, right. A multipolygon prints its rings
    // separated by spaces, each ring as a bracketed point list.
    std::visit(
        [&](const auto& p) {
          using T = std::decay_t<decltype(p)>;
          if constexpr (std::is_same_v<T, Shape::Envelope>) {
            out += fmt::format("envelope(top={} left={} bottom={} right={})", p.top, p.left,
                               p.bottom, p.right);
          } else if constexpr (std::is_same_v<T, Shape::Polygon>) {
            out += "polygon";
            points(p.points);
          } else if constexpr (std::is_same_v<T, Shape::Multipolygon>) {
            out += "multipolygon[";
            for (std::size_t i = 0; i < p.rings.size(); ++i) {
              if (i) out += ' ';
              points(p.rings[i]);
            }
            out += ']';
          } else if constexpr (std::is_same_v<T, Shape::Circle>) {
            out += "circle(";
            point(p.center);
            out += fmt::format(" r={})", p.radius_m);
          } else {
            out += "point";
            point(p.point);
          }
        },
        s.v);
  }

  void query(const Query& q) {
    // Overload resolution on payload picks the writer for the alternative held in q.v, so every
    // query kind in that variant needs a payload overload here.
    std::visit([&](const auto& p) { payload(p); }, q.v);
  }

  void payload(const Query::MatchAll&) { out += "match_all"; }
  void payload(const Query::MatchNone&) { out += "match_none"; }
  void payload(const Query::Term& p) {
    out += fmt::format("term({}=", p.field);
    json(p.value);
    out += ')';
  }
  void payload(const Query::Terms& p) {
    out += fmt::format("terms({}=[", p.field);
    for (std::size_t i = 0; i < p.values.size(); ++i) {
      if (i) out += ',';
      json(p.values[i]);
    }
    out += "])";
  }
  void payload(const Query::Range& p) {
    out += fmt::format("range({}", p.field);
    // Bounds are written in the fixed order gt, gte, lt, lte, and only when set; a range with gte
    // 18 and lt 65 dumps as range(age gte=18 lt=65).
    const std::pair<std::string_view, const std::optional<json::Value>*> bounds[] = {
        {"gt", &p.gt}, {"gte", &p.gte}, {"lt", &p.lt}, {"lte", &p.lte}};
    for (const auto& [name, b] : bounds) {
      if (!*b) continue;
      out += fmt::format(" {}=", name);
      json(**b);
    }
    // The format is written as its source text, without quotes.
    if (p.format != nullptr) out += fmt::format(" format={}", p.format->text);
    out += ')';
  }
  void payload(const Query::Exists& p) { out += fmt::format("exists({})", p.field); }
  void fieldText(std::string_view kind, std::string_view field, std::string_view value) {
    out += fmt::format("{}({}=", kind, field);
    text(value);
    out += ')';
  }
  void payload(const Query::Prefix& p) { fieldText("prefix", p.field, p.value); }
  void payload(const Query::Wildcard& p) {
    // Both pattern kinds share one layout; only the kind name tells a regexp from a wildcard.
    fieldText(p.regex ? "regexp" : "wildcard", p.field, p.value);
  }
  void payload(const Query::MatchPhrase& p) {
    fieldText("match_phrase", p.field, p.value);
    if (p.boost != 1.0f) {
      // Drops the ")" just written so the boost lands inside the parentheses, as in
      // match_phrase(title="a b" ^2).
      out.pop_back();
      boost(p.boost);
      out += ')';
    }
  }
  void payload(const Query::Ids& p) {
    out += "ids[";
    for (std::size_t i = 0; i < p.values.size(); ++i) {
      if (i) out += ',';
      text(p.values[i]);
    }
    out += ']';
  }
  void payload(const Query::Match& p) {
    out += fmt::format("match({}=", p.field);
    text(p.query);
    out += ' ';
    op(p.operator_);
    // prefix_last alone prints " prefix", and together with phrase it prints " phrase_prefix";
    // phrase without prefix_last prints nothing.
    if (p.prefix_last) out += p.phrase ? " phrase_prefix" : " prefix";
    boost(p.boost);
    if (p.msm) {
      out += " msm=";
      // Each of the count steps prints as value or upper<value, with % for a percentage. A
      // negative upper means no condition, so a plain 2 followed by 3<90% shows as "2 3<90%".
      for (std::uint8_t i = 0; i < p.msm->count; ++i) {
        const auto& st = p.msm->steps[i];
        if (i) out += ' ';
        if (st.upper >= 0) out += fmt::format("{}<", st.upper);
        out += fmt::format("{}{}", st.value, st.percent ? "%" : "");
      }
    }
    out += ')';
  }
  void payload(const Query::GeoDistance& p) {
    out += fmt::format("geo_distance({} ", p.field);
    point(p.origin);
    out += fmt::format(" r={})", p.radius_m);
  }
  void payload(const Query::GeoBoundingBox& p) {
    out += fmt::format("geo_bounding_box({} top={} left={} bottom={} right={})", p.field, p.top,
                       p.left, p.bottom, p.right);
  }
  void payload(const Query::Nested& p) {
    out += fmt::format("nested({} ", p.path);
    query(*p.query);
    // With inner hits on, the name ("-" when unnamed) and the size are always written; with them
    // off, the size shows only when it is not 3.
    if (p.inner_hits) {
      out +=
          fmt::format(" inner_hits={} size={}", p.inner_hits_name.value_or("-"), p.inner_hits_size);
    } else if (p.inner_hits_size != 3) {
      out += fmt::format(" size={}", p.inner_hits_size);
    }
    out += ')';
  }
  void payload(const Query::GeoPolygon& p) {
    out += fmt::format("geo_polygon({} ", p.field);
    points(p.points);
    out += ')';
  }
  void payload(const Query::GeoShape& p) {
    out += fmt::format("geo_shape({} ", p.field);
    // Only a negated shape is marked, as disjoint; all other relations print nothing here.
    if (p.negate) out += "disjoint ";
    shape(p.shape);
    out += ')';
  }
  void payload(const Query::Span& p) {
    out += fmt::format("span({} ", p.field);
    span(*p.node);
    out += ')';
  }
  void payload(const Query::TermsSet& p) {
    out += fmt::format("terms_set({}=[", p.field);
    for (std::size_t i = 0; i < p.values.size(); ++i) {
      if (i) out += ',';
      json(p.values[i]);
    }
    out += ']';
    if (p.msm) out += fmt::format(" msm={}", *p.msm);
    if (p.msm_field) out += fmt::format(" msm_field={}", *p.msm_field);
    out += ')';
  }
  void payload(const Query::Fuzzy& p) {
    out += fmt::format("fuzzy({}=", p.field);
    text(p.value);
    out += fmt::format(" edits={})", p.max_edits);
  }
  void payload(const Query::NeuralSparse& p) {
    out += fmt::format("neural_sparse({} [", p.field);
    for (std::size_t i = 0; i < p.indices.size(); ++i) {
      if (i) out += ' ';
      // Each entry prints as index:weight, pairing weights with indices by position.
      out += fmt::format("{}:{}", p.indices[i], p.weights[i]);
    }
    out += "])";
  }
  void payload(const Query::MultiMatch& p) {
    out += "multi_match(";
    names(p.fields, &p.boosts);
    out += '=';
    text(p.query);
    out += ' ';
    op(p.operator_);
    out += ')';
  }
  void payload(const Query::QueryString& p) {
    out += p.simple ? "simple_query_string(" : "query_string(";
    names(p.fields, &p.boosts);
    out += '=';
    text(p.query);
    out += ' ';
    op(p.default_operator);
    out += ')';
  }
  void payload(const Query::Knn& p) {
    out += fmt::format("knn({} ", p.field);
    floats(p.vector);
    out += fmt::format(" k={}", p.k);
    if (p.linear) out += " linear";
    if (p.filter) {
      out += " filter=";
      query(*p.filter);
    }
    out += ')';
  }
  void payload(const Query::ScriptScoreKnn& p) {
    out += fmt::format("script_score_knn({} ", p.field);
    floats(p.vector);
    if (p.space_type) out += fmt::format(" space={}", *p.space_type);
    out += " base=";
    query(*p.base);
    out += ')';
  }
  void payload(const Query::ScriptScoreCosmax& p) {
    out += "script_score_cosmax(";
    names(p.fields);
    out += ' ';
    floats(p.vector);
    out += " base=";
    query(*p.base);
    out += ')';
  }
  void payload(const Query::Hybrid& p) {
    out += "hybrid(";
    // The label is empty, so the clauses appear as [...] right after "hybrid(".
    list("", p.queries, true);
    out += ')';
  }
  void payload(const Query::Bool& p) {
    out += "bool(";
    list("must", p.must);
    list("should", p.should);
    list("must_not", p.must_not);
    list("filter", p.filter);
    // -1 leaves msm out; any other value, 0 included, is written after the lists.
    if (p.minimum_should_match != -1) {
      if (out.back() != '(') out += ' ';
      out += fmt::format("msm={}", p.minimum_should_match);
    }
    out += ')';
  }
  void payload(const Query::ScriptFilter& p) {
    out += "script(";
    // The script is rendered by the painless module's own dump.
    out += painless::dump(*p.script);
    out += ')';
  }
  void payload(const Query::Unsupported& p) {
    out += "unsupported(";
    text(p.name);
    out += ')';
  }
};

}  // namespace

// Each call uses a fresh Dumper, so no text carries over between dumps, and the built string is
// moved out.
std::string dump(const Query& q) {
  Dumper d;
  d.query(q);
  return std::move(d.out);
}

std::string dump(const spans::Node& n) {
  Dumper d;
  d.span(n);
  return std::move(d.out);
}

}  // namespace kvl::search::dsl
