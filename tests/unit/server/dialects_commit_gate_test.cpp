// Dialect writes on a raft leader whose op-log disk is full. The main port answers such a write
// with the engine's full-disk error; every dialect port must give the same status and cause in
// its own error shape (not "not committed", which sends clients into retries a full disk will
// not end), and nothing of the write may be carried out. And dialect writes the leader logged
// but could not see committed in time: 504, it may have been applied.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <memory>
#include <memory_resource>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "cluster/cluster.h"
#include "cluster/raft.h"
#include "engine/local_test_fixture.h"
#include "fsx.h"
#include "mem_budget.h"
#include "server/algolia/router.h"
#include "server/chroma/router.h"
#include "server/http.h"
#include "server/pinecone/router.h"
#include "server/qdrant/router.h"
#include "server/routes.h"
#include "transport/test_peer.h"

namespace kvl::server::http {
namespace {

using Dialect = dialects::Kind;

constexpr std::string_view kCols = "/api/v2/tenants/default_tenant/databases/default_database";

// Set: the other voter keeps its log as it is and refuses every append that carries records,
// so nothing new is committed (heartbeats are still answered).
std::atomic<bool> g_voter_stalled{false};

// The other voter of a two-node raft cluster, as a script: it grants every (pre-)vote and takes
// every append, so the node under test leads and commits once its own log holds a record.
void agreeingVoter(testing::Peer& p) {
  while (const auto req = p.readRequest()) {
    std::pmr::monotonic_buffer_resource mr;
    const size_t split = req->find("\r\n\r\n");
    const std::string_view body = std::string_view(*req).substr(split + 4);
    std::optional<std::string_view> answer;
    if (req->find("/internal/raft/request-vote") != std::string::npos ||
        req->find("/internal/raft/pre-vote") != std::string::npos) {
      if (const auto v = cluster::raft::decodeVoteReq(mr, body))
        answer = cluster::raft::encodeVoteResp(mr, {.term = v->term, .granted = true});
    } else if (req->find("/internal/raft/append-entries") != std::string::npos) {
      if (const auto a = cluster::raft::decodeAppendArgs(mr, body)) {
        const bool take = a->entries.empty() || !g_voter_stalled.load();
        answer = cluster::raft::encodeAppendResp(
            mr, {.term = a->term,
                 .success = take,
                 .last_index = a->prev.index + (take ? a->entries.size() : 0)});
      }
    }
    const std::string_view text = answer.value_or("{}");
    if (!p.send(fmt::format("HTTP/1.1 200 OK\r\nContent-Type: application/json\r\n"
                            "Content-Length: {}\r\n\r\n{}",
                            text.size(), text)))
      return;
  }
}

// The raft node's threads run for the life of the process, so its engine and the other voter
// are made once per process and kept. Its data directory goes when the tests are done: an
// idle leader only sends heartbeats, which touch no file, and every run would otherwise leave
// a few hundred megabytes behind.
class RemoveDirAtEnd : public ::testing::Environment {
 public:
  explicit RemoveDirAtEnd(std::string dir) : dir_(std::move(dir)) {}
  void TearDown() override {
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }

 private:
  std::string dir_;
};

void removeAtEnd(const std::string& dir) {
  ::testing::AddGlobalTestEnvironment(new RemoveDirAtEnd(dir));
}

class DialectLogFull : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    const std::string dir = engine::local::testutil::makeTempDir("dialect-log-full");
    ASSERT_FALSE(dir.empty());
    removeAtEnd(dir);
    auto e = engine::local::Engine::init(dir);
    ASSERT_TRUE(e.has_value());
    eng_ = e->release();
    voter_ = new testing::ScriptServer(
        [](testing::ScriptServer&, testing::Peer& p, int) { agreeingVoter(p); });
    cluster::cluster::Config cfg;
    cfg.mode = cluster::cluster::Mode::raft;
    cfg.advertise = transport::Addr{.host = "127.0.0.1", .port = 1};
    const std::string other = fmt::format("127.0.0.1:{}", voter_->port());
    const std::string_view peers[] = {other};
    auto made = cluster::cluster::Cluster::init(cfg, *eng_, dir, peers);
    ASSERT_TRUE(made.has_value());
    node_ = made->release();
    node_->start();
  }

  void SetUp() override {
    ASSERT_NE(node_, nullptr);
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    // A new leader takes writes only once the record that opened its term is committed.
    while (!node_->raftCaughtUp() && std::chrono::steady_clock::now() < until)
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    ASSERT_TRUE(node_->raftCaughtUp());
    routes_.engine = eng_;
    routes_.cluster = node_;
    qdrant_.engine = eng_;
    pinecone_.engine = eng_;
    pinecone_.index_name = "pc";
    chroma_.engine = eng_;
    chroma_.gpa = mem_budget::processAllocator();
    algolia_.engine = eng_;
    algolia_.gpa = mem_budget::processAllocator();
  }

  struct Answer {
    uint16_t status = 0;
    std::string body;
  };
  Answer send(Dialect d, std::string_view method, std::string_view target,
              std::string_view body = {}) {
    Handler h;
    h.dialect = d;
    h.ctx = &routes_;
    void* const contexts[] = {&qdrant_, &pinecone_, &chroma_, &algolia_};
    h.dialect_ctx = contexts[static_cast<size_t>(d)];
    std::pmr::monotonic_buffer_resource arena;
    CaptureResponder cap;
    cap.arena = &arena;
    Request req;
    req.method = method;
    req.target = target;
    req.body = body;
    h.handle(arena, req, cap.responder());
    return {cap.status, std::string(cap.body)};
  }
  uint64_t docs(std::string_view index) { return eng_->docCount(index).value_or(999999); }

  routes::Ctx routes_;
  qdrant::Ctx qdrant_;
  pinecone::Ctx pinecone_;
  chroma::Ctx chroma_;
  algolia::Ctx algolia_;
  static inline engine::local::Engine* eng_ = nullptr;
  static inline testing::ScriptServer* voter_ = nullptr;
  static inline cluster::cluster::Cluster* node_ = nullptr;
};

TEST_F(DialectLogFull, AWritePerDialectAnswersTheFullDiskInItsShapeAndNothingIsApplied) {
  // Each dialect's index, made and written once through its own port while the disk has room.
  ASSERT_EQ(send(Dialect::qdrant, "PUT", "/collections/q",
                 R"({"vectors":{"size":2,"distance":"Cosine"}})")
                .status,
            200);
  ASSERT_EQ(send(Dialect::pinecone, "POST", "/vectors/upsert",
                 R"({"vectors":[{"id":"a","values":[0.1,0.2]}]})")
                .status,
            200);
  const Answer col =
      send(Dialect::chroma, "POST", std::string(kCols) + "/collections", R"({"name":"c"})");
  ASSERT_EQ(col.status, 200) << col.body;
  std::pmr::monotonic_buffer_resource mr;
  const auto parsed = api::jsonutil::parse(mr, col.body);
  ASSERT_TRUE(parsed.has_value());
  const std::string col_id(api::jsonutil::getStr(*parsed, "id").value_or(""));
  ASSERT_EQ(send(Dialect::algolia, "PUT", "/1/indexes/al/a", R"({"title":"first"})").status / 100,
            2);

  struct Case {
    const char* what;
    Dialect dialect;
    std::string method, target, body;
    std::string_view index;  // the engine's index the write goes to
    std::string_view want;   // the whole answer
  };
  const Case cases[] = {
      {"qdrant upsert", Dialect::qdrant, "PUT", "/collections/q/points",
       R"({"points":[{"id":7,"vector":[0.3,0.4]}]})", "q",
       R"({"status":{"error":"engine error: no space left on device"},"time":0})"},
      {"pinecone upsert", Dialect::pinecone, "POST", "/vectors/upsert",
       R"({"vectors":[{"id":"b","values":[0.3,0.4]}]})", "pc",
       R"({"code":500,"message":"engine error: no space left on device"})"},
      {"chroma add", Dialect::chroma, "POST",
       std::string(kCols) + "/collections/" + col_id + "/add",
       R"({"ids":["x"],"embeddings":[[0.3,0.4]]})", "c",
       R"({"error":"InternalError","message":"engine error: no space left on device"})"},
      {"algolia save", Dialect::algolia, "PUT", "/1/indexes/al/b", R"({"title":"second"})", "al",
       R"({"message":"engine error: no space left on device","status":500})"},
      // A write that first makes its index and waits for that to be applied: the wait fails
      // for the same full disk, and says so.
      {"chroma create", Dialect::chroma, "POST", std::string(kCols) + "/collections",
       R"({"name":"fresh"})", "fresh",
       R"({"error":"InternalError","message":"engine error: no space left on device"})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const uint64_t end = node_->logEnd();
    const bool existed = eng_->exists(c.index);
    const uint64_t before = existed ? docs(c.index) : 0;
    {
      fsx::testing::ScopedFaults full({.disk_space = 0});
      ::testing::internal::CaptureStderr();
      const Answer a = send(c.dialect, c.method, c.target, c.body);
      ignoreResult(::testing::internal::GetCapturedStderr(), "only the answer is checked here");
      EXPECT_EQ(a.status, 500) << a.body;
      EXPECT_EQ(a.body, c.want);
    }
    EXPECT_EQ(node_->logEnd(), end) << "nothing reached the log";
    EXPECT_EQ(eng_->exists(c.index), existed);
    if (existed) {
      EXPECT_EQ(docs(c.index), before) << "nothing was applied";
    }
  }
  // With room again the same writes succeed.
  EXPECT_EQ(send(Dialect::qdrant, "PUT", "/collections/q/points",
                 R"({"points":[{"id":7,"vector":[0.3,0.4]}]})")
                .status,
            200);
}

// A dialect write the leader logged but cannot see committed: the answer says it may have been
// applied (504), never that it was not taken (503), since the records stay in the log and are
// committed once the other voter takes them again, as they are here.
TEST_F(DialectLogFull, AWriteNotConfirmedInTimeAnswers504InItsShapeAndIsAppliedLater) {
  pinecone_.index_name = "pc2";
  ASSERT_EQ(send(Dialect::qdrant, "PUT", "/collections/q2",
                 R"({"vectors":{"size":2,"distance":"Cosine"}})")
                .status,
            200);
  ASSERT_EQ(send(Dialect::pinecone, "POST", "/vectors/upsert",
                 R"({"vectors":[{"id":"a","values":[0.1,0.2]}]})")
                .status,
            200);
  const Answer col =
      send(Dialect::chroma, "POST", std::string(kCols) + "/collections", R"({"name":"c2"})");
  ASSERT_EQ(col.status, 200) << col.body;
  std::pmr::monotonic_buffer_resource mr;
  const auto parsed = api::jsonutil::parse(mr, col.body);
  ASSERT_TRUE(parsed.has_value());
  const std::string col_id(api::jsonutil::getStr(*parsed, "id").value_or(""));
  const std::string col_add = std::string(kCols) + "/collections/" + col_id + "/add";
  // The first add gives the collection its vector field; the next one only writes records.
  ASSERT_EQ(
      send(Dialect::chroma, "POST", col_add, R"({"ids":["w"],"embeddings":[[0.1,0.2]]})").status /
          100,
      2);
  ASSERT_EQ(send(Dialect::algolia, "PUT", "/1/indexes/al2/a", R"({"title":"first"})").status / 100,
            2);

  struct Case {
    const char* what;
    Dialect dialect;
    std::string method, target, body;
    std::string_view index;  // the engine's index the write goes to
    uint64_t docs_after;     // once the write is applied
  };
  const Case cases[] = {
      {"qdrant upsert", Dialect::qdrant, "PUT", "/collections/q2/points",
       R"({"points":[{"id":7,"vector":[0.3,0.4]}]})", "q2", 1},
      {"pinecone upsert", Dialect::pinecone, "POST", "/vectors/upsert",
       R"({"vectors":[{"id":"b","values":[0.3,0.4]}]})", "pc2", 2},
      {"chroma add", Dialect::chroma, "POST", col_add, R"({"ids":["x"],"embeddings":[[0.3,0.4]]})",
       "c2", 2},
      {"algolia save", Dialect::algolia, "PUT", "/1/indexes/al2/b", R"({"title":"second"})", "al2",
       2},
      // Made, then waited for before the rest of the request: the wait ends the same way.
      {"chroma create", Dialect::chroma, "POST", std::string(kCols) + "/collections",
       R"({"name":"fresh2"})", "fresh2", 0},
  };
  g_voter_stalled = true;
  std::vector<Answer> got(std::size(cases));
  {
    // At once: each waits out the commit's 5 s without movement.
    std::vector<std::jthread> runs;
    for (size_t i = 0; i < std::size(cases); ++i)
      runs.emplace_back([&, i] {
        const Case& c = cases[i];
        got[i] = send(c.dialect, c.method, c.target, c.body);
      });
  }
  g_voter_stalled = false;
  for (size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(cases[i].what);
    EXPECT_EQ(got[i].status, 504) << got[i].body;
    EXPECT_NE(got[i].body.find(cluster::cluster::Cluster::kUnconfirmed), std::string::npos)
        << got[i].body;
  }
  // Taken by the voter again, the records are committed and applied: a retry after the 503 the
  // answer used to be would have written them twice.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!(eng_->exists(c.index) && docs(c.index) == c.docs_after) &&
           std::chrono::steady_clock::now() < until)
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    ASSERT_TRUE(eng_->exists(c.index));
    EXPECT_EQ(docs(c.index), c.docs_after);
  }
}

}  // namespace
}  // namespace kvl::server::http
