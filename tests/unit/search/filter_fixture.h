// A field table and request context shared by the query-translation suites: filter
// translation, planning, full-text strings and the per-document evaluator all read the same
// mapping, so a case in one suite means the same thing in the others.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "index/docvalues.h"
#include "index/json_fixture.h"
#include "index/mapping.h"
#include "search/dsl.h"
#include "search/filter.h"

namespace kvl::search::test {

namespace json = api::jsonutil;
using index::mapping::FieldState;

// title has a keyword sub-field, body none; stopped has stopwords; secret is source-only.
inline constexpr std::string_view kMapping = R"({"properties":{
  "title":{"type":"text","fields":{"keyword":{"type":"keyword"}}},
  "body":{"type":"text"},
  "stopped":{"type":"text"},
  "name":{"type":"keyword"},
  "tags":{"type":"keyword","array":true},
  "price":{"type":"long"},
  "nums":{"type":"long","array":true},
  "score":{"type":"double"},
  "ok":{"type":"boolean"},
  "when":{"type":"date"},
  "v":{"type":"knn_vector","dimension":3,"method":{"name":"hnsw","space_type":"cosinesimil"}},
  "w":{"type":"knn_vector","dimension":2},
  "feat":{"type":"rank_features"},
  "secret":{"type":"keyword"},
  "ghost":{"type":"text"}}})";

// 2024-01-16T12:00:00Z: "now-1d/d" is 2024-01-15T00:00:00Z = 1705276800000.
inline constexpr std::int64_t kNow = 1705406400000;

class QueryFixture : public ::testing::Test {
 protected:
  QueryFixture() {
    auto t = index::mapping::parseMappings(j.parse(kMapping));
    EXPECT_TRUE(t.has_value());
    if (t) table = std::move(*t);
    for (auto& f : table.fields) {
      if (f.path == "secret" || f.path == "ghost") f.state = FieldState::source_only;
      if (f.path == "stopped") f.stops = {"the", "a", "of"};
      if (f.path == "v") f.ef_search = 64;
    }
    ctx = {.arena = &j.mr, .table = &table, .now_ms = kNow};
  }

  dsl::Query* q(std::string_view body) {
    auto r = dsl::parse(j.mr, j.parse(body));
    EXPECT_TRUE(r.has_value()) << "query fixture does not parse: " << body;
    return r.value_or(dsl::make(j.mr, dsl::Query::MatchNone{}));
  }

  // A filter result as one comparable text.
  static std::string show(const filter::Result& r) {
    switch (r.kind) {
      case filter::Result::Kind::str:
        return std::string(r.text);
      case filter::Result::Kind::match_none:
        return "<none>";
      case filter::Result::Kind::match_all:
        return "<all>";
      case filter::Result::Kind::unsupported:
        return "<unsupported: " + std::string(r.text) + ">";
    }
    return "?";
  }

  std::string translate(std::string_view body) {
    return show(filter::toFilter(ctx, *q(body)));
  }

  ::kvl::test::JsonArena j;
  index::mapping::FieldTable table;
  filter::Ctx ctx;
};

}  // namespace kvl::search::test
