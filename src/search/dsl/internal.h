// Shared pieces of the query DSL parser (search/dsl/*.cpp only).
//
// Parsers return std::expected; running out of arena memory surfaces as std::bad_alloc
// from the containers and travels to the request boundary, so the readers below need not
// thread it through every allocation.
#pragma once

#include <expected>
#include <memory_resource>
#include <optional>
#include <string_view>

#include "search/dsl.h"

namespace kvl::search::dsl::detail {

template <class T>
using R = std::expected<T, Err>;

inline std::unexpected<Err> bad() {
  return std::unexpected(Err::BadQuery);
}

// One parse: the arena, how deep the reader is in queries inside queries, and why the body
// was refused (set together with Err::Refused).
struct Ctx {
  std::pmr::memory_resource& arena;
  int depth = 0;
  std::string_view why{};  // the reason of a BadQuery, when there is a specific one
};

// Refuses the body with a reason for the client; `why` must live in the arena (or be
// static).
inline std::unexpected<Err> refuse(Ctx& c, std::string_view why) {
  c.why = why;
  return std::unexpected(Err::Refused);
}

// The refusal of a minimum_should_match that none of its forms reads.
inline constexpr std::string_view kBadMsm =
    "[minimum_should_match] must be an integer or a text such as 2, -1, 75%, -25% or 3<90%";

// Refuses a text that holds a NUL byte: the store takes texts as C strings, so such a value
// could never be searched for as written.
[[nodiscard]] std::optional<std::unexpected<Err>> refuseNul(Ctx& c, std::string_view text);

static_assert(kMaxDepth == 100, "the refusal below names the bound");
// The refusal of queries nested past kMaxDepth, naming the bound.
inline std::unexpected<Err> tooDeep(Ctx& c) {
  return refuse(c, "queries nest deeper than 100 levels (the query nesting bound)");
}

// Counts one level of nesting for as long as it lives; `ok()` is false past kMaxDepth.
class DepthGuard {
 public:
  explicit DepthGuard(Ctx& c) : c_(c) { ++c_.depth; }
  ~DepthGuard() { --c_.depth; }
  DepthGuard(const DepthGuard&) = delete;
  DepthGuard& operator=(const DepthGuard&) = delete;
  bool ok() const { return c_.depth <= kMaxDepth; }

 private:
  Ctx& c_;
};

// The dispatcher, with the nesting depth carried along.
R<Query*> parseQuery(Ctx& c, const json::Value& v);
R<Query::Bool> parseBoolBody(Ctx& c, const json::Value& body);
R<List<Query*>> parseClauses(Ctx& c, const std::optional<json::Value>& v);

// The one member of a single-field body, or nullptr when the body is not an object with
// exactly one member.
const json::Member* singleMember(const json::Value& body);

Operator parseOperator(const json::Value& obj);

// Leaf readers (search/dsl/leaves.cpp).
struct FieldText {
  std::string_view field;
  std::string_view text;
};
R<FieldText> parseFieldText(Ctx& c, const json::Value& body, std::string_view key);
R<Query::Match> parseMatch(Ctx& c, const json::Value& body);
R<Query::MultiMatch> parseMultiMatch(Ctx& c, const json::Value& body);
R<Query::QueryString> parseQueryString(Ctx& c, const json::Value& body, bool simple);
R<Query::Terms> parseTerms(Ctx& c, const json::Value& body);
R<Query::Ids> parseIds(Ctx& c, const json::Value& body);
R<Query::Range> parseRange(Ctx& c, const json::Value& body);
R<Query::GeoDistance> parseGeoDistance(Ctx& c, const json::Value& body);
R<Query::GeoBoundingBox> parseGeoBoundingBox(Ctx& c, const json::Value& body);
R<Query::GeoPolygon> parseGeoPolygon(Ctx& c, const json::Value& body);
R<Query*> parseGeoShape(Ctx& c, const json::Value& body);
R<List<geo::Point>> parseRing(Ctx& c, const json::Value& v);

// Span, vector, script and pattern readers (search/dsl/special.cpp).
// A span tree, or nullptr when a span kind in it is not served. `field` receives the field
// of the first span_term met, when still empty.
R<const spans::Node*> parseSpanNode(Ctx& c, std::string_view name, const json::Value& body,
                                    std::optional<std::string_view>& field);
R<Query::Knn> parseKnn(Ctx& c, const json::Value& body);
R<Query*> parseScriptScore(Ctx& c, const json::Value& body);
R<Query*> parseCosMax(Ctx& c, const json::Value& body, const json::Value& script,
                      std::string_view source);
R<Query*> parseScriptQuery(Ctx& c, const json::Value& body);
R<Query::NeuralSparse> parseNeuralSparse(Ctx& c, const json::Value& body);

// "<prefix>" + lang + " source=\"" + the first `cut` bytes of source + "\")", with the cut
// moved back to a character boundary so the reason stays valid UTF-8.
std::string_view scriptReason(Ctx& c, std::string_view prefix, std::string_view lang,
                              std::string_view source, std::size_t cut);

}  // namespace kvl::search::dsl::detail
