// Writes on a single-primary node whose op-log cannot take records. Followers only ever see
// what the log holds, so a write the log refused must not be answered as a success, and no
// further write may be carried out until the log's disk takes writes again.
#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>

#include "cluster/cluster.h"
#include "engine/local_test_fixture.h"
#include "fsx.h"
#include "server/http.h"
#include "server/qdrant/router.h"
#include "server/routes.h"

namespace kvl::server::routes {
namespace {

using engine::local::testutil::EngineTest;

constexpr std::string_view kFullDisk =
    R"({"error":{"root_cause":[{"type":"korva_nel_engine_exception",)"
    R"("reason":"engine error: no space left on device"}],)"
    R"("type":"korva_nel_engine_exception",)"
    R"("reason":"engine error: no space left on device"},"status":500})";
constexpr std::string_view kIoError =
    R"({"error":{"root_cause":[{"type":"korva_nel_engine_exception",)"
    R"("reason":"engine error: input/output error"}],)"
    R"("type":"korva_nel_engine_exception",)"
    R"("reason":"engine error: input/output error"},"status":500})";

class PrimaryLogRefuses : public EngineTest {
 protected:
  void SetUp() override {
    EngineTest::SetUp();
    create("lf");
    cluster::cluster::Config cfg;
    cfg.advertise = transport::Addr{.host = "127.0.0.1", .port = 1};
    auto made = cluster::cluster::Cluster::init(cfg, *eng_, dir_, {});
    ASSERT_TRUE(made.has_value());
    node_ = std::move(*made);
    ctx_.engine = eng_.get();
    ctx_.cluster = node_.get();
  }
  void TearDown() override {
    node_.reset();
    EngineTest::TearDown();
  }

  struct Answer {
    uint16_t status = 0;
    std::string body;
  };
  Answer send(std::string_view method, std::string_view target, std::string_view body = {}) {
    std::pmr::monotonic_buffer_resource arena;
    http::CaptureResponder cap;
    cap.arena = &arena;
    http::Request req;
    req.method = method;
    req.target = target;
    req.body = body;
    dispatch(ctx_, arena, req, cap.responder());
    return {cap.status, std::string(cap.body)};
  }
  bool stored(std::string_view id) {
    auto d = eng_->getDoc(mr_, "lf", id);
    return d.has_value() && d->has_value();
  }

  Ctx ctx_;
  std::unique_ptr<cluster::cluster::Cluster> node_;
};

// Whatever stops the log, the write it refused is not acknowledged, later writes are refused
// before they reach the engine, and writing works again (and is logged) once the disk does.
TEST_F(PrimaryLogRefuses, NoSuccessForAnUnloggedWriteAndNoWritesUntilTheLogRecovers) {
  struct Case {
    const char* what;
    fsx::testing::Faults faults;
    std::string_view refused;  // the answer to the write the log refused
    std::string_view blocked;  // the answer to later writes while the log cannot append
    const char* logged;        // on standard error
  };
  const Case cases[] = {
      {"full disk", {.disk_space = 0}, kFullDisk, kFullDisk, "no space left on device"},
      {"failing sync", {.fail_fsyncs = 1000}, kIoError, kIoError, "input/output error"},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string first = "a" + std::to_string(n);
    const std::string second = "b" + std::to_string(n++);
    const uint64_t end = node_->logEnd();
    {
      fsx::testing::ScopedFaults faults(c.faults);
      ::testing::internal::CaptureStderr();
      const Answer a = send("PUT", "/lf/_doc/" + first, R"({"n":1})");
      const Answer b = send("PUT", "/lf/_doc/" + second, R"({"n":2})");
      const std::string log = ::testing::internal::GetCapturedStderr();
      EXPECT_EQ(a.status, 500);
      EXPECT_EQ(a.body, c.refused);
      EXPECT_EQ(b.status, 500);
      EXPECT_EQ(b.body, c.blocked);
      EXPECT_EQ(node_->logEnd(), end) << "nothing of either write reaches the followers";
      EXPECT_FALSE(stored(second)) << "a write refused up front is not carried out";
      EXPECT_NE(log.find("op-log append"), std::string::npos) << log;
      EXPECT_NE(log.find(c.logged), std::string::npos) << log;
    }
    // The disk is back: the refused writes can be sent again and are logged this time.
    EXPECT_EQ(send("PUT", "/lf/_doc/" + first, R"({"n":1})").status / 100, 2);
    EXPECT_EQ(send("PUT", "/lf/_doc/" + second, R"({"n":2})").status, 201);
    EXPECT_EQ(node_->logEnd(), end + 2);
  }
}

// Every kind of document write goes through the same gate.
TEST_F(PrimaryLogRefuses, EveryKindOfWriteIsRefusedWhileTheLogDiskIsFull) {
  ASSERT_EQ(send("PUT", "/lf/_doc/1", R"({"n":1})").status, 201);
  struct Case {
    std::string_view method, target, body;
  };
  const Case cases[] = {
      {"PUT", "/lf/_doc/2", R"({"n":2})"},
      {"POST", "/lf/_doc", R"({"n":3})"},
      {"PUT", "/lf/_create/4", R"({"n":4})"},
      {"POST", "/lf/_update/1", R"({"doc":{"n":5}})"},
      {"POST", "/lf/_bulk", "{\"index\":{\"_id\":\"6\"}}\n{\"n\":6}\n"},
      {"DELETE", "/lf/_doc/1", ""},
      {"PUT", "/lf/_mapping", R"({"properties":{"extra":{"type":"keyword"}}})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + std::string(c.target));
    const uint64_t end = node_->logEnd();
    {
      fsx::testing::ScopedFaults full({.disk_space = 0});
      ::testing::internal::CaptureStderr();
      const Answer a = send(c.method, c.target, c.body);
      ignoreResult(::testing::internal::GetCapturedStderr(), "only the answer is checked here");
      EXPECT_EQ(a.status, 500) << a.body;
      EXPECT_EQ(a.body, kFullDisk);
      EXPECT_EQ(node_->logEnd(), end);
    }
    // A write after the disk is back clears the block for the next case.
    EXPECT_EQ(send("PUT", "/lf/_doc/probe", R"({"n":0})").status / 100, 2);
  }
}

// A dialect port does not know which of its requests write, so its commit gate looks after the
// fact: a write whose record the log refused is not answered as a success there either, and
// says why in the dialect's own error shape.
TEST_F(PrimaryLogRefuses, ADialectWriteTheLogRefusedIsNoSuccess) {
  qdrant::Ctx qctx{.engine = eng_.get()};
  http::Handler h;
  h.dialect = dialects::Kind::qdrant;
  h.ctx = &ctx_;
  h.dialect_ctx = &qctx;
  const auto send = [&](std::string_view method, std::string_view target, std::string_view body) {
    std::pmr::monotonic_buffer_resource arena;
    http::CaptureResponder cap;
    cap.arena = &arena;
    http::Request req;
    req.method = method;
    req.target = target;
    req.body = body;
    h.handle(arena, req, cap.responder());
    return Answer{cap.status, std::string(cap.body)};
  };
  ASSERT_EQ(send("PUT", "/collections/q", R"({"vectors":{"size":2,"distance":"Dot"}})").status,
            200);
  constexpr std::string_view kPoint = R"({"points":[{"id":1,"vector":[0.5,0.5]}]})";
  const uint64_t end = node_->logEnd();
  {
    fsx::testing::ScopedFaults full({.disk_space = 0});
    ::testing::internal::CaptureStderr();
    const Answer a = send("PUT", "/collections/q/points", kPoint);
    ignoreResult(::testing::internal::GetCapturedStderr(), "only the answer is checked here");
    EXPECT_EQ(a.status, 500);
    EXPECT_EQ(a.body, R"({"status":{"error":"engine error: no space left on device"},"time":0})");
    EXPECT_EQ(node_->logEnd(), end);
  }
  EXPECT_EQ(send("PUT", "/collections/q/points", kPoint).status, 200);
  EXPECT_EQ(node_->logEnd(), end + 1);
}

}  // namespace
}  // namespace kvl::server::routes
