// A search of the dialect on a store that fails is a failure the client sees, never an empty
// result that reads as "nothing matched".
#include <gtest/gtest.h>

#include <string>

#include "engine/local_test_fixture.h"
#include "server/algolia/internal.h"
#include "server/algolia/router.h"
#include "store/zvec_c.h"

namespace kvl::server::algolia {
namespace {

using engine::local::testutil::EngineTest;

class AlgoliaStore : public EngineTest {};

TEST_F(AlgoliaStore, AFailingStoreIsNotAnEmptyAnswer) {
  create("docs");
  ASSERT_TRUE(put("docs", "a", R"({"title":"hello world","tag":"x","n":1})").has_value());
  Ctx ctx;
  ctx.engine = eng_.get();
  ctx.gpa = &mr_;
  auto search = json::parse(mr_, R"({"query":"hello"})");
  ASSERT_TRUE(search.has_value());

  // The healthy store finds the document.
  auto found = searchIndex(ctx, mr_, "docs", *search);
  ASSERT_TRUE(found.has_value());
  EXPECT_EQ(json::asI64(json::get(*found, "nbHits").value_or(json::null())).value_or(-1), 1);

  store::Api failing = store::libraryApi();
  failing.zvec_collection_query = [](zvec_collection_t*, const zvec_vector_query_t*, zvec_doc_t***,
                                     size_t*) { return ZVEC_INTERNAL; };
  failing.zvec_collection_count = [](zvec_collection_t*, const zvec_vector_query_t*, uint64_t,
                                     uint64_t*) { return ZVEC_INTERNAL; };
  store::testing::ScopedApi scoped(failing);
  auto failed = searchIndex(ctx, mr_, "docs", *search);
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().status, 500);

  // A missing index is no empty answer either: the client is told it is not there.
  auto missing = searchIndex(ctx, mr_, "nowhere", *search);
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().status, 404);
}

}  // namespace
}  // namespace kvl::server::algolia
