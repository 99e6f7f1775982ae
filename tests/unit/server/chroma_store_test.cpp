// A delete of the dialect on a store that fails is a failure the client sees, never a success
// that reads as "nothing matched" while the records are still there.
#include <gtest/gtest.h>

#include <string>

#include "engine/local_test_fixture.h"
#include "server/chroma/internal.h"
#include "server/chroma/router.h"
#include "server/http.h"
#include "store/zvec_c.h"

namespace kvl::server::chroma {
namespace {

using engine::local::testutil::EngineTest;

class ChromaStore : public EngineTest {
 protected:
  http::CaptureResponder deleteWhere(std::string_view body) {
    Ctx ctx;
    ctx.engine = eng_.get();
    ctx.gpa = &mr_;
    http::CaptureResponder cap;
    cap.arena = &mr_;
    deleteDocs({.ctx = ctx, .arena = mr_, .body = body, .rsp = cap.responder(), .index = "docs"});
    return cap;
  }
};

TEST_F(ChromaStore, AFailedDeleteByWhereIsAStoreFailure) {
  create("docs");
  ASSERT_TRUE(put("docs", "a", R"({"tag":"x","n":1})").has_value());
  ASSERT_TRUE(put("docs", "b", R"({"tag":"y","n":2})").has_value());
  constexpr std::string_view kWhere = R"({"where":{"tag":"x"}})";

  {
    store::Api failing = store::libraryApi();
    failing.zvec_collection_delete_by_filter = [](zvec_collection_t*, const char*) {
      return ZVEC_INTERNAL;
    };
    store::testing::ScopedApi scoped(failing);
    const auto cap = deleteWhere(kWhere);
    EXPECT_EQ(cap.status, 500) << cap.body;
    EXPECT_EQ(cap.body.find("\"deleted\""), std::string_view::npos) << cap.body;
  }
  // Nothing was deleted, and the same delete on the healthy store removes the one record.
  auto n = eng_->docCount("docs");
  ASSERT_TRUE(n.has_value());
  EXPECT_EQ(*n, 2u);
  const auto cap = deleteWhere(kWhere);
  EXPECT_EQ(cap.status, 200);
  EXPECT_EQ(cap.body, R"({"deleted":1})");
}

}  // namespace
}  // namespace kvl::server::chroma
