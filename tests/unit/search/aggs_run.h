// Runs an aggregations body over a few documents and gives the rendered JSON text.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "index/json_fixture.h"
#include "search/aggs.h"

namespace kvl::search::aggs::test {

struct Run {
  kvl::test::JsonArena j;
  index::mapping::FieldTable table;

  // Documents are a JSON array; a document's id is "d" and its position, its score the
  // number in `scores` at that position (1 when absent).
  std::string operator()(std::string_view aggs, std::string_view docs, bool typed = false,
                         std::vector<double> scores = {}) {
    auto set = parse(j.mr, j.parse(aggs));
    EXPECT_TRUE(set.has_value()) << aggs;
    if (!set) return "";
    set->setIndex("idx");
    filter::Ctx ctx{.arena = &j.mr, .table = &table, .now_ms = 0};
    auto arr = j.parse(docs);
    std::size_t i = 0;
    for (const auto& d : arr.arrayRef()) {
      std::string* id =
          new (j.mr.allocate(sizeof(std::string))) std::string("d" + std::to_string(i));
      DocRef ref{.id = *id, .score = i < scores.size() ? scores[i] : 1.0};
      EXPECT_TRUE(set->accumulate(j.mr, ctx, d, ref).has_value());
      EXPECT_TRUE(set->accumulateGlobal(j.mr, ctx, d, ref).has_value());
      ++i;
    }
    buckets = set->countBuckets();
    auto out = set->render(j.mr, typed);
    EXPECT_TRUE(out.has_value());
    auto text = api::jsonutil::stringify(j.mr, *out);
    return std::string(*text);
  }
  std::size_t buckets = 0;
};

}  // namespace kvl::search::aggs::test
