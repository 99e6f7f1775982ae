// Partial updates (Engine::updateDocs) against the real store: a write that comes between an
// update's read and its write makes it merge again instead of being overwritten, the client's
// own precondition fails for good, a repeated id builds on its earlier occurrence, and in
// deferred mode an update waits for its document's logged write to be applied and merges into
// it.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <string>
#include <thread>

#include "engine/local_test_fixture.h"

namespace kvl::engine::local {
namespace {

using testutil::EngineTest;

// A merge that adds `"key":value` to the document (an empty object when absent) and counts its
// calls; `first` runs once, before the first merge is built (to write in between).
struct AddField {
  std::pmr::memory_resource& mr;
  std::string key;
  int value = 0;
  std::function<void(const std::optional<Engine::GetResult>&)> first{};
  std::atomic<int> calls{0};

  std::optional<std::string_view> operator()(size_t, const std::optional<Engine::GetResult>& cur) {
    if (calls.fetch_add(1) == 0 && first) first(cur);
    auto doc = json::parse(mr, cur ? cur->source : "{}");
    EXPECT_TRUE(doc && doc->isObject());
    doc->objectRef().set(json::copyText(mr, key), json::int_(value));
    auto text = json::stringify(mr, *doc);
    return text ? std::optional<std::string_view>(*text) : std::nullopt;
  }
};

std::string sourceOf(Engine& eng, std::pmr::memory_resource& mr, std::string_view id) {
  auto got = eng.getDoc(mr, "logs", id);
  if (!got || !*got) return "(none)";
  return std::string((*got)->source);
}

TEST_F(EngineTest, AWriteBetweenAnUpdatesReadAndWriteIsMergedAgain) {
  create("logs");
  ASSERT_TRUE(put("logs", "d", R"({"n":1})").has_value());
  struct Case {
    const char* what;
    const char* id;
    const char* between;  // the document another writer stores after the update's first read
    const char* want;
  } cases[] = {
      {"a plain write replaces the document", "d", R"({"n":2,"w":1})", R"({"n":2,"w":1,"u":7})"},
      {"the document is made meanwhile", "fresh", R"({"m":1})", R"({"m":1,"u":7})"},
  };
  for (const auto& c : cases) {
    AddField merge{.mr = mr_, .key = "u", .value = 7, .first = [&](const auto&) {
                     ASSERT_TRUE(put("logs", c.id, c.between).has_value());
                   }};
    const Engine::UpdateIn up{.id = c.id};
    auto out = eng_->updateDocs(mr_, "logs", std::span(&up, 1), std::ref(merge));
    ASSERT_TRUE(out.has_value()) << c.what;
    ASSERT_TRUE((*out)[0].has_value()) << c.what;
    EXPECT_FALSE((*out)[0]->err.has_value()) << c.what << ": " << errName(*(*out)[0]->err);
    EXPECT_EQ(merge.calls.load(), 2) << c.what;
    EXPECT_EQ(sourceOf(*eng_, mr_, c.id), c.want) << c.what;
  }
}

TEST_F(EngineTest, AnUpdatesOwnPreconditionFailsForGood) {
  create("logs");
  auto first = put("logs", "d", R"({"n":1})");
  auto second = put("logs", "d", R"({"n":2})");
  ASSERT_TRUE(first.has_value() && second.has_value());
  struct Case {
    const char* what;
    const char* id;
    Precond pre;
    bool ok;
  } cases[] = {
      {"a stale sequence number",
       "d",
       {.seq_no = static_cast<int64_t>(first->seq), .primary_term = 1},
       false},
      {"another primary term",
       "d",
       {.seq_no = static_cast<int64_t>(second->seq), .primary_term = 2},
       false},
      {"a missing document", "none", {.seq_no = 0, .primary_term = 1}, false},
      {"the current one",
       "d",
       {.seq_no = static_cast<int64_t>(second->seq), .primary_term = 1},
       true},
  };
  for (const auto& c : cases) {
    const std::string before = sourceOf(*eng_, mr_, c.id);
    AddField merge{.mr = mr_, .key = "u", .value = 1};
    const Engine::UpdateIn up{.id = c.id, .precond = c.pre};
    auto out = eng_->updateDocs(mr_, "logs", std::span(&up, 1), std::ref(merge));
    ASSERT_TRUE(out.has_value() && (*out)[0].has_value()) << c.what;
    EXPECT_EQ(merge.calls.load(), 1) << c.what;
    if (c.ok) {
      EXPECT_FALSE((*out)[0]->err.has_value()) << c.what;
      EXPECT_EQ(sourceOf(*eng_, mr_, c.id), R"({"n":2,"u":1})");
    } else {
      EXPECT_EQ((*out)[0]->err, Err::VersionConflict) << c.what;
      EXPECT_EQ(sourceOf(*eng_, mr_, c.id), before) << c.what;
    }
  }
}

TEST_F(EngineTest, UpdatesOfOneCallBuildOnEachOtherAndMayWriteNothing) {
  create("logs");
  ASSERT_TRUE(put("logs", "a", R"({"n":1})").has_value());
  const Engine::UpdateIn ups[] = {{.id = "a"}, {.id = "skip"}, {.id = "a"}, {.id = "b"}};
  auto out = eng_->updateDocs(
      mr_, "logs", ups,
      [&](size_t i,
          const std::optional<Engine::GetResult>& cur) -> std::optional<std::string_view> {
        if (i == 1) return std::nullopt;
        auto doc = json::parse(mr_, cur ? cur->source : "{}");
        doc->objectRef().set(json::copyText(mr_, "u" + std::to_string(i)), json::int_(1));
        return *json::stringify(mr_, *doc);
      });
  ASSERT_TRUE(out.has_value());
  ASSERT_EQ(out->size(), 4u);
  EXPECT_FALSE((*out)[1].has_value());
  EXPECT_EQ((*out)[0]->version, 2);
  EXPECT_EQ((*out)[2]->version, 3);
  EXPECT_TRUE((*out)[3]->created);
  EXPECT_EQ(sourceOf(*eng_, mr_, "a"), R"({"n":1,"u0":1,"u2":1})");
  EXPECT_EQ(sourceOf(*eng_, mr_, "b"), R"({"u3":1})");
  EXPECT_EQ(sourceOf(*eng_, mr_, "skip"), "(none)");
  EXPECT_EQ(eng_->updateDocs(mr_, "nope", ups, [](size_t, const auto&) { return std::nullopt; })
                .error()
                .err,
            Err::IndexNotFound);
}

TEST_F(EngineTest, AllOrNothingUpdatesWriteNothingWhenOneIsRefused) {
  create("logs");
  ASSERT_TRUE(put("logs", "a", R"({"n":1})").has_value());
  ASSERT_TRUE(put("logs", "b", R"({"n":1})").has_value());
  eng_->op_sink = rec_.sink();
  // The merge of "b" gives a list to the single-valued keyword field "tag".
  const Engine::UpdateIn ups[] = {{.id = "a"}, {.id = "b"}, {.id = "c"}};
  auto merge = [&](size_t i, const std::optional<Engine::GetResult>&) {
    return std::optional<std::string_view>(i == 1 ? R"({"tag":["x","y"]})" : R"({"n":5})");
  };
  auto out = eng_->updateDocs(mr_, "logs", ups, merge, Engine::BulkMode::all_or_nothing);
  ASSERT_TRUE(out.has_value());
  EXPECT_EQ((*out)[0]->err, Err::Aborted);
  EXPECT_EQ((*out)[1]->err, Err::BadDocument);
  EXPECT_EQ((*out)[2]->err, Err::Aborted);
  EXPECT_TRUE(rec_.recs.empty());
  EXPECT_EQ(sourceOf(*eng_, mr_, "a"), R"({"n":1})");
  EXPECT_EQ(sourceOf(*eng_, mr_, "c"), "(none)");

  // A write between the read and the write of one update makes the whole batch merge again.
  AddField add{.mr = mr_, .key = "u", .value = 7, .first = [&](const auto&) {
                 ASSERT_TRUE(put("logs", "b", R"({"n":9})").has_value());
               }};
  auto again = eng_->updateDocs(mr_, "logs", ups, std::ref(add), Engine::BulkMode::all_or_nothing);
  ASSERT_TRUE(again.has_value());
  for (const auto& r : *again) EXPECT_FALSE(r->err.has_value()) << errName(*r->err);
  EXPECT_EQ(add.calls.load(), 6);
  EXPECT_EQ(sourceOf(*eng_, mr_, "a"), R"({"n":1,"u":7})");
  EXPECT_EQ(sourceOf(*eng_, mr_, "b"), R"({"n":9,"u":7})");
  EXPECT_EQ(sourceOf(*eng_, mr_, "c"), R"({"u":7})");
}

TEST_F(EngineTest, DeferredUpdatesMergeIntoTheDocumentAsLastLogged) {
  // The fields the writes bring stay unmapped, so each write logs its document alone.
  create("logs", R"({"mappings":{"dynamic":false}})");
  ASSERT_TRUE(put("logs", "d", R"({"n":1})").has_value());
  eng_->op_sink = rec_.sink();
  eng_->defer_apply = true;
  ASSERT_TRUE(put("logs", "d", R"({"n":1,"p":1})").has_value());  // logged, not applied
  const auto logged = rec_.asRecords();
  ASSERT_EQ(logged.size(), 1u);

  // The update waits for the logged write to be applied, so it merges once, into that write.
  std::pmr::monotonic_buffer_resource mr;  // the updating thread's
  AddField merge{.mr = mr, .key = "u", .value = 1, .first = [](const auto& cur) {
                   ASSERT_TRUE(cur.has_value());
                   EXPECT_EQ(cur->source, R"({"n":1,"p":1})");
                 }};
  std::optional<std::expected<std::vector<std::optional<Engine::BulkDocOut>>, Error>> out;
  std::promise<void> waiting;
  eng_->update_waits_hook = [&] { waiting.set_value(); };
  std::thread updater([&] {
    const Engine::UpdateIn up{.id = "d"};
    out = eng_->updateDocs(mr, "logs", std::span(&up, 1), std::ref(merge));
  });
  // Applied only once the update waits for it (and never when it does not).
  if (waiting.get_future().wait_for(std::chrono::seconds(5)) != std::future_status::ready) {
    updater.join();
    FAIL() << "the update did not wait for the logged write";
  }
  // The apply thread's part: the record into the store, then its pending entry cleared.
  {
    std::pmr::monotonic_buffer_resource apply;
    ASSERT_TRUE(eng_->applyReplicated(apply, logged[0]).has_value());
  }
  eng_->clearPendingAt(logged[0].index, logged[0].id, static_cast<uint64_t>(logged[0].dseq));
  updater.join();
  ASSERT_TRUE(out && out->has_value() && (**out)[0].has_value());
  EXPECT_FALSE((**out)[0]->err.has_value());
  EXPECT_EQ(merge.calls.load(), 1);
  const auto recs = rec_.asRecords();
  ASSERT_EQ(recs.size(), 2u);
  EXPECT_EQ(recs[1].payload, R"({"n":1,"p":1,"u":1})");
  EXPECT_EQ(recs[1].version, 3);
}

}  // namespace
}  // namespace kvl::engine::local
