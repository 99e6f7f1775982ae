// Readers of the text, term-level and geo leaf queries.
#include <array>
#include <new>

#include <fmt/format.h>

#include "search/dsl/internal.h"
#include "search/terms_lookup.h"

namespace kvl::search::dsl::detail {

namespace {

// The text of a match query: strings as they are, booleans and numbers as their JSON text.
R<std::string_view> matchText(Ctx& c, const json::Value& v) {
  // A string is used as it is, without a copy. A boolean or number is rendered into the arena, so
  // true becomes the text true. Arrays, objects and null are BadQuery.
  switch (v.kind()) {
    case json::Kind::String:
      return v.textValue();
    case json::Kind::Bool:
    case json::Kind::Int:
    case json::Kind::Float: {
      auto s = json::valueToString(c.arena, v);
      // An empty result from the renderer is treated as the arena running out and travels as
      // bad_alloc, like the container failures.
      if (!s) throw std::bad_alloc();
      return *s;
    }
    default:
      return bad();
  }
}

// Folds only ASCII A–Z, so "AND" equals "and", but bytes outside that range must match exactly.
bool caseEqual(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    auto lower = [](char ch) { return (ch >= 'A' && ch <= 'Z') ? char(ch + 32) : ch; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

bool isOneOf(std::string_view key, std::initializer_list<std::string_view> keys) {
  for (std::string_view k : keys) {
    if (k == key) return true;
  }
  return false;
}

// The first member of a field-keyed body that is not one of the option keys.
const json::Member* firstField(const json::Value& body,
                               std::initializer_list<std::string_view> options) {
  // Members are checked in their written order. The result is null both for a body that is not an
  // object and for one whose members are all option keys.
  const json::Object* o = body.asObject();
  if (!o) return nullptr;
  for (const json::Member& m : *o) {
    if (!isOneOf(m.key, options)) return &m;
  }
  return nullptr;
}

// How deep parenthesised groups nest in a query-string text, counted as the full-text
// parser counts them: parentheses inside "phrases" and escaped ones do not open groups, and
// a ")" with no group open closes nothing.
int groupDepth(std::string_view text) {
  // Counts only open groups; an unmatched ")" does not go below zero. For (a (b) "(c)") the depth
  // peaks at 2 and the quoted "(c)" is skipped.
  int depth = 0;
  int deepest = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    switch (text[i]) {
      case '"': {
        const std::size_t close = text.find('"', i + 1);
        // With an unclosed quote, the rest of the text is not scanned and the deepest depth seen
        // so far stands.
        if (close == std::string_view::npos) return deepest;
        i = close;
        break;
      }
      case '\\':
        // Skips the escaped character, so \( neither opens nor closes a group; a trailing
        // backslash simply ends the loop.
        ++i;
        break;
      case '(':
        deepest = std::max(deepest, ++depth);
        break;
      case ')':
        if (depth > 0) --depth;
        break;
      default:
        break;
    }
  }
  return deepest;
}

// Any point the geo reader rejects becomes a plain BadQuery.
R<geo::Point> point(const json::Value& v) {
  auto p = geo::parsePoint(v);
  if (!p) return bad();
  return *p;
}

// Whether a geo query asks for its points to be checked: unless "validation_method" says
// ignore_malformed or coerce, a latitude outside [-90, 90] or a longitude outside
// [-180, 180] is the client's mistake, not a point that matches nothing (or everything).
bool strictGeo(const json::Value& body) {
  auto m = json::getStr(body, "validation_method");
  // A missing key is strict, and so is any value other than the two lenient ones, compared without
  // case.
  return !m || !(caseEqual(*m, "ignore_malformed") || caseEqual(*m, "coerce"));
}

std::optional<std::unexpected<Err>> refuseOffEarth(Ctx& c, std::string_view query,
                                                   std::initializer_list<geo::Point> points) {
  // Points are checked in the order given and only the first bad one is reported. When both
  // coordinates are off, latitude is named, e.g. "illegal latitude value [95] for [geo_distance]".
  // The message is copied into the arena because the reason must outlive this call.
  for (const geo::Point& p : points) {
    const bool lat_ok = p.lat >= -90 && p.lat <= 90;
    if (lat_ok && p.lon >= -180 && p.lon <= 180) continue;
    return refuse(c, json::copyText(c.arena, fmt::format("illegal {} value [{}] for [{}]",
                                                         lat_ok ? "longitude" : "latitude",
                                                         lat_ok ? p.lon : p.lat, query)));
  }
  return std::nullopt;
}

}  // namespace

R<FieldText> parseFieldText(Ctx& c, const json::Value& body, std::string_view key) {
  // Accepts the short form {"f": "text"} or an object holding the text under key, falling back to
  // "query". Any other shape is BadQuery.
  const json::Member* m = singleMember(body);
  if (!m) return bad();
  if (auto s = json::asStr(m->value)) return FieldText{m->key, *s};
  if (!m->value.isObject()) return bad();
  auto s = json::getStr(m->value, key);
  if (!s) s = json::getStr(m->value, "query");
  if (!s) return bad();
  return FieldText{m->key, *s};
}

namespace {

// "lenient": true (or the text "true", as query parameters and some clients send it).
bool isLenient(const json::Value& body) {
  // Any other type, or any other string, counts as not lenient.
  auto v = json::get(body, "lenient");
  if (!v) return false;
  if (v->isBool()) return v->boolValue();
  return v->isString() && v->textValue() == "true";
}

}  // namespace

R<Query::Match> parseMatch(Ctx& c, const json::Value& body) {
  const json::Member* m = singleMember(body);
  if (!m) return bad();
  // The short form carries only the text, so every option keeps the value Query::Match gives it.
  if (!m->value.isObject()) {
    auto text = matchText(c, m->value);
    if (!text) return std::unexpected(text.error());
    return Query::Match{m->key, *text};
  }
  auto q = json::get(m->value, "query");
  if (!q) return bad();
  auto text = matchText(c, *q);
  if (!text) return std::unexpected(text.error());
  Query::Match out{m->key, *text, parseOperator(m->value)};
  out.lenient = isLenient(m->value);
  if (auto msm = json::get(m->value, "minimum_should_match")) {
    // A value that none of the msm forms reads is refused with the fixed reason rather than
    // ignored.
    out.msm = parseMinShouldMatch(*msm);
    if (!out.msm) return refuse(c, kBadMsm);
  }
  if (auto zero = json::get(m->value, "zero_terms_query")) {
    const auto option = json::asStr(*zero);
    // "all" sets the flag and "none" leaves it clear, both compared without case. Any other
    // string, or a value that is not a string, sets a reason naming what was sent and fails as
    // BadQuery.
    if (option && caseEqual(*option, "all")) {
      out.zero_terms_all = true;
    } else if (!option || !caseEqual(*option, "none")) {
      // Taking another value as "none" would answer nothing where everything may be wanted.
      auto shown = option ? *option : json::stringify(c.arena, *zero).value_or("");
      c.why =
          json::copyText(c.arena, fmt::format("Unsupported zero_terms_query value [{}]", shown));
      return bad();
    }
  }
  return out;
}

R<Query::MultiMatch> parseMultiMatch(Ctx& c, const json::Value& body) {
  if (!body.isObject()) return bad();
  auto q = json::getStr(body, "query");
  if (!q) return bad();
  auto listed = json::get(body, "fields");
  // fields may be absent but, when present, must be an array. A list that ends up empty is
  // BadQuery, since multi_match has nothing to search.
  if (listed && !listed->isArray()) return bad();
  auto fields = parseBoostedFields(c.arena, listed);
  if (!fields) return std::unexpected(fields.error());
  if (fields->fields.empty()) return bad();
  return Query::MultiMatch{.fields = std::move(fields->fields),
                           .query = *q,
                           .operator_ = parseOperator(body),
                           .boosts = std::move(fields->boosts),
                           .lenient = isLenient(body)};
}

R<Query::QueryString> parseQueryString(Ctx& c, const json::Value& body, bool simple) {
  if (!body.isObject()) return bad();
  auto q = json::getStr(body, "query");
  if (!q) return bad();
  auto listed = json::get(body, "fields");
  if (listed && !listed->isArray()) return bad();
  auto fields = parseBoostedFields(c.arena, listed);
  if (!fields) return std::unexpected(fields.error());
  // Only an empty fields list consults default_field, and only when it is a string; otherwise the
  // list stays empty, which is accepted here.
  if (fields->fields.empty()) {
    if (auto df = json::get(body, "default_field"); df && df->isString()) {
      auto one = parseBoostedFields(c.arena, *df);
      if (!one) return std::unexpected(one.error());
      fields = std::move(one);
    }
  }
  // Counts groups the way the full-text parser nests them. A text with more group levels than the
  // limit is refused before the query is built.
  if (int d = groupDepth(*q); d > kMaxQsGroupDepth) {
    return refuse(
        c, json::copyText(c.arena, fmt::format("the query_string query nests groups {} levels "
                                               "deep; at most {} are allowed",
                                               d, kMaxQsGroupDepth)));
  }
  Operator op = Operator::or_op;
  if (auto s = json::getStr(body, "default_operator")) {
    // Only "and", in any case, selects and; every other value, or its absence, leaves or.
    if (caseEqual(*s, "and")) op = Operator::and_op;
  }
  return Query::QueryString{.fields = std::move(fields->fields),
                            .query = *q,
                            .default_operator = op,
                            .boosts = std::move(fields->boosts),
                            .simple = simple,
                            .lenient = isLenient(body)};
}

R<Query::Terms> parseTerms(Ctx& c, const json::Value& body) {
  const json::Object* o = body.asObject();
  if (!o) return bad();
  // The first member whose value is an array names the field; members holding non-arrays are
  // passed over. No array member at all is BadQuery.
  for (const json::Member& m : *o) {
    if (const json::Array* a = m.value.asArray()) {
      // The count limit is checked before the values are copied, so an oversized list is never
      // copied into the arena.
      if (a->size() > kMaxTermsCount) {
        return refuse(
            c, json::copyText(c.arena, fmt::format("the terms query on [{}] lists {} values; "
                                                   "at most {} are allowed",
                                                   m.key, a->size(), kMaxTermsCount)));
      }
      Query::Terms t{m.key, List<json::Value>(a->begin(), a->end(), &c.arena)};
      // The lookup is built from the arena copy stored in t, so it refers to data that lives as
      // long as the query.
      t.lookup = buildTermsLookup(c.arena, t.values);
      return t;
    }
  }
  return bad();
}

R<Query::Ids> parseIds(Ctx& c, const json::Value& body) {
  if (!body.isObject()) return bad();
  auto vals = json::get(body, "values");
  const json::Array* a = vals ? vals->asArray() : nullptr;
  if (!a) return bad();
  Query::Ids ids{List<std::string_view>(&c.arena)};
  ids.values.reserve(a->size());
  // Every id must be a string; one holding a NUL byte is refused with its reason.
  for (const json::Value& e : *a) {
    auto s = json::asStr(e);
    if (!s) return bad();
    if (auto r = refuseNul(c, *s)) return *r;
    ids.values.push_back(*s);
  }
  return ids;
}

R<Query::Range> parseRange(Ctx& c, const json::Value& body) {
  const json::Object* o = body.asObject();
  if (!o || o->empty()) return bad();
  // The first member is taken as the field whatever its name; any later members are not read.
  const json::Member& m = *o->begin();
  if (!m.value.isObject()) return bad();
  Query::Range r;
  r.field = m.key;
  r.gt = json::get(m.value, "gt");
  r.gte = json::get(m.value, "gte");
  r.lt = json::get(m.value, "lt");
  r.lte = json::get(m.value, "lte");
  // from and to stand in for gte and lte only when those are absent, so gte wins over from.
  if (!r.gte) r.gte = json::get(m.value, "from");
  if (!r.lte) r.lte = json::get(m.value, "to");
  // A bound given as JSON null still counts as present here; makeRange drops such bounds.
  if (!r.gt && !r.gte && !r.lt && !r.lte) return bad();
  // A null format is treated as no format. A format that is not text, or that the date parser
  // rejects, is refused with a reason.
  if (auto f = json::get(m.value, "format"); f && !f->isNull()) {
    auto text = json::asStr(*f);
    if (!text) return refuse(c, "[range] [format] must be a text");
    auto parsed = datefmt::parse(c.arena, *text);
    if (!parsed)
      return refuse(c, json::copyText(c.arena, fmt::format("[range] {}", parsed.error())));
    r.format = *parsed;
  }
  return r;
}

R<Query::GeoDistance> parseGeoDistance(Ctx& c, const json::Value& body) {
  const json::Object* o = body.asObject();
  if (!o || o->empty()) return bad();
  const json::Member* field = nullptr;
  // Option keys are passed over, and if more than one other member is present, the last one is the
  // field.
  for (const json::Member& m : *o) {
    if (m.key == "distance" || isOneOf(m.key, {"distance_type", "validation_method",
                                               "ignore_unmapped", "_name", "boost"})) {
      continue;
    }
    field = &m;  // the last one wins
  }
  if (!field) return bad();
  auto origin = point(field->value);
  if (!origin) return std::unexpected(origin.error());
  auto dist = json::get(body, "distance");
  if (!dist) return bad();
  std::optional<double> radius;
  // A string distance goes through the unit-aware parser, while a number is taken as it stands.
  if (auto s = json::asStr(*dist)) {
    radius = geo::parseDistance(*s);
  } else {
    radius = json::asF64(*dist);
  }
  if (!radius) return bad();
  // The range check runs only after the origin and the distance have both been read, so a
  // malformed body is BadQuery before it can be refused for its coordinates.
  if (strictGeo(body)) {
    if (auto r = refuseOffEarth(c, "geo_distance", {*origin})) return *r;
  }
  return Query::GeoDistance{field->key, *origin, *radius};
}

R<Query::GeoBoundingBox> parseGeoBoundingBox(Ctx& c, const json::Value& body) {
  const json::Member* m =
      firstField(body, {"validation_method", "type", "ignore_unmapped", "_name", "boost"});
  if (!m || !m->value.isObject()) return bad();
  const json::Value& box = m->value;
  Query::GeoBoundingBox b;
  b.field = m->key;
  // Two opposite corners, either diagonal; the first named corner decides the form.
  auto corners = [&](std::string_view first, std::string_view second, bool top_left) -> bool {
    auto a = json::get(box, first);
    auto z = json::get(box, second);
    if (!a || !z) return false;
    auto pa = geo::parsePoint(*a);
    auto pz = geo::parsePoint(*z);
    if (!pa || !pz) return false;
    b.top = pa->lat;
    b.bottom = pz->lat;
    b.left = top_left ? pa->lon : pz->lon;
    b.right = top_left ? pz->lon : pa->lon;
    return true;
  };
  auto checked = [&]() -> R<Query::GeoBoundingBox> {
    if (strictGeo(body)) {
      if (auto r = refuseOffEarth(c, "geo_bounding_box",
                                  {geo::Point{.lat = b.top, .lon = b.left},
                                   geo::Point{.lat = b.bottom, .lon = b.right}}))
        return *r;
    }
    return b;
  };
  // Whichever corner key is present decides the form. If its partner corner is missing or
  // unreadable, the box is BadQuery without trying the other forms.
  if (json::get(box, "top_left")) {
    if (!corners("top_left", "bottom_right", true)) return bad();
    return checked();
  }
  if (json::get(box, "top_right")) {
    if (!corners("top_right", "bottom_left", false)) return bad();
    return checked();
  }
  std::array<std::pair<std::string_view, double*>, 4> sides{
      {{"top", &b.top}, {"left", &b.left}, {"bottom", &b.bottom}, {"right", &b.right}}};
  // The side form needs all four keys as numbers; one missing or non-numeric side is BadQuery.
  for (auto& [key, slot] : sides) {
    auto v = json::get(box, key);
    auto d = v ? json::asF64(*v) : std::nullopt;
    if (!d) return bad();
    *slot = *d;
  }
  return checked();
}

namespace {

R<List<geo::Point>> pointList(Ctx& c, const json::Value& v) {
  const json::Array* a = v.asArray();
  if (!a) return bad();
  List<geo::Point> out(&c.arena);
  out.reserve(a->size());
  // The first point that does not parse ends the list with its error.
  for (const json::Value& e : *a) {
    auto p = point(e);
    if (!p) return std::unexpected(p.error());
    out.push_back(*p);
  }
  return out;
}

}  // namespace

R<Query::GeoPolygon> parseGeoPolygon(Ctx& c, const json::Value& body) {
  const json::Member* m =
      firstField(body, {"validation_method", "ignore_unmapped", "_name", "boost"});
  if (!m || !m->value.isObject()) return bad();
  auto pts = json::get(m->value, "points");
  if (!pts) return bad();
  auto list = pointList(c, *pts);
  if (!list) return std::unexpected(list.error());
  return Query::GeoPolygon{m->key, std::move(*list)};
}

R<List<geo::Point>> parseRing(Ctx& c, const json::Value& v) {
  const json::Array* a = v.asArray();
  // Takes the first element of the coordinates as the ring; any further rings are not read.
  if (!a || a->empty() || !a->front().isArray()) return bad();
  return pointList(c, a->front());
}

R<Query*> parseGeoShape(Ctx& c, const json::Value& body) {
  const json::Member* m = firstField(body, {"ignore_unmapped", "_name", "boost"});
  if (!m || !m->value.isObject()) return bad();
  const json::Value& settings = m->value;
  // A shape stored elsewhere, and any relation other than the three read here, yield an
  // Unsupported node instead of an error.
  if (json::get(settings, "indexed_shape")) {
    return make(c.arena, Query::Unsupported{"geo_shape indexed_shape"});
  }
  auto shape = json::get(settings, "shape");
  if (!shape) return bad();
  std::string_view relation = json::getStr(settings, "relation").value_or("intersects");
  if (relation != "intersects" && relation != "disjoint" && relation != "within") {
    return make(c.arena, Query::Unsupported{"geo_shape relation contains"});
  }
  auto type = json::getStr(*shape, "type");
  if (!type) return bad();
  auto coords = json::get(*shape, "coordinates");
  using Shape = Query::GeoShape::Shape;
  // Only disjoint sets negate, so within builds the same node as intersects.
  Query::GeoShape gs{.field = m->key, .shape = {}, .negate = relation == "disjoint"};

  if (caseEqual(*type, "envelope")) {
    const json::Array* a = coords ? coords->asArray() : nullptr;
    // An envelope needs exactly two points, top-left then bottom-right, stored as top, left,
    // bottom, right.
    if (!a || a->size() != 2) return bad();
    auto tl = point((*a)[0]);
    auto br = point((*a)[1]);
    if (!tl || !br) return bad();
    gs.shape.v = Shape::Envelope{tl->lat, tl->lon, br->lat, br->lon};
  } else if (caseEqual(*type, "polygon")) {
    if (!coords) return bad();
    auto ring = parseRing(c, *coords);
    if (!ring) return std::unexpected(ring.error());
    gs.shape.v = Shape::Polygon{std::move(*ring)};
  } else if (caseEqual(*type, "multipolygon")) {
    const json::Array* a = coords ? coords->asArray() : nullptr;
    if (!a) return bad();
    Shape::Multipolygon mp{List<List<geo::Point>>(&c.arena)};
    mp.rings.reserve(a->size());
    for (const json::Value& poly : *a) {
      auto ring = parseRing(c, poly);
      if (!ring) return std::unexpected(ring.error());
      mp.rings.push_back(std::move(*ring));
    }
    gs.shape.v = std::move(mp);
  } else if (caseEqual(*type, "circle")) {
    if (!coords) return bad();
    auto centre = point(*coords);
    if (!centre) return bad();
    // The circle radius must be a string the distance parser reads, such as a number with a unit;
    // a bare number is BadQuery.
    auto radius = json::getStr(*shape, "radius");
    auto metres = radius ? geo::parseDistance(*radius) : std::nullopt;
    if (!metres) return bad();
    gs.shape.v = Shape::Circle{*centre, *metres};
  } else if (caseEqual(*type, "point")) {
    if (!coords) return bad();
    auto p = point(*coords);
    if (!p) return bad();
    gs.shape.v = Shape::Point{*p};
  } else {
    // A type named none of the five above, compared without case, becomes an Unsupported node.
    return make(c.arena, Query::Unsupported{"geo_shape shape type"});
  }
  return make(c.arena, std::move(gs));
}

}  // namespace kvl::search::dsl::detail

namespace kvl::search::dsl {

// Null bounds are dropped first. A range left with no bound becomes an exists query on its field,
// so {"gte": null} builds exists(field).
Query* makeRange(std::pmr::memory_resource& arena, Query::Range r) {
  for (std::optional<json::Value>* b : {&r.gt, &r.gte, &r.lt, &r.lte}) {
    if (*b && b->value().isNull()) b->reset();
  }
  if (!r.gt && !r.gte && !r.lt && !r.lte) return make(arena, Query::Exists{r.field});
  return make(arena, std::move(r));
}

}  // namespace kvl::search::dsl
